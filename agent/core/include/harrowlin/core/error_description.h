#pragma once

#include <exception>
#include <string>

namespace harrowlin {

// The error's textual description: what() of a standard exception, else "unknown error".
inline std::string errorDescription(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace harrowlin
