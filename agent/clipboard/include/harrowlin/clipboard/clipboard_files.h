#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::agent::clipboard_files {

// Where files that a client puts on the clipboard are kept, a folder of the user's own:
// "harrowlin-clipboard" in $XDG_RUNTIME_DIR when that is set (to an absolute path), else
// "harrowlin-clipboard-<user id>" in the temporary directory ($TMPDIR, else /tmp). Nothing ever
// deletes them.
std::filesystem::path folder();

// The name a file is stored under: the last path component of `name`, or "pasted-file" when that
// is empty, "." or "..", so that no name leads out of the folder.
std::string storedName(std::string_view name);

// Writes data to folder()/storedName(name), replacing a file of that name (not atomically). The
// folder is created private to the user; a folder that is not ours, or a link in place of the
// file, fails the write. Nothing when the file could not be written.
std::optional<std::filesystem::path> save(std::string_view name,
                                          std::span<const std::uint8_t> data);

// The whole contents of a regular file of at most maxBytes. Nothing for anything else (a
// directory, a FIFO, a device), for a larger file, or when it cannot be read. Never blocks on
// what the path names.
std::optional<protocol::Bytes> readWhole(const std::filesystem::path& path, std::size_t maxBytes);

// "file://" URI of an absolute path, with every byte outside the unreserved set and "/"
// percent-encoded.
std::string fileUri(const std::filesystem::path& path);

// The local path of a "file:" URI (no host, or "localhost"); nothing for any other URI.
std::optional<std::filesystem::path> pathOfFileUri(std::string_view uri);

// The path of the first local file a file list names: a "text/uri-list" (one URI a line, CR LF or
// LF, "#" lines are comments) or, withOperation, an "x-special/gnome-copied-files" list, whose
// first line is the operation ("copy" or "cut"). Nothing when it names none.
std::optional<std::filesystem::path> firstFilePath(std::string_view list, bool withOperation);

}  // namespace harrowlin::agent::clipboard_files
