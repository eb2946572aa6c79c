/*
 * Runs the screen service against an Xvfb server with monitors set up by the test. It checks that
 * the service lists each monitor with its id, name, size and primary flag, and that capturing the
 * main display returns that monitor's pixels. The second test disables the only output and expects
 * an empty list and a noDisplay error from capture.
 */
#include "harrowlin/screen/screen_service.h"

#include <gtest/gtest.h>

#include "harrowlin/testing/x11_test_window.h"
#include "harrowlin/testing/xvfb_server.h"
#include "harrowlin/x11/x11_display.h"
#include "test_pictures.h"

namespace harrowlin::agent {
namespace {

using harrowlin::testing::X11TestWindow;
using harrowlin::testing::XvfbServer;
using protocol::DisplayInfo;
using testing::rgbAt;

TEST(ScreenServiceTest, ListsTheMonitorsAndCapturesTheMainOne) {
    XvfbServer server(1280, 480);
    // The left monitor is tied to the output "screen", which is made primary below; the right
    // monitor has no output.
    server.addMonitor("left", 0, 0, 640, 480, {"screen"});
    server.addMonitor("right", 640, 0, 640, 480);
    server.setPrimaryOutput("screen");
    auto display = std::make_shared<x11::X11Display>(server.displayName());
    ScreenService service(display);
    blockingWait(service.start());

    auto displays = blockingWait(service.listDisplays());
    ASSERT_EQ(displays.size(), 2u);
    // A monitor with no output gets an id made of the high bit set over the atom of its name.
    const std::uint32_t rightId = 0x80000000u | display->atom("right");
    const std::uint32_t leftId = *display->primaryOutput();
    const DisplayInfo expectedLeft{leftId, "screen", 640, 480, true};
    // The list order is not fixed, so both orders are accepted. The monitor without an output is
    // named "Display N", where N is its position in the list.
    if (displays[0].id == leftId)
        EXPECT_EQ(displays, (std::vector<DisplayInfo>{expectedLeft,
                                                      {rightId, "Display 2", 640, 480, false}}));
    else
        EXPECT_EQ(displays, (std::vector<DisplayInfo>{{rightId, "Display 1", 640, 480, false},
                                                      expectedLeft}));

    // Bars over the main (left) monitor, something else over the right one.
    X11TestWindow left(server.displayName(), 0, 0, 640, 480);
    left.drawColourBars();
    X11TestWindow right(server.displayName(), 640, 0, 640, 480);
    right.fill(0, 0, 640, 480, 0x336699);
    auto picture = blockingWait(service.captureMainDisplay());
    ASSERT_EQ(picture->width, 640);
    ASSERT_EQ(picture->height, 480);
    // Eight bars across 640 pixels are 80 wide each. Sampling at the centre of each bar, at row
    // 240, avoids the edges between bars.
    for (int bar = 0; bar < 8; ++bar)
        EXPECT_EQ(rgbAt(*picture, bar * 80 + 40, 240),
                  X11TestWindow::kBarColours[static_cast<std::size_t>(bar)]);
    blockingWait(service.stop());
}

TEST(ScreenServiceTest, WithoutAnActiveMonitorTheListIsEmptyAndCaptureFails) {
    XvfbServer server(640, 480);
    server.disableOutput("screen");
    auto service = ScreenService::createForX11(server.displayName());
    // With the output disabled no monitor is active, so the list is empty.
    EXPECT_TRUE(blockingWait(service->listDisplays()).empty());
    try {
        blockingWait(service->captureMainDisplay());
        ADD_FAILURE() << "captured without a display";
    } catch (const ScreenError& e) {
        EXPECT_EQ(e.errorCase(), ScreenError::Case::noDisplay);
    }
}

}  // namespace
}  // namespace harrowlin::agent
