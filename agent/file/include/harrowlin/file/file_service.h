#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/core/agent_log.h"
#include "harrowlin/core/agent_service.h"
#include "harrowlin/core/async.h"
#include "harrowlin/protocol/bytes.h"

namespace harrowlin::agent {

// Lists, moves, removes, reads and writes files for remote clients. Operations run one at a time
// on the service's own thread and are awaitable from any executor. A leading "~" or "~user" is
// expanded for list, read, readChunk, write and writeChunk; move and remove take their paths as
// given. Relative paths resolve against the agent's working directory. Every failure is the
// platform's, as std::system_error naming the call and the path.
//
// Reads and writes take regular files only: a FIFO, a device or a directory is refused before any
// data moves (ENOTSUP, EISDIR), and nothing is opened in a way that can block, so that no path a
// client names can hold the service. Uploads keep what they replace: its mode, and a symbolic link
// stays a link to the file that receives the data.
class FileService : public AgentService {
  public:
    using Bytes = protocol::Bytes;

    // The most one readChunk returns: what one reply carries.
    static constexpr std::int64_t kMaxChunkBytes = std::int64_t{64} << 20;

    // One listed item.
    struct Entry {
        std::string name;          // the name inside the listed directory
        std::string path;          // the listed directory's absolute path joined with name
        bool isDirectory = false;  // a symbolic link is never a directory here
        std::int64_t size = 0;     // bytes; 0 when unknown
        bool operator==(const Entry&) const = default;
    };

    // A piece of a file read by readChunk.
    struct Chunk {
        Bytes data;
        std::int64_t totalSize = 0;  // the file's size when it was read
        bool eof = false;            // the chunk reaches the end of the file
        bool operator==(const Chunk&) const = default;
    };

    FileService();

    const std::string& name() const override { return name_; }
    asio::awaitable<void> start() override;
    asio::awaitable<void> stop() override;

    // The directory's items (hidden ones included), directories first, then by name compared as
    // Unicode text (canonically equivalent names are equal, otherwise code-point order, case
    // counts). Items that vanish while they are listed are left out.
    asio::awaitable<std::vector<Entry>> list(std::string path);
    // Moves an item; fails when something exists at `to`. Works across file systems.
    asio::awaitable<void> move(std::string from, std::string to);
    // Removes an item, a directory with everything in it; fails when nothing is there.
    asio::awaitable<void> remove(std::string path);
    // The whole file.
    asio::awaitable<Bytes> read(std::string path);
    // At most `length` bytes (no length: everything) from `offset` (0 or below: the start), and
    // never more than kMaxChunkBytes; eof says whether the chunk reaches the file's end.
    asio::awaitable<Chunk> readChunk(std::string path, std::int64_t offset,
                                     std::optional<std::int64_t> length);
    // Replaces the file atomically with data, keeping its mode; through a link, the linked file.
    asio::awaitable<void> write(std::string path, Bytes data);
    // One piece of an upload. Offset 0 creates or replaces the file (atomically, as write does,
    // when the piece is also the last; in place otherwise); a later offset writes into the
    // existing file, and the final piece cuts the file at its end. A negative offset is refused.
    asio::awaitable<void> writeChunk(std::string path, Bytes data, std::int64_t offset,
                                     bool isFinal);

  private:
    std::string name_ = "file-service";
    AgentLog log_{"file"};
    SerialQueue queue_;
};

}  // namespace harrowlin::agent
