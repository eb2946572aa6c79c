/*
 * Adds "token=<token>" as the last query item of a relay URL, after "?" or "&" as the URL needs.
 */
#include "harrowlin/sdk/relay_url.h"

#include <boost/url/parse.hpp>

namespace harrowlin::sdk {

std::string appendingRelayToken(std::string_view url, const std::optional<std::string>& token) {
    if (!token || token->empty()) return std::string(url);
    const auto parsed = boost::urls::parse_uri_reference(url);
    const bool hasQuery = parsed && parsed->has_query() && !parsed->encoded_query().empty();
    std::string joined(url);
    joined += hasQuery ? '&' : '?';
    joined += "token=";
    joined += *token;
    // The token is appended unescaped; if the result no longer parses as a URI reference, the URL
    // comes back unchanged.
    if (!boost::urls::parse_uri_reference(joined)) return std::string(url);
    return joined;
}

}  // namespace harrowlin::sdk
