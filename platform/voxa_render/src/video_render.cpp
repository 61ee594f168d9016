#include "voxa_render/video_render.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libyuv.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace voxa {
namespace render {
namespace {

// Xlib's default error handler ends the process. Errors on our own connections (a window that
// went away) are recorded for the thread that made the request; other connections' errors go to
// the handler that was there before.
std::mutex g_displaysMutex;
std::set<Display*> g_displays;  // guarded by g_displaysMutex
XErrorHandler g_previousHandler = nullptr;
thread_local int t_lastError = 0;

int OnXError(Display* display, XErrorEvent* event) {
  bool ours;
  {
    std::lock_guard<std::mutex> lock(g_displaysMutex);
    ours = g_displays.count(display) > 0;
  }
  if (ours || !g_previousHandler) {
    t_lastError = event->error_code;
    return 0;
  }
  return g_previousHandler(display, event);
}

// Xlib's default handler of a broken connection ends the process, and so do handlers that end in
// it (Qt's). This one only lets the call return, for every connection: each connection's exit
// handler decides (ours marks the connection lost, and the renderer draws no more). Set again at
// every open, since a library that opened a connection meanwhile may have put its own in place.
int ReturnOnIoError(Display*) { return 0; }

void MarkLost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

void InstallErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previousHandler = XSetErrorHandler(OnXError); });
  XSetIOErrorHandler(ReturnOnIoError);
}

class XVideoRender : public VideoRender {
 public:
  XVideoRender(Display* display, Window window, std::unique_ptr<std::atomic<bool>> lost)
      : display_(display), window_(window), lost_(std::move(lost)) {
    gc_ = XCreateGC(display_, window_, 0, nullptr);
  }

  ~XVideoRender() override {
    XFreeGC(display_, gc_);
    {
      std::lock_guard<std::mutex> lock(g_displaysMutex);
      g_displays.erase(display_);
    }
    XCloseDisplay(display_);
  }

  bool PushI420Data(const uint8_t* data, unsigned size, int width, int height, int) override {
    if (!data || width <= 0 || height <= 0 || width % 2 || height % 2) return false;
    const uint64_t expected = static_cast<uint64_t>(width) * height * 3 / 2;
    if (size != expected) return false;
    if (*lost_) return false;

    t_lastError = 0;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window_, &attributes) || t_lastError || *lost_) return false;
    const int outWidth = attributes.width & ~1;
    const int outHeight = attributes.height & ~1;
    if (outWidth <= 0 || outHeight <= 0) return false;

    const uint8_t* y = data;
    const uint8_t* u = y + width * height;
    const uint8_t* v = u + (width / 2) * (height / 2);
    scaled_.resize(static_cast<size_t>(outWidth) * outHeight * 3 / 2);
    uint8_t* sy = scaled_.data();
    uint8_t* su = sy + outWidth * outHeight;
    uint8_t* sv = su + (outWidth / 2) * (outHeight / 2);
    libyuv::I420Scale(y, width, u, width / 2, v, width / 2, width, height, sy, outWidth, su,
                      outWidth / 2, sv, outWidth / 2, outWidth, outHeight, libyuv::kFilterBilinear);
    argb_.resize(static_cast<size_t>(outWidth) * outHeight * 4);
    // libyuv's ARGB is B, G, R, A in memory: the byte order of a little-endian 24-bit X visual.
    libyuv::I420ToARGB(sy, outWidth, su, outWidth / 2, sv, outWidth / 2, argb_.data(), outWidth * 4,
                       outWidth, outHeight);

    XImage* image = XCreateImage(display_, attributes.visual, attributes.depth, ZPixmap, 0,
                                 reinterpret_cast<char*>(argb_.data()), outWidth, outHeight, 32,
                                 outWidth * 4);
    if (!image) return false;
    XPutImage(display_, window_, gc_, image, 0, 0, 0, 0, outWidth, outHeight);
    image->data = nullptr;  // the pixels belong to argb_
    XDestroyImage(image);
    XSync(display_, False);
    return t_lastError == 0 && !*lost_;
  }

 private:
  Display* display_;
  Window window_;
  std::unique_ptr<std::atomic<bool>> lost_;  // set by Xlib's exit handler of display_
  GC gc_;
  std::vector<uint8_t> scaled_;
  std::vector<uint8_t> argb_;
};

}  // namespace

std::unique_ptr<VideoRender> VideoRender::Create(void* window) {
  const Window id = static_cast<Window>(reinterpret_cast<uintptr_t>(window));
  if (id == 0) return nullptr;
  InstallErrorHandler();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  auto lost = std::make_unique<std::atomic<bool>>(false);
  XSetIOErrorExitHandler(display, MarkLost, lost.get());
  {
    std::lock_guard<std::mutex> lock(g_displaysMutex);
    g_displays.insert(display);
  }
  t_lastError = 0;
  XWindowAttributes attributes{};
  const bool exists = XGetWindowAttributes(display, id, &attributes) && t_lastError == 0 && !*lost;
  if (!exists || attributes.depth < 24) {
    {
      std::lock_guard<std::mutex> lock(g_displaysMutex);
      g_displays.erase(display);
    }
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<XVideoRender>(display, id, std::move(lost));
}

}  // namespace render
}  // namespace voxa
