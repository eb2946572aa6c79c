/*
 * Builds the status reported while the agent serves from its serving info: the control address and
 * port, the pairing code and link, and the media port only when the info has one.
 */
#include "harrowlin/app/agent_status.h"

namespace harrowlin::app {

AgentStatus AgentStatus::serving(const AgentServingInfo& info) {
    AgentStatus status;
    status.running = true;
    status.host = info.controlAddress;
    status.controlPort = info.controlPort;
    if (info.mediaPort) status.mediaPort = *info.mediaPort;
    status.pairingCode = info.pairingCode;
    status.pairingLink = info.pairingLink;
    return status;
}

}  // namespace harrowlin::app
