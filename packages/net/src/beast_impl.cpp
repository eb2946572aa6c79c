// The one translation unit that holds Boost.Beast's compiled implementation, and Asio's TLS layer
// over OpenSSL, for every module that speaks HTTP or WebSocket.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
