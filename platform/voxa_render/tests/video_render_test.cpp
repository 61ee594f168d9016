#include "voxa_render/video_render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdint>
#include <vector>

#include "xvfb_server.h"

#include <X11/Xlib.h>  // last: its macros (None, Bool) clash with gtest

namespace voxa::render {
namespace {

// The X server going away under a renderer: the push fails, the process lives on, and the
// renderer goes away cleanly, also when a handler that ends the process was set before (Qt's).
TEST(VideoRenderTest, ALostServerFailsThePushAndEndsNothing) {
  testing::XvfbServer server(320, 240);
  ASSERT_TRUE(server.started());
  setenv("DISPLAY", server.display().c_str(), 1);
  XSetIOErrorHandler([](Display*) -> int { _exit(3); });
  Display* owner = XOpenDisplay(nullptr);
  ASSERT_NE(owner, nullptr);
  XSetIOErrorExitHandler(owner, [](Display*, void*) {}, nullptr);
  const Window window = XCreateSimpleWindow(owner, DefaultRootWindow(owner), 0, 0, 64, 48, 0, 0, 0);
  XSync(owner, False);

  auto render = VideoRender::Create(reinterpret_cast<void*>(static_cast<uintptr_t>(window)));
  ASSERT_NE(render, nullptr);
  std::vector<uint8_t> picture(32 * 24 * 3 / 2, 128);
  EXPECT_TRUE(render->PushI420Data(picture.data(), picture.size(), 32, 24, 0));

  server.Kill();
  EXPECT_FALSE(render->PushI420Data(picture.data(), picture.size(), 32, 24, 0));
  EXPECT_FALSE(render->PushI420Data(picture.data(), picture.size(), 32, 24, 0));
  render.reset();
  XCloseDisplay(owner);
}

}  // namespace
}  // namespace voxa::render
