#include "harrowlin/terminal/terminal_sessions.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "harrowlin/protocol/message_id.h"
#include "harrowlin/terminal/pty_session.h"

namespace harrowlin::agent {

using protocol::Payload;

namespace {

// The sessions' way to the sink. What runs in whileOpen() runs whole before shut() returns, and
// nothing runs after it. shut() also lets go of the sink, so that whatever it holds (the
// connection's output) goes with the connection, not with the last session thread to end.
struct SinkGate {
    explicit SinkGate(TerminalSessions::Sink sink) : sink(std::move(sink)) {}

    template <class F>
    void whileOpen(F&& work) {
        std::lock_guard lock(mutex);
        if (open) work();
    }
    void shut() {
        TerminalSessions::Sink released;
        std::lock_guard lock(mutex);
        open = false;
        released.swap(sink);
        // released is destroyed after the lock is let go, having been declared before it
    }

    TerminalSessions::Sink sink;  // returns at once, so it may be called under the lock
    std::mutex mutex;
    bool open = true;
};

// What a held session sends before release(): kept, in order, under the gate's lock.
struct Hold {
    std::atomic<bool> held;
    std::vector<Payload> waiting;
    std::size_t bytes = 0;

    // Under the gate's lock: keeps payload while held; false when it may go now.
    bool keep(Payload& payload) {
        if (!held) return false;
        if (const auto* output = payload.getIf<protocol::TerminalOutput>()) {
            if (bytes + output->data.size() > TerminalSessions::kMaxHeldOutput) return true;
            bytes += output->data.size();
        }
        waiting.push_back(std::move(payload));
        return true;
    }
};

}  // namespace

// The table. Its lock is never held while a session is started, written to, resized, terminated
// or released: those may wait for a callback of the session's, which may be waiting for the lock.
// Waking a session only sets a flag of its and wakes its thread, so it runs under the lock.
struct TerminalSessions::State {
    State(Sink sink, std::shared_ptr<const OutputBacklog> backlog)
        : gate(std::make_shared<SinkGate>(std::move(sink))), backlog(std::move(backlog)) {}

    std::shared_ptr<PTYSession> find(const std::string& id) {
        std::lock_guard lock(mutex);
        auto found = sessions.find(id);
        return found == sessions.end() ? nullptr : found->second;
    }

    // Takes the session out of the table; the caller releases it after the lock.
    std::shared_ptr<PTYSession> take(const std::string& id) {
        std::lock_guard lock(mutex);
        auto found = sessions.find(id);
        if (found == sessions.end()) return nullptr;
        auto session = std::move(found->second);
        sessions.erase(found);
        return session;
    }

    // Throws when no session may be added; under the lock.
    void checkRoom() const {
        if (closed) throw std::runtime_error("the connection is closing");
        if (sessions.size() >= kMaxSessions) {
            throw std::runtime_error("too many terminal sessions on this connection (at most " +
                                     std::to_string(kMaxSessions) + ")");
        }
    }

    const std::shared_ptr<SinkGate> gate;
    const std::shared_ptr<const OutputBacklog> backlog;
    std::mutex mutex;  // guards the fields below
    std::unordered_map<std::string, std::shared_ptr<PTYSession>> sessions;
    std::unordered_map<std::string, std::shared_ptr<Hold>> holds;  // of sessions not released yet
    bool closed = false;
};

TerminalSessions::TerminalSessions(Sink sink, std::shared_ptr<const OutputBacklog> backlog)
    : state_(std::make_shared<State>(std::move(sink), std::move(backlog))) {}

TerminalSessions::~TerminalSessions() {
    closeAll();
}

std::string TerminalSessions::open(const std::string& shell, std::uint16_t cols, std::uint16_t rows,
                                   bool held) {
    {
        // Checked again when the session is entered; this spares opening a terminal in vain.
        std::lock_guard lock(state_->mutex);
        state_->checkRoom();
    }
    const std::string id = protocol::MessageID::generate().rawValue;
    auto session = std::make_shared<PTYSession>(shell, cols, rows);
    auto hold = std::make_shared<Hold>();
    hold->held = held;

    // Both callbacks go through the gate, so that a session that ends after closeAll() neither
    // reaches the sink nor holds the table.
    session->setOnOutput([gate = state_->gate, id, hold](protocol::Bytes data) {
        auto payload = Payload::terminalOutput({id, std::move(data)});
        gate->whileOpen([&] {
            if (!hold->keep(payload)) gate->sink(std::move(payload));
        });
    });
    session->setOnExit([gate = state_->gate, id, hold,
                        weakState = std::weak_ptr<State>(state_)](std::int32_t status) {
        auto payload = Payload::terminalExit({id, status});
        gate->whileOpen([&] {
            // The session leaves the table before the peer hears of its end, so that the peer
            // finds its place free at once. It is released after the table's lock.
            std::shared_ptr<PTYSession> ended;
            if (auto state = weakState.lock()) ended = state->take(id);
            if (!hold->keep(payload)) gate->sink(std::move(payload));
        });
    });
    // The pause is decided where the output is handed over (the sink counts it in the backlog),
    // and each session's thread looks at it before reading more. A held session reads nothing.
    session->setReadGate([backlog = state_->backlog, hold] {
        return !hold->held && (!backlog || !backlog->paused());
    });

    // Entered before it starts, so that a shell that ends at once still finds its entry to remove.
    {
        std::lock_guard lock(state_->mutex);
        state_->checkRoom();
        state_->sessions.emplace(id, session);
        if (held) state_->holds.emplace(id, hold);
    }
    try {
        session->start();
    } catch (...) {
        state_->take(id);
        std::lock_guard lock(state_->mutex);
        state_->holds.erase(id);
        throw;
    }
    bool closedMeanwhile;
    {
        std::lock_guard lock(state_->mutex);
        closedMeanwhile = state_->closed;
    }
    // closeAll() from another thread may have taken the entry before the shell ran.
    if (closedMeanwhile) session->terminate();
    return id;
}

void TerminalSessions::release(const std::string& id) {
    std::shared_ptr<Hold> hold;
    {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->holds.find(id);
        if (found == state_->holds.end()) return;
        hold = std::move(found->second);
        state_->holds.erase(found);
    }
    const auto& gate = state_->gate;
    gate->whileOpen([&] {
        hold->held = false;
        for (auto& payload : hold->waiting) gate->sink(std::move(payload));
        hold->waiting.clear();
    });
    // Its thread found the gate closed and waits to be told.
    if (auto session = state_->find(id)) session->resume();
}

void TerminalSessions::input(const std::string& id, protocol::Bytes data) {
    if (auto session = state_->find(id)) session->write(std::move(data));
}

void TerminalSessions::resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
    if (auto session = state_->find(id)) session->resize(cols, rows);
}

void TerminalSessions::close(const std::string& id) {
    if (auto session = state_->take(id)) session->terminate();
}

void TerminalSessions::closeAll() {
    state_->gate->shut();
    std::vector<std::shared_ptr<PTYSession>> sessions;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        for (auto& [id, session] : state_->sessions) sessions.push_back(std::move(session));
        state_->sessions.clear();
        state_->holds.clear();
    }
    for (auto& session : sessions) session->terminate();
}

void TerminalSessions::backlogDrained() {
    // A session entered after this finds the backlog as it is now when its thread first looks.
    std::lock_guard lock(state_->mutex);
    for (auto& [id, session] : state_->sessions) session->resume();
}

}  // namespace harrowlin::agent
