#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harrowlin/program/server_command_line.h"

namespace harrowlin::account {

// What the harrowlin-account program was asked to do: where it listens and its TLS files as
// every service program, and its own options.
struct AccountCommandLine : program::ServerCommandLine {
    std::optional<std::string> database;
    std::optional<std::string> relayTokenKeyFile;
    std::optional<std::string> gitHubClientID;
    std::optional<std::string> githubClientSecretFile;
    std::optional<std::string> googleClientID;
    std::optional<std::string> githubTokenURL;
    std::optional<std::string> githubApiURL;
    std::optional<std::string> googleKeysURL;
    std::optional<std::int64_t> accessTokenLifetime;
    std::optional<int> loginAttemptsPerMinute;

    bool operator==(const AccountCommandLine&) const = default;
};

// A command line or a file the program cannot follow; what() says why.
using AccountCommandLineError = program::CommandLineError;

// Reads the arguments after the program name (the options are listed by accountUsage).
AccountCommandLine parseAccountCommandLine(std::span<const std::string_view> arguments);

// The usage text, ending in a line feed: every option and how to register the OAuth
// applications.
std::string accountUsage(std::string_view programName);

// The default database: harrowlin/account.sqlite in XDG_DATA_HOME, else in ~/.local/share.
// Nothing when neither that variable nor HOME is set.
std::optional<std::string> defaultDatabasePath(
    const std::map<std::string, std::string>& environment);

}  // namespace harrowlin::account
