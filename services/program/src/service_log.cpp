#include "harrowlin/program/service_log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

namespace harrowlin::program {

namespace {

// What may wait to be written; beyond it lines are dropped.
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
// How long a writer waits for room before it looks whether it is to stop.
constexpr int kPollMilliseconds = 100;
constexpr auto kFinalFlush = std::chrono::seconds(1);

}  // namespace

ServiceLog::ServiceLog(int fd, std::string service, std::size_t linesPerSecond)
    : fd_(fd),
      service_(std::move(service)),
      peerLines_(std::chrono::seconds(1), linesPerSecond, "lines like it held back before"),
      writer_([this] { run(); }) {}

ServiceLog::~ServiceLog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

std::string ServiceLog::stamped(const std::string& text) const {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    return std::string(stamp) + " " + service_ + ": " + text + "\n";
}

void ServiceLog::line(const std::string& text) {
    plain(stamped(text));
}

void ServiceLog::peerLine(const std::string& text, Clock::time_point now) {
    if (auto line = peerLines_.next(text, now)) plain(stamped(*line));
}

void ServiceLog::plain(std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (queuedBytes_ + text.size() > kMaxQueuedBytes) return;  // the output does not keep up
        queuedBytes_ += text.size();
        queue_.push_back(std::move(text));
    }
    changed_.notify_one();
}

void ServiceLog::run() {
    std::optional<Clock::time_point> deadline;  // once stopping: how long what waits may take
    bool closed = false;
    for (;;) {
        std::string text;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_ && !deadline) deadline = Clock::now() + kFinalFlush;
            if (queue_.empty() || closed || (deadline && Clock::now() > *deadline)) {
                if (stopping_) return;
                queue_.clear();
                queuedBytes_ = 0;
                continue;
            }
            text = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= text.size();
        }
        // Waits for room in small steps, so that a stop is seen; a line shorter than a pipe's
        // atomic size is then written without blocking.
        std::size_t written = 0;
        while (written < text.size() && !closed) {
            pollfd ready{fd_, POLLOUT, 0};
            const int polled = ::poll(&ready, 1, kPollMilliseconds);
            if (polled < 0 && errno != EINTR) closed = true;
            if (polled <= 0) {
                std::lock_guard lock(mutex_);
                if (stopping_ && (!deadline || Clock::now() > *deadline)) return;
                continue;
            }
            if (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                closed = true;
                break;
            }
            const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) {
                closed = true;  // nobody reads any more: every line from now on is dropped
                break;
            }
            written += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace harrowlin::program
