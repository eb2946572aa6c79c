#include "harrowlin/app/agent_status_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <exception>
#include <string_view>

#include "harrowlin/core/posix_file.h"
#include "harrowlin/core/user_environment.h"

namespace harrowlin::app {

namespace {

// A JSON string as Boost.JSON writes it, forward slashes escaped too.
void appendString(std::string& out, std::string_view text) {
    const std::string quoted = boost::json::serialize(boost::json::string_view(text));
    for (const char ch : quoted) {
        if (ch == '/') out += '\\';
        out += ch;
    }
}

}  // namespace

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
    // The agent's own folder, its user's alone. A directory that cannot be made shows in the
    // write, which is ignored too.
    try {
        agent::makePrivateDirectory(directory);
    } catch (const std::exception&) {
        // As the write's failure below: the file is a courtesy.
    }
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

}  // namespace harrowlin::app
