/*
 * Runs HTTP requests for coroutines on one background thread that drives a libcurl multi handle.
 * send() reserves an id, hands the request and a Waiter to the Engine, and suspends. The Engine's
 * thread turns queued requests into easy handles and drives them. It resumes or fails each waiter
 * when its transfer ends, is refused, is cancelled, or the engine stops. Responses are capped at
 * maxResponseBytes, redirects are not followed, only http and https are allowed, and headers or
 * methods that hold CR, LF or NUL are refused. Cancellation callbacks hold the Engine only through
 * weak pointers.
 */
#include "harrowlin/sdk/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/url/grammar/ci_string.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "harrowlin/net/waiter.h"

namespace harrowlin::sdk {

namespace {

using Requester = net::Waiter<HttpResponse>;

// curl_global_init must run once per process; call_once ensures that. If it throws, call_once
// counts the call as not done, so a later Engine tries again.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpSession::Error(HttpSession::Error::Case::transport,
                                     "libcurl could not be initialised");
    });
}

std::exception_ptr failure(HttpSession::Error::Case kind, const std::string& text) {
    return std::make_exception_ptr(HttpSession::Error(kind, text));
}

std::exception_ptr transportFailure(const std::string& text) {
    return failure(HttpSession::Error::Case::transport, text);
}

// A header line that holds a line break would let a value (a token from a server, say) add
// headers or requests of its own.
bool isSafeHeaderText(std::string_view text) {
    // The explicit length 3 keeps the NUL byte in the set; the literal alone would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// Owns the curl multi handle and the thread that drives it. Requests and cancellations reach
// the thread through two lists under the mutex; everything else is the thread's own.
class HttpSession::Engine {
  public:
    // The thread starts last, after multi_ exists, because run() uses the multi handle at once.
    explicit Engine(std::size_t maxResponseBytes) : maxResponseBytes_(maxResponseBytes) {
        initialiseCurl();
        multi_ = curl_multi_init();
        if (!multi_) throw Error(Error::Case::transport, "libcurl could not make a multi handle");
        thread_ = std::thread([this] { run(); });
    }

    // stopping_ is set under the mutex and the poll woken, so run() sees it on its next pass,
    // fails every active transfer and returns. The multi handle is cleaned up only after join,
    // since the thread uses it until then.
    ~Engine() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        curl_multi_cleanup(multi_);
    }

    // An id for the next transfer, for cancel().
    std::uint64_t reserveID() {
        std::lock_guard lock(mutex_);
        return nextID_++;
    }

    // Any thread may call this. The transfer waits in incoming_ until the thread's next pass, and
    // the wakeup cuts the current poll short.
    void submit(std::uint64_t id, Requester requester, HttpRequest request) {
        auto transfer = std::make_unique<Transfer>();
        transfer->id = id;
        transfer->requester = std::move(requester);
        transfer->request = std::move(request);
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi_);
    }

    // Drops the transfer (its requester has gone already).
    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            cancelled_.push_back(id);
        }
        curl_multi_wakeup(multi_);
    }

  private:
    struct Transfer {
        std::uint64_t id = 0;
        HttpRequest request;
        // Counts as work on the awaiting side until the transfer ends.
        Requester requester;
        // easy and headers are owned here and freed by the destructor; the easy handle is taken
        // off the multi handle before the Transfer is destroyed.
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        HttpResponse response;
        std::size_t maxResponseBytes = 0;
        bool tooLarge = false;
        // libcurl writes error detail here through CURLOPT_ERRORBUFFER; the Transfer sits behind a
        // unique_ptr, so this address stays fixed while the handle lives.
        char errorText[CURL_ERROR_SIZE] = {};

        ~Transfer() {
            if (easy) curl_easy_cleanup(easy);
            if (headers) curl_slist_free_all(headers);
        }
    };

    // The limit check subtracts rather than adds: body never exceeds maxResponseBytes, so the
    // subtraction cannot wrap. Example: with a limit of 100 and a 90-byte body, a 20-byte chunk
    // exceeds the 10 bytes left, so tooLarge is set.
    static std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
        auto* transfer = static_cast<Transfer*>(context);
        const std::size_t length = size * count;
        auto& body = transfer->response.body;
        if (length > transfer->maxResponseBytes - body.size()) {
            transfer->tooLarge = true;
            return 0;  // makes libcurl end the transfer with a write error
        }
        body.insert(body.end(), data, data + length);
        return length;
    }

    // Sets up the easy handle; an error text when the request cannot be made.
    std::string prepare(Transfer& transfer) {
        const HttpRequest& request = transfer.request;
        transfer.maxResponseBytes = maxResponseBytes_;
        bool hasContentType = false;
        for (const auto& [name, value] : request.headers) {
            // A colon is refused in names, since it would let a name carry a value of its own.
            if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value) ||
                name.find(':') != std::string::npos)
                return "invalid header \"" + name + "\"";
            if (boost::urls::grammar::ci_is_equal(name, "Content-Type")) hasContentType = true;
        }
        if (!isSafeHeaderText(request.method) || request.method.empty()) return "invalid method";

        CURL* easy = transfer.easy = curl_easy_init();
        if (!easy) return "libcurl could not make a request";

        auto addHeader = [&](const std::string& line) {
            curl_slist* list = curl_slist_append(transfer.headers, line.c_str());
            if (list) transfer.headers = list;
            return list != nullptr;
        };
        for (const auto& [name, value] : request.headers) {
            // "Name;" is libcurl's way of sending a header with an empty value.
            if (!addHeader(value.empty() ? name + ";" : name + ": " + value))
                return "out of memory";
        }
        // Only the caller's headers: libcurl would add these on its own.
        if (!addHeader("Accept:") || !addHeader("Expect:") ||
            (!hasContentType && !addHeader("Content-Type:")))
            return "out of memory";

        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        // Redirects are not followed and only http and https URLs are accepted, so a reply cannot
        // send the request elsewhere.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // libcurl's signal-based timeouts do not work across threads; NOSIGNAL turns them off for
        // this background thread.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // libcurl reads 0 as no timeout, so zero or negative timeouts become 1 ms.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::receive);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);

        // A GET without a body uses HTTPGET. Other methods get a body only when one is given,
        // except POST, which falls to the empty body set below.
        if (request.method == "GET" && !request.body) {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            if (request.method == "POST")
                curl_easy_setopt(easy, CURLOPT_POST, 1L);
            else
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (request.body) {
                // libcurl reads the bytes from the request, which lives as long as the handle.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(request.body->size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                                 reinterpret_cast<const char*>(request.body->data()));
            } else if (request.method == "POST") {
                // A POST with no body gets an explicit empty one; otherwise libcurl would look for
                // a read callback to supply the body.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            }
        }
        // Once added, the handle is stored by run() in active_, keyed by the easy handle.
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return "libcurl refused the request";
        return {};
    }

    // The Transfer and its curl handles are freed before the waiter is resumed or failed, so
    // nothing of the transfer remains when the awaiting side runs.
    static void complete(std::unique_ptr<Transfer> transfer, std::exception_ptr error) {
        Requester requester = std::move(transfer->requester);
        HttpResponse response = std::move(transfer->response);
        transfer.reset();
        if (error) {
            requester.fail(std::move(error));
        } else {
            requester.resume(std::move(response));
        }
    }

    // Runs only on the engine's thread. A handle not in active_, for example one already
    // cancelled, is ignored.
    void finish(CURL* easy, CURLcode result) {
        auto found = active_.find(easy);
        if (found == active_.end()) return;
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        active_.erase(found);
        curl_multi_remove_handle(multi_, easy);

        if (result == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            // libcurl reports OK but no status code, so the reply is counted as non-HTTP.
            if (status <= 0) {
                complete(std::move(transfer),
                         failure(Error::Case::nonHttpResponse, "non-HTTP response"));
                return;
            }
            transfer->response.status = static_cast<int>(status);
            complete(std::move(transfer), nullptr);
            return;
        }
        // tooLarge is checked before other errors, because receive's 0 return surfaces as a
        // generic write error.
        if (transfer->tooLarge) {
            complete(std::move(transfer),
                     transportFailure("response larger than " + std::to_string(maxResponseBytes_) +
                                      " bytes"));
            return;
        }
        // Something that is not an HTTP status line where one was due.
        if (result == CURLE_WEIRD_SERVER_REPLY ||
            (result == CURLE_UNSUPPORTED_PROTOCOL &&
             std::string_view(transfer->errorText).find("HTTP/0.9") != std::string_view::npos)) {
            complete(std::move(transfer),
                     failure(Error::Case::nonHttpResponse, "non-HTTP response"));
            return;
        }
        // The error buffer's detail is preferred over curl's generic text for the code.
        std::string text =
            transfer->errorText[0] ? transfer->errorText : curl_easy_strerror(result);
        complete(std::move(transfer), transportFailure(text));
    }

    // This is a linear search, since active_ is keyed by easy handle, not by id.
    void cancelTransfer(std::uint64_t id) {
        for (auto it = active_.begin(); it != active_.end(); ++it) {
            if (it->second->id != id) continue;
            std::unique_ptr<Transfer> transfer = std::move(it->second);
            active_.erase(it);
            curl_multi_remove_handle(multi_, transfer->easy);
            complete(std::move(transfer), transportFailure("cancelled"));
            return;
        }
    }

    // Each pass takes both queues under the lock, starts new transfers, applies cancels, drives
    // curl, reaps finished transfers, then polls for up to 1000 ms.
    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> incoming;
            std::vector<std::uint64_t> cancelled;
            bool stopping;
            {
                std::lock_guard lock(mutex_);
                incoming.swap(incoming_);
                cancelled.swap(cancelled_);
                stopping = stopping_;
            }
            for (auto& transfer : incoming) {
                const std::string problem = prepare(*transfer);
                if (!problem.empty()) {
                    complete(std::move(transfer), transportFailure(problem));
                    continue;
                }
                CURL* easy = transfer->easy;
                active_.emplace(easy, std::move(transfer));
            }
            for (std::uint64_t id : cancelled) cancelTransfer(id);
            if (stopping) {
                while (!active_.empty()) cancelTransfer(active_.begin()->second->id);
                return;
            }

            int running = 0;
            // Advances every transfer; those that end are then reported through
            // curl_multi_info_read.
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg == CURLMSG_DONE)
                    finish(message->easy_handle, message->data.result);
            }
            // Returns early when a transfer needs attention or another thread calls wakeup.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    const std::size_t maxResponseBytes_;
    CURLM* multi_ = nullptr;
    std::thread thread_;

    std::mutex mutex_;
    // Ids start at 1 and only grow, so each transfer gets its own id.
    std::uint64_t nextID_ = 1;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::uint64_t> cancelled_;
    bool stopping_ = false;

    // Keyed by easy handle so finish() can find the transfer from a curl message.
    std::map<CURL*, std::unique_ptr<Transfer>> active_;  // the thread's own
};

HttpSession::HttpSession(std::size_t maxResponseBytes)
    : engine_(std::make_shared<Engine>(maxResponseBytes)) {}

HttpSession::~HttpSession() = default;

asio::awaitable<HttpResponse> HttpSession::send(HttpRequest request) {
    // Only what runs before this suspends touches the session: the engine must go with the
    // session, also while requests wait, so that they fail instead of waiting on.
    Engine* engine = engine_.get();
    // The id is reserved before suspending, so drop can name the transfer whether or not it has
    // reached the engine yet.
    const std::uint64_t id = engine->reserveID();
    auto park = [&](Requester requester) {
        engine->submit(id, std::move(requester), std::move(request));
    };
    // A cancelled request ends at once; the engine drops its transfer.
    auto drop = [weak = std::weak_ptr<Engine>(engine_), id] {
        if (auto engine = weak.lock()) engine->cancel(id);
    };
    // The error is built before suspending and passed to suspend as the result of a cancelled
    // request.
    auto cancelled = transportFailure("cancelled");
    co_return co_await net::suspend<HttpResponse>(park, drop, cancelled);
}

}  // namespace harrowlin::sdk
