#include "harrowlin/input/input_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "fake_event_poster.h"

namespace harrowlin::agent {
namespace {

class FixedDisplays final : public x11::DisplayDirectory {
  public:
    explicit FixedDisplays(std::vector<x11::DisplayGeometry> displays)
        : displays_(std::move(displays)) {}
    std::vector<x11::DisplayGeometry> displays() const override { return displays_; }

  private:
    std::vector<x11::DisplayGeometry> displays_;
};

// A second display left of the main one, so that clamping must pick the main display.
std::vector<x11::DisplayGeometry> twoDisplays(std::int32_t mainWidth) {
    return {{1, "Left", -1280, 0, 1280, 1024, false}, {2, "Main", 0, 0, mainWidth, 1080, true}};
}

InputEvent mouse(EventType type, Point at, MouseButton button = MouseButton::left) {
    InputEvent e;
    e.type = type;
    e.position = at;
    e.button = button;
    return e;
}

InputEvent keyEvent(EventType type, std::uint16_t code, std::string text = {}) {
    InputEvent e;
    e.type = type;
    e.keyCode = code;
    e.text = std::move(text);
    return e;
}

class InputServiceTest : public ::testing::Test {
  protected:
    explicit InputServiceTest(std::int32_t mainWidth = 1920)
        : poster_(std::make_shared<FakeEventPoster>()),
          service_(poster_, std::make_shared<FixedDisplays>(twoDisplays(mainWidth))) {}

    std::shared_ptr<FakeEventPoster> poster_;
    InputService service_;
};

TEST_F(InputServiceTest, HeldButtonTurnsMovesIntoDragsUntilThatButtonIsReleased) {
    poster_->setPointerLocation({10, 20});
    blockingWait(service_.setButton(MouseButton::left, true));
    blockingWait(service_.moveMouse({30, 40}));
    blockingWait(service_.setButton(MouseButton::left, false));
    blockingWait(service_.moveMouse({50, 60}));
    EXPECT_EQ(
        poster_->takeEvents(),
        (std::vector<InputEvent>{
            mouse(EventType::leftMouseDown, {10, 20}), mouse(EventType::leftMouseDragged, {30, 40}),
            mouse(EventType::leftMouseUp, {10, 20}), mouse(EventType::mouseMoved, {50, 60})}));
}

TEST_F(InputServiceTest, ReleasingAnotherButtonKeepsTheHeldOne) {
    blockingWait(service_.setButton(MouseButton::right, true));
    blockingWait(service_.setButton(MouseButton::left, false));
    poster_->takeEvents();
    blockingWait(service_.moveMouse({5, 6}));
    poster_->setPointerLocation({100, 100});
    blockingWait(service_.moveMouseBy(-1, 1));
    EXPECT_EQ(poster_->takeEvents(),
              (std::vector<InputEvent>{
                  mouse(EventType::rightMouseDragged, {5, 6}, MouseButton::right),
                  mouse(EventType::rightMouseDragged, {99, 101}, MouseButton::right)}));
}

TEST_F(InputServiceTest, MoveByStaysOnTheMainDisplaysLastPixelButMoveIsNotClamped) {
    poster_->setPointerLocation({100, 100});
    blockingWait(service_.moveMouseBy(4900, -120));
    blockingWait(service_.moveMouseBy(-500.5, 2000));
    blockingWait(service_.moveMouse({-7000, 99999}));
    EXPECT_EQ(poster_->takeEvents(),
              (std::vector<InputEvent>{mouse(EventType::mouseMoved, {1919, 0}),
                                       mouse(EventType::mouseMoved, {0, 1079}),
                                       mouse(EventType::mouseMoved, {-7000, 99999})}));
}

class InputServiceWithoutDisplayTest : public InputServiceTest {
  protected:
    InputServiceWithoutDisplayTest() : InputServiceTest(0) {}
};

TEST_F(InputServiceWithoutDisplayTest, MoveByIsNotClampedWhenTheMainDisplayHasNoArea) {
    poster_->setPointerLocation({100, 100});
    blockingWait(service_.moveMouseBy(4900, -120));
    EXPECT_EQ(poster_->takeEvents(),
              (std::vector<InputEvent>{mouse(EventType::mouseMoved, {5000, -20})}));
}

TEST(InputServiceDisplayFailureTest, MoveByIsNotClampedWhenTheDisplayListFails) {
    class FailingDisplays final : public x11::DisplayDirectory {
      public:
        std::vector<x11::DisplayGeometry> displays() const override {
            throw std::system_error(std::make_error_code(std::errc::broken_pipe),
                                    "xcb_randr_get_monitors");
        }
    };
    auto poster = std::make_shared<FakeEventPoster>();
    InputService service(poster, std::make_shared<FailingDisplays>());
    poster->setPointerLocation({10, 10});
    blockingWait(service.moveMouseBy(-20, 5));
    EXPECT_EQ(poster->takeEvents(),
              (std::vector<InputEvent>{mouse(EventType::mouseMoved, {-10, 15})}));
}

TEST_F(InputServiceTest, ClicksUseEachButtonsEventTypesAndLeaveTheHeldButtonAlone) {
    struct Case {
        MouseButton button;
        EventType down, up;
    };
    const Case cases[] = {
        {MouseButton::left, EventType::leftMouseDown, EventType::leftMouseUp},
        {MouseButton::right, EventType::rightMouseDown, EventType::rightMouseUp},
        {MouseButton::center, EventType::otherMouseDown, EventType::otherMouseUp},
        {static_cast<MouseButton>(7), EventType::leftMouseDown, EventType::leftMouseUp},
    };
    poster_->setPointerLocation({3, 4});
    for (const auto& c : cases) {
        blockingWait(service_.click({1, 2}, c.button));
        blockingWait(service_.clickAtCursor(c.button));
        EXPECT_EQ(poster_->takeEvents(),
                  (std::vector<InputEvent>{
                      mouse(c.down, {1, 2}, c.button), mouse(c.up, {1, 2}, c.button),
                      mouse(c.down, {3, 4}, c.button), mouse(c.up, {3, 4}, c.button)}))
            << "button " << static_cast<int>(c.button);
    }
    EXPECT_EQ(static_cast<int>(EventType::otherMouseDown), 25);
    EXPECT_EQ(static_cast<int>(EventType::otherMouseUp), 26);

    blockingWait(service_.leftClick({8, 9}));
    blockingWait(service_.moveMouse({8, 9}));
    EXPECT_EQ(poster_->takeEvents(),
              (std::vector<InputEvent>{mouse(EventType::leftMouseDown, {8, 9}),
                                       mouse(EventType::leftMouseUp, {8, 9}),
                                       mouse(EventType::mouseMoved, {8, 9})}));
}

TEST_F(InputServiceTest, DragIsThreeEventsAndDoesNotHoldTheButton) {
    blockingWait(service_.drag({1, 1}, {200, 300}, MouseButton::center));
    blockingWait(service_.moveMouse({0, 0}));
    EXPECT_EQ(poster_->takeEvents(),
              (std::vector<InputEvent>{
                  mouse(EventType::otherMouseDown, {1, 1}, MouseButton::center),
                  mouse(EventType::otherMouseDragged, {200, 300}, MouseButton::center),
                  mouse(EventType::otherMouseUp, {200, 300}, MouseButton::center),
                  mouse(EventType::mouseMoved, {0, 0})}));
}

TEST_F(InputServiceTest, KeysAndText) {
    blockingWait(service_.key(36, true));
    blockingWait(service_.key(36, false));
    blockingWait(service_.pressKey(55));
    blockingWait(service_.typeText(""));
    blockingWait(
        service_.typeText("a\xF0\x9F\x98\x80"
                          "b"));
    EXPECT_EQ(
        poster_->takeEvents(),
        (std::vector<InputEvent>{keyEvent(EventType::keyDown, 36), keyEvent(EventType::keyUp, 36),
                                 keyEvent(EventType::keyDown, 55), keyEvent(EventType::keyUp, 55),
                                 keyEvent(EventType::keyDown, 0,
                                          "a\xF0\x9F\x98\x80"
                                          "b"),
                                 keyEvent(EventType::keyUp, 0,
                                          "a\xF0\x9F\x98\x80"
                                          "b")}));
}

TEST_F(InputServiceTest, ScrollPostsOnePixelWheelEventWithVerticalFirst) {
    blockingWait(service_.scroll(0, -120));
    blockingWait(service_.scroll(12.9, -1e12));
    InputEvent first;
    first.type = EventType::scrollWheel;
    first.wheel1 = -120;
    InputEvent second = first;
    second.wheel1 = std::numeric_limits<std::int32_t>::min();
    second.wheel2 = 12;
    EXPECT_EQ(poster_->takeEvents(), (std::vector<InputEvent>{first, second}));
}

TEST(InputServiceScrollAmountTest, TruncatesTowardZeroAndClampsTo32Bits) {
    const std::pair<double, std::int32_t> cases[] = {
        {0.0, 0},
        {1.9, 1},
        {-1.9, -1},
        {2147483647.5, 2147483647},
        {2147483648.0, 2147483647},
        {-2147483649.0, -2147483648},
        {1e300, 2147483647},
        {-std::numeric_limits<double>::infinity(), -2147483648},
        {std::nan(""), 0},
    };
    for (const auto& [delta, amount] : cases)
        EXPECT_EQ(InputService::scrollAmount(delta), amount) << delta;
}

// What a client holds pressed is let go when it goes (releaseHeldInput) and when the service
// stops; keys and buttons already released, and presses, are not released again.
TEST_F(InputServiceTest, HeldKeysAndButtonsAreReleasedWhenAskedAndAtStop) {
    poster_->setPointerLocation({5, 6});
    blockingWait(service_.key(59, true));  // held
    blockingWait(service_.key(56, true));  // held, then released
    blockingWait(service_.key(56, false));
    blockingWait(service_.key(12, true));  // held, then pressed: let go too
    blockingWait(service_.pressKey(12));
    blockingWait(service_.setButton(MouseButton::right, true));
    poster_->takeEvents();
    service_.releaseHeldInput();
    blockingWait(service_.moveMouse({7, 8}));  // queued behind the release: not a drag any more
    EXPECT_EQ(poster_->takeEvents(),
              (std::vector<InputEvent>{keyEvent(EventType::keyUp, 59),
                                       mouse(EventType::rightMouseUp, {5, 6}, MouseButton::right),
                                       mouse(EventType::mouseMoved, {7, 8})}));
    service_.releaseHeldInput();
    blockingWait(service_.moveMouse({7, 8}));
    EXPECT_EQ(poster_->takeEvents(),
              (std::vector<InputEvent>{mouse(EventType::mouseMoved, {7, 8})}));

    blockingWait(service_.key(59, true));
    blockingWait(service_.setButton(MouseButton::left, true));
    poster_->takeEvents();
    blockingWait(service_.stop());
    EXPECT_EQ(poster_->takeEvents(),
              (std::vector<InputEvent>{keyEvent(EventType::keyUp, 59),
                                       mouse(EventType::leftMouseUp, {5, 6})}));
}

// Stop has the poster end the text it types and restore the keyboard; start lets it type again.
TEST(InputServiceLifecycleTest, StartsAndStopsTypingAndHasItsName) {
    auto poster = std::make_shared<FakeEventPoster>();
    InputService service(poster,
                         std::make_shared<FixedDisplays>(std::vector<x11::DisplayGeometry>{}));
    EXPECT_EQ(service.name(), "input-service");
    blockingWait(service.start());
    EXPECT_FALSE(poster->typingStopped());
    blockingWait(service.stop());
    EXPECT_TRUE(poster->typingStopped());
    EXPECT_EQ(poster->keyboardRestores(), 1);
    blockingWait(service.start());
    EXPECT_FALSE(poster->typingStopped());
}

TEST_F(InputServiceTest, TextsBeyondTheBoundAreRefusedWhole) {
    const std::string longest(InputService::kMaxTextBytes, 'a');
    blockingWait(service_.typeText(longest));
    EXPECT_EQ(poster_->takeEvents().size(), 2u);
    try {
        blockingWait(service_.typeText(longest + "b"));
        ADD_FAILURE() << "a text beyond the bound was taken";
    } catch (const std::length_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("too long"));
    }
    EXPECT_TRUE(poster_->takeEvents().empty());
}

}  // namespace
}  // namespace harrowlin::agent
