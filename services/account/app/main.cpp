// harrowlin-account: the account service, until SIGINT or SIGTERM.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "account_log.h"
#include "harrowlin/account/account_command_line.h"
#include "harrowlin/account/account_server.h"
#include "harrowlin/account/account_storage.h"
#include "harrowlin/account/identity_providers.h"
#include "harrowlin/program/service_process.h"

// The process environment as NAME=value strings ending with a null pointer, as POSIX keeps it.
extern char** environ;

namespace {

// The threads that answer HTTP; the database calls have threads of their own.
constexpr int kThreads = 4;

// Copies the environment into a map. An entry without '=' is skipped, only the first '=' splits,
// so A=b=c maps A to b=c, and for a repeated name emplace keeps the first entry.
std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos)
            variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

// Strips any run of trailing line feeds and carriage returns, so a key file ending in a carriage
// return and line feed yields just its text.
std::string withoutTrailingLineFeed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace harrowlin::account;
    namespace program = harrowlin::program;
    using program::service_process::print;
    program::service_process::prepare();

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const auto variables = environment();
    AccountConfig config;
    ProviderSettings providerSettings;
    std::string database;
    // Everything up to the database path is settled here; any AccountCommandLineError thrown
    // inside, including a missing home directory, exits through refuseCommandLine.
    try {
        const auto commandLine = parseAccountCommandLine(arguments);
        if (commandLine.showHelp) {
            print(stdout, accountUsage("harrowlin-account"));
            return 0;
        }
        if (commandLine.showVersion) {
            print(stdout, "harrowlin-account " HARROWLIN_VERSION "\n");
            return 0;
        }
        program::configureServer(commandLine, config);
        if (commandLine.relayTokenKeyFile)
            config.relayTokenKey = program::readRelayTokenKey(*commandLine.relayTokenKeyFile);
        if (commandLine.accessTokenLifetime)
            config.accessTokenLifetime = std::chrono::seconds(*commandLine.accessTokenLifetime);
        if (commandLine.loginAttemptsPerMinute)
            config.limits.loginAttemptsPerMinute = *commandLine.loginAttemptsPerMinute;

        providerSettings.gitHubClientID = commandLine.gitHubClientID.value_or("");
        providerSettings.googleClientID = commandLine.googleClientID.value_or("");
        // A secret file given on the command line wins over HARROWLIN_GITHUB_CLIENT_SECRET; with
        // neither, the secret stays empty and GitHub sign-in is reported off below.
        if (commandLine.githubClientSecretFile) {
            providerSettings.githubClientSecret =
                withoutTrailingLineFeed(program::readKeyFile(*commandLine.githubClientSecretFile));
        } else if (const auto secret = variables.find("HARROWLIN_GITHUB_CLIENT_SECRET");
                   secret != variables.end()) {
            providerSettings.githubClientSecret = secret->second;
        }
        if (commandLine.githubTokenURL)
            providerSettings.githubTokenURL = *commandLine.githubTokenURL;
        if (commandLine.githubApiURL) providerSettings.githubApiURL = *commandLine.githubApiURL;
        if (commandLine.googleKeysURL) providerSettings.googleKeysURL = *commandLine.googleKeysURL;

        // The --database option first, then a path derived from the environment; failing both is
        // treated as a command-line error.
        if (commandLine.database) {
            database = *commandLine.database;
        } else if (const auto path = defaultDatabasePath(variables)) {
            database = *path;
        } else {
            throw AccountCommandLineError("neither HOME nor XDG_DATA_HOME is set: give --database");
        }
    } catch (const AccountCommandLineError& error) {
        // Command-line and key-file errors alike.
        return program::service_process::refuseCommandLine("harrowlin-account", error.what());
    }

    std::unique_ptr<AccountStorage> storage;
    try {
        // Any exception from opening storage prints the error and exits with status 1 before a
        // server is started.
        storage = openStorage(database, config.limits.databaseTimeout);
    } catch (const std::exception& error) {
        print(stderr, std::string("harrowlin-account: ") + error.what() + "\n");
        return 1;
    }
    // Missing providers and a missing relay key are only warnings: the server still starts with
    // those features off.
    if (providerSettings.gitHubClientID.empty() || providerSettings.githubClientSecret.empty()) {
        print(stderr,
              "harrowlin-account: GitHub sign-in is off (it needs --github-client-id and "
              "the client secret)\n");
    }
    if (providerSettings.googleClientID.empty()) {
        print(stderr, "harrowlin-account: Google sign-in is off (it needs --google-client-id)\n");
    }
    if (!config.relayTokenKey) {
        print(stderr, "harrowlin-account: no --relay-token-key: relay tokens are not issued\n");
    }

    // kThreads goes to io_context as its concurrency hint, the same count passed in options.
    asio::io_context io(kThreads);
    IdentityProviders providers(providerSettings);
    const program::service_process::ServeOptions options{
        "harrowlin-account", config.certificateChainPem ? "https" : "http", config.host, kThreads,
        // Requests under way end unanswered; their clients see the connection close.
        std::chrono::milliseconds(0)};
    // storage is owned by main and passed by reference, so it lives until runServer returns;
    // runServer's return value becomes the exit status.
    return program::service_process::runServer<AccountServer>(
        io, options, accountLog(), {}, std::move(config), *storage, providers);
}
