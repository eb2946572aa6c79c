// The one translation unit that holds Boost.Beast's compiled implementation.
#include <boost/beast/src.hpp>
