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
// Flows run side by side, each waiting for the callback that carries the state of its own page
// (the "state" query item of the URL it opened; a page without one takes any callback of its
// scheme). Up to kMaxWaiting wait at once; one more ends the oldest as cancelled. A flow that gets
// no callback within the time-out, or that is cancelled, ends as cancelled; an opener that fails
// ends it as cannotStart.
//
// Thread-safe: deliver() and cancel() may come from any thread; the awaiting coroutine is resumed
// on its own executor.
class OAuthWebFlow {
  public:
    // Opens the URL in the browser; false (or an exception) when it could not. An opener that
    // learns only later that the page did not open (a launcher that fails after it started) calls
    // `failed`, from any thread and at any time: the flow then ends as cannotStart if it still
    // waits.
    using Opener = std::function<bool(const std::string& url, std::function<void()> failed)>;

    static constexpr std::chrono::milliseconds defaultTimeout = std::chrono::minutes(10);
    static constexpr std::size_t kMaxWaiting = 8;

    explicit OAuthWebFlow(Opener opener, std::chrono::milliseconds timeout = defaultTimeout);
    // Ends a flow still waiting as cancelled.
    ~OAuthWebFlow();
    OAuthWebFlow(const OAuthWebFlow&) = delete;
    OAuthWebFlow& operator=(const OAuthWebFlow&) = delete;

    // Opens `url` and returns the callback URL whose scheme is `callbackScheme` (letter case
    // ignored, as for any URL scheme). Throws OAuthFlowError. Cancelling the awaiting operation
    // (per-operation cancellation) ends the flow as cancelled too.
    asio::awaitable<std::string> authenticate(std::string url, std::string callbackScheme);

    // Hands a URL that reached the application to the flow waiting for it: of its callback scheme
    // and with its state (the first "state" query item). Whether a flow took it: false when none
    // waits for this callback.
    bool deliver(std::string_view callbackURL);

    // Ends every waiting flow as cancelled.
    void cancel();

    // How many flows wait for their callback.
    std::size_t waiting() const;

  private:
    class Flow;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace harrowlin::sdk
