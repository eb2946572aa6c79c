// The relay path beside the direct one, in one run:
//  - ping round trips per second and their p50/p99 from one client: through harrowlin-relay to an
//    in-process RelayConnector, and straight to a ControlServer over TCP, same dispatcher;
//  - media records (256 KiB, a key frame every 30) sent as fast as the relay takes them, through
//    the relay to 1 and to 8 viewers: MB/s each viewer received and the share of records;
//  - resident memory of the relay process with 1,000 idle agent links, while one 200 MiB message
//    passes, and with 1,000 client links that never meet an agent each sending the start of a
//    60 MiB message;
//  - a legitimate pair's ping while hostile links run beside it (two pairs whose agents never
//    read, sent messages in pieces of one byte; eight agent media links each sending 60 MiB of a
//    64 MiB record and no more), and the relay's resident memory at its highest and once they
//    left.
//
//   relay_bench [seconds per ping run, default 3]

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "harrowlin/core/async.h"
#include "harrowlin/protocol/envelope.h"
#include "harrowlin/protocol/media_frame.h"
#include "harrowlin/router/dispatcher.h"
#include "harrowlin/testing/io_runner.h"
#include "harrowlin/testing/raw_control_client.h"
#include "harrowlin/testing/raw_websocket_client.h"
#include "harrowlin/testing/relay_process.h"
#include "harrowlin/testing/websocket_frame.h"
#include "harrowlin/transport/control_server.h"
#include "harrowlin/transport/relay_connector.h"
#include "process_stats.h"

namespace {

using namespace harrowlin;
using namespace harrowlin::agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harrowlin::testing::maskedFrameHeader;
using harrowlin::testing::RawControlClient;
using harrowlin::testing::RawWebSocketClient;
using harrowlin::testing::RelayProcess;
namespace proto = harrowlin::protocol;

std::string fingerprint(int n) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", n);
    return text;
}

using Runner = harrowlin::testing::IoRunner;

struct PingFigures {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
};

// One client sending a ping and waiting for its answer, again and again.
template <class RoundTrip>
PingFigures pingRun(std::chrono::seconds duration, RoundTrip roundTrip) {
    std::vector<double> latencies;
    const auto warmUp = Clock::now() + 300ms;
    const auto end = warmUp + duration;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        roundTrip();
        if (now >= warmUp)
            latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - now).count());
    }
    std::sort(latencies.begin(), latencies.end());
    return {static_cast<double>(latencies.size()) / std::chrono::duration<double>(duration).count(),
            latencies.at(latencies.size() / 2), latencies.at(latencies.size() * 99 / 100)};
}

std::string record(std::uint64_t id, bool keyframe, std::size_t size) {
    proto::MediaFrame frame;
    frame.meta.frameID = id;
    frame.meta.isKeyframe = keyframe;
    frame.meta.byteCount = static_cast<std::int64_t>(size);
    frame.payload.assign(size, static_cast<std::uint8_t>(id));
    const auto bytes = proto::MediaFrameCodec::encode(frame);
    return {bytes.begin(), bytes.end()};
}

void mediaRun(const RelayProcess& relay, int viewers) {
    constexpr std::size_t kRecordBytes = 256 * 1024;
    constexpr int kRecords = 1000;
    const std::string path = "/relay/" + fingerprint(1000 + viewers) + "-media";
    RawWebSocketClient agent("127.0.0.1", relay.port(), path + "?agent");
    std::vector<std::unique_ptr<RawWebSocketClient>> links;
    for (int i = 0; i < viewers; ++i) {
        links.push_back(
            std::make_unique<RawWebSocketClient>("127.0.0.1", relay.port(), path + "?token=bench"));
    }
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> records;
    for (int id = 0; id < kRecords; ++id) records.push_back(record(id, id % 30 == 0, kRecordBytes));
    const std::string last = record(kRecords, true, 1);  // the one small record says "done"

    struct Result {
        std::size_t bytes = 0;
        int records = 0;
        double seconds = 0;
    };
    std::vector<Result> results(viewers);
    std::vector<std::thread> readers;
    const auto start = Clock::now();
    for (int i = 0; i < viewers; ++i) {
        readers.emplace_back([&, i] {
            for (;;) {
                const auto received = links[i]->receive(30s);
                if (!received.message || received.message->size() == last.size()) break;
                results[i].bytes += received.message->size();
                ++results[i].records;
            }
            results[i].seconds = std::chrono::duration<double>(Clock::now() - start).count();
        });
    }
    for (const auto& r : records) agent.sendBinary(r);
    agent.sendBinary(last);
    for (auto& t : readers) t.join();
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    double slowest = 1e9;
    double total = 0;
    int fewest = kRecords;
    for (const auto& r : results) {
        const double rate = static_cast<double>(r.bytes) / r.seconds / 1e6;
        slowest = std::min(slowest, rate);
        total += rate;
        fewest = std::min(fewest, r.records);
    }
    std::printf(
        "media, %d viewer(s): sent %.0f MB/s; each viewer received >= %.0f MB/s, %.0f MB/s in all; "
        ">= %d of %d records (%.0f%%)\n",
        viewers, static_cast<double>(kRecords) * kRecordBytes / sendSeconds / 1e6, slowest, total,
        fewest, kRecords, 100.0 * fewest / kRecords);
}

void memoryRun(int links) {
    // A thousand links from one address: beyond the relay's default bound for one.
    RelayProcess relay({"--max-connections-per-address", "2000"});
    { RawWebSocketClient warm("127.0.0.1", relay.port(), "/relay/" + fingerprint(0) + "?agent"); }
    std::this_thread::sleep_for(300ms);
    const long before = harrowlin::bench::statusKiB(relay.process().pid(), "VmRSS");
    std::vector<std::unique_ptr<RawWebSocketClient>> idle;
    for (int i = 1; i <= links; ++i) {
        idle.push_back(std::make_unique<RawWebSocketClient>("127.0.0.1", relay.port(),
                                                            "/relay/" + fingerprint(i) + "?agent"));
    }
    std::this_thread::sleep_for(1500ms);
    const long after = harrowlin::bench::statusKiB(relay.process().pid(), "VmRSS");
    std::printf(
        "memory: relay with %d idle agent links: resident %ld KiB -> %ld KiB, %.1f KiB per link\n",
        links, before, after, static_cast<double>(after - before) / links);
}

// The relay's resident memory while one message of `mebibytes` goes from a client to its agent:
// sampled every 10 ms, the highest figure.
void largeMessageRun(std::size_t mebibytes) {
    RelayProcess relay;
    const std::string path = "/relay/" + fingerprint(1);
    RawWebSocketClient agent("127.0.0.1", relay.port(), path + "?agent");
    RawWebSocketClient client("127.0.0.1", relay.port(), path + "?token=bench");
    std::this_thread::sleep_for(300ms);
    const long before = harrowlin::bench::statusKiB(relay.process().pid(), "VmRSS");
    const std::string message(mebibytes * 1024 * 1024, 'm');
    std::atomic<bool> passing = true;
    long peak = before;
    std::thread sampler([&] {
        while (passing) {
            peak = std::max(peak, harrowlin::bench::statusKiB(relay.process().pid(), "VmRSS"));
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto start = Clock::now();
    std::thread sending([&] { client.sendBinary(message); });
    const auto received = agent.receive(120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sending.join();
    passing = false;
    sampler.join();
    if (!received.message || received.message->size() != message.size())
        throw std::runtime_error("the large message did not pass whole");
    std::printf(
        "memory: one %zu MiB message through the relay in %.1f s: resident %ld KiB before, "
        "at most %ld KiB while it passed\n",
        mebibytes, seconds, before, peak);
}

// The relay's resident memory with `links` client links that never meet an agent (each in a room
// of its own), each sending the first `sentKiB` of a 60 MiB binary message and no more.
void unfinishedMessagesRun(int links, std::size_t sentKiB) {
    // A thousand links from one address: beyond the relay's default bound for one.
    RelayProcess relay({"--max-connections-per-address", "2000"});
    { RawWebSocketClient warm("127.0.0.1", relay.port(), "/relay/" + fingerprint(0)); }
    std::this_thread::sleep_for(300ms);
    const long before = harrowlin::bench::statusKiB(relay.process().pid(), "VmRSS");
    // A frame announcing 60 MiB, then the part that is sent.
    const std::string frame =
        maskedFrameHeader(0x82, 60 * 1024 * 1024) + std::string(sentKiB * 1024, 'u');
    std::vector<std::unique_ptr<RawWebSocketClient>> clients;
    for (int i = 1; i <= links; ++i) {
        clients.push_back(std::make_unique<RawWebSocketClient>(
            "127.0.0.1", relay.port(), "/relay/" + fingerprint(i) + "?token=bench"));
        // Without blocking: the relay may take only part of it.
        ::send(clients.back()->nativeHandle(), frame.data(), frame.size(), MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(2s);
    const long after = harrowlin::bench::statusKiB(relay.process().pid(), "VmRSS");
    std::printf(
        "memory: relay with %d unproven client links each sending %zu KiB of a 60 MiB message: "
        "resident %ld KiB -> %ld KiB, %.1f KiB per link\n",
        links, sentKiB, before, after, static_cast<double>(after - before) / links);
}

void hostileRun(std::chrono::seconds duration) {
    RelayProcess relay;
    const pid_t pid = relay.process().pid();
    const std::string legit = "/relay/" + fingerprint(99);
    RawWebSocketClient echoing("127.0.0.1", relay.port(), legit + "?agent");
    RawWebSocketClient client("127.0.0.1", relay.port(), legit + "?token=bench");
    std::thread echo([&] {
        for (;;) {
            const auto received = echoing.receive(120s);
            if (!received.message) break;
            echoing.sendBinary(*received.message);
        }
    });
    const auto ping = [&] {
        client.sendBinary("ping");
        if (!client.receive(30s).message) throw std::runtime_error("the legitimate pair ended");
    };
    const auto quiet = pingRun(duration, ping);
    const long before = harrowlin::bench::statusKiB(pid, "VmRSS");

    std::string pieces = maskedFrameHeader(0x02, 1) + "p";
    for (int i = 1; i < 4'000'000; ++i) pieces += maskedFrameHeader(0x00, 1) + "p";
    const std::string partialRecord =
        maskedFrameHeader(0x82, 64 * 1024 * 1024) + std::string(60 * 1024 * 1024, 'r');
    struct Sender {
        std::unique_ptr<RawWebSocketClient> link;
        const std::string* bytes;
        std::size_t sent = 0;
    };
    std::vector<std::unique_ptr<RawWebSocketClient>> silent;  // agents that never read
    std::vector<Sender> senders;
    for (int pair = 0; pair < 2; ++pair) {
        const std::string path = "/relay/" + fingerprint(300 + pair);
        silent.push_back(
            std::make_unique<RawWebSocketClient>("127.0.0.1", relay.port(), path + "?agent"));
        senders.push_back(
            {std::make_unique<RawWebSocketClient>("127.0.0.1", relay.port(), path + "?token=bench"),
             &pieces});
    }
    for (int link = 0; link < 8; ++link) {
        senders.push_back(
            {std::make_unique<RawWebSocketClient>(
                 "127.0.0.1", relay.port(), "/relay/" + fingerprint(400 + link) + "-media?agent"),
             &partialRecord});
    }
    std::atomic<bool> flooding = true;
    std::thread flood([&] {
        while (flooding) {
            for (auto& sender : senders) {
                if (sender.sent == sender.bytes->size()) continue;
                const auto n =
                    ::send(sender.link->nativeHandle(), sender.bytes->data() + sender.sent,
                           sender.bytes->size() - sender.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sender.sent += static_cast<std::size_t>(n);
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto hostile = pingRun(duration, ping);
    flooding = false;
    flood.join();
    const long peak = harrowlin::bench::statusKiB(pid, "VmHWM");
    const long during = harrowlin::bench::statusKiB(pid, "VmRSS");
    senders.clear();
    silent.clear();
    // Links paused for room notice their peers' leaving when the slow-progress check ends them.
    const auto left = Clock::now();
    long after = harrowlin::bench::statusKiB(pid, "VmRSS");
    while (after > before + 32 * 1024 && Clock::now() - left < 90s) {
        std::this_thread::sleep_for(500ms);
        after = harrowlin::bench::statusKiB(pid, "VmRSS");
    }
    const double settled = std::chrono::duration<double>(Clock::now() - left).count();
    client.close();
    echo.join();
    std::printf(
        "hostile: legitimate ping p50 %.1f us p99 %.1f us alone, p50 %.1f us p99 %.1f us beside "
        "the hostile links; relay resident %ld KiB before, %ld KiB at the end, %ld KiB at most, "
        "%ld KiB %.1f s after they left\n",
        quiet.p50us, quiet.p99us, hostile.p50us, hostile.p99us, before, during, peak, after,
        settled);
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 3);
    // A thousand links need as many descriptors.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    RelayProcess relay;
    Runner agentRunner(2);
    auto dispatcher = std::make_shared<Dispatcher>(agentRunner.io.get_executor(),
                                                   Dispatcher::Services{}, nullptr);
    ControlServer server(agentRunner.io.get_executor(), dispatcher, std::nullopt, nullptr);
    const std::uint16_t port = blockingWait(server.start(0, {"127.0.0.1"}));
    const std::string room = fingerprint(7);
    RelayConnector connector(agentRunner.io.get_executor(), relay.baseURL() + "/relay/" + room,
                             dispatcher, std::nullopt);
    connector.connect();

    const auto ping = proto::encodeEnvelope(proto::Envelope::request(proto::Payload::ping({})));
    RawControlClient direct(port);
    const auto framed = RawControlClient::frame(proto::Envelope::request(proto::Payload::ping({})));
    // Blocking calls, as the direct client makes: no time-outs to arm per message.
    asio::io_context clientIO;
    boost::beast::websocket::stream<asio::ip::tcp::socket> viaRelay(clientIO);
    viaRelay.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay.port()});
    viaRelay.next_layer().set_option(asio::ip::tcp::no_delay(true));
    viaRelay.handshake("127.0.0.1", "/relay/" + room + "?token=bench");
    viaRelay.binary(true);
    boost::beast::flat_buffer reply;
    for (int run = 0; run < 2; ++run) {
        const auto tcp = pingRun(duration, [&] {
            direct.writeRaw(framed);
            if (!direct.receiveFrame(5s)) throw std::runtime_error("the control server closed");
        });
        const auto relayed = pingRun(duration, [&] {
            viaRelay.write(asio::buffer(ping));
            viaRelay.read(reply);
            reply.consume(reply.size());
        });
        std::printf(
            "ping: direct TCP %8.0f/s p50 %6.1f us p99 %7.1f us | relay %8.0f/s p50 %6.1f us p99 "
            "%7.1f us"
            " | relay/direct throughput %.2f (target >= 0.5), p99 %.2f\n",
            tcp.perSecond, tcp.p50us, tcp.p99us, relayed.perSecond, relayed.p50us, relayed.p99us,
            relayed.perSecond / tcp.perSecond, relayed.p99us / tcp.p99us);
    }
    blockingWait(connector.stop());

    mediaRun(relay, 1);
    mediaRun(relay, 8);
    memoryRun(1000);
    largeMessageRun(200);
    unfinishedMessagesRun(1000, 1024);
    hostileRun(duration);
    return 0;
}
