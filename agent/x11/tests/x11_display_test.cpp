#include "harrowlin/x11/x11_display.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "harrowlin/testing/scoped_environment_variable.h"
#include "harrowlin/testing/xvfb_server.h"
#include "harrowlin/x11/x11_extension_probe.h"

namespace harrowlin::agent::x11 {
namespace {

using testing::XvfbServer;

class X11DisplayTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<XvfbServer>(3840, 1080); }
    static void TearDownTestSuite() { server_.reset(); }
    static std::unique_ptr<XvfbServer> server_;
};
std::unique_ptr<XvfbServer> X11DisplayTest::server_;

TEST_F(X11DisplayTest, ListsTheRandRMonitorsWithIdsNamesSizesAndOneMain) {
    X11Display display(server_->displayName());
    EXPECT_EQ(display.rootSize(), (X11Display::Size{3840, 1080}));

    // Before any set-up: the automatic monitor of Xvfb's one output, named after it.
    auto initial = display.displays();
    ASSERT_EQ(initial.size(), 1u);
    EXPECT_EQ(initial[0].name, "screen");
    EXPECT_EQ(initial[0].width, 3840);
    EXPECT_TRUE(initial[0].isMain);
    const std::uint32_t outputID = initial[0].id;

    // A monitor on the output with an EDID name, and a virtual monitor beside it.
    server_->addMonitor("left", 0, 0, 1920, 1080, {"screen"});
    server_->addMonitor("right", 1920, 0, 1920, 1080);
    server_->setOutputEdid("screen", XvfbServer::edidWithProductName("Studio 27"));
    server_->setPrimaryOutput("screen");

    auto displays = display.displays();
    ASSERT_EQ(displays.size(), 2u);
    auto left = displayWithID(displays, outputID);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, (DisplayGeometry{outputID, "Studio 27", 0, 0, 1920, 1080, true}));
    auto right = std::find_if(displays.begin(), displays.end(),
                              [&](const auto& d) { return d.id != outputID; });
    ASSERT_NE(right, displays.end());
    EXPECT_EQ(right->id, 0x80000000u | display.atom("right"));
    EXPECT_EQ(right->name, "Display " + std::to_string(right - displays.begin() + 1));
    EXPECT_EQ((std::tuple{right->x, right->y, right->width, right->height, right->isMain}),
              (std::tuple{1920, 0, 1920, 1080, false}));
    EXPECT_EQ(mainDisplay(displays), left);
    EXPECT_EQ(*display.primaryOutput(), outputID);

    // Without a primary output the first display is the main one, and still only one.
    server_->setPrimaryOutput("");
    displays = display.displays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_TRUE(displays[0].isMain);
    EXPECT_FALSE(displays[1].isMain);
    EXPECT_FALSE(display.primaryOutput().has_value());

    // An EDID without a name descriptor leaves the output's name.
    server_->setOutputEdid("screen", std::vector<std::uint8_t>(128, 0));
    EXPECT_EQ(displayWithID(display.displays(), outputID)->name, "screen");
}

TEST_F(X11DisplayTest, OpensTheDisplayNamedByTheEnvironmentAndFailsClearlyWithoutOne) {
    const char* saved = std::getenv("DISPLAY");
    std::string savedValue = saved != nullptr ? saved : "";
    ::setenv("DISPLAY", server_->displayName().c_str(), 1);
    EXPECT_EQ(X11Display().displayName(), server_->displayName());

    ::unsetenv("DISPLAY");
    try {
        X11Display display;
        ADD_FAILURE() << "opened a display without DISPLAY";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("DISPLAY is not set"), std::string::npos) << e.what();
    }
    // A display number nobody serves.
    EXPECT_THROW(X11Display(":4095"), std::system_error);
    if (saved != nullptr) ::setenv("DISPLAY", savedValue.c_str(), 1);
}

TEST(EdidTest, ProductNameComesFromTheNameDescriptor) {
    auto edid = XvfbServer::edidWithProductName("DELL U2720Q");
    EXPECT_EQ(edidProductName(edid), "DELL U2720Q");
    // Thirteen characters fill the descriptor without a line feed.
    EXPECT_EQ(edidProductName(XvfbServer::edidWithProductName("ABCDEFGHIJKLM")), "ABCDEFGHIJKLM");
    // Trailing blanks are padding; an all-blank name is no name.
    EXPECT_EQ(edidProductName(XvfbServer::edidWithProductName("   ")), std::nullopt);

    auto broken = edid;
    broken[1] = 0;  // not an EDID header
    EXPECT_EQ(edidProductName(broken), std::nullopt);
    EXPECT_EQ(edidProductName(std::span(edid).first(100)), std::nullopt);  // truncated
    auto detailedTiming = edid;
    detailedTiming[72] = 0x01;  // a pixel clock: a timing descriptor, not a name
    EXPECT_EQ(edidProductName(detailedTiming), std::nullopt);
}

TEST_F(X11DisplayTest, ExtensionProbeAsksTheDisplayThatDisplayNames) {
    using testing::ScopedEnvironmentVariable;
    {
        ScopedEnvironmentVariable unset("DISPLAY", std::nullopt);
        EXPECT_FALSE(displayHasExtension("XTEST"));
    }
    {
        ScopedEnvironmentVariable nobody("DISPLAY", ":65000");
        EXPECT_FALSE(displayHasExtension("XTEST"));
    }
    ScopedEnvironmentVariable display("DISPLAY", server_->displayName());
    EXPECT_TRUE(displayHasExtension("XTEST"));
    EXPECT_TRUE(displayHasExtension("RANDR"));
    EXPECT_FALSE(displayHasExtension("NO-SUCH-EXTENSION"));
}

}  // namespace
}  // namespace harrowlin::agent::x11
