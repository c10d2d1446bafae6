// The camera sheet of "Take a photo" in the real app under Xvfb, over
// WebDriver: with the web view's stand-in camera a captured frame is
// attached as a JPEG photo named by the time and the camera released;
// without a camera the sheet says so and offers a photo from the device.
// (The web view grants its stand-in camera to a view under automation
// without asking, so a refusal cannot be walked here.)
// Each state leaves a screenshot under build/test-artifacts/ui/.
#include <gtest/gtest.h>
#include <chrono>
#include <optional>
#include <string>
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;


class CameraSheet : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    }
    // The sheet opened from the plus menu, with the stand-in camera or none.
    std::unique_ptr<WebDriverSession> open_sheet(bool camera) {
        auto o = options_with_data_home(home.path());
        o.env["TOLVAR_TEST_FLAGS"] = "camera_ocr";
        if (camera) o.env["TOLVAR_TEST_MOCK_CAMERA"] = "1";
        auto s = std::make_unique<WebDriverSession>(o);
        if (!s->ok()) return s;
        s->command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
        EXPECT_TRUE(bridge_ready(*s));
        // Until start-up has published its report, a write is refused as still starting.
        EXPECT_TRUE(started_up(*s));
        EXPECT_TRUE(call_bridge(*s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
        EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
        EXPECT_TRUE(click(*s, "[data-testid=composer-plus-btn]"));
        EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=menu-take-photo]')", 10s));
        EXPECT_TRUE(click(*s, "[data-testid=menu-take-photo]"));
        EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=camera-capture-modal]')", 10s));
        return s;
    }
    TempDir home;
};

TEST_F(CameraSheet, ACapturedFrameIsAttachedAsANamedJpegAndTheCameraIsReleased) {
    auto s = open_sheet(true);
    ASSERT_TRUE(s && s->ok()) << (s ? s->error() : "");
    ASSERT_TRUE(s->wait_for("const v = document.querySelector('[data-testid=camera-video]');"
                            " return !!v && !v.hidden && v.readyState >= 2 && v.videoWidth > 0"
                            " && !document.querySelector('[data-testid=camera-capture]').disabled", 20s))
        << text_of(*s, "[data-testid=camera-capture-modal]");
    EXPECT_EQ(s->execute("return document.querySelector('[data-testid=camera-video]').srcObject.getAudioTracks().length;"), json(0))
        << "the camera comes without the microphone";
    // The stream is kept to see it stopped once the sheet is gone.
    s->execute("window.__cameraStream = document.querySelector('[data-testid=camera-video]').srcObject; return true;");
    shot(*s, "camera-live");
    ASSERT_TRUE(click(*s, "[data-testid=camera-capture]"));
    ASSERT_TRUE(s->wait_for("return !document.querySelector('[data-testid=camera-capture-modal]')"
                            " && /^Photo, photo-\\d{8}-\\d{6}\\.jpg$/.test(document.querySelector('[aria-label^=\"Photo, \"], [data-testid=composer]')"
                            "?.innerText.match(/Photo, photo-\\d{8}-\\d{6}\\.jpg/)?.[0] ?? '')", 20s))
        << text_of(*s, "[data-testid=composer]");
    EXPECT_EQ(s->execute("return window.__cameraStream.getTracks().every((t) => t.readyState === 'ended');"), json(true))
        << "the camera is released";
    shot(*s, "camera-attached");

    // Cancel releases it too.
    ASSERT_TRUE(click(*s, "[data-testid=composer-plus-btn]"));
    ASSERT_TRUE(click(*s, "[data-testid=menu-take-photo]"));
    ASSERT_TRUE(s->wait_for("return document.querySelector('[data-testid=camera-video]')?.srcObject?.active === true", 20s));
    s->execute("window.__cameraStream = document.querySelector('[data-testid=camera-video]').srcObject; return true;");
    ASSERT_TRUE(click(*s, "[data-testid=camera-cancel]"));
    EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=camera-capture-modal]')"
                            " && window.__cameraStream.getTracks().every((t) => t.readyState === 'ended')", 10s));
}

TEST_F(CameraSheet, WithoutACameraItSaysSoAndOffersAPhotoFromTheDevice) {
    auto s = open_sheet(false);
    ASSERT_TRUE(s && s->ok()) << (s ? s->error() : "");
    EXPECT_TRUE(s->wait_for("return document.querySelector('[data-testid=camera-line]')?.textContent ==="
                            " 'No camera is available on this device. You can choose a photo from your device instead.'"
                            " && document.querySelector('[data-testid=camera-choose]')?.textContent === 'Choose a photo from device'"
                            " && !document.querySelector('[data-testid=camera-capture]')", 20s))
        << text_of(*s, "[data-testid=camera-capture-modal]");
    shot(*s, "camera-none");
    ASSERT_TRUE(click(*s, "[data-testid=camera-cancel]"));
    EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-testid=camera-capture-modal]')", 5s));
}

}  // namespace
}  // namespace tolvar::testing
