// The input service against a real X server: what a window of another application receives.

#include "harrowlin/input/xtest_poster.h"

#include <gtest/gtest.h>

#include "harrowlin/input/input_service.h"
#include "harrowlin/testing/event_window.h"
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
    const auto events =
        window_->waitUntil([&](const auto& e) { return EventWindow::typedText(e) == text; });
    EXPECT_EQ(EventWindow::typedText(events), text);

    // The spare keycodes are given back: the same text types the same way again.
    window_->takeEvents();
    blockingWait(service_->typeText("\xC3\xA9\xE2\x9C\x93"));
    EXPECT_EQ(EventWindow::typedText(window_->waitForCount(4)), "\xC3\xA9\xE2\x9C\x93");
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
