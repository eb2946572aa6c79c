#include "harrowlin/app/agent_status.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>
#include <exception>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/core/user_environment.h"
#include "harrowlin/sdk/oauth_providers.h"

namespace harrowlin::app {
namespace {

void appendString(std::string& out, const std::string& text) {
    static const char* const hex = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

AgentStatus AgentStatus::serving(const AgentServingInfo& info) {
    AgentStatus status;
    status.running = true;
    status.host = info.controlAddress;
    status.controlPort = info.controlPort;
    if (info.mediaPort) status.mediaPort = *info.mediaPort;
    status.pairingCode = info.pairingCode;
    status.pairingLink = info.pairingLink;
    return status;
}

namespace AgentStatusStore {

std::string fileURL() {
    return agent::homeDirectory() + "/.harrowlin/agent-status.json";
}

std::vector<std::uint8_t> encode(const AgentStatus& status) {
    // Members in key order, one per line, as "key" : value.
    std::vector<std::string> members;
    auto member = [&](const char* key) {
        members.emplace_back();
        appendString(members.back(), key);
        members.back() += " : ";
        return &members.back();
    };
    if (status.controlPort) *member("controlPort") += std::to_string(*status.controlPort);
    if (status.host) appendString(*member("host"), *status.host);
    if (status.mediaPort) *member("mediaPort") += std::to_string(*status.mediaPort);
    if (status.pairingCode) appendString(*member("pairingCode"), *status.pairingCode);
    if (status.pairingLink) appendString(*member("pairingLink"), *status.pairingLink);
    *member("running") += status.running ? "true" : "false";

    std::string text = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        text += "  " + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
    }
    text += "}";
    return {text.begin(), text.end()};
}

void write(const AgentStatus& status) {
    const std::string path = fileURL();
    const std::string directory = path.substr(0, path.rfind('/'));
    // A directory that cannot be made shows in the write, which is ignored too.
    ::mkdir(directory.c_str(), 0777);
    try {
        agent::writeFileAtomically(path, encode(status), 0600);
    } catch (const std::exception&) {
        // The file is a courtesy to other programs; the application goes on without it.
    }
    // Through a descriptor of the file itself: a link planted in its place (where the write
    // failed and left it) must not hand the mode to whatever it names.
    const agent::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (fd && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd.get(), 0600);
}

}  // namespace AgentStatusStore

namespace AgentStatusText {

std::string headline(const AgentController::Status& status) {
    switch (status.kind) {
        case AgentController::Status::Kind::serving:
            return "연결 대기 중";
        case AgentController::Status::Kind::failed:
            return "오류";
        case AgentController::Status::Kind::starting:
            return "시작 중…";
        case AgentController::Status::Kind::stopped:
            break;
    }
    return "중지됨";
}

std::optional<std::string> addressLine(const AgentController::Status& status) {
    if (status.kind != AgentController::Status::Kind::serving || !status.info) return std::nullopt;
    return status.info->mode + " " + status.info->controlAddress + ":" +
           std::to_string(status.info->controlPort);
}

}  // namespace AgentStatusText

namespace AppConfig {

const char* const kDefaultBaseURL = "https://account.harrowlin.tollimark.co.kr";

std::string baseURL(const char* variable) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0' && boost::urls::parse_absolute_uri(value)) return value;
    return kDefaultBaseURL;
}

std::string authBaseURL() {
    return baseURL("HARROWLIN_AUTH_BASE_URL");
}

std::string apiBaseURL() {
    return baseURL("HARROWLIN_API_BASE_URL");
}

std::string gitHubClientID() {
    const char* value = std::getenv("HARROWLIN_GITHUB_CLIENT_ID");
    if (value == nullptr || *value == '\0') return std::string(sdk::GitHubOAuth::clientID);
    for (const char* c = value; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f)
            return std::string(sdk::GitHubOAuth::clientID);
    }
    return value;
}

std::string googleClientID() {
    const char* value = std::getenv("HARROWLIN_GOOGLE_CLIENT_ID");
    if (value == nullptr || !sdk::GoogleOAuth::callbackSchemeFor(value))
        return std::string(sdk::GoogleOAuth::clientID);
    return value;
}

}  // namespace AppConfig

ControlCommand controlCommand(const std::string& url) {
    std::string word;
    if (auto parsed = boost::urls::parse_uri_reference(url)) {
        if (parsed->has_authority() && !parsed->encoded_host().empty()) {
            word = parsed->host();
        } else {
            for (const auto segment : parsed->segments()) {
                if (!segment.empty()) {
                    word = segment;
                    break;
                }
            }
        }
    }
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (word == "start") return ControlCommand::start;
    if (word == "stop") return ControlCommand::stop;
    if (word == "quit") return ControlCommand::quit;
    return ControlCommand::unknown;
}

}  // namespace harrowlin::app
