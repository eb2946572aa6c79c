/*
 * Keeps one running agent app per user and passes URLs from later launches to it. A launch first
 * calls claim, which takes an exclusive file lock in a private runtime directory. The winner calls
 * listen on a local socket. A loser calls sendToRunning, which writes the URLs in the hand-over
 * format and waits for an ok line. The running instance accepts a bounded number of connections,
 * buffers each up to kMaxMessageBytes, and emits urlsReceived once a complete message has arrived
 * and been acknowledged.
 */
#include "harrowlin/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hand_over_message.h"
#include "harrowlin/core/posix_file.h"

namespace harrowlin::app {

namespace hand_over_message {

// One URL per line, ended by an empty line, so {"a","b"} becomes "a\nb\n\n". URLs that are empty
// or hold a line break are dropped, since either would end or split the message.
std::string encode(const std::vector<std::string>& urls) {
    std::string message;
    for (const auto& url : urls) {
        if (url.find_first_of("\r\n") == std::string::npos && !url.empty()) message += url + "\n";
    }
    message += "\n";
    return message;
}

// Returns nothing while the closing empty line has not arrived, so the caller keeps reading. Once
// it arrives, returns the lines before it and ignores any bytes after. For example, "a\nb\n" gives
// nothing, "a\nb\n\n" gives {a, b}, and "\n" gives an empty list.
std::optional<std::vector<std::string>> parse(const QByteArray& bytes) {
    std::vector<std::string> lines;
    qsizetype start = 0;
    while (true) {
        const qsizetype end = bytes.indexOf('\n', start);
        if (end < 0) return std::nullopt;
        if (end == start) return lines;
        lines.emplace_back(bytes.constData() + start, static_cast<std::size_t>(end - start));
        start = end + 1;
    }
}

}  // namespace hand_over_message

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero, so a passed deadline reads as no time left, and poll then returns without
    // waiting.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string SingleInstance::runtimeDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return runtime;
    // A directory of the user's own: made private, and used only when it is ours and private.
    const std::string directory = "/tmp/harrowlin-" + std::to_string(::getuid());
    ::mkdir(directory.c_str(), 0700);
    struct stat info {};
    // The mkdir result is not checked, because the directory may already exist and this test
    // decides instead. lstat does not follow links, so a symlink fails the directory test. The
    // directory must also belong to this user and grant nothing to group or others.
    if (::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::getuid() && (info.st_mode & 077) == 0)
        return directory;
    // An empty path means no coordination is possible.
    return {};
}

std::string SingleInstance::socketPath() {
    const std::string directory = runtimeDirectory();
    return directory.empty() ? std::string() : directory + "/harrowlin-agent-app.socket";
}

bool SingleInstance::claim() {
    const std::string directory = runtimeDirectory();
    if (directory.empty()) return true;  // nowhere to coordinate: run on our own
    const std::string path = directory + "/harrowlin-agent-app.lock";
    // Kept open, and so locked, for the rest of the process's life.
    agent::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    // A lock file that cannot be opened also lets this instance run alone. O_NOFOLLOW makes a
    // symlink at the path one such case.
    if (!fd) return true;
    // LOCK_NB makes this fail at once when another process holds the lock, which is the only case
    // that returns false.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    fd.release();
    return true;
}

bool SingleInstance::sendToRunning(const std::vector<std::string>& urls, int timeoutMs) {
    const std::string path = socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path plus its terminator must fit in sun_path.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const std::string message = hand_over_message::encode(urls);
    if (message.size() > kMaxMessageBytes) return false;

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The running instance may still be starting: try again until it listens.
    agent::UniqueFd fd;
    while (true) {
        // Each attempt uses a fresh socket; one whose connect failed is not reused.
        fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return false;
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        if (remainingMs(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!agent::writeAll(fd.get(),
                         {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}))
        return false;
    std::string answer;
    char buffer[16];
    while (answer.find('\n') == std::string::npos) {
        pollfd entry{fd.get(), POLLIN, 0};
        // The wait for the reply shares the single deadline with the connect retries.
        if (::poll(&entry, 1, remainingMs(deadline)) <= 0) return false;
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(count));
    }
    // Only an exact ok line counts as delivered.
    return answer == "ok\n";
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
    // Only the same user may connect to the socket.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
}

// Returns false when there is no usable runtime directory.
bool SingleInstance::listen() {
    const QString path = QString::fromStdString(socketPath());
    if (path.isEmpty()) return false;
    // Whatever is there was left by an instance that ended: this one holds the lock now.
    QLocalServer::removeServer(path);
    return server_->listen(path);
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // connections_ counts the senders still open and is lowered in finish.
        if (connections_ >= kMaxConnections) {
            // Enough senders at once: later ones are turned away rather than queued.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++connections_;
        // Qt's own read buffer is capped at the message limit as well.
        socket->setReadBufferSize(static_cast<qint64>(kMaxMessageBytes));
        // Belongs to this connection and is freed in finish when the socket disconnects.
        auto* buffer = new QByteArray;
        auto finish = [this, socket, buffer] {
            delete buffer;
            --connections_;
            socket->deleteLater();
        };
        // A sender that stops half-way is dropped after a while.
        QTimer::singleShot(kReadTimeoutMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, socket, finish);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // A sender over the limit is cut off without a reply, so its sendToRunning returns
            // false.
            if (static_cast<std::size_t>(buffer->size()) > kMaxMessageBytes) {
                socket->abort();
                return;
            }
            if (auto urls = hand_over_message::parse(*buffer)) {
                buffer->clear();
                socket->write("ok\n");
                // Out before anything the URLs lead to, quitting the application included.
                socket->flush();
                socket->disconnectFromServer();
                emit urlsReceived(*urls);
            }
        });
    }
}

}  // namespace harrowlin::app
