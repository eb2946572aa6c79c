// Arbitrary file lists as another X client offers them ("text/uri-list", or with a first input
// byte that is odd "x-special/gnome-copied-files"): a path found is absolute, names no NUL byte,
// and its file URI leads back to it.

#include <cstdlib>

#include "harrowlin/clipboard/clipboard_files.h"

using namespace harrowlin::agent;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkPath(const std::filesystem::path& path) {
    const std::string& text = path.native();
    check(!text.empty() && text.front() == '/');
    check(text.find('\0') == std::string::npos);
    check(clipboard_files::pathOfFileUri(clipboard_files::fileUri(path)) == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool withOperation = (data[0] & 1) != 0;
    const std::string_view list(reinterpret_cast<const char*>(data + 1), size - 1);
    if (const auto path = clipboard_files::firstFilePath(list, withOperation)) checkPath(*path);
    if (const auto path = clipboard_files::pathOfFileUri(list)) checkPath(*path);
    return 0;
}
