// Input injection under Xvfb: latency from a service call to the event arriving at another
// application's window (median, p99), typing throughput for ASCII and non-ASCII text (whole, and
// one request per character), and the delay of a pointer move sent behind a non-ASCII character.
//
//   build/default/bench/input_bench [iterations]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harrowlin/input/input_service.h"
#include "harrowlin/testing/event_window.h"
#include "harrowlin/testing/xvfb_server.h"

using namespace harrowlin;
using namespace harrowlin::agent;
using harrowlin::testing::EventWindow;
using Clock = std::chrono::steady_clock;
using Kind = EventWindow::Event::Kind;

namespace {

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void report(const char* what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        // The index is q*(n-1) rounded down; for example, with n=1000 and q=0.99 it is 989.
        return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
    };
    std::printf("%-34s n=%zu  median %7.1f us  p99 %7.1f us  max %7.1f us\n", what, samples.size(),
                at(0.5), at(0.99), samples.back());
}

// Calls op(i) and measures until the window holds an event that arrived(event, i) accepts.
template <class Op, class Arrived>
std::vector<double> latency(EventWindow& window, int iterations, Op op, Arrived arrived) {
    std::vector<double> samples;
    for (int i = 0; i < iterations; ++i) {
        // Events left over from the previous iteration are dropped, so a late event from iteration
        // i-1 cannot be matched to iteration i.
        window.takeEvents();
        const auto start = Clock::now();
        op(i);
        // The sample runs to the matching event's received timestamp, not to the moment waitUntil
        // returns, so the waiting itself is not counted.
        const auto events = window.waitUntil([&](const auto& es) {
            return std::any_of(es.begin(), es.end(), [&](const auto& e) { return arrived(e, i); });
        });
        const auto hit = std::find_if(events.begin(), events.end(),
                                      [&](const auto& e) { return arrived(e, i); });
        // If no collected event matches, the program exits with status 1 rather than record a
        // sample.
        if (hit == events.end()) {
            std::fprintf(stderr, "event %d never arrived\n", i);
            std::exit(1);
        }
        samples.push_back(micros(hit->received - start));
    }
    return samples;
}

void typing(EventWindow& window, InputService& service, const char* what, const std::string& text,
            std::size_t characters) {
    window.takeEvents();
    const auto start = Clock::now();
    blockingWait(service.typeText(text));
    // typedText's size is compared with text.size() in bytes, and there is a 60 s limit; the exact
    // text is checked afterwards.
    const auto events = window.waitUntil(
        [&](const auto& es) { return EventWindow::typedText(es).size() >= text.size(); },
        std::chrono::seconds(60));
    if (EventWindow::typedText(events) != text) {
        std::fprintf(stderr, "%s: typed text differs\n", what);
        std::exit(1);
    }
    // The time runs to the last event collected, so it covers everything typed.
    const double seconds = std::chrono::duration<double>(events.back().received - start).count();
    // The character count is passed separately because text.size() counts UTF-8 bytes, which for
    // the non-ASCII runs is more than the number of characters.
    std::printf("%-34s %zu characters in %.3f s: %8.0f characters/s\n", what, characters, seconds,
                static_cast<double>(characters) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 1000;
    harrowlin::testing::XvfbServer server(1920, 1080);
    EventWindow window(server.displayName());
    auto service = InputService::createForX11(server.displayName());

    report(
        "move -> MotionNotify",
        latency(
            window, iterations,
            [&](int i) {
                // x cycles through 100 to 1099, so each iteration's motion event is told apart
                // from earlier ones by its x coordinate.
                blockingWait(service->moveMouse({100.0 + i % 1000, 300}));
            },
            [](const auto& e, int i) { return e.kind == Kind::motion && e.x == 100 + i % 1000; }));
    report("click -> ButtonPress",
           latency(
               window, iterations,
               [&](int i) {
                   blockingWait(service->click({200.0 + i % 1000, 400}, MouseButton::left));
               },
               [](const auto& e, int) { return e.kind == Kind::buttonPress; }));
    report("pressKey(A) -> KeyPress",
           latency(
               window, iterations, [&](int) { blockingWait(service->pressKey(0)); },
               [](const auto& e, int) { return e.kind == Kind::keyPress; }));
    report("typeText(\"\xC3\xA9\") -> KeyPress",
           latency(
               window, std::min(iterations, 200),
               [&](int) { blockingWait(service->typeText("\xC3\xA9")); },
               [](const auto& e, int) { return e.kind == Kind::keyPress; }));

    std::string ascii;
    for (int i = 0; i < 4000; ++i)
        ascii += "The quick brown fox jumps over the lazy dog. 0123456789!?"[i % 57];
    typing(window, *service, "ASCII text", ascii, ascii.size());

    // Non-ASCII from a small alphabet: each character is bound once and then found in the mapping.
    const char* few[] = {"\xC3\xA9",     "\xC3\xBC", "\xC3\xB1", "\xE2\x9C\x93",
                         "\xE2\x82\xAC", "\xCE\xBB", "\xD0\x96", "\xE6\xBC\xA2"};
    std::string small;
    // The string gets 2000 characters from the eight two- or three-byte sequences in turn.
    for (int i = 0; i < 2000; ++i) small += few[i % 8];
    typing(window, *service, "non-ASCII, 8 distinct characters", small, 2000);

    // Non-ASCII where every character is new: each needs a spare keycode of its own.
    std::string distinct;
    // The loop encodes 1000 consecutive code points from 0x4E00 as three-byte UTF-8: 0xE0 with the
    // top 4 bits, then two continuation bytes of 6 bits each. For example, 0x4E00 becomes E4 B8
    // 80.
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 1000; ++cp) {
        distinct += static_cast<char>(0xE0 | cp >> 12);
        distinct += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        distinct += static_cast<char>(0x80 | (cp & 0x3F));
    }
    typing(window, *service, "non-ASCII, all distinct (CJK)", distinct, 1000);

    // Non-ASCII as a phone keyboard sends it: one request per character (Cyrillic), and the
    // delay of a pointer move sent right behind such a character.
    const char* cyrillic[] = {"\xD0\xBF", "\xD1\x80", "\xD0\xB8", "\xD0\xB2", "\xD0\xB5",
                              "\xD1\x82", " ",        "\xD0\xBC", "\xD0\xB8", "\xD1\x80"};
    {
        constexpr int count = 200;
        std::string expected;
        window.takeEvents();
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            // Each request is awaited before the next is sent, as one request per character.
            blockingWait(service->typeText(cyrillic[i % 10]));
            expected += cyrillic[i % 10];
        }
        const auto events = window.waitUntil(
            [&](const auto& es) { return EventWindow::typedText(es).size() >= expected.size(); },
            std::chrono::seconds(120));
        if (EventWindow::typedText(events) != expected) {
            std::fprintf(stderr, "one request per character: typed text differs\n");
            return 1;
        }
        const double seconds =
            std::chrono::duration<double>(events.back().received - start).count();
        std::printf("%-34s %d characters in %.3f s: %8.0f characters/s\n",
                    "non-ASCII, one request each", count, seconds, count / seconds);
    }
    report(
        "typeText(\"\xD0\xB6\") + move -> Motion",
        latency(
            window, std::min(iterations, 100),
            [&](int i) {
                // The move is sent only after typeText has completed, so the sample covers both
                // calls up to the motion event.
                blockingWait(service->typeText("\xD0\xB6"));
                blockingWait(service->moveMouse({100.0 + i % 1000, 500}));
            },
            [](const auto& e, int i) { return e.kind == Kind::motion && e.x == 100 + i % 1000; }));
    return 0;
}
