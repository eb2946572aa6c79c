/*
 * Registers, lists, looks up, renames and deletes devices in an account's registry, and reports a
 * device's host and ports. Every request carries the access token fixed at construction and goes
 * through its own copy of endpoint_. Most replies decode as one DeviceSummary via requestRecord,
 * with DeviceRegistryError as the error type. A pairing code is turned into a fingerprint by
 * PairingSecret before it reaches a body or query. A code that does not parse throws
 * invalidPairingCode before any request is sent.
 */
#include "harrowlin/sdk/device_registry_client.h"

#include "account_request.h"
#include "harrowlin/protocol/pairing_secret.h"

namespace harrowlin::sdk {

namespace {

// The fingerprint that stands for a pairing code on the wire; the code itself is never sent.
std::string fingerprintOf(std::string_view pairingCode) {
    // fromCode gives an empty result for a code it cannot parse; that becomes invalidPairingCode
    // here.
    auto secret = protocol::PairingSecret::fromCode(pairingCode);
    if (!secret) throw DeviceRegistryError::invalidPairingCode();
    return secret->fingerprint();
}

}  // namespace

// The access token is fixed for the client's life; each method passes it with its request.
DeviceRegistryClient::DeviceRegistryClient(std::string baseURL, std::string accessToken,
                                           std::shared_ptr<HttpSession> session,
                                           std::chrono::milliseconds timeout)
    : endpoint_(std::move(baseURL), std::move(session), timeout),
      accessToken_(std::move(accessToken)) {}

asio::awaitable<DeviceSummary> DeviceRegistryClient::registerDevice(
    std::string name, std::string platform, std::optional<std::string> pairingCode) const {
    protocol::Bytes body;
    // Only with a pairing code does the body gain pairingFingerprint; a bad code throws here,
    // before the request is built.
    if (pairingCode) {
        const std::string fingerprint = fingerprintOf(*pairingCode);
        body = detail::stringObject(
            {{"name", name}, {"platform", platform}, {"pairingFingerprint", fingerprint}});
    } else {
        body = detail::stringObject({{"name", name}, {"platform", platform}});
    }
    detail::AccountRequest request{"POST", "/devices", accessToken_, std::move(body)};
    detail::AccountEndpoint endpoint = endpoint_;
    co_return co_await detail::requestRecord<DeviceSummary, DeviceRegistryError>(
        std::move(endpoint), std::move(request), "DeviceSummary");
}

asio::awaitable<std::vector<DeviceSummary>> DeviceRegistryClient::listDevices() const {
    detail::AccountRequest request{"GET", "/devices", accessToken_, std::nullopt};
    detail::AccountEndpoint endpoint = endpoint_;
    co_return co_await detail::requestRecord<std::vector<DeviceSummary>, DeviceRegistryError>(
        std::move(endpoint), std::move(request), "[DeviceSummary]");
}

asio::awaitable<std::optional<DeviceSummary>> DeviceRegistryClient::lookupDevice(
    std::string pairingCode) const {
    // fingerprintOf runs while the request is built, so a bad code throws without reaching the
    // network.
    detail::AccountRequest request{"GET",
                                   "/devices/lookup?fingerprint=" + fingerprintOf(pairingCode),
                                   accessToken_, std::nullopt};
    detail::AccountEndpoint endpoint = endpoint_;
    // performAccountRequest is used rather than requestRecord so that a 404 can be turned into an
    // empty result before it counts as an error.
    detail::AccountResult result =
        co_await detail::performAccountRequest(std::move(endpoint), std::move(request));
    // No device has that fingerprint.
    if (result.outcome == detail::AccountResult::Outcome::http && result.status == 404)
        co_return std::nullopt;
    // Every other outcome goes through successBody, which takes the body of a success and
    // otherwise reports a DeviceRegistryError. The body then decodes as an optional DeviceSummary.
    co_return detail::decodeBody<std::optional<DeviceSummary>, DeviceRegistryError>(
        detail::successBody<DeviceRegistryError>(std::move(result)), "DeviceSummary");
}

asio::awaitable<DeviceSummary> DeviceRegistryClient::renameDevice(std::string id,
                                                                  std::string name) const {
    // The id is joined into the path as given, and only the new name is sent.
    detail::AccountRequest request{"PATCH", "/devices/" + id, accessToken_,
                                   detail::stringObject({{"name", name}})};
    detail::AccountEndpoint endpoint = endpoint_;
    co_return co_await detail::requestRecord<DeviceSummary, DeviceRegistryError>(
        std::move(endpoint), std::move(request), "DeviceSummary");
}

asio::awaitable<void> DeviceRegistryClient::deleteDevice(std::string id) const {
    detail::AccountRequest request{"DELETE", "/devices/" + id, accessToken_, std::nullopt};
    detail::AccountEndpoint endpoint = endpoint_;
    detail::AccountResult result =
        co_await detail::performAccountRequest(std::move(endpoint), std::move(request));
    // Any 2xx is success; what it carries is not read.
    detail::successBody<DeviceRegistryError>(std::move(result));
}

asio::awaitable<DeviceSummary> DeviceRegistryClient::reportConnection(
    std::string deviceID, std::string host, std::int64_t controlPort,
    std::int64_t mediaPort) const {
    // The body is written with JsonWriter rather than stringObject because the ports go out as
    // JSON integers, not strings.
    protocol::Bytes body;
    protocol::json::JsonWriter writer(body);
    writer.beginObject();
    writer.key("host");
    writer.string(host);
    writer.key("controlPort");
    writer.integer(controlPort);
    writer.key("mediaPort");
    writer.integer(mediaPort);
    writer.endObject();
    // The path names the device; the reply decodes as a DeviceSummary like the other calls.
    detail::AccountRequest request{"POST", "/devices/" + deviceID + "/connection", accessToken_,
                                   std::move(body)};
    detail::AccountEndpoint endpoint = endpoint_;
    co_return co_await detail::requestRecord<DeviceSummary, DeviceRegistryError>(
        std::move(endpoint), std::move(request), "DeviceSummary");
}

}  // namespace harrowlin::sdk
