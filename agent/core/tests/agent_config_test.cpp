#include "harrowlin/core/agent_config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "harrowlin/core/user_environment.h"

namespace harrowlin::agent {
namespace {

TEST(ServiceKindTest, RawValuesRoundTripAndUnknownTextsYieldNothing) {
    std::vector<std::string> raws;
    for (ServiceKind kind : service_kind::allCases) {
        raws.emplace_back(service_kind::rawValue(kind));
        EXPECT_EQ(service_kind::fromRawValue(service_kind::rawValue(kind)), kind);
    }
    EXPECT_EQ(raws, (std::vector<std::string>{"screen", "input", "file", "terminal"}));
    for (const char* bad : {"clipboard", "Screen", "", "file "}) {
        EXPECT_FALSE(service_kind::fromRawValue(bad).has_value()) << bad;
    }
    EXPECT_EQ(service_kind::mvpDefault().size(), 4u);
}

TEST(AgentConfigTest, FieldsCanChange) {
    AgentConfig config{47800, service_kind::mvpDefault()};
    config.controlPort = 1234;
    config.enabledServices.erase(ServiceKind::screen);
    EXPECT_EQ(config,
              (AgentConfig{1234, {ServiceKind::input, ServiceKind::file, ServiceKind::terminal}}));
}

TEST(UserEnvironmentTest, HomeFollowsTheEnvironmentAndTheShellIsExecutable) {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    setenv("HOME", "/tmp/harrowlin-home", 1);
    EXPECT_EQ(homeDirectory(), "/tmp/harrowlin-home");
    setenv("HOME", "", 1);
    EXPECT_FALSE(homeDirectory().empty());
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");

    // The user's own login shell, whatever other shells the machine has.
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const std::string loginShell = entry->pw_shell != nullptr ? entry->pw_shell : "";
    const std::string expected =
        !loginShell.empty() && access(loginShell.c_str(), X_OK) == 0 ? loginShell : "/bin/sh";
    EXPECT_EQ(defaultShell(), expected);
}

}  // namespace
}  // namespace harrowlin::agent
