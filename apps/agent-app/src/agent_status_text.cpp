/*
 * Turns a controller status into the panel's short texts: one headline for each status kind, and
 * an address line of mode, host and control port for a serving status that carries info.
 */
#include "harrowlin/app/agent_status_text.h"

namespace harrowlin::app {

namespace AgentStatusText {

std::string headline(const AgentController::Status& status) {
    switch (status.kind) {
        case AgentController::Status::Kind::serving:
            return "연결 대기 중";
        case AgentController::Status::Kind::failed:
            return "오류";
        case AgentController::Status::Kind::starting:
            return "시작 중…";
        case AgentController::Status::Kind::stopped:
            // Stopped breaks out to the return below, which also covers any kind value outside the
            // four cases.
            break;
    }
    return "중지됨";
}

std::optional<std::string> addressLine(const AgentController::Status& status) {
    if (status.kind != AgentController::Status::Kind::serving || !status.info) return std::nullopt;
    return status.info->mode + " " + status.info->controlAddress + ":" +
           std::to_string(status.info->controlPort);
}

}  // namespace AgentStatusText

}  // namespace harrowlin::app
