#pragma once

#include <string>

namespace harrowlin::app {

// Whether the URL is one of the providers' redirects (GitHub's, or googleRedirect): its redirect
// URI with a query. GitHub's shares its scheme with the control URLs, which must stay commands
// while a sign-in waits.
bool isSignInCallback(const std::string& url, const std::string& googleRedirect);

}  // namespace harrowlin::app
