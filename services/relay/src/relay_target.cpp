/*
 * Turns an upgrade request's target into a room, media and agent flags and a token, or into why it
 * cannot: text that is no origin-form target is malformed, and a path outside the relay prefix or
 * without a valid room name is an unknown path.
 */
#include "relay_target.h"

#include <boost/url/parse.hpp>

namespace harrowlin::relay {

namespace {

constexpr std::string_view kPrefix = "/relay/";
constexpr std::string_view kMediaSuffix = "-media";

}  // namespace

bool isRelayRoom(std::string_view text) {
    return text.size() == 64 &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::variant<RelayTarget, RelayTargetError> parseRelayTarget(std::string_view text) {
    const auto target = boost::urls::parse_origin_form(text);
    if (!target) return RelayTargetError::malformed;
    std::string_view path = target->encoded_path();
    if (!path.starts_with(kPrefix)) return RelayTargetError::unknownPath;
    path.remove_prefix(kPrefix.size());
    RelayTarget parsed;
    // Dropping the suffix first lets a room's media path name the same room as its control path.
    parsed.media = path.ends_with(kMediaSuffix);
    if (parsed.media) path.remove_suffix(kMediaSuffix.size());
    if (!isRelayRoom(path)) return RelayTargetError::unknownPath;
    parsed.room = std::string(path);

    const auto params = target->params();
    parsed.agent = params.contains("agent");
    const auto token = params.find("token");
    if (token != params.end()) parsed.token = (*token).value;
    return parsed;
}

}  // namespace harrowlin::relay
