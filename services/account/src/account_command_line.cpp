/*
 * Turns the account service's arguments into an AccountCommandLine, and supplies its usage text
 * and default database path. parseAccountCommandLine hands the arguments to
 * program::readServerCommandLine with a callback for the options only this service has. Options
 * listed in kTextOptions are stored as given, two numeric ones go through program::readPositive,
 * and the callback returns false for any other. After parsing, requireServerOptions checks the
 * result unless help or version was asked for. defaultDatabasePath works from an environment map
 * passed in, not from the process, so any map can be given to it.
 */
#include "harrowlin/account/account_command_line.h"

#include <utility>

namespace harrowlin::account {

namespace {

// The options whose value is taken as it is.
constexpr std::pair<std::string_view, std::optional<std::string> AccountCommandLine::*>
    kTextOptions[] = {
        {"--database", &AccountCommandLine::database},
        {"--relay-token-key", &AccountCommandLine::relayTokenKeyFile},
        {"--github-client-id", &AccountCommandLine::gitHubClientID},
        {"--github-client-secret-file", &AccountCommandLine::githubClientSecretFile},
        {"--google-client-id", &AccountCommandLine::googleClientID},
        {"--github-token-url", &AccountCommandLine::githubTokenURL},
        {"--github-api-url", &AccountCommandLine::githubApiURL},
        {"--google-keys-url", &AccountCommandLine::googleKeysURL},
};

}  // namespace

AccountCommandLine parseAccountCommandLine(std::span<const std::string_view> arguments) {
    AccountCommandLine commandLine;
    program::readServerCommandLine(
        arguments, commandLine, [&](std::string_view option, const program::OptionValue& value) {
            // Each entry pairs an option name with a pointer to the member it fills. A match
            // stores the value and returns, so an option given twice keeps its last value.
            for (const auto& [name, field] : kTextOptions) {
                if (option == name) {
                    commandLine.*field = value();
                    return true;
                }
            }
            // The third argument to readPositive is 604,800 here (7 × 24 × 3600, a week in
            // seconds) and one million for the attempts below. The attempts value is then narrowed
            // to int.
            if (option == "--access-token-lifetime") {
                commandLine.accessTokenLifetime = program::readPositive(option, value(), 7 * 24 * 3600);
            } else if (option == "--login-attempts") {
                commandLine.loginAttemptsPerMinute =
                    static_cast<int>(program::readPositive(option, value(), 1'000'000));
            } else {
                // An option that neither the table nor these branches name makes the callback
                // return false.
                return false;
            }
            return true;
        });
    // Help and version return before requireServerOptions, so asking for either needs no other
    // option.
    if (commandLine.showHelp || commandLine.showVersion) return commandLine;
    program::requireServerOptions(commandLine);
    return commandLine;
}

// Built in two pieces: the synopsis after the program's name, then the fixed option list and the
// setup notes.
std::string accountUsage(std::string_view programName) {
    std::string usage = "usage: ";
    usage.append(programName)
        .append(
            " --listen HOST:PORT [--cert FILE --key FILE] [--database PATH|URL]\n"
            "       [--relay-token-key FILE] [--github-client-id ID] [--github-client-secret-file "
            "FILE]\n"
            "       [--google-client-id ID] [more options below]\n");
    usage +=
        "\n"
        "The Harrowlin account service: signs people in with GitHub or Google, keeps each\n"
        "user's devices and issues relay tokens for them (HTTP/1.1, JSON).\n"
        "\n"
        "  --listen HOST:PORT      address to listen on (port 0: any free port; IPv6 as "
        "[::1]:PORT)\n"
        "  --cert FILE             certificate chain (PEM); with --key the service speaks https "
        "only\n"
        "  --key FILE              the certificate's private key (PEM)\n"
        "  --database PATH|URL     an SQLite file (made when missing), or a postgresql:// URL so\n"
        "                          that several instances share one database. Default:\n"
        "                          $XDG_DATA_HOME/harrowlin/account.sqlite\n"
        "                          (~/.local/share/harrowlin/account.sqlite)\n"
        "  --relay-token-key FILE  the relay's --token-key file (at least 16 bytes; one trailing\n"
        "                          line feed is not part of it). Without it no relay tokens are\n"
        "                          issued.\n"
        "  --github-client-id ID   the GitHub OAuth application's client id\n"
        "  --github-client-secret-file FILE\n"
        "                          its client secret, read from the file; or from the environment\n"
        "                          variable HARROWLIN_GITHUB_CLIENT_SECRET (never an argument,\n"
        "                          which others on the machine can read)\n"
        "  --google-client-id ID   the Google OAuth client id (type \"iOS\" or desktop) whose ID\n"
        "                          tokens are accepted\n"
        "  --github-token-url URL  GitHub's token endpoint\n"
        "                          (default https://github.com/login/oauth/access_token)\n"
        "  --github-api-url URL    GitHub's API (default https://api.github.com)\n"
        "  --google-keys-url URL   Google's published keys\n"
        "                          (default https://www.googleapis.com/oauth2/v3/certs)\n"
        "  --access-token-lifetime SECONDS\n"
        "                          how long an access token lasts (default 3600); refresh tokens\n"
        "                          last 30 days, relay tokens 5 minutes\n"
        "  --login-attempts N      sign-in attempts one address may make per minute (default 20)\n"
        "  --version               print the version and exit\n"
        "  -h, --help              show this text\n"
        "\n"
        "Registering the OAuth applications:\n"
        "  GitHub: Settings > Developer settings > OAuth Apps > New OAuth App. Authorization\n"
        "    callback URL: harrowlin://oauth/github. Give the service the client id and a client\n"
        "    secret; the tray application needs the client id (HARROWLIN_GITHUB_CLIENT_ID).\n"
        "  Google: Google Cloud console > APIs & Services > Credentials > Create OAuth client ID,\n"
        "    application type iOS (an installed application: no secret, PKCE). Its redirect is\n"
        "    the reversed client id, com.googleusercontent.apps.<id>:/oauth2redirect. Give the\n"
        "    service and the tray application (HARROWLIN_GOOGLE_CLIENT_ID) the client id.\n"
        "  Point the tray application at this service with HARROWLIN_AUTH_BASE_URL and\n"
        "  HARROWLIN_API_BASE_URL, both this service's URL.\n"
        "\n"
        "The service stops on SIGINT or SIGTERM.\n";
    return usage;
}

// An absolute XDG_DATA_HOME wins: /data gives /data/harrowlin/account.sqlite. Otherwise an
// absolute HOME is used: /home/u gives /home/u/.local/share/harrowlin/account.sqlite. A missing,
// empty or relative value is passed over, and with neither usable the result is empty.
std::optional<std::string> defaultDatabasePath(
    const std::map<std::string, std::string>& environment) {
    constexpr std::string_view kFile = "/harrowlin/account.sqlite";
    if (const auto data = environment.find("XDG_DATA_HOME");
        data != environment.end() && data->second.starts_with('/')) {
        return data->second + std::string(kFile);
    }
    if (const auto home = environment.find("HOME");
        home != environment.end() && home->second.starts_with('/')) {
        return home->second + "/.local/share" + std::string(kFile);
    }
    return std::nullopt;
}

}  // namespace harrowlin::account
