#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harrowlin/sdk/account_endpoint.h"
#include "harrowlin/sdk/account_records.h"
#include "harrowlin/sdk/account_service_error.h"
#include "harrowlin/sdk/http_session.h"

namespace harrowlin::sdk {

// The signed-in user's registry of devices at the account service. Every request carries the
// access token given at construction (a new token means a new client). Ids are put into paths as
// given; a pairing code is never sent, only its fingerprint.
//
// Every operation throws DeviceRegistryError, runs on the awaiting coroutine's executor and may
// run concurrently with others; the client must outlive the operations it started.
class DeviceRegistryClient {
  public:
    // `timeout` bounds each request; the service is given 60 s, tests shorten it.
    DeviceRegistryClient(std::string baseURL, std::string accessToken,
                         std::shared_ptr<HttpSession> session,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // POST /devices {"name", "platform", "pairingFingerprint" when a code is given}. An invalid
    // code throws invalidPairingCode before anything is sent. A device already registered is
    // answered http 409, which the caller may count as success.
    asio::awaitable<DeviceSummary> registerDevice(std::string name, std::string platform,
                                                  std::optional<std::string> pairingCode) const;
    // GET /devices.
    asio::awaitable<std::vector<DeviceSummary>> listDevices() const;
    // GET /devices/lookup?fingerprint=<fingerprint of the code>. No device (404 or JSON null)
    // gives nothing.
    asio::awaitable<std::optional<DeviceSummary>> lookupDevice(std::string pairingCode) const;
    // PATCH /devices/<id> {"name"}.
    asio::awaitable<DeviceSummary> renameDevice(std::string id, std::string name) const;
    // DELETE /devices/<id>; any 2xx answer is success, its body unread.
    asio::awaitable<void> deleteDevice(std::string id) const;
    // POST /devices/<id>/connection {"host", "controlPort", "mediaPort"}.
    asio::awaitable<DeviceSummary> reportConnection(std::string deviceID, std::string host,
                                                    std::int64_t controlPort,
                                                    std::int64_t mediaPort) const;

  private:
    detail::AccountEndpoint endpoint_;
    std::string accessToken_;
};

}  // namespace harrowlin::sdk
