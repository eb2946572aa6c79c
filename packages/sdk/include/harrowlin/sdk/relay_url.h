#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harrowlin::sdk {

// The relay URL with the caller's relay token appended as the query item "token", exactly as given
// (not percent-encoded): after "&" when the URL has a non-empty query, else after "?". An absent or
// empty token, or a joined text that is not a URL, leaves url unchanged. The relay links of
// RelayMessageChannel and MediaClient open the URL formed so; an application forms the same one
// to show it or to hand it to a link of its own.
std::string appendingRelayToken(std::string_view url, const std::optional<std::string>& token);

}  // namespace harrowlin::sdk
