// Envelope coding speed: the smallest message, and the largest the client sends or receives in
// normal use (one 256 KiB file chunk, about 350 KB of JSON).

#include <benchmark/benchmark.h>

#include <random>

#include "harrowlin/protocol/envelope.h"

namespace {

using namespace harrowlin::protocol;

Envelope pingEnvelope() {
    return Envelope::request(Payload::ping({}));
}

// Fills one full chunk with pseudo-random bytes from a fixed seed, so every run encodes the same
// data and the same chunk offset and sizes.
Envelope chunkEnvelope() {
    Bytes data(FileTransfer::chunkSize);
    std::mt19937 random(1);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    return Envelope::response(
        MessageID::generate(),
        Payload::fileDownloadResult(FileDownloadResult(
            "/home/user/Videos/holiday.mp4", std::move(data), 786432, 10'000'000, false)));
}

// Only encodeEnvelope is timed; bytes keeps the JSON size, which stays the same on every pass for
// a fixed envelope, so SetBytesProcessed reports iterations times that size, as JSON bytes per
// second.
void encode(benchmark::State& state, const Envelope& envelope) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        Bytes json = encodeEnvelope(envelope);
        bytes = json.size();
        // Keeps the result observed so the compiler cannot drop the encoding as unused work.
        benchmark::DoNotOptimize(json);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void decode(benchmark::State& state, const Envelope& envelope) {
    // Encoded once, outside the timed loop, so only decodeEnvelope is measured.
    const Bytes json = encodeEnvelope(envelope);
    for (auto _ : state) {
        Envelope decoded = decodeEnvelope(json);
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["json_bytes"] = static_cast<double>(json.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_EncodePing(benchmark::State& state) {
    encode(state, pingEnvelope());
}
void BM_DecodePing(benchmark::State& state) {
    decode(state, pingEnvelope());
}
void BM_EncodeDownloadChunk256K(benchmark::State& state) {
    encode(state, chunkEnvelope());
}
void BM_DecodeDownloadChunk256K(benchmark::State& state) {
    decode(state, chunkEnvelope());
}

BENCHMARK(BM_EncodePing);
BENCHMARK(BM_DecodePing);
// Chunk runs take far longer than a ping, so they are reported in microseconds.
BENCHMARK(BM_EncodeDownloadChunk256K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeDownloadChunk256K)->Unit(benchmark::kMicrosecond);

}  // namespace
