#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "harrowlin/sdk/oauth_providers.h"

namespace harrowlin::sdk {

// A browser sign-in: the provider's page is opened in the user's browser through the opener the
// application gives (over xdg-open or the desktop services), and the sign-in completes when the
// application hands over the callback URL that its URL-scheme handler received.
//
// One flow at a time: a newer flow replaces an older one, which ends as cancelled. A flow that
// gets no callback within the time-out, or that is cancelled, ends as cancelled; an opener that
// fails ends it as cannotStart.
//
// Thread-safe: deliver() and cancel() may come from any thread; the awaiting coroutine is resumed
// on its own executor.
class OAuthWebFlow {
  public:
    // Opens the URL in the browser; false (or an exception) when it could not.
    using Opener = std::function<bool(const std::string& url)>;

    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::minutes(10);

    explicit OAuthWebFlow(Opener opener, std::chrono::milliseconds timeout = defaultTimeout);
    // Ends a flow still waiting as cancelled.
    ~OAuthWebFlow();
    OAuthWebFlow(const OAuthWebFlow&) = delete;
    OAuthWebFlow& operator=(const OAuthWebFlow&) = delete;

    // Opens `url` and returns the callback URL whose scheme is `callbackScheme` (letter case
    // ignored, as for any URL scheme). Throws OAuthFlowError. Cancelling the awaiting operation
    // (per-operation cancellation) ends the flow as cancelled too.
    asio::awaitable<std::string> authenticate(std::string url, std::string callbackScheme);

    // Hands a URL that reached the application to the waiting flow. Whether the flow took it:
    // false when no flow waits or the URL is not of its callback scheme.
    bool deliver(std::string_view callbackURL);

    // Ends the waiting flow, if any, as cancelled.
    void cancel();

  private:
    class Flow;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace harrowlin::sdk
