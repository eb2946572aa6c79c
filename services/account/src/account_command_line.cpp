#include "harrowlin/account/account_command_line.h"

#include <charconv>

#include "harrowlin/protocol/listen_address.h"

namespace harrowlin::account {

namespace {

void parseListen(std::string_view text, AccountCommandLine& out) {
    try {
        auto address = protocol::parseListenAddress(text);
        out.host = std::move(address.host);
        out.port = address.port;
    } catch (const std::invalid_argument& error) {
        throw AccountCommandLineError(error.what());
    }
}

std::int64_t positive(std::string_view option, const std::string& text, std::int64_t max) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 1 ||
        value > max) {
        throw AccountCommandLineError(std::string(option) + " expects a number from 1 to " +
                                      std::to_string(max) + ", not \"" + text + "\"");
    }
    return value;
}

}  // namespace

AccountCommandLine parseAccountCommandLine(std::span<const std::string_view> arguments) {
    AccountCommandLine commandLine;
    bool listen = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        auto value = [&]() -> std::string {
            if (i + 1 == arguments.size())
                throw AccountCommandLineError(std::string(argument) + " expects a value");
            return std::string(arguments[++i]);
        };
        if (argument == "--listen") {
            parseListen(value(), commandLine);
            listen = true;
        } else if (argument == "--cert") {
            commandLine.certificateFile = value();
        } else if (argument == "--key") {
            commandLine.keyFile = value();
        } else if (argument == "--database") {
            commandLine.database = value();
        } else if (argument == "--relay-token-key") {
            commandLine.relayTokenKeyFile = value();
        } else if (argument == "--github-client-id") {
            commandLine.githubClientId = value();
        } else if (argument == "--github-client-secret-file") {
            commandLine.githubClientSecretFile = value();
        } else if (argument == "--google-client-id") {
            commandLine.googleClientId = value();
        } else if (argument == "--github-token-url") {
            commandLine.githubTokenURL = value();
        } else if (argument == "--github-api-url") {
            commandLine.githubApiURL = value();
        } else if (argument == "--google-keys-url") {
            commandLine.googleKeysURL = value();
        } else if (argument == "--access-token-lifetime") {
            commandLine.accessTokenLifetime = positive(argument, value(), 7 * 24 * 3600);
        } else if (argument == "--login-attempts") {
            commandLine.loginAttemptsPerMinute =
                static_cast<int>(positive(argument, value(), 1'000'000));
        } else if (argument == "--help" || argument == "-h") {
            commandLine.showHelp = true;
        } else {
            throw AccountCommandLineError("unknown option \"" + std::string(argument) + "\"");
        }
    }
    if (commandLine.showHelp) return commandLine;
    if (!listen) throw AccountCommandLineError("--listen HOST:PORT is required");
    if (commandLine.certificateFile.has_value() != commandLine.keyFile.has_value()) {
        throw AccountCommandLineError("--cert and --key go together");
    }
    return commandLine;
}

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
