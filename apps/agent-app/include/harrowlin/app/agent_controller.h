#pragma once

#include <QObject>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "harrowlin/app/background_executor.h"
#include "harrowlin/runtime/agent_runtime.h"
#include "harrowlin/runtime/agent_server.h"

namespace harrowlin::app {

using agent::AgentServer;
using agent::AgentServingInfo;

// Turns the agent's start and stop into one observable status: stopped, starting, serving or
// failed. Main thread only; the server's operations run on a background queue of the controller's
// own and their outcomes come back as main-thread events.
//
// The server's operations run one at a time, in the order asked: a stop asked for while a start
// is under way waits for that start and then stops, so the status always ends as the agent is.
class AgentController : public QObject {
    Q_OBJECT

  public:
    struct Status {
        enum class Kind { serving, failed, stopped, starting };
        Kind kind = Kind::stopped;
        std::optional<AgentServingInfo> info;  // serving: what the start returned
        std::string failure;                   // failed: the error's description

        static Status serving(AgentServingInfo info) {
            return {Kind::serving, std::move(info), {}};
        }
        static Status failed(std::string text) {
            return {Kind::failed, std::nullopt, std::move(text)};
        }
        static Status stopped() { return {}; }
        static Status starting() { return {Kind::starting, std::nullopt, {}}; }

        bool operator==(const Status&) const = default;
    };

    explicit AgentController(std::unique_ptr<AgentServer> server, QObject* parent = nullptr);
    ~AgentController() override;

    const Status& status() const { return status_; }
    // The serving information while serving, else nothing.
    std::optional<AgentServingInfo> serving() const;
    bool isServing() const { return status_.kind == Status::Kind::serving; }

    // From stopped or failed: starting, then serving or failed. A no-op while starting or serving.
    void start();
    // Stops the server (also when stopped already), then stopped.
    void stop();
    // stop() while serving, start() otherwise.
    void toggle();

  signals:
    // Every assignment of the status, with the new value (the field already holds it).
    void statusChanged(const harrowlin::app::AgentController::Status& status);

  private:
    enum class Operation { start, stop };

    void setStatus(Status status);
    void enqueue(Operation operation);
    void runNext();

    std::unique_ptr<AgentServer> server_;
    Status status_;
    // At most a start and a stop wait: start() queues only from stopped or failed and leaves the
    // status starting, and a stop behind another stop adds nothing.
    std::deque<Operation> pending_;
    bool busy_ = false;
    // Last, so that it is destroyed first: it waits for a server operation in flight.
    BackgroundExecutor executor_;
};

}  // namespace harrowlin::app
