#include "voxa_screen_capture/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fit.h"
#include "grab_pacer.h"
#include "platform/os/library_log.h"
#include "shm_attach.h"

namespace voxa {
namespace {

Platform::LibraryLog g_log{"screen_capture"};

std::atomic<screen_capture::internal::ShmAttach> g_attach{nullptr};

void* AttachSegment(int shmid) {
  const screen_capture::internal::ShmAttach attach_for_test = g_attach.load();
  return attach_for_test ? attach_for_test(shmid, nullptr, 0) : shmat(shmid, nullptr, 0);
}

// Xlib's default error handler ends the process. Errors on our own connections (a window that
// went away, a grab outside the screen) are recorded for the thread that made the request; any
// other connection's errors go to the handler that was there before.
std::mutex g_displays_mutex;
std::set<Display*> g_displays;  // guarded by g_displays_mutex
XErrorHandler g_previous_handler = nullptr;
thread_local int t_last_error = 0;

int OnXError(Display* display, XErrorEvent* event) {
  bool ours;
  {
    std::lock_guard<std::mutex> lock(g_displays_mutex);
    ours = g_displays.count(display) > 0;
  }
  if (ours || !g_previous_handler) {
    t_last_error = event->error_code;
    return 0;
  }
  return g_previous_handler(display, event);
}

// A lost connection must not end the process: the capture reports it and tries again later.
// Xlib's default handler of a lost connection exits, and so do handlers that end in it (Qt's), so
// this one returns for every connection, also those of others: each connection's exit handler
// decides (ours only marks the connection lost). It is set again at every open, since a library
// that opens its own connection later may have put its handler in place.
int ReturnOnIoError(Display*) { return 0; }

void OnXIoErrorExit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

void InstallErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_handler = XSetErrorHandler(OnXError); });
  XSetIOErrorHandler(ReturnOnIoError);
}

// One connection to the display and the image a grab fills.
class Grabber {
 public:
  ~Grabber() { Close(); }

  // false when the display or the window cannot be grabbed.
  bool Open(Window window) {
    InstallErrorHandler();
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
      g_log.Format(__LINE__, "Grabber::Open", 3, "cannot open display \"%s\"",
                   XDisplayName(nullptr));
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(g_displays_mutex);
      g_displays.insert(display_);
    }
    XSetIOErrorExitHandler(display_, OnXIoErrorExit, &lost_);
    window_ = window ? window : DefaultRootWindow(display_);
    t_last_error = 0;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window_, &attributes) || t_last_error || lost_) {
      g_log.Format(__LINE__, "Grabber::Open", 3, "cannot read the window 0x%lx", window_);
      return false;
    }
    width_ = attributes.width;
    height_ = attributes.height;
    if (width_ < 2 || height_ < 2) return false;
    if (XShmQueryExtension(display_) && AttachShm(attributes)) return true;
    g_log.Format(__LINE__, "Grabber::Open", 2, "MIT-SHM unusable, grabbing through the connection");
    return true;
  }

  // Grabs the window into argb(); false when the grab failed.
  bool Grab() {
    if (!display_ || lost_) return false;
    // A server that went away is seen on the socket before a request runs into it: Xlib's path
    // back from a lost connection in the middle of a request is best not taken.
    pollfd socket{ConnectionNumber(display_), POLLIN, 0};
    if (poll(&socket, 1, 0) > 0 && (socket.revents & (POLLHUP | POLLERR))) {
      lost_ = true;
      return false;
    }
    t_last_error = 0;
    if (shm_image_) {
      if (!XShmGetImage(display_, window_, shm_image_, 0, 0, AllPlanes) || t_last_error || lost_) {
        return false;
      }
      return true;
    }
    if (plain_image_) XDestroyImage(plain_image_);
    plain_image_ = XGetImage(display_, window_, 0, 0, width_, height_, AllPlanes, ZPixmap);
    return plain_image_ && !t_last_error && !lost_ && Is32Bit(plain_image_);
  }

  const uint8_t* argb() const {
    const XImage* image = shm_image_ ? shm_image_ : plain_image_;
    return reinterpret_cast<const uint8_t*>(image->data);
  }
  int stride() const { return (shm_image_ ? shm_image_ : plain_image_)->bytes_per_line; }
  int width() const { return width_; }
  int height() const { return height_; }

  // true when the window's size is no longer the image's; a window that cannot be read (gone, or
  // the display lost) counts as `unreadable` says.
  bool SizeChanged(bool unreadable = true) {
    t_last_error = 0;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window_, &attributes) || t_last_error || lost_) return unreadable;
    return attributes.width != width_ || attributes.height != height_;
  }

 private:
  static bool Is32Bit(const XImage* image) {
    return image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 &&
           image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  }

  bool AttachShm(const XWindowAttributes& attributes) {
    shm_image_ = XShmCreateImage(display_, attributes.visual, attributes.depth, ZPixmap, nullptr,
                                 &shm_, width_, height_);
    if (!shm_image_ || !Is32Bit(shm_image_)) return DetachShm();
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shm_image_->bytes_per_line) * height_,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) return DetachShm();
    shm_.shmaddr = shm_image_->data = static_cast<char*>(AttachSegment(shm_.shmid));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = nullptr;
      return DetachShm();
    }
    shm_.readOnly = False;
    t_last_error = 0;
    const bool attached = XShmAttach(display_, &shm_) && (XSync(display_, False), !t_last_error);
    RemoveSegment();
    if (!attached) return DetachShm();
    attached_ = true;
    return true;
  }

  // Marks the segment for removal: it goes once every side has let go of it, also if this process
  // dies. The id is dropped at once, since the system may give it to another segment.
  void RemoveSegment() {
    if (shm_.shmid < 0) return;
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    shm_.shmid = -1;
  }

  bool DetachShm() {
    if (attached_) {
      XShmDetach(display_, &shm_);
      if (!lost_) XSync(display_, False);
      attached_ = false;
    }
    if (shm_.shmaddr) {
      shmdt(shm_.shmaddr);
      shm_.shmaddr = nullptr;
    }
    // A failure between shmget and the attach: the segment would stay until the next boot.
    RemoveSegment();
    if (shm_image_) {
      shm_image_->data = nullptr;
      XDestroyImage(shm_image_);
      shm_image_ = nullptr;
    }
    return false;
  }

  void Close() {
    if (!display_) return;
    DetachShm();
    if (plain_image_) {
      XDestroyImage(plain_image_);
      plain_image_ = nullptr;
    }
    XCloseDisplay(display_);
    std::lock_guard<std::mutex> lock(g_displays_mutex);
    g_displays.erase(display_);
    display_ = nullptr;
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  int width_ = 0;
  int height_ = 0;
  XShmSegmentInfo shm_{0, -1, nullptr, False};
  XImage* shm_image_ = nullptr;
  XImage* plain_image_ = nullptr;
  bool attached_ = false;
  std::atomic<bool> lost_{false};
};

}  // namespace

void SetVoxaScreenCaptureLogCallback(VoxaScreenCaptureLogCallback callback) {
  g_log.Install(callback);
}

namespace screen_capture {

// What one run of the capture thread uses, copied at Start: setters called while it runs apply
// to the next Start.
struct Settings {
  Window window = 0;
  std::function<void(uint8_t*, unsigned, int, int)> data_callback;
  std::function<void(const CaptureStatus&)> status_callback;
  int fps = 25;
  unsigned width = 0;
  unsigned height = 0;
};

struct DesktopCapture::Impl {
  Settings settings;  // touched only by the owner's thread

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;  // guarded by mutex
  std::thread thread;     // joined only by the thread calling Start, Stop or the destructor

  // Waits until `until` or Stop; true when stopping.
  bool WaitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex);
    return wake.wait_until(lock, until, [this] { return stopping; });
  }

  void Run(const Settings& run);
};

void DesktopCapture::Impl::Run(const Settings& run) {
  pthread_setname_np(pthread_self(), "desktop-capture");
  const auto period = std::chrono::nanoseconds(1000000000LL / run.fps);
  constexpr auto kRetry = std::chrono::seconds(1);
  constexpr auto kSizeCheck = std::chrono::seconds(1);
  std::unique_ptr<Grabber> grabber;
  bool reported = false;  // a report of this run of trouble has gone out
  PictureFit fit;
  std::vector<uint8_t> picture;
  std::vector<uint8_t> previous;  // the picture of the grab before, to tell a repeat
  bool have_previous = false;
  std::vector<uint8_t> scratch;
  GrabPacer pacer(period, std::chrono::steady_clock::now());
  auto next_size_check = pacer.due() + kSizeCheck;
  const auto report = [&](int code) {
    grabber.reset();
    if (!reported && run.status_callback) {
      g_log.Format(__LINE__, "DesktopCapture::Run", 2, "desktop capture trouble, code %d", code);
      run.status_callback(CaptureStatus{code});
    }
    reported = true;
  };
  for (;;) {
    if (!grabber) {
      auto candidate = std::make_unique<Grabber>();
      if (!candidate->Open(run.window)) {
        report(CaptureStatus::kNoDisplay);
        if (WaitUntil(std::chrono::steady_clock::now() + kRetry)) return;
        pacer.Restart(std::chrono::steady_clock::now());
        continue;
      }
      grabber = std::move(candidate);
      fit = FitPicture(grabber->width(), grabber->height(), static_cast<int>(run.width),
                       static_cast<int>(run.height));
      picture.assign(fit.PictureBytes(), 0);
      FillBlack(fit, picture.data());
      previous = picture;  // the borders, which no conversion writes
      have_previous = false;
      g_log.Format(__LINE__, "DesktopCapture::Run", 1, "grabbing %dx%d into %dx%d at %d fps",
                   grabber->width(), grabber->height(), fit.width, fit.height, run.fps);
    }
    if (!grabber->Grab()) {
      // A screen made smaller fails the grab of the old size: no trouble, open again at once.
      if (grabber->SizeChanged(false)) {
        grabber.reset();
        continue;
      }
      report(CaptureStatus::kGrabFailed);
      if (WaitUntil(std::chrono::steady_clock::now() + kRetry)) return;
      pacer.Restart(std::chrono::steady_clock::now());
      continue;
    }
    if (ToI420(fit, grabber->argb(), grabber->stride(), picture.data(), &scratch)) {
      reported = false;
      // The comparison ends at the first difference: only a still screen costs the whole picture.
      const auto sight = !have_previous ? GrabPacer::Sight::kFirst
                         : std::memcmp(picture.data(), previous.data(), picture.size()) == 0
                             ? GrabPacer::Sight::kSame
                             : GrabPacer::Sight::kChanged;
      if (pacer.Take(sight) && run.data_callback) {
        run.data_callback(picture.data(), static_cast<unsigned>(picture.size()), fit.width, fit.height);
      }
      picture.swap(previous);
      have_previous = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_size_check) {
      next_size_check = now + kSizeCheck;
      if (grabber->SizeChanged()) grabber.reset();  // opened again at the next picture
    }
    pacer.Next(now);
    if (WaitUntil(pacer.due())) return;
  }
}

DesktopCapture::DesktopCapture(ImageType, void* window) : impl_(new Impl) {
  impl_->settings.window = static_cast<Window>(reinterpret_cast<uintptr_t>(window));
}

DesktopCapture::~DesktopCapture() { Stop(); }

void DesktopCapture::SetDataCallback(std::function<void(uint8_t*, unsigned, int, int)> callback) {
  impl_->settings.data_callback = std::move(callback);
}

void DesktopCapture::SetStatusCallback(std::function<void(const CaptureStatus&)> callback) {
  impl_->settings.status_callback = std::move(callback);
}

void DesktopCapture::SetMaxFPS(int fps) { impl_->settings.fps = fps >= 1 && fps <= 60 ? fps : 25; }

void DesktopCapture::SetResolution(unsigned width, unsigned height) {
  impl_->settings.width = width & ~1u;
  impl_->settings.height = height & ~1u;
}

void DesktopCapture::Start() {
  if (impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = false;
  }
  impl_->thread = std::thread([impl = impl_.get(), run = impl_->settings] { impl->Run(run); });
}

void DesktopCapture::Stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

namespace internal {
void SetShmAttachForTest(ShmAttach attach) { g_attach.store(attach); }
}  // namespace internal

}  // namespace screen_capture
}  // namespace voxa
