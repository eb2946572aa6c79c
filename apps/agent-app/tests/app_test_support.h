#pragma once

// Fakes of the application's seams and a way to wait for main-thread events in a test.

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harrowlin/app/agent_app_coordinator.h"

namespace harrowlin::app::testing {

// Runs the main thread's events until the condition holds; whether it did within the time.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the events already due, and those they post.
inline void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Operations that wait on their caller's thread until the test releases them, one by one in the
// order they were called. With autoRelease, they complete at once with the preset outcome.
template <class T>
class Gates {
  public:
    // Called from the operation: registers the call and waits for its outcome.
    T wait() {
        std::future<T> future;
        {
            std::lock_guard lock(mutex_);
            ++calls_;
            if (automatic_) return automatic_();
            promises_.emplace_back();
            future = promises_.back().get_future();
        }
        return future.get();
    }

    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return !promises_.empty();
    }
    void setAutomatic(std::function<T()> outcome) {
        std::lock_guard lock(mutex_);
        automatic_ = std::move(outcome);
    }

    // Completes the oldest waiting call; false when none waits.
    template <class... Value>
    bool release(Value&&... value) {
        std::lock_guard lock(mutex_);
        if (promises_.empty()) return false;
        promises_.front().set_value(std::forward<Value>(value)...);
        promises_.pop_front();
        return true;
    }
    bool fail(std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        if (promises_.empty()) return false;
        promises_.front().set_exception(std::move(failure));
        promises_.pop_front();
        return true;
    }

  private:
    mutable std::mutex mutex_;
    int calls_ = 0;
    std::deque<std::promise<T>> promises_;
    std::function<T()> automatic_;
};

// An agent whose start and stop the test completes.
class FakeAgentServer final : public AgentServer {
  public:
    explicit FakeAgentServer(std::shared_ptr<Gates<AgentServingInfo>> starts,
                             std::shared_ptr<Gates<void>> stops)
        : starts_(std::move(starts)), stops_(std::move(stops)) {}

    asio::awaitable<AgentServingInfo> start() override { co_return starts_->wait(); }
    asio::awaitable<void> stop() override {
        stops_->wait();
        co_return;
    }

  private:
    std::shared_ptr<Gates<AgentServingInfo>> starts_;
    std::shared_ptr<Gates<void>> stops_;
};

inline AgentServingInfo servingInfo(bool withLink = true) {
    AgentServingInfo info;
    info.controlAddress = "100.64.0.7";
    info.controlPort = 47800;
    info.mediaPort = 47801;
    info.mode = "tailscale";
    info.pairingCode = "00112233445566778899aabbccddeeff";
    info.pairingFingerprint = std::string(64, 'a');
    if (withLink)
        info.pairingLink =
            "harrowlin://"
            "pair?host=100.64.0.7&cp=47800&mp=47801&code=00112233445566778899aabbccddeeff";
    return info;
}

// The login item as a test sets it.
class FakeLoginItem final : public LoginItem {
  public:
    bool enabled = false;
    // What enable() and disable() do: the state they leave, or an error to throw.
    std::optional<bool> stateAfterChange;
    std::optional<std::string> failure;
    int changes = 0;

    bool isEnabled() const override { return enabled; }
    void enable() override { change(true); }
    void disable() override { change(false); }

  private:
    void change(bool value) {
        ++changes;
        if (failure) throw std::runtime_error(*failure);
        enabled = stateAfterChange.value_or(value);
    }
};

class FakeSystemAccess final : public SystemAccess {
  public:
    bool screen = false;
    bool accessibility = false;
    // What the requests grant.
    bool grantOnRequest = false;
    bool supported = true;
    std::vector<std::string> calls;

    bool hasScreenRecording() const override { return screen; }
    bool hasAccessibility() const override { return accessibility; }
    bool desktopSupported() const override { return supported; }
    void openScreenRecordingSettings() override { calls.push_back("openScreenRecordingSettings"); }
    void openAccessibilitySettings() override { calls.push_back("openAccessibilitySettings"); }
    void requestAccessibility() override {
        calls.push_back("requestAccessibility");
        if (grantOnRequest) accessibility = true;
    }
    void requestScreenRecording() override {
        calls.push_back("requestScreenRecording");
        if (grantOnRequest) screen = true;
    }
};

// What the fake token store was asked, in the order it ran, and the gate each call passes first.
// The gate is open until the test holds it; held, each call waits until the test releases it.
class StoreCalls {
  public:
    StoreCalls() { open(); }

    void hold() { gate_.setAutomatic(nullptr); }
    void open() {
        gate_.setAutomatic([] {});
        while (gate_.release()) {
        }
    }
    bool release() { return gate_.release(); }
    bool waiting() const { return gate_.waiting(); }

    // "load", "save" and "clear", as the calls began.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    bool anyOnMainThread() const {
        std::lock_guard lock(mutex_);
        return onMainThread_;
    }
    // Whether the last call is the one named and has ended (what it did is then seen here).
    bool lastEnded(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return !log_.empty() && log_.back() == name && ended_ == log_.size();
    }

    // Called from the store: logs the call, waits at the gate, then does it.
    template <class Body>
    auto run(const char* name, Body body) {
        {
            std::lock_guard lock(mutex_);
            log_.push_back(name);
            onMainThread_ =
                onMainThread_ || QThread::currentThread() == QCoreApplication::instance()->thread();
        }
        gate_.wait();
        struct Ended {
            StoreCalls& calls;
            ~Ended() {
                std::lock_guard lock(calls.mutex_);
                ++calls.ended_;
            }
        } ended{*this};
        return body();
    }

  private:
    Gates<void> gate_;
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::size_t ended_ = 0;
    bool onMainThread_ = false;
};

// Tokens kept in memory; each call goes through the calls' gate first.
class MemoryTokenStore final : public TokenStoring {
  public:
    // locked: while true, what is stored cannot be read (a keyring left locked).
    explicit MemoryTokenStore(
        std::shared_ptr<std::optional<sdk::AuthTokens>> item,
        std::shared_ptr<StoreCalls> calls = std::make_shared<StoreCalls>(),
        std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false))
        : item_(std::move(item)), calls_(std::move(calls)), locked_(std::move(locked)) {}
    std::optional<std::string> saveFailure;

    void save(const sdk::AuthTokens& tokens) override {
        calls_->run("save", [&] {
            if (saveFailure) throw std::runtime_error(*saveFailure);
            *item_ = tokens;
        });
    }
    std::optional<sdk::AuthTokens> load() override {
        return calls_->run("load", [&] {
            if (*locked_ && item_->has_value()) throw TokenStoreLocked();
            return *item_;
        });
    }
    void clear() override {
        calls_->run("clear", [&] { item_->reset(); });
    }

  private:
    std::shared_ptr<std::optional<sdk::AuthTokens>> item_;
    std::shared_ptr<StoreCalls> calls_;
    std::shared_ptr<std::atomic<bool>> locked_;
};

// The arguments of the calls a fake took, appended on the thread that calls it and read by the
// test on the main thread, so each access takes the log's lock; readers get copies.
template <class Call>
class CallLog {
  public:
    void push_back(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return calls_.empty();
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    Call front() const {
        std::lock_guard lock(mutex_);
        return calls_.front();
    }
    Call back() const {
        std::lock_guard lock(mutex_);
        return calls_.back();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

struct LoginCall {
    std::string provider;
    std::string token;
};
struct RegisterCall {
    std::string accessToken;
    std::string name;
    std::string platform;
    std::optional<std::string> pairingCode;
};

// Sign-ins and registrations that the test completes; each records its arguments.
class FakeAuthenticator final : public AccountAuthenticating {
  public:
    explicit FakeAuthenticator(std::shared_ptr<Gates<sdk::AuthTokens>> gates,
                               std::shared_ptr<CallLog<LoginCall>> calls)
        : gates_(std::move(gates)), calls_(std::move(calls)) {}
    asio::awaitable<sdk::AuthTokens> login(std::string provider, std::string token) override {
        calls_->push_back({provider, token});
        co_return gates_->wait();
    }

  private:
    std::shared_ptr<Gates<sdk::AuthTokens>> gates_;
    std::shared_ptr<CallLog<LoginCall>> calls_;
};

class FakeRegistrar final : public DeviceRegistering {
  public:
    explicit FakeRegistrar(std::shared_ptr<Gates<sdk::DeviceSummary>> gates,
                           std::shared_ptr<CallLog<RegisterCall>> calls)
        : gates_(std::move(gates)), calls_(std::move(calls)) {}
    asio::awaitable<sdk::DeviceSummary> registerDevice(std::string accessToken, std::string name,
                                                       std::string platform,
                                                       std::optional<std::string> code) override {
        calls_->push_back({accessToken, name, platform, code});
        co_return gates_->wait();
    }

  private:
    std::shared_ptr<Gates<sdk::DeviceSummary>> gates_;
    std::shared_ptr<CallLog<RegisterCall>> calls_;
};

// Every seam of the coordinator as a fake, with handles for the test.
struct FakeParts {
    std::shared_ptr<Gates<AgentServingInfo>> starts = std::make_shared<Gates<AgentServingInfo>>();
    std::shared_ptr<Gates<void>> stops = std::make_shared<Gates<void>>();
    std::shared_ptr<Gates<sdk::AuthTokens>> logins = std::make_shared<Gates<sdk::AuthTokens>>();
    std::shared_ptr<CallLog<LoginCall>> loginCalls = std::make_shared<CallLog<LoginCall>>();
    std::shared_ptr<Gates<sdk::DeviceSummary>> registrations =
        std::make_shared<Gates<sdk::DeviceSummary>>();
    std::shared_ptr<CallLog<RegisterCall>> registerCalls =
        std::make_shared<CallLog<RegisterCall>>();
    std::shared_ptr<std::optional<sdk::AuthTokens>> storedTokens =
        std::make_shared<std::optional<sdk::AuthTokens>>();
    std::shared_ptr<StoreCalls> storeCalls = std::make_shared<StoreCalls>();
    std::shared_ptr<std::atomic<bool>> storeLocked = std::make_shared<std::atomic<bool>>(false);
    FakeLoginItem* loginItem = nullptr;
    FakeSystemAccess* system = nullptr;

    std::unique_ptr<AgentServer> server() {
        return std::make_unique<FakeAgentServer>(starts, stops);
    }
    std::unique_ptr<AccountAuthenticating> authenticator() {
        return std::make_unique<FakeAuthenticator>(logins, loginCalls);
    }
    std::unique_ptr<DeviceRegistering> registrar() {
        return std::make_unique<FakeRegistrar>(registrations, registerCalls);
    }
    std::unique_ptr<TokenStoring> tokenStore() {
        return std::make_unique<MemoryTokenStore>(storedTokens, storeCalls, storeLocked);
    }

    AgentAppCoordinator::Parts parts() {
        AgentAppCoordinator::Parts parts;
        parts.server = server();
        auto login = std::make_unique<FakeLoginItem>();
        loginItem = login.get();
        parts.loginItem = std::move(login);
        auto access = std::make_unique<FakeSystemAccess>();
        system = access.get();
        parts.system = std::move(access);
        parts.authenticator = authenticator();
        parts.registrar = registrar();
        parts.tokenStore = tokenStore();
        parts.deviceNameProvider = [] { return std::string("desk"); };
        return parts;
    }
};

inline sdk::AuthTokens tokens(std::optional<std::string> email = "ada@example.com",
                              std::optional<std::string> displayName = "Ada") {
    return {
        "access-1", "refresh-1", {"user-1", "github", std::move(email), std::move(displayName)}};
}

inline sdk::DeviceSummary device(std::string name) {
    sdk::DeviceSummary summary;
    summary.id = "device-1";
    summary.name = std::move(name);
    summary.platform = "linux";
    summary.status = "online";
    return summary;
}

}  // namespace harrowlin::app::testing
