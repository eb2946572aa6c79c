#pragma once

// The raw client's side of the control benchmarks: blocking threads that write frames by hand and
// read replies straight into buffers of their size, the floor that other clients are measured
// against.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harrowlin/protocol/big_endian.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/protocol/pairing_secret.h"
#include "harrowlin/testing/raw_control_client.h"

namespace harrowlin::bench {

struct PingFigures {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
};

// Latencies in microseconds, any order, measured over `seconds`: their rate and percentiles.
inline PingFigures pingFigures(std::vector<double> latencies, double seconds) {
    std::sort(latencies.begin(), latencies.end());
    PingFigures figures;
    figures.perSecond = static_cast<double>(latencies.size()) / seconds;
    figures.p50us = latencies.at(latencies.size() / 2);
    figures.p99us = latencies.at(latencies.size() * 99 / 100);
    return figures;
}

// `connections` clients, each sending one ping and waiting for its answer, again and again.
inline PingFigures pingRun(std::uint16_t port, int connections, std::chrono::seconds duration,
                           const protocol::PairingSecret* secret) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    using harrowlin::testing::RawControlClient;
    std::vector<std::unique_ptr<RawControlClient>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<RawControlClient>(port));
        if (secret) clients.back()->authenticate(*secret);
    }
    const auto ping =
        RawControlClient::frame(protocol::Envelope::request(protocol::Payload::ping({})));
    std::atomic<bool> stop = false;
    std::vector<std::vector<double>> latencies(connections);
    std::vector<std::thread> threads;
    const auto warmUp = Clock::now() + 300ms;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            auto& client = *clients[i];
            while (!stop) {
                const auto sent = Clock::now();
                client.writeRaw(ping);
                if (!client.receiveFrame(5s)) throw std::runtime_error("closed");
                if (sent >= warmUp) {
                    latencies[i].push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                }
            }
        });
    }
    std::this_thread::sleep_until(warmUp + duration);
    stop = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    return pingFigures(std::move(all), std::chrono::duration<double>(duration).count());
}

// One connection with `inFlight` pings outstanding at all times: a writer thread sends a ping
// whenever fewer are outstanding, the reader takes the replies. What one connection carries at
// most, whoever the client.
inline double pipelinedPingsPerSecond(std::uint16_t port, int inFlight,
                                      std::chrono::seconds duration,
                                      const protocol::PairingSecret& secret) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    harrowlin::testing::RawControlClient client(port);
    client.authenticate(secret);
    const auto ping = harrowlin::testing::RawControlClient::frame(
        protocol::Envelope::request(protocol::Payload::ping({})));
    std::atomic<bool> stop = false;
    std::atomic<int> outstanding = 0;
    std::atomic<long> answered = 0;
    std::thread writer([&] {
        while (!stop) {
            if (outstanding.load() >= inFlight) {
                std::this_thread::yield();
                continue;
            }
            ++outstanding;
            client.writeRaw(ping);
        }
    });
    const auto start = Clock::now();
    long counted = 0;
    while (Clock::now() - start < duration) {
        if (!client.receiveFrame(5s)) throw std::runtime_error("closed");
        --outstanding;
        ++counted;
    }
    stop = true;
    writer.join();
    while (outstanding.load() > 0 && client.receiveFrame(5s)) --outstanding;
    answered = counted;
    return static_cast<double>(answered) /
           std::chrono::duration<double>(Clock::now() - start).count();
}

struct DownloadFigures {
    double seconds = 0;
    double firstByteSeconds =
        0;  // from each request to its reply's first bytes: the agent's read and encoding
    double decodeSeconds = 0;  // the client's own decoding
};

// Downloads `size` bytes of file in 256 KiB chunks, one in flight, each reply read straight into a
// buffer of its size, as an efficient client would.
inline DownloadFigures rawDownload(std::uint16_t port, const protocol::PairingSecret& secret,
                                   const std::string& file, std::int64_t size) {
    using Clock = std::chrono::steady_clock;
    harrowlin::testing::RawControlClient client(port);
    client.authenticate(secret);
    DownloadFigures figures;
    auto readExactly = [&](std::uint8_t* into, std::size_t count) {
        while (count > 0) {
            const ssize_t n = ::recv(client.fd(), into, count, MSG_WAITALL);
            if (n <= 0) throw std::runtime_error("download: connection ended");
            into += n;
            count -= static_cast<std::size_t>(n);
        }
    };
    protocol::Bytes frame;
    const auto start = Clock::now();
    for (std::int64_t offset = 0; offset < size;) {
        const auto id = client.send(
            protocol::Payload::fileDownload({file, offset, protocol::FileTransfer::chunkSize}));
        std::uint8_t header[4];
        const auto asked = Clock::now();
        readExactly(header, 4);
        figures.firstByteSeconds += std::chrono::duration<double>(Clock::now() - asked).count();
        frame.resize(protocol::big_endian::readUInt32(header));
        readExactly(frame.data(), frame.size());
        const auto decodeStart = Clock::now();
        const auto reply = protocol::decodeEnvelope(frame);
        figures.decodeSeconds += std::chrono::duration<double>(Clock::now() - decodeStart).count();
        if (reply.correlationID != id) throw std::runtime_error("unexpected reply");
        offset += static_cast<std::int64_t>(
            reply.payload.get<protocol::FileDownloadResult>().data.size());
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return figures;
}

}  // namespace harrowlin::bench
