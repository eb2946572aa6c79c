#pragma once

// A throwaway PostgreSQL server for the tests of one test binary: initdb and pg_ctl in a
// temporary folder, reached only through a Unix socket there (no port to clash with anything).
// Run as root, the server runs as the unprivileged user "nobody", as PostgreSQL requires.

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "harrowlin/testing/child_process.h"
#include "harrowlin/testing/temporary_directory.h"

namespace harrowlin::testing {

class PostgresServer {
  public:
    static constexpr const char* kBinaries = "/usr/lib/postgresql/15/bin";

    // Why the server cannot run here, or nothing when it can.
    static std::optional<std::string> unavailable() {
        if (::access((std::string(kBinaries) + "/pg_ctl").c_str(), X_OK) != 0) {
            return std::string("the PostgreSQL binaries are not in ") + kBinaries +
                   " (scripts/setup installs them)";
        }
        return std::nullopt;
    }

    // The server of this test binary, started on first use and stopped when the binary ends.
    static PostgresServer& shared() {
        static PostgresServer server;
        return server;
    }

    ~PostgresServer() { run({"pg_ctl", "-D", data_, "-m", "immediate", "-w", "stop"}); }

    // A new, empty database, as the URL the account service takes.
    std::string newDatabase() {
        static std::atomic<int> count = 0;
        const std::string name = "account_test_" + std::to_string(++count);
        PGconn* admin =
            PQconnectdb(("host=" + sockets_ + " user=harrowlin dbname=postgres").c_str());
        PGresult* result = PQexec(admin, ("CREATE DATABASE " + name).c_str());
        const bool created = PQresultStatus(result) == PGRES_COMMAND_OK;
        const std::string why = PQerrorMessage(admin);
        PQclear(result);
        PQfinish(admin);
        if (!created) throw std::runtime_error("cannot make a database: " + why);
        return "postgresql://harrowlin@/" + name + "?host=" + sockets_;
    }

  private:
    PostgresServer() : data_(directory_ / "data"), sockets_(directory_.path()) {
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::chown(directory_.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
                throw std::runtime_error("cannot hand the server's folder to \"nobody\"");
            runAs_ = "nobody";
        }
        if (!run({"initdb", "-D", data_, "-U", "harrowlin", "--auth=trust", "--no-sync",
                  "--no-instructions"})) {
            throw std::runtime_error("initdb failed");
        }
        if (!run({"pg_ctl", "-D", data_, "-l", directory_ / "server.log", "-w", "-o",
                  "-c listen_addresses='' -k " + sockets_ + " -c fsync=off", "start"})) {
            throw std::runtime_error("pg_ctl could not start the server");
        }
    }

    // Runs one of the server's programs (as "nobody" when root) and says whether it succeeded.
    bool run(std::vector<std::string> command) const {
        std::string program = std::string(kBinaries) + "/" + command[0];
        command.erase(command.begin());
        if (runAs_) {
            command.insert(command.begin(), {"-u", *runAs_, "--", program});
            program = "/usr/sbin/runuser";
        }
        ChildProcess process(program, command);
        const auto status = process.waitForExit(std::chrono::seconds(60));
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    TemporaryDirectory directory_;
    std::string data_;
    std::string sockets_;
    std::optional<std::string> runAs_;
};

}  // namespace harrowlin::testing
