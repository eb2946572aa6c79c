/*
 * Holds the account state that the panel shows: the identity, the registered device name, a busy
 * flag, whether the token store is locked, an error and the number of waiting sign-ins. It emits
 * changed() only when one of these actually changes. Token-store work goes through storeQueue_ and
 * network calls through executor_, and their results come back to callbacks bound to this object.
 * Each callback compares signOuts_ with the value it had when the work was issued, so that a
 * sign-out made in between has the last word. The file also picks the device name, first from
 * /etc/machine-info and then from the host name.
 */
#include "harrowlin/app/account_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "harrowlin/app/main_thread.h"
#include "harrowlin/core/posix_file.h"
#include "harrowlin/sdk/account_service_error.h"

namespace harrowlin::app {
namespace {

// The platform word this computer is registered with.
constexpr const char* kPlatform = "linux";

// Prefers the email, then the display name, and falls back to the user id.
std::string displayIdentity(const sdk::AuthUser& user) {
    if (user.email) return *user.email;
    if (user.displayName) return *user.displayName;
    return user.id;
}

// A small regular file's text; nothing when it is missing, not a regular file or unreadable. The
// file is opened without blocking, so a FIFO in its place cannot hang the caller.
std::optional<std::string> readSmallFile(const char* path) {
    const agent::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    // The 64 KiB limit is checked both on the size from fstat and while reading, since the file
    // can grow between the two. Reading stops once the text reaches 64 KiB, so it can exceed that
    // by at most one buffer less one byte.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= 64 * 1024) {
        text.emplace();
        std::array<char, 4096> buffer{};
        ssize_t count;
        while ((count = ::read(fd.get(), buffer.data(), buffer.size())) > 0 &&
               text->size() < 64 * 1024)
            text->append(buffer.data(), static_cast<std::size_t>(count));
        // A read error drops the partial text, while end of file (count 0) keeps it.
        if (count < 0) text.reset();
    }
    return text;
}

// One value of a shell-style assignment: quotes removed, backslash escapes resolved.
std::string shellValue(std::string_view raw) {
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char ch = raw[i];
        if (quote == '\'') {
            if (ch == '\'')
                quote = 0;
            else
                value += ch;
        } else if (ch == '\\' && i + 1 < raw.size()) {
            value += raw[++i];
        } else if (quote == '"') {
            if (ch == '"')
                quote = 0;
            else
                value += ch;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '#' && (i == 0 || raw[i - 1] == ' ')) {
            break;
        } else {
            value += ch;
        }
    }
    // Trailing blanks are trimmed only when every quote was closed, so an unclosed quote keeps its
    // spaces.
    while (!value.empty() && quote == 0 && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    return value;
}

}  // namespace

// Every line is scanned after its leading blanks are removed, and the last PRETTY_HOSTNAME line
// wins. For example, "PRETTY_HOSTNAME=a\nPRETTY_HOSTNAME=''" gives nothing, because the empty
// later value replaces "a".
std::optional<std::string> prettyHostName(const std::string& machineInfo) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < machineInfo.size()) {
        std::size_t end = machineInfo.find('\n', start);
        if (end == std::string::npos) end = machineInfo.size();
        std::string_view line(machineInfo.data() + start, end - start);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (line.starts_with(key)) found = shellValue(line.substr(key.size()));
        start = end + 1;
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::string defaultDeviceName() {
    if (auto info = readSmallFile("/etc/machine-info")) {
        if (auto name = prettyHostName(*info)) return *name;
    }
    std::array<char, 256> host{};
    // The buffer is zero-filled and one byte longer than the size passed, so the name stays
    // null-terminated even when gethostname truncates it. An empty name falls through to
    // "localhost".
    if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') return host.data();
    return "localhost";
}

AccountController::AccountController(
    std::unique_ptr<AccountAuthenticating> authenticator,
    std::unique_ptr<DeviceRegistering> registrar, std::unique_ptr<TokenStoring> tokenStore,
    std::function<std::optional<std::string>()> pairingCodeProvider,
    std::function<std::string()> deviceNameProvider, QObject* parent)
    : QObject(parent),
      authenticator_(std::move(authenticator)),
      registrar_(std::move(registrar)),
      tokenStore_(std::move(tokenStore)),
      pairingCodeProvider_(std::move(pairingCodeProvider)),
      deviceNameProvider_(std::move(deviceNameProvider)) {
    // The stored sign-in is read at construction, so a previous session's identity shows without
    // any further call.
    restore();
}

AccountController::~AccountController() = default;

template <class Call, class Done>
void AccountController::store(Call call, Done done) {
    assertMainThread();
    // A read issued before this call may no longer be shared: it would miss the call.
    pendingRead_.reset();
    storeQueue_.call(std::move(call), this, std::move(done));
}

void AccountController::restore() {
    assertMainThread();
    // The counter is read when the load is queued, not when it finishes.
    const std::uint64_t signOuts = signOuts_;
    store([this] { return tokenStore_->load(); },
          [this, signOuts](std::exception_ptr failure, std::optional<sdk::AuthTokens> tokens) {
              // A sign-out since the read was issued has the last word.
              if (signOuts == signOuts_) noteRead(failure, tokens);
          });
}

// Returns whether tokens were found. The locked flag is set only for TokenStoreLocked and is
// cleared by every other outcome. The identity is set only when none is shown yet, so it never
// overwrites one set by a sign-in.
bool AccountController::noteRead(std::exception_ptr failure,
                                 const std::optional<sdk::AuthTokens>& tokens) {
    bool locked = false;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const TokenStoreLocked&) {
            locked = true;
        } catch (...) {
            // Any other failed read looks like no stored sign-in.
        }
    }
    setStoreLocked(locked);
    if (tokens && !email_) setEmail(displayIdentity(tokens->user));
    return tokens.has_value();
}

// The steps run as login, then save, then showing the identity, then registration. Every exit goes
// through finish, which records any error, clears the busy flag and calls done.
void AccountController::completeSignIn(std::string provider, std::string token,
                                       std::function<void()> done) {
    assertMainThread();
    setWorking(true);
    setErrorMessage(std::nullopt);
    auto finish = [this, done](std::exception_ptr failure) {
        if (failure) setErrorMessage(errorDescription(failure));
        setWorking(false);
        if (done) done();
    };
    executor_.run(authenticator_->login(std::move(provider), std::move(token)), this,
                  [this, finish](std::exception_ptr failure, sdk::AuthTokens tokens) {
                      if (failure) return finish(failure);
                      // Taken after login, just before the save is queued: only a sign-out made
                      // from here on ends this sign-in.
                      const std::uint64_t signOuts = signOuts_;
                      store([this, tokens] { tokenStore_->save(tokens); },
                            [this, finish, tokens, signOuts](std::exception_ptr failure) {
                                if (failure) return finish(failure);
                                // Signed out while the save waited: the removal comes after it, so
                                // this sign-in ends here, signed out.
                                if (signOuts != signOuts_) return finish(nullptr);
                                setEmail(displayIdentity(tokens.user));
                                registerThisMac(tokens.accessToken, finish);
                            });
                  });
}

// Apple sign-in follows the same path, with "apple" as the provider.
void AccountController::completeAppleSignIn(std::string idToken, std::function<void()> done) {
    completeSignIn("apple", std::move(idToken), std::move(done));
}

void AccountController::registerThisMacIfSignedIn(std::function<void()> done) {
    assertMainThread();
    // Serving statuses that come while the keyring is slow share one read, so that they cannot
    // pile up reads in front of a sign-in's save.
    if (pendingRead_) {
        if (done) pendingRead_->push_back(std::move(done));
        return;
    }
    // The list is shared by this read and by pendingRead_. With three status changes while the
    // keyring is slow, there is one load and at most one registration, and all three dones run
    // once at the end.
    auto callers = std::make_shared<std::vector<std::function<void()>>>();
    if (done) callers->push_back(std::move(done));
    auto finish = [callers] {
        for (auto& caller : *callers) caller();
    };
    const std::uint64_t signOuts = signOuts_;
    store([this] { return tokenStore_->load(); },
          [this, callers, finish, signOuts](std::exception_ptr failure,
                                            std::optional<sdk::AuthTokens> tokens) {
              // Cleared only when it is still this read's list; store() may have reset it since,
              // and a newer read may own it now.
              if (pendingRead_ == callers) pendingRead_.reset();
              // Signed out, also when a sign-out came after the read was issued. A locked store
              // shows in the panel, which then says why nothing was registered.
              if (signOuts != signOuts_ || !noteRead(failure, tokens)) return finish();
              setWorking(true);
              setErrorMessage(std::nullopt);
              registerThisMac(tokens->accessToken, [this, finish](std::exception_ptr failure) {
                  if (failure) setErrorMessage(errorDescription(failure));
                  setWorking(false);
                  finish();
              });
          });
    // Set after store(), because store() resets pendingRead_.
    pendingRead_ = std::move(callers);
}

void AccountController::signOut() {
    assertMainThread();
    // The count goes up before anything else, so every callback issued earlier sees the change and
    // stops.
    ++signOuts_;
    // Queued behind any earlier save, so the removal lands after it. A failed clear is ignored,
    // and the shown state below is cleared at once without waiting for it.
    store([this] { tokenStore_->clear(); }, [](std::exception_ptr) {});
    setStoreLocked(false);
    setEmail(std::nullopt);
    setRegisteredDeviceName(std::nullopt);
    setErrorMessage(std::nullopt);
}

void AccountController::registerThisMac(std::string accessToken,
                                        std::function<void(std::exception_ptr)> done) {
    assertMainThread();
    // Both are read when registration starts. The pairing code is present only while the agent is
    // serving.
    std::string name = deviceNameProvider_();
    std::optional<std::string> code = pairingCodeProvider_();
    executor_.run(
        registrar_->registerDevice(std::move(accessToken), name, kPlatform, std::move(code)), this,
        [this, name, done](std::exception_ptr failure, sdk::DeviceSummary summary) {
            if (!failure) {
                // Success shows the name the server returned, which may differ from the local one.
                setRegisteredDeviceName(summary.name);
                return done(nullptr);
            }
            try {
                std::rethrow_exception(failure);
            } catch (const sdk::DeviceRegistryError& error) {
                // Already registered: as good as a registration, under the local name.
                if (error.kind() == sdk::AccountServiceError::Case::http && error.status() == 409) {
                    setRegisteredDeviceName(name);
                    return done(nullptr);
                }
            } catch (...) {
                // Every other failure goes to the caller as it is, below.
            }
            done(failure);
        });
}

// This setter and those below emit changed() only on a real change, so repeated equal values cause
// no redraw.
void AccountController::setEmail(std::optional<std::string> value) {
    if (email_ == value) return;
    email_ = std::move(value);
    emit changed();
}

void AccountController::setRegisteredDeviceName(std::optional<std::string> value) {
    if (registeredDeviceName_ == value) return;
    registeredDeviceName_ = std::move(value);
    emit changed();
}

void AccountController::setWorking(bool value) {
    if (isWorking_ == value) return;
    isWorking_ = value;
    emit changed();
}

void AccountController::setWaitingSignIns(int count) {
    assertMainThread();
    if (waitingSignIns_ == count) return;
    waitingSignIns_ = count;
    emit changed();
}

// Sets only the message; the busy flag and waiting count are left as they are.
void AccountController::signInFailed(std::string message) {
    assertMainThread();
    setErrorMessage(std::move(message));
}

void AccountController::setStoreLocked(bool value) {
    if (storeLocked_ == value) return;
    storeLocked_ = value;
    emit changed();
}

void AccountController::setErrorMessage(std::optional<std::string> value) {
    if (errorMessage_ == value) return;
    errorMessage_ = std::move(value);
    emit changed();
}

}  // namespace harrowlin::app
