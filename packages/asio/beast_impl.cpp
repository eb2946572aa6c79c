// The one translation unit that holds Boost.Beast's compiled implementation and Asio's TLS layer.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
