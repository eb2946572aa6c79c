/*
 * Sends one HTTP/1.1 request over a new connection and reads one answer. fetch() checks the URL,
 * builds the message, resolves the host and connects under the deadline, and adds a client TLS
 * handshake for https. exchange() then writes the request and reads the answer with a body limit.
 * cacheMaxAge() turns the answer's Cache-Control header into seconds.
 */
#include "http_fetch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "harrowlin/net/client_tls.h"

namespace harrowlin::account {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Turns errors into returned values instead of exceptions, so each step can throw a FetchError
// that says which step failed.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<FetchResponse> exchange(Stream& stream, http::request<http::string_body> request) {
    auto [writeError, written] = co_await http::async_write(stream, request, kTuple);
    if (writeError) throw FetchError("sending the request: " + writeError.message());
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body larger than kMaxFetchBytes makes async_read fail, which becomes a FetchError.
    parser.body_limit(kMaxFetchBytes);
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (readError) throw FetchError("reading the answer: " + readError.message());
    const auto& response = parser.get();
    FetchResponse result;
    result.status = static_cast<int>(response.result_int());
    result.body = response.body();
    result.maxAge = cacheMaxAge(response[http::field::cache_control]);
    co_return result;
}

}  // namespace

// Splits the value on commas and trims spaces from each directive. no-store or no-cache returns 0
// at once, wherever it stands, and a later valid max-age replaces an earlier one. Example:
// "public, max-age=300" gives 300, while "max-age=300, no-store" gives 0.
std::int64_t cacheMaxAge(std::string_view cacheControl) {
    std::int64_t maxAge = 0;
    std::size_t start = 0;
    // Uses <= so the part after the last comma, possibly empty, is read. When end reaches size,
    // start becomes size + 1 and the loop ends.
    while (start <= cacheControl.size()) {
        auto end = cacheControl.find(',', start);
        if (end == std::string_view::npos) end = cacheControl.size();
        std::string_view directive = cacheControl.substr(start, end - start);
        while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
        if (directive == "no-store" || directive == "no-cache") return 0;
        if (directive.starts_with("max-age=")) {
            directive.remove_prefix(8);
            std::int64_t value = 0;
            const auto [at, error] =
                std::from_chars(directive.data(), directive.data() + directive.size(), value);
            // Only a positive whole number that fills the rest of the directive counts:
            // "max-age=60s" or "max-age=0" leaves maxAge unchanged.
            if (error == std::errc{} && at == directive.data() + directive.size() && value > 0)
                maxAge = value;
        }
        start = end + 1;
    }
    return maxAge;
}

asio::awaitable<FetchResponse> fetch(asio::any_io_executor executor, asio::ssl::context& tls,
                                     FetchRequest request, std::chrono::milliseconds timeout) {
    const auto url = boost::urls::parse_absolute_uri(request.url);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) {
        throw FetchError("not an http or https URL: " + request.url);
    }
    const bool secure = url->scheme() == "https";
    const std::string host = url->host();
    // With no port in the URL the scheme's default is used, and the Host header then carries the
    // bare host.
    const std::string port = url->has_port() ? std::string(url->port()) : (secure ? "443" : "80");
    std::string target(url->encoded_resource());
    if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');

    http::request<http::string_body> message(http::string_to_verb(request.method), target, 11);
    message.set(http::field::host, url->has_port() ? host + ":" + port : host);
    message.set(http::field::user_agent, "harrowlin-account");
    message.set(http::field::connection, "close");
    // set() replaces a field with the same name, so the caller's headers override the defaults
    // above.
    for (const auto& [name, value] : request.headers) message.set(name, value);
    // prepare_payload writes Content-Length, so a POST with an empty body still sends
    // "Content-Length: 0".
    if (!request.body.empty() || request.method == "POST") {
        message.body() = std::move(request.body);
        message.prepare_payload();
    }

    tcp::resolver resolver(executor);
    auto [resolveError, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
    if (resolveError) throw FetchError("resolving " + host + ": " + resolveError.message());
    beast::tcp_stream plain(executor);
    // One deadline set before connecting covers the connection and every later operation on this
    // stream, not each step separately.
    plain.expires_after(timeout);
    auto [connectError, endpoint] = co_await plain.async_connect(endpoints, kTuple);
    if (connectError) throw FetchError("connecting to " + host + ": " + connectError.message());
    if (!secure) {
        // The coroutine is named before it is awaited, following the rule DatabasePool::run states
        // for coroutines.
        auto exchanging = exchange(plain, std::move(message));
        co_return co_await std::move(exchanging);
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(plain), tls);
    // A true result from verifyServer is treated as failure, before any handshake bytes are sent.
    if (client_tls::verifyServer(stream, host)) throw FetchError("cannot name the TLS host " + host);
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (handshakeError) throw FetchError("TLS with " + host + ": " + handshakeError.message());
    auto exchanging = exchange(stream, std::move(message));
    co_return co_await std::move(exchanging);
}

}  // namespace harrowlin::account
