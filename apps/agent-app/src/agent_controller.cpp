#include "harrowlin/app/agent_controller.h"

#include <system_error>

#include "harrowlin/app/main_thread.h"
#include "harrowlin/core/agent_log.h"

namespace harrowlin::app {
namespace {

// A failed start as the user reads it; a port that another program holds also says how to serve
// on another.
std::string failureText(const std::exception_ptr& failure) {
    std::string text = errorDescription(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::address_in_use)
            text +=
                " (another program serves on that port: set HARROWLIN_CONTROL_PORT to serve "
                "on another)";
    } catch (...) {
        // Any other failure is said as it is.
    }
    return text;
}

}  // namespace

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
                          if (failure) {
                              std::string text = failureText(failure);
                              // Also for whoever started the application from a terminal or
                              // reads its journal, not only for the panel.
                              static const agent::AgentLog log("app");
                              log.error("the agent could not start: " + text);
                              setStatus(Status::failed(std::move(text)));
                          } else {
                              setStatus(Status::serving(std::move(info)));
                          }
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
