#include "harrowlin/clipboard/clipboard_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "harrowlin/core/posix_file.h"

namespace harrowlin::agent::clipboard_files {

std::filesystem::path folder() {
    // Per user: the runtime directory is the user's own; the shared temporary directory gets a
    // name of its own for each user, so that one user's folder never stands in another's way.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        return std::filesystem::path(runtime) / "harrowlin-clipboard";
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / ("harrowlin-clipboard-" + std::to_string(::geteuid()));
}

std::string storedName(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (name.empty() || name == "." || name == "..") return "pasted-file";
    return std::string(name);
}

std::optional<std::filesystem::path> save(std::string_view name,
                                          std::span<const std::uint8_t> data) {
    const auto dir = folder();
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    // Private to the user: the temporary directory is shared, and a folder someone else made (or
    // a link put in its place) must not receive the file.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::nullopt;

    const auto path = dir / storedName(name);
    UniqueFd file;
    try {
        file = openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    } catch (const std::system_error&) {
        return std::nullopt;  // a link or a FIFO in the file's place: the clipboard stays as it was
    }
    if (!writeAll(file.get(), data)) return std::nullopt;
    if (::close(file.release()) != 0) return std::nullopt;
    return path;
}

std::optional<protocol::Bytes> readWhole(const std::filesystem::path& path, std::size_t maxBytes) {
    // Whatever the path names, nothing waits: a FIFO or a device is refused unopened.
    UniqueFd file;
    try {
        file = openRegularFile(path, O_RDONLY);
    } catch (const std::system_error&) {
        return std::nullopt;  // unreadable as a file: the clipboard holds no file
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return std::nullopt;
    protocol::Bytes data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const auto n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        // A file that grows while it is read is held to the limit as well.
        if (data.size() + static_cast<std::size_t>(n) > maxBytes) return std::nullopt;
        data.insert(data.end(), buffer, buffer + n);
    }
}

std::string fileUri(const std::filesystem::path& path) {
    static constexpr auto kPlain = boost::urls::unreserved_chars + '/';
    return "file://" + boost::urls::encode(path.native(), kPlain);
}

std::optional<std::filesystem::path> pathOfFileUri(std::string_view text) {
    const auto uri = boost::urls::parse_uri(text);
    if (!uri || uri->scheme_id() != boost::urls::scheme::file) return std::nullopt;
    if (uri->has_authority() && !uri->host().empty() && uri->host() != "localhost")
        return std::nullopt;
    std::string path = uri->path();
    // A NUL byte (from "%00") would end the path early where the file is opened.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    return std::filesystem::path(path);
}

std::optional<std::filesystem::path> firstFilePath(std::string_view list, bool withOperation) {
    std::size_t start = 0;
    bool firstLine = true;
    while (start < list.size()) {
        std::size_t end = list.find('\n', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view line = list.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool operation = withOperation && firstLine;
        firstLine = false;
        if (operation || line.empty() || line.front() == '#') continue;
        if (auto path = pathOfFileUri(line)) return path;
    }
    return std::nullopt;
}

}  // namespace harrowlin::agent::clipboard_files
