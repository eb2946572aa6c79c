// The input service against a real X server: what a window of another application receives.

#include "harrowlin/input/xtest_poster.h"

#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <array>
#include <future>
#include <thread>

#include "harrowlin/input/input_service.h"
#include "harrowlin/testing/event_window.h"
#include "harrowlin/testing/wait_until.h"
#include "harrowlin/testing/xvfb_server.h"

namespace harrowlin::agent {
namespace {

using testing::EventWindow;
using Kind = EventWindow::Event::Kind;

// What matters of an event for these tests.
struct Seen {
    Kind kind;
    int x, y;
    int detail;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{kind " << static_cast<int>(s.kind) << " at " << s.x << "," << s.y << " detail "
              << s.detail << "}";
}

std::vector<Seen> pointerEvents(const std::vector<EventWindow::Event>& events) {
    std::vector<Seen> seen;
    for (const auto& e : events)
        if (e.kind != Kind::keyPress && e.kind != Kind::keyRelease)
            seen.push_back({e.kind, e.x, e.y, e.detail});
    return seen;
}

// Key events as (press?, keysym).
std::vector<std::pair<bool, std::uint32_t>> keyEvents(
    const std::vector<EventWindow::Event>& events) {
    std::vector<std::pair<bool, std::uint32_t>> keys;
    for (const auto& e : events)
        if (e.kind == Kind::keyPress || e.kind == Kind::keyRelease)
            keys.emplace_back(e.kind == Kind::keyPress, e.keysym);
    return keys;
}

// The first two symbols of every keycode, as another client reads them.
std::vector<std::array<std::uint32_t, 2>> firstLevels(const EventWindow& window) {
    const auto mapping = window.keyboardMapping();
    const auto per = static_cast<std::size_t>(mapping.perKeycode);
    std::vector<std::array<std::uint32_t, 2>> levels;
    for (std::size_t at = 0; per > 0 && at + per <= mapping.keysyms.size(); at += per)
        levels.push_back({mapping.keysyms[at], per > 1 ? mapping.keysyms[at + 1] : 0});
    return levels;
}

// Presses and releases the Num_Lock key through a connection of the test's own; returns whether
// NumLock is on afterwards.
bool toggleNumLock(const std::string& display, const EventWindow& window) {
    const auto levels = firstLevels(window);
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i][0] == 0xff7f) {
            const auto keycode = static_cast<std::uint8_t>(setup->min_keycode + i);
            xcb_test_fake_input(c, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, root, 0, 0, 0);
            xcb_test_fake_input(c, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, root, 0, 0, 0);
            break;
        }
    auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    const bool on = pointer != nullptr && (pointer->mask & XCB_MOD_MASK_2) != 0;  // Xvfb's NumLock
    std::free(pointer);
    xcb_disconnect(c);
    return on;
}

// The UTF-8 text of code points first, first + 1, ... (count of them).
std::string codePoints(char32_t first, int count) {
    std::string text;
    for (char32_t cp = first; cp < first + static_cast<char32_t>(count); ++cp) {
        if (cp < 0x800) {
            text += static_cast<char>(0xC0 | cp >> 6);
        } else {
            text += static_cast<char>(0xE0 | cp >> 12);
            text += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        }
        text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return text;
}

class XTestInputTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<testing::XvfbServer>(1920, 1080); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        window_ = std::make_unique<EventWindow>(server_->displayName());
        service_ = InputService::createForX11(server_->displayName());
    }

    static std::unique_ptr<testing::XvfbServer> server_;
    std::unique_ptr<EventWindow> window_;
    std::shared_ptr<InputService> service_;
};
std::unique_ptr<testing::XvfbServer> XTestInputTest::server_;

TEST_F(XTestInputTest, MovesAndClicksReachTheWindowWithTheirButtons) {
    blockingWait(service_->moveMouse({300, 400}));
    window_->waitForCount(1);
    EXPECT_EQ(window_->pointer(), std::make_pair(300, 400));

    blockingWait(service_->click({100, 200}, MouseButton::left));
    blockingWait(service_->click({110, 210}, MouseButton::right));
    blockingWait(service_->click({120, 220}, MouseButton::center));
    blockingWait(service_->clickAtCursor(MouseButton::left));
    const auto seen = pointerEvents(window_->waitForCount(12));
    EXPECT_EQ(seen, (std::vector<Seen>{
                        {Kind::motion, 300, 400, 0},
                        {Kind::motion, 100, 200, 0},
                        {Kind::buttonPress, 100, 200, 1},
                        {Kind::buttonRelease, 100, 200, 1},
                        {Kind::motion, 110, 210, 0},
                        {Kind::buttonPress, 110, 210, 3},
                        {Kind::buttonRelease, 110, 210, 3},
                        {Kind::motion, 120, 220, 0},
                        {Kind::buttonPress, 120, 220, 2},
                        {Kind::buttonRelease, 120, 220, 2},
                        {Kind::buttonPress, 120, 220, 1},
                        {Kind::buttonRelease, 120, 220, 1},
                    }));
}

TEST_F(XTestInputTest, DragAndHeldButtonMovesArriveWithTheButtonDown) {
    blockingWait(service_->drag({10, 10}, {500, 600}, MouseButton::left));
    auto events = window_->waitForCount(4);
    ASSERT_EQ(pointerEvents(events), (std::vector<Seen>{{Kind::motion, 10, 10, 0},
                                                        {Kind::buttonPress, 10, 10, 1},
                                                        {Kind::motion, 500, 600, 0},
                                                        {Kind::buttonRelease, 500, 600, 1}}));
    EXPECT_TRUE(events[2].state & XCB_BUTTON_MASK_1);
    window_->takeEvents();

    // A held right button, a relative move that would leave the screen: kept on its last pixel.
    blockingWait(service_->moveMouse({1900, 5}));
    blockingWait(service_->setButton(MouseButton::right, true));
    blockingWait(service_->moveMouseBy(100, -50));
    blockingWait(service_->setButton(MouseButton::right, false));
    events = window_->waitForCount(4);
    ASSERT_EQ(pointerEvents(events), (std::vector<Seen>{{Kind::motion, 1900, 5, 0},
                                                        {Kind::buttonPress, 1900, 5, 3},
                                                        {Kind::motion, 1919, 0, 0},
                                                        {Kind::buttonRelease, 1919, 0, 3}}));
    EXPECT_TRUE(events[2].state & XCB_BUTTON_MASK_3);
}

TEST_F(XTestInputTest, VirtualKeyCodesPressTheirKeys) {
    blockingWait(service_->pressKey(0));    // A
    blockingWait(service_->pressKey(36));   // Return
    blockingWait(service_->key(55, true));  // Command
    blockingWait(service_->pressKey(123));  // left arrow
    blockingWait(service_->pressKey(126));  // up arrow
    blockingWait(service_->key(55, false));
    blockingWait(service_->pressKey(0x34));  // no such key: nothing
    blockingWait(service_->pressKey(9999));
    const auto events = window_->waitForCount(10);
    EXPECT_EQ(keyEvents(events), (std::vector<std::pair<bool, std::uint32_t>>{{true, 'a'},
                                                                              {false, 'a'},
                                                                              {true, 0xff0d},
                                                                              {false, 0xff0d},
                                                                              {true, 0xffeb},
                                                                              {true, 0xff51},
                                                                              {false, 0xff51},
                                                                              {true, 0xff52},
                                                                              {false, 0xff52},
                                                                              {false, 0xffeb}}));
}

TEST_F(XTestInputTest, TextIsTypedCharacterByCharacterIncludingUnmappedOnes) {
    const std::string text = "h\xC3\xA9llo \xE2\x9C\x93 Hi!\n\xF0\x9F\x98\x80";  // héllo ✓ Hi!\n😀
    blockingWait(service_->typeText(text));
    // Up to the last key's release, so that none of this text's events is left to come.
    const auto events = window_->waitUntil([&](const auto& e) {
        return EventWindow::typedText(e) == text && e.back().kind == Kind::keyRelease;
    });
    EXPECT_EQ(EventWindow::typedText(events), text);

    // The spare keycodes are given back: the same text types the same way again.
    window_->takeEvents();
    blockingWait(service_->typeText("\xC3\xA9\xE2\x9C\x93"));
    EXPECT_EQ(EventWindow::typedText(window_->waitForCount(4)), "\xC3\xA9\xE2\x9C\x93");
}

TEST_F(XTestInputTest, ManyDistinctCharactersArriveInOrderWithoutHoldingUpWhatFollows) {
    // More distinct characters than there are spare keycode levels: levels are bound again as
    // the text goes on, and another application must still read each one right.
    const std::string text = codePoints(0x4E00, 60) + codePoints(0x0410, 48) + codePoints(0xE0, 20);
    blockingWait(service_->typeText(text));
    auto events =
        window_->waitUntil([&](const auto& e) { return EventWindow::typedText(e) == text; });
    ASSERT_EQ(EventWindow::typedText(events), text);
    window_->takeEvents();

    // As a phone keyboard sends it: a request per character, here with a pointer move behind
    // each. Both arrive in order, and no character makes what follows it wait for its binding's
    // hold (which would take 48 holds here).
    std::vector<std::string> expected;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 48; ++i) {
        const std::string character = codePoints(0x0430 + static_cast<char32_t>(i), 1);
        blockingWait(service_->typeText(character));
        blockingWait(service_->moveMouse({10.0 + i, 20}));
        expected.push_back(character);
        expected.push_back("move " + std::to_string(10 + i));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    events = window_->waitUntil([&](const auto& e) {
        return !e.empty() && e.back().kind == Kind::motion && e.back().x == 57;
    });
    std::vector<std::string> seen;
    for (const auto& e : events) {
        if (e.kind == Kind::motion) seen.push_back("move " + std::to_string(e.x));
        if (e.kind == Kind::keyPress && !e.text.empty()) seen.push_back(e.text);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_LT(took, 48 * XTestPoster::kBindingHold / 4);
}

// Texts that a user types: capitals and small letters the keyboard lacks, mixed scripts, texts
// ending in a character typed through a spare keycode.
const std::string kTexts[] = {
    "\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C \xC3\x91"
    "and\xC3\xBA \xC3\x86r\xC3\xB8",  // ÀÉÎÕÜ Ñandú Ærø
    "Stra\xC3\x9F"
    "e \xC3\x9C",  // Straße Ü
    "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 "
    "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1",  // Москва Ωμέγα
    "\xC5\xB8 \xC5\x92 \xC5\xA0 \xC3\xA7",       // Ÿ Œ Š ç
    "\xC3\x96\xC3\x86\xC3\x89\xC3\x91",          // ÖÆÉÑ
    "\xC3\xA9\xC3\x89 \xCF\x82\xCE\xA3\xCF\x83 \xC7\x85\xC7\x86 "
    "\xC5\x93\xC5\x92 \xE4\xB8\xAD\xE6\x96\x87 \xE2\x9C\x93",  // éÉ ςΣσ ǅǆ œŒ 中文 ✓
};

// Each text is read by an application that has not translated a key before: Xlib reads the
// keyboard mapping when it translates its first key, and learns of changes only from then on. A
// fresh service types each round, so that the characters are bound anew. Repeated, since a
// character lost to the order of a binding and a press is lost only now and then.
TEST_F(XTestInputTest, TypedTextsArriveExactlyInAnXlibApplication) {
    const auto original = firstLevels(*window_);
    window_.reset();
    for (int round = 0; round < 5; ++round) {
        auto service = InputService::createForX11(server_->displayName());
        for (const auto& text : kTexts) {
            const EventWindow reader(server_->displayName());
            blockingWait(service->typeText(text));
            const auto events = reader.waitUntil(
                [&](const auto& e) { return EventWindow::typedText(e).size() >= text.size(); });
            ASSERT_EQ(EventWindow::typedText(events), text) << "round " << round;
        }
        // Every keycode bound is given back.
        service.reset();
        ASSERT_EQ(firstLevels(EventWindow(server_->displayName())), original) << "round " << round;
    }
}

// A busy application translates keys some time after they came. What it reads must still be
// what was typed: up to the service's end, which gives the keycodes back, and when a text has
// more characters than there are spare levels, so that levels are bound again within it.
TEST_F(XTestInputTest, ABusyApplicationReadsTheTextAsTyped) {
    window_.reset();
    const EventWindow reader(server_->displayName(), XTestPoster::kBindingHold * 2 / 5);
    std::string all;
    for (const auto& text : kTexts) {
        auto service = InputService::createForX11(server_->displayName());
        blockingWait(service->typeText(text));
        blockingWait(service->stop());
        all += text;
    }
    const std::string many = codePoints(0x4E00, 60) + codePoints(0x0410, 32);
    auto service = InputService::createForX11(server_->displayName());
    blockingWait(service->typeText(many));
    service.reset();
    all += many;
    const auto events = reader.waitUntil(
        [&](const auto& e) { return EventWindow::typedText(e).size() >= all.size(); });
    EXPECT_EQ(EventWindow::typedText(events), all);
}

// Stop does not wait for a long text: the text ends between two characters, what a key event
// held down is let go, the keyboard is as it was, and texts sent meanwhile type nothing until the
// service starts again.
TEST_F(XTestInputTest, StopEndsTypingAtOnceAndReleasesHeldKeys) {
    const auto original = firstLevels(*window_);
    blockingWait(service_->key(55, true));  // Command, held
    window_->waitForCount(1);
    // So many distinct characters that typing them waits for spare levels again and again.
    const std::string text = codePoints(0x4E00, 1000);
    auto typing = std::async(std::launch::async, [&] { blockingWait(service_->typeText(text)); });
    window_->waitUntil([](const auto& e) { return EventWindow::typedText(e).size() >= 3 * 3; },
                       std::chrono::minutes(1));
    blockingWait(service_->stop());
    typing.get();
    EXPECT_EQ(firstLevels(*window_), original);
    blockingWait(service_->typeText("x"));
    blockingWait(service_->start());
    blockingWait(service_->typeText("y"));

    const auto events = window_->waitUntil([](const auto& e) {
        return !e.empty() && e.back().kind == Kind::keyRelease && e.back().keysym == 'y';
    });
    std::string typed;
    std::vector<std::pair<bool, std::uint32_t>> command;
    for (const auto& e : events) {
        if (e.keysym == 0xffeb) command.emplace_back(e.kind == Kind::keyPress, e.keysym);
        if (e.keysym == 'y') break;
        if (e.kind == Kind::keyPress) typed += e.text;
    }
    EXPECT_LT(typed.size(), text.size());
    EXPECT_TRUE(text.starts_with(typed)) << typed;
    EXPECT_EQ(command,
              (std::vector<std::pair<bool, std::uint32_t>>{{true, 0xffeb}, {false, 0xffeb}}));
    EXPECT_EQ(EventWindow::typedText(events), typed + "y");
}

// A long text holds the input service's queue and no other blocking thread: the restorer, which
// gives idle keycodes back in the background, does not wait for the text on a thread of its own.
TEST_F(XTestInputTest, ALongTextHoldsNoBlockingThreadButTheInputServices) {
    // Keycodes bound now fall due for the restorer while the long text is typed.
    blockingWait(service_->typeText(codePoints(0x4E00, 4)));
    const auto boundAt = std::chrono::steady_clock::now();
    auto typing = std::async(std::launch::async,
                             [&] { blockingWait(service_->typeText(codePoints(0x5000, 1000))); });
    // Every blocking thread but the input service's and one more is held.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::unique_ptr<SerialQueue>> held;
    for (std::size_t i = 0; i + 2 < BlockingPool::kThreads; ++i) {
        held.push_back(std::make_unique<SerialQueue>());
        asio::post(held.back()->executor(), [released] { released.wait(); });
    }
    // Once the restorer has woken (if the machine lets it: it can only be later), that one is
    // still there for other work.
    std::this_thread::sleep_until(boundAt + XTestPoster::kRestoreAfter * 3 / 2);
    std::promise<void> ran;
    SerialQueue other;  // after ran, which its work sets
    asio::post(other.executor(), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(typing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
    blockingWait(service_->stop());
    typing.get();
}

TEST_F(XTestInputTest, SpareKeycodesAreGivenBackWhenIdleAndWhenTheServiceGoes) {
    const auto original = firstLevels(*window_);
    // Small letters too, whose capitals the server adds to their keycodes by itself.
    const std::string text = codePoints(0xE0, 5) + codePoints(0x4E00, 10);
    blockingWait(service_->typeText(text));
    window_->waitUntil([&](const auto& e) { return EventWindow::typedText(e) == text; });
    // In the background, once unused for a while.
    testing::waitUntil([&] { return firstLevels(*window_) == original; },
                       XTestPoster::kRestoreAfter * 5, XTestPoster::kRestoreAfter / 20);
    EXPECT_EQ(firstLevels(*window_), original);

    // At once when the service goes, second levels and levels bound again included.
    const std::string more = codePoints(0x4E00, 60);
    blockingWait(service_->typeText(more));
    service_.reset();
    EXPECT_EQ(firstLevels(*window_), original);
    const auto typed = window_->waitUntil(
        [&](const auto& e) { return EventWindow::typedText(e).size() >= (text + more).size(); });
    EXPECT_EQ(EventWindow::typedText(typed), text + more);
}

TEST_F(XTestInputTest, KeypadKeysTypeTheirSymbolsWhateverTheNumLockState) {
    // Virtual key codes of the keypad and the symbols they must give.
    const std::pair<std::uint16_t, std::uint32_t> keypad[] = {
        {0x52, 0xffb0}, {0x53, 0xffb1}, {0x54, 0xffb2}, {0x55, 0xffb3}, {0x56, 0xffb4},
        {0x57, 0xffb5}, {0x58, 0xffb6}, {0x59, 0xffb7}, {0x5B, 0xffb8}, {0x5C, 0xffb9},
        {0x41, 0xffae}, {0x43, 0xffaa}, {0x45, 0xffab}, {0x4B, 0xffaf}, {0x4E, 0xffad},
        {0x51, 0xffbd}, {0x4C, 0xff8d},
    };
    // The window has read the keyboard mapping before the keys come one request each: Xlib reads
    // it when it translates its first key.
    blockingWait(service_->pressKey(0));
    window_->waitForCount(2);
    window_->takeEvents();
    std::vector<std::pair<bool, std::uint32_t>> expected;
    for (const auto& [code, keysym] : keypad) {
        expected.emplace_back(true, keysym);
        expected.emplace_back(false, keysym);
    }
    for (const bool numLock : {false, true}) {
        if (numLock) {
            ASSERT_TRUE(toggleNumLock(server_->displayName(), *window_));
            window_->waitForCount(2);
            window_->takeEvents();
        }
        for (const auto& [code, keysym] : keypad) blockingWait(service_->pressKey(code));
        const auto events = window_->waitForCount(expected.size());
        EXPECT_EQ(keyEvents(events), expected) << "NumLock " << (numLock ? "on" : "off");
        EXPECT_EQ(EventWindow::typedText(events), "0123456789.*+/-=") << "NumLock " << numLock;
        window_->takeEvents();
    }
    ASSERT_FALSE(toggleNumLock(server_->displayName(), *window_));
    window_->waitForCount(2);
    window_->takeEvents();

    // A keypad digit held down while text needs every spare level: it still goes up as KP_1.
    blockingWait(service_->key(0x53, true));
    const std::string text = codePoints(0x4E00, 60);
    blockingWait(service_->typeText(text));
    blockingWait(service_->key(0x53, false));
    const auto events = window_->waitUntil([](const auto& e) {
        return !e.empty() && e.back().kind == Kind::keyRelease && e.back().keysym == 0xffb1;
    });
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(keyEvents(events).front(), std::make_pair(true, 0xffb1u));
    EXPECT_EQ(keyEvents(events).back(), std::make_pair(false, 0xffb1u));
    EXPECT_EQ(EventWindow::typedText(events), "1" + text);
}

TEST_F(XTestInputTest, PixelScrollsBecomeWheelClicksWithRemaindersCarried) {
    constexpr int step = XTestPoster::kPixelsPerWheelClick;
    blockingWait(service_->moveMouse({50, 50}));
    window_->waitForCount(1);
    window_->takeEvents();
    blockingWait(service_->scroll(0, -3 * step));     // three down
    blockingWait(service_->scroll(0, step / 2 + 1));  // not yet a click...
    blockingWait(service_->scroll(0, step / 2));      // ...now one up
    blockingWait(service_->scroll(2 * step, 0));      // two left
    blockingWait(service_->scroll(-step, 0));         // one right
    std::vector<int> buttons;
    for (const auto& e : pointerEvents(window_->waitForCount(14)))
        if (e.kind == Kind::buttonPress) buttons.push_back(e.detail);
    EXPECT_EQ(buttons, (std::vector<int>{5, 5, 5, 4, 6, 6, 7}));
}

}  // namespace
}  // namespace harrowlin::agent
