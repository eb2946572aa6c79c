// The one translation unit that holds Boost.Asio's compiled implementation.
#include <boost/asio/impl/src.hpp>
