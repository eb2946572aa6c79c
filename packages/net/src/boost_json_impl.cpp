// Boost.JSON compiled into the fuzz build (see CMakeLists.txt).
#include <boost/json/src.hpp>
