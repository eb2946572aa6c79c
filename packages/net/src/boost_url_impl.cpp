// Boost.URL compiled into the fuzz build (see CMakeLists.txt).
#include <boost/url/src.hpp>
