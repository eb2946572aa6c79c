#include "harrowlin/session/machine_key.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "harrowlin/core/posix_file.h"

namespace harrowlin::agent::MachineKey {
namespace {

// The identifier in a machine-id file, or nothing for a missing, empty or not yet initialized one.
std::optional<std::string> identifierIn(const std::string& path) {
    std::string text;
    try {
        std::vector<std::uint8_t> bytes = readFile(path);
        text.assign(bytes.begin(), bytes.end());
    } catch (const std::system_error&) {
        return std::nullopt;  // missing or unreadable: try the next place
    }
    auto notSpace = text.find_last_not_of(" \t\r\n");
    text.erase(notSpace == std::string::npos ? 0 : notSpace + 1);
    text.erase(0, text.find_first_not_of(" \t\r\n"));
    if (text.empty() || text == "uninitialized") return std::nullopt;
    return text;
}

}  // namespace

Key derive(std::string_view salt) {
    return derive(machineIdentifier(), salt);
}

Key derive(const std::optional<std::string>& identifier, std::string_view salt) {
    std::string input(identifier ? std::string_view(*identifier) : kFallbackIdentifier);
    input.append("|").append(salt);
    Key key{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), key.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != key.size()) {
        throw std::runtime_error("SHA-256 failed");  // only when the library cannot allocate
    }
    return key;
}

std::optional<std::string> machineIdentifier() {
    if (auto id = identifierIn("/etc/machine-id")) return id;
    return identifierIn("/var/lib/dbus/machine-id");
}

}  // namespace harrowlin::agent::MachineKey
