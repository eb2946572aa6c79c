#pragma once

#include <QObject>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace harrowlin::app {

// One running application per user session. The first launch holds a lock file and listens on a
// local socket, both in $XDG_RUNTIME_DIR; a later launch hands its URL arguments to it there and
// exits. The lock goes with the process, so a crashed instance leaves none behind.
//
// The message is the URLs, one per line, ended by an empty line; the running instance answers
// "ok" once it has them.
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    // Messages larger than this are not read, and a sender has this long to finish.
    static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
    static constexpr int kReadTimeoutMs = 5000;
    // Senders served at once; more are closed at once.
    static constexpr int kMaxConnections = 8;

    // The directory: $XDG_RUNTIME_DIR when set, else a private directory under /tmp made for the
    // user; empty when there is none that is private (the instance then runs on its own).
    static std::string runtimeDirectory();
    // Empty without a runtime directory.
    static std::string socketPath();

    // Takes the lock without waiting; false when another instance holds it. Needs no Qt
    // application, so that a later launch can hand over its URLs without one.
    static bool claim();
    // Sends the URLs to the running instance, waiting up to timeoutMs for it to listen and
    // answer. Whether it took them.
    static bool sendToRunning(const std::vector<std::string>& urls, int timeoutMs = 5000);

    explicit SingleInstance(QObject* parent = nullptr);
    // Listens on the socket (after claim() succeeded). Whether it could.
    bool listen();

  signals:
    void urlsReceived(const std::vector<std::string>& urls);

  private:
    void accept();

    QLocalServer* server_;
    int connections_ = 0;
};

}  // namespace harrowlin::app
