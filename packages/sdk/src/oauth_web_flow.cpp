#include "harrowlin/sdk/oauth_web_flow.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "harrowlin/net/waiter.h"

namespace harrowlin::sdk {

namespace {

using Requester = net::Waiter<std::string>;

std::exception_ptr flowError(OAuthFlowError::Case kind) {
    return std::make_exception_ptr(OAuthFlowError(kind));
}

// The value of the URL's first "state" query item; nothing when there is none.
std::optional<std::string> stateOf(std::string_view url) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    // An empty query has no items; Boost.URL 1.81 reads past its end iterating one that a fragment
    // follows ("?#").
    if (!parsed || parsed->encoded_query().empty()) return std::nullopt;
    for (const auto& param : parsed->params()) {
        if (param.key == "state") return param.has_value ? param.value : std::string();
    }
    return std::nullopt;
}

}  // namespace

// One sign-in waiting for its callback. It ends once, by whichever comes first: the callback,
// the time-out, a cancel, a failed opener, or too many newer flows.
class OAuthWebFlow::Flow : public std::enable_shared_from_this<Flow> {
  public:
    Flow(asio::any_io_executor executor, std::string callbackScheme,
         std::optional<std::string> state, std::weak_ptr<Shared> owner)
        : owner_(std::move(owner)),
          callbackScheme_(std::move(callbackScheme)),
          state_(std::move(state)),
          executor_(std::move(executor)) {}

    // Whether the callback URL, of the given scheme and state, is this flow's.
    bool takes(std::string_view scheme, const std::optional<std::string>& state) const {
        return boost::urls::grammar::ci_is_equal(scheme, callbackScheme_) &&
               (!state_ || state == state_);
    }

    // On the awaiting side's executor, where the flow starts, before anyone else sees it.
    void start(Requester requester, std::chrono::milliseconds timeout) {
        requester_ = std::move(requester);
        auto timer = std::make_shared<asio::steady_timer>(executor_, timeout);
        timer_ = timer;
        timer->async_wait([weak = weak_from_this(), timer](boost::system::error_code error) {
            if (error) return;
            if (auto flow = weak.lock())
                flow->finish(flowError(OAuthFlowError::Case::cancelled), {});
        });
    }

    // Whether this call ended the flow. Any thread; the awaiting side continues later, on its own
    // executor.
    bool finish(std::exception_ptr error, std::string callbackURL) {
        const bool ended = error ? requester_.failLater(std::move(error))
                                 : requester_.resumeLater(std::move(callbackURL));
        if (ended) forget();
        return ended;
    }

    // Lets the owner let go of this flow, and its timer end, once the flow has ended (also by a
    // cancellation of the awaiting side).
    void forget();

  private:
    const std::weak_ptr<Shared> owner_;
    const std::string callbackScheme_;
    const std::optional<std::string> state_;  // of the page it opened; none takes any callback
    const asio::any_io_executor executor_;    // the awaiting side's
    Requester requester_;                     // set before the flow is shared
    // Owned by its pending wait, so that it ends on its executor's thread (with the wait) and
    // never with the last holder of the flow, which may come after that executor's end. Used on
    // that executor only.
    std::weak_ptr<asio::steady_timer> timer_;
};

struct OAuthWebFlow::Shared {
    Opener opener;
    std::chrono::milliseconds timeout;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Flow>> waiting;  // oldest first, at most kMaxWaiting

    // Adds the flow; the oldest one it leaves no room for, if any.
    std::shared_ptr<Flow> add(std::shared_ptr<Flow> flow) {
        std::lock_guard lock(mutex);
        waiting.push_back(std::move(flow));
        if (waiting.size() <= kMaxWaiting) return nullptr;
        auto oldest = std::move(waiting.front());
        waiting.erase(waiting.begin());
        return oldest;
    }

    std::vector<std::shared_ptr<Flow>> all() const {
        std::lock_guard lock(mutex);
        return waiting;
    }
};

void OAuthWebFlow::Flow::forget() {
    asio::post(executor_, [timer = timer_] {
        if (auto waiting = timer.lock()) waiting->cancel();
    });
    if (auto owner = owner_.lock()) {
        std::lock_guard lock(owner->mutex);
        std::erase_if(owner->waiting, [this](const auto& flow) { return flow.get() == this; });
    }
}

OAuthWebFlow::OAuthWebFlow(Opener opener, std::chrono::milliseconds timeout)
    : shared_(std::make_shared<Shared>()) {
    shared_->opener = std::move(opener);
    shared_->timeout = timeout;
}

OAuthWebFlow::~OAuthWebFlow() {
    cancel();
}

asio::awaitable<std::string> OAuthWebFlow::authenticate(std::string url,
                                                        std::string callbackScheme) {
    std::shared_ptr<Shared> shared = shared_;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto flow = std::make_shared<Flow>(executor, std::move(callbackScheme), stateOf(url), shared);
    auto park = [&](Requester requester) {
        flow->start(std::move(requester), shared->timeout);
        // Installed before the browser opens, so that a callback arriving at once finds it.
        if (auto oldest = shared->add(flow))
            oldest->finish(flowError(OAuthFlowError::Case::cancelled), {});
        // Held weakly: a launcher that reports late must not keep the flow.
        auto failed = [weak = std::weak_ptr<Flow>(flow)] {
            if (auto flow = weak.lock())
                flow->finish(flowError(OAuthFlowError::Case::cannotStart), {});
        };
        bool opened = false;
        try {
            opened = shared->opener && shared->opener(url, std::move(failed));
        } catch (const std::exception&) {
            // An opener that throws could not open the page, like one that answers false.
            opened = false;
        }
        if (!opened) flow->finish(flowError(OAuthFlowError::Case::cannotStart), {});
    };
    // Cancelling the awaiting operation ends the flow as cancelled.
    auto forget = [weak = std::weak_ptr<Flow>(flow)] {
        if (auto flow = weak.lock()) flow->forget();
    };
    auto cancelled = flowError(OAuthFlowError::Case::cancelled);
    co_return co_await net::suspend<std::string>(park, forget, cancelled);
}

bool OAuthWebFlow::deliver(std::string_view callbackURL) {
    auto url = boost::urls::parse_uri(callbackURL);
    if (!url) return false;
    const std::optional<std::string> state = stateOf(callbackURL);
    const auto flows = shared_->all();
    // The newest first: of two flows that take any callback, the later-opened page answers.
    for (auto flow = flows.rbegin(); flow != flows.rend(); ++flow) {
        if ((*flow)->takes(url->scheme(), state) &&
            (*flow)->finish(nullptr, std::string(callbackURL)))
            return true;
    }
    return false;
}

void OAuthWebFlow::cancel() {
    for (const auto& flow : shared_->all())
        flow->finish(flowError(OAuthFlowError::Case::cancelled), {});
}

std::size_t OAuthWebFlow::waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiting.size();
}

}  // namespace harrowlin::sdk
