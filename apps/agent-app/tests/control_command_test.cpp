/*
 * Checks controlCommand against a table of URLs. The host decides the command when there is one,
 * and the first path segment decides it otherwise. Case, the scheme, a trailing slash and a query
 * make no difference. Any other host, an empty segment, an empty string or text that is not a URL
 * yields unknown.
 */
#include "harrowlin/app/control_command.h"

#include <gtest/gtest.h>

#include <string>

namespace harrowlin::app {
namespace {

TEST(ControlCommandTest, HostElseFirstPathSegmentInAnyCase) {
    const struct {
        std::string url;
        ControlCommand command;
    } cases[] = {
        {"harrowlin://start", ControlCommand::start},
        {"harrowlin://START", ControlCommand::start},
        {"harrowlin://stop?now=1", ControlCommand::stop},
        {"harrowlin://quit/", ControlCommand::quit},
        {"harrowlin:/stop", ControlCommand::stop},
        {"harrowlin:stop", ControlCommand::stop},
        {"other-scheme://Start/whatever", ControlCommand::start},
        {"harrowlin:/", ControlCommand::unknown},
        {"harrowlin://open/start", ControlCommand::unknown},
        {"harrowlin://oauth/github?code=x", ControlCommand::unknown},
        {"", ControlCommand::unknown},
        {"not a url at all", ControlCommand::unknown},
    };
    // Streaming the URL into each expectation names the failing row, since every case in the loop
    // reports at the same place.
    for (const auto& c : cases) EXPECT_EQ(controlCommand(c.url), c.command) << c.url;
}

}  // namespace
}  // namespace harrowlin::app
