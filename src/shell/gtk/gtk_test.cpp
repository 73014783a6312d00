/*
 * Opens the real window on a private X server and checks it from outside, by taking screenshots
 * and reading their pixels. The fixture starts the server and points the environment at it before
 * each test. The window test runs the application on the test's thread while a second thread waits
 * for the page's report and for its colour on screen, then quits the application. The other test
 * checks the scope argument of the capture alone.
 */
#include "shell/gtk/gtk.h"

#include "base/file.h"
#include "embedded/shell_gtk_test_panel.h"
#include "platform/process/process.h"
#include "shell/bridge/assets.h"
#include "shell/window/test_util.h"
#include "shell/window/window_state.h"
#include "testing/common/wait.h"
#include "testing/xserver/xserver.h"

#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// Test units are built without optimisation, where stb's SSE2 paths do not
// compile (their shift counts must fold to constants); the plain C path
// decodes the screenshot just as well.
#define STBI_NO_SIMD
#include <stb/stb_image.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

namespace brindell::shell::gtk {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// A private X server for the test; skips the test when Xvfb is not installed.
class XvfbTest : public ::testing::Test {
 protected:
  // The environment is set before any GTK or WebKit code runs in the test, since the display and
  // the drawing mode are taken from it.
  void SetUp() override {
    if (std::string missing = brindell::testkit::XServerMissing(); !missing.empty()) GTEST_SKIP() << missing;
    auto x = brindell::testkit::XServer::Start(1920, 1080);
    ASSERT_TRUE(x) << x.error().message();
    xvfb_ = std::move(*x);
    display_ = xvfb_->Display();
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // No GPU here: software drawing.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  }
  void TearDown() override { xvfb_.reset(); }

  std::unique_ptr<brindell::testkit::XServer> xvfb_;
  std::string display_;
};

struct Pixels {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  // Rows are stored one after another without padding, three bytes a pixel. In a picture 1920
  // wide, at(800, 460) is byte (460 * 1920 + 800) * 3 = 2652000. Nothing checks the range, so
  // callers must stay inside w and h.
  const unsigned char* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * w + x) * 3]; }
};

// Asks stb for three channels whatever the PNG holds, which is why n is not used afterwards.
// Returns nothing when the bytes are not a picture.
std::optional<Pixels> Decode(const std::string& png) {
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                              static_cast<int>(png.size()), &w, &h, &n, 3);
  if (data == nullptr) return std::nullopt;
  // The pixels are copied into the vector, so stb's buffer can be freed right after.
  Pixels p{w, h, std::vector<unsigned char>(data, data + static_cast<std::size_t>(w) * h * 3)};
  stbi_image_free(data);
  return p;
}

// Strong blue with little red, and green is ignored. White fails on its red of 255 and black on
// its blue of 0.
bool IsPanelBlue(const unsigned char* px) { return px[2] > 180 && px[0] < 100; }

TEST_F(XvfbTest, TheWindowOpensAtTheSavedSizeShowsThePanelAndReachesServices) {
  testkit::TempHome home;
  auto loader = config::NewConfigLoader(home.config_path().string());
  {
    auto cfg = loader->Load();
    ASSERT_TRUE(cfg);
    // Width 1400, height 800, x 100 and y 60; the pixel positions and the size checks further down
    // rest on these four numbers.
    cfg->Window = {1400, 800, 100, 60, true, false};
    ASSERT_TRUE(loader->Save(*cfg));
  }

  // Declared before the services because their methods capture it by reference. It is filled in by
  // Application::New below, before the page can call them.
  std::unique_ptr<Application> app;
  std::mutex mu;
  std::vector<json> reports;
  auto demo = std::make_shared<FrontendService>("demo");
  // Gives its result twice, as an event and as the return value, so the page can report that both
  // ways back from a service work.
  demo->AddMethod("Add", [&](const base::Context&, const json& args) -> base::Result<json> {
    json sum = args.value("a", 0.0) + args.value("b", 0.0);
    app->Events().Emit("demo:event", json{{"sum", sum}});
    return sum;
  });
  auto report = std::make_shared<FrontendService>("report");
  report->AddMethod("Result", [&](const base::Context&, const json& args) -> base::Result<json> {
    // The reports are written by the service call and read by the checker thread, so both sides
    // take mu.
    std::lock_guard lock(mu);
    reports.push_back(args);
    return json();
  });
  ApplicationOptions o;
  o.Name = "Brindell";
  o.Services = {demo, report};
  o.Assets = NewAssetHandler(embedded::shell_gtk_test_panel(), {"<script src=\"/_brindell/runtime.js\"></script>"});
  o.WebviewUserDataPath = (home.root() / "webview2").string();
  o.Backend = DesktopBackend(false);
  auto made = Application::New(std::move(o));
  ASSERT_TRUE(made) << made.error().message();
  app = std::move(*made);

  auto screens = screensForWindowState(app.get());
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].Bounds, (windowStateRect{0, 0, 1920, 1080}));
  auto cfg = loader->Load();
  ASSERT_TRUE(cfg);
  auto geometry = windowStateOptionsFromConfig(cfg->Window.Width, cfg->Window.Height, cfg->Window.X, cfg->Window.Y,
                                               cfg->Window.Positioned, cfg->Window.Maximized, screens);
  WindowOptions wo;
  wo.Title = "Brindell";
  wo.Width = geometry.Width;
  wo.Height = geometry.Height;
  wo.MinWidth = kMinWindowWidth;
  wo.MinHeight = kMinWindowHeight;
  wo.Positioned = geometry.Positioned;
  wo.X = geometry.X;
  wo.Y = geometry.Y;
  wo.Frameless = true;
  auto window = app->NewWindow(wo);
  ASSERT_TRUE(window) << window.error().message();
  std::atomic<bool> ready{false};
  (*window)->On(WindowEvent::kWebviewReady, [&] { ready = true; });

  std::string shot;
  // Run holds the test's thread until Quit, so the waiting happens here.
  std::jthread checker([&] {
    bool reported = brindell::testkit::Eventually(
        [&] {
          std::lock_guard lock(mu);
          return !reports.empty();
        },
        seconds(90), std::chrono::milliseconds(50));
    // EXPECT and not ASSERT: an early return would skip the Quit below and leave Run waiting for
    // ever.
    EXPECT_TRUE(reported) << "the page reported nothing";
    // The report comes from the page's script; give the drawing a moment to follow.
    brindell::testkit::Eventually(
        [&] {
          auto png = CaptureScreenImage(base::Context(), "");
          if (!png) return false;
          // Kept even when the colour is not there yet, so a failed run still has its last picture
          // to save.
          shot = *png;
          auto px = Decode(shot);
          // The middle of the window: 100 + 700 = 800 across and 60 + 400 = 460 down.
          return px && IsPanelBlue(px->at(100 + 700, 60 + 400));
        },
        seconds(30), std::chrono::milliseconds(200));
    app->Quit();
  });
  ASSERT_TRUE(app->Run());
  // shot has no lock of its own; joining the checker first is what makes it ready to read here.
  checker.join();

  ASSERT_FALSE(shot.empty());
  // The picture is saved before the checks on its pixels, so it is there to look at when they
  // fail.
  std::filesystem::create_directories(BRINDELL_TEST_ARTIFACTS_DIR);
  std::string artefact = std::string(BRINDELL_TEST_ARTIFACTS_DIR) + "/shell-window.png";
  ASSERT_TRUE(base::WriteFileAtomic(artefact, shot));
  RecordProperty("screenshot", artefact);

  EXPECT_TRUE(ready);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(reports.empty());
    // The page's one report must carry both the returned sum and the one from the event.
    EXPECT_EQ(reports[0], (json{{"sum", 5.0}, {"event", {{"sum", 5.0}}}}));
  }
  std::int64_t w = 0, h = 0, x = 0, y = 0;
  (*window)->Size(&w, &h);
  (*window)->Position(&x, &y);
  EXPECT_EQ(w, 1400);
  EXPECT_EQ(h, 800);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 60);
  auto px = Decode(shot);
  ASSERT_TRUE(px);
  // The pixel positions below count on this width; a narrower picture would make them point
  // elsewhere.
  ASSERT_EQ(px->w, 1920);
  // The panel fills the window and only the window: inside its corners, not outside them.
  EXPECT_TRUE(IsPanelBlue(px->at(100 + 5, 60 + 5)));
  // The window covers 100 to 1499 across and 60 to 859 down. This point, 1495 and 855, is just
  // inside, while 1505 and 865 below is just outside.
  EXPECT_TRUE(IsPanelBlue(px->at(100 + 1400 - 5, 60 + 800 - 5)));
  EXPECT_FALSE(IsPanelBlue(px->at(100 - 5, 60 - 5)));
  EXPECT_FALSE(IsPanelBlue(px->at(100 + 1400 + 5, 60 + 800 + 5)));
}

TEST_F(XvfbTest, CaptureTakesAScopeAndRefusesBadOnes) {
  auto part = CaptureScreenImage(base::Context(), "10,20,64,32");
  ASSERT_TRUE(part) << part.error().message();
  auto px = Decode(*part);
  ASSERT_TRUE(px);
  EXPECT_EQ(px->w, 64);
  EXPECT_EQ(px->h, 32);
  // In turn: too few numbers, no numbers, a width beyond the 1920 pixels of the screen, and a
  // negative x.
  for (const char* bad : {"1,2,3", "a,b,c,d", "0,0,4000,10", "-1,0,10,10"}) {
    EXPECT_FALSE(CaptureScreenImage(base::Context(), bad)) << bad;
  }
}

}  // namespace
}  // namespace brindell::shell::gtk
