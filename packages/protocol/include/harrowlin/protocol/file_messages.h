#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/protocol/bytes.h"

namespace harrowlin::protocol {

namespace FileTransfer {
// The chunk size of the client's chunked download and upload (256 KiB).
inline constexpr std::size_t chunkSize = 262144;
}  // namespace FileTransfer

// One item of a directory listing.
struct FileEntry {
    std::string name;
    std::string path;  // the listed directory's path joined with name
    bool isDirectory = false;
    std::int64_t size = 0;  // 0 when unknown

    bool operator==(const FileEntry&) const = default;
};

// "file.list": list a directory.
struct FileListRequest {
    std::string path;

    bool operator==(const FileListRequest&) const = default;
};

// "file.list.result": the listing, directories first, then by name.
struct FileListResult {
    std::string path;
    std::vector<FileEntry> entries;

    bool operator==(const FileListResult&) const = default;
};

// "file.move": move or rename an item.
struct FileMoveRequest {
    std::string source;
    std::string destination;

    bool operator==(const FileMoveRequest&) const = default;
};

// "file.remove": remove an item (a directory with its contents).
struct FileRemoveRequest {
    std::string path;

    bool operator==(const FileRemoveRequest&) const = default;
};

// "file.download": ask for one chunk of a file.
struct FileDownloadRequest {
    std::string path;
    std::int64_t offset = 0;             // below 1 reads from the start
    std::optional<std::int64_t> length;  // absent: to the end of the file

    bool operator==(const FileDownloadRequest&) const = default;
};

// "file.download.result": one chunk of a file.
struct FileDownloadResult {
    std::string path;
    Bytes data;
    std::int64_t offset = 0;
    std::int64_t totalSize = 0;  // the file's whole size when the chunk was read
    bool eof = false;

    FileDownloadResult() = default;
    // Without totalSize the chunk is the whole file: totalSize becomes data's byte count.
    FileDownloadResult(std::string path, Bytes data, std::int64_t offset,
                       std::optional<std::int64_t> totalSize, bool eof)
        : path(std::move(path)),
          data(std::move(data)),
          offset(offset),
          totalSize(totalSize.value_or(static_cast<std::int64_t>(this->data.size()))),
          eof(eof) {}

    bool operator==(const FileDownloadResult&) const = default;
};

// "file.upload": one chunk of a file to write; offset 0 starts the file afresh.
struct FileUploadRequest {
    std::string path;
    Bytes data;
    std::int64_t offset = 0;
    bool isFinal = false;

    bool operator==(const FileUploadRequest&) const = default;
};

}  // namespace harrowlin::protocol
