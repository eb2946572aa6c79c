#include "harrowlin/protocol/pairing_payload.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <map>

namespace harrowlin::protocol {

namespace {

constexpr std::string_view kScheme = "harrowlin";
constexpr std::string_view kHost = "pair";

// Strips the six ASCII whitespace characters from both ends, e.g. " x\n" gives "x". An empty or
// all-whitespace text gives an empty view, which parse_uri then refuses because it has no scheme.
std::string_view trimWhitespace(std::string_view text) {
    constexpr std::string_view kWhitespace = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

// A port as plain decimal digits, 0 to 65535.
std::optional<std::uint16_t> parsePort(const std::string& text) {
    // Every character must be a digit before from_chars runs, so signs, spaces and hex prefixes
    // fail here. Leading zeros pass: "00080" gives 80.
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text too long for 32 bits makes from_chars report an error, and values of 65536 and above
    // fail the range test, so "70000" gives nullopt.
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string PairingPayload::url() const {
    boost::urls::url link;
    link.set_scheme(kScheme);
    link.set_host(kHost);
    // Spaces become %20, not "+": readers take "+" as it stands.
    auto params = link.params(boost::urls::encoding_opts{});
    // Items go out in the order host, cp, mp, code. Both ports are plain decimal, which is what
    // parsePort reads back.
    params.append({"host", host});
    params.append({"cp", std::to_string(controlPort)});
    params.append({"mp", std::to_string(mediaPort)});
    params.append({"code", code});
    return std::string(link.buffer());
}

std::optional<PairingPayload> PairingPayload::fromURL(std::string_view text) {
    // Whitespace around the link is ignored, but none inside it.
    const auto parsed = boost::urls::parse_uri(trimWhitespace(text));
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& link = *parsed;
    // The scheme is compared exactly as written, case included. The host is compared in its
    // encoded form, so a percent-escaped "pair" does not match.
    if (link.scheme() != kScheme) return std::nullopt;
    if (!link.has_authority() || link.encoded_host() != kHost) return std::nullopt;
    // An empty query has no items; Boost.URL 1.81 reads past its end iterating one that a fragment
    // follows ("?#").
    if (!link.has_query() || link.encoded_query().empty()) return std::nullopt;

    // Values percent-decoded, "+" left as it stands; the last value of a repeated name wins and
    // bare names without "=" are skipped.
    std::map<std::string, std::string, std::less<>> items;
    for (const auto& param : link.params(boost::urls::encoding_opts{})) {
        if (!param.has_value) continue;
        items[param.key] = param.value;
    }
    const auto item = [&](std::string_view name) -> const std::string* {
        const auto found = items.find(name);
        return found == items.end() ? nullptr : &found->second;
    };

    const std::string* hostValue = item("host");
    const std::string* codeValue = item("code");
    const std::string* controlValue = item("cp");
    const std::string* mediaValue = item("mp");
    // A host or code item that is present but empty counts as absent. Both ports must be present
    // and must also pass parsePort.
    if (!hostValue || hostValue->empty() || !codeValue || codeValue->empty()) return std::nullopt;
    if (!controlValue || !mediaValue) return std::nullopt;
    const auto controlPort = parsePort(*controlValue);
    const auto mediaPort = parsePort(*mediaValue);
    if (!controlPort || !mediaPort) return std::nullopt;
    return PairingPayload{*hostValue, *controlPort, *mediaPort, *codeValue};
}

}  // namespace harrowlin::protocol
