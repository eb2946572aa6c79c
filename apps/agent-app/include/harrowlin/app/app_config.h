#pragma once

#include <string>

namespace harrowlin::app {

// The account service's base URLs: HARROWLIN_AUTH_BASE_URL and HARROWLIN_API_BASE_URL when set to
// an absolute URL, else the built-in default; and the OAuth applications that sign in to it.
namespace AppConfig {

extern const char* const kDefaultBaseURL;

std::string authBaseURL();
std::string apiBaseURL();
// The value of the environment variable when it is an absolute URL, else the default.
std::string baseURL(const char* variable);

// The OAuth applications to sign in with: HARROWLIN_GITHUB_CLIENT_ID and
// HARROWLIN_GOOGLE_CLIENT_ID when set (the Google one only as "<id>.apps.googleusercontent.com",
// from which its callback scheme follows), else the built-in ones.
std::string gitHubClientID();
std::string googleClientID();

}  // namespace AppConfig

}  // namespace harrowlin::app
