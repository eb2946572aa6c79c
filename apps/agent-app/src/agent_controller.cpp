#include "harrowlin/app/agent_controller.h"

#include "harrowlin/app/main_thread.h"

namespace harrowlin::app {

AgentController::AgentController(std::unique_ptr<AgentServer> server, QObject* parent)
    : QObject(parent), server_(std::move(server)) {}

AgentController::~AgentController() = default;

std::optional<AgentServingInfo> AgentController::serving() const {
    return isServing() ? status_.info : std::nullopt;
}

void AgentController::start() {
    assertMainThread();
    if (status_.kind == Status::Kind::starting || status_.kind == Status::Kind::serving) return;
    setStatus(Status::starting());
    enqueue(Operation::start);
}

void AgentController::stop() {
    assertMainThread();
    enqueue(Operation::stop);
}

void AgentController::toggle() {
    if (isServing()) {
        stop();
    } else {
        start();
    }
}

void AgentController::setStatus(Status status) {
    assertMainThread();
    status_ = std::move(status);
    emit statusChanged(status_);
}

void AgentController::enqueue(Operation operation) {
    if (operation == Operation::stop && !pending_.empty() && pending_.back() == Operation::stop)
        return;
    pending_.push_back(operation);
    runNext();
}

void AgentController::runNext() {
    assertMainThread();
    if (busy_ || pending_.empty()) return;
    const Operation operation = pending_.front();
    pending_.pop_front();
    busy_ = true;
    if (operation == Operation::start) {
        // A start queued behind a stop: the stop has just published stopped.
        if (status_.kind != Status::Kind::starting) setStatus(Status::starting());
        executor_.run(server_->start(), this,
                      [this](std::exception_ptr failure, AgentServingInfo info) {
                          busy_ = false;
                          setStatus(failure ? Status::failed(errorDescription(failure))
                                            : Status::serving(std::move(info)));
                          runNext();
                      });
    } else {
        executor_.run(server_->stop(), this, [this](std::exception_ptr) {
            busy_ = false;
            setStatus(Status::stopped());
            runNext();
        });
    }
}

}  // namespace harrowlin::app
