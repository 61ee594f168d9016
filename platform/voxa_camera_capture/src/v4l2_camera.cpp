/*
 * Finds the V4L2 cameras under /dev, asks them for their formats, and streams from one of them.
 * OpenV4l2 sets format and rate, maps and queues the buffers, starts the stream and then hands
 * descriptor and mappings to a session. The session's thread waits for a filled buffer, converts
 * it to I420, calls the callback and queues the buffer again. Destroying the session wakes that
 * thread through an eventfd and joins it before the device is torn down.
 */
#include "v4l2_camera.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "log.h"

namespace voxa::camera_capture::internal {
namespace {

// Repeats a call that a signal interrupted, so callers see only real failures in errno.
int Ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

std::atomic<DeviceOpen> g_open{nullptr};

int OpenNode(const char* path, int flags) {
  const DeviceOpen open_for_test = g_open.load();
  return open_for_test ? open_for_test(path, flags) : open(path, flags);
}

// A device node held open for the time of one question or one capture.
class DeviceFd {
 public:
  // Without O_NONBLOCK the capture thread could hang in VIDIOC_DQBUF, where a wake-up would not
  // reach it.
  explicit DeviceFd(const std::string& path)
      : fd_(OpenNode(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}
  ~DeviceFd() {
    if (fd_ >= 0) close(fd_);
  }
  DeviceFd(const DeviceFd&) = delete;
  DeviceFd& operator=(const DeviceFd&) = delete;
  int get() const { return fd_; }
  // errno of a failed open, kept at once: a log call may change errno.
  int error() const { return error_; }
  // Hands the descriptor over: the destructor then finds -1 and leaves it open for the new owner.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  const int error_;
};

bool IsVideoCapture(int fd, std::string* name) {
  v4l2_capability cap{};
  if (Ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return false;
  // capabilities describes the whole device, device_caps this one node; a camera may have further
  // nodes, for metadata say, that cannot deliver pictures.
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return false;
  *name = std::string(reinterpret_cast<const char*>(cap.card),
                      strnlen(reinterpret_cast<const char*>(cap.card), sizeof(cap.card)));
  return true;
}

// An interval is seconds per picture, so 1/30 gives 30; the division rounds down, and 1001/30000
// gives 29.
uint32_t FpsOf(const v4l2_fract& interval) {
  return interval.numerator > 0 ? interval.denominator / interval.numerator : 0;
}

uint32_t MaxFps(int fd, uint32_t fourcc, uint32_t width, uint32_t height) {
  uint32_t best = 0;
  for (uint32_t index = 0;; ++index) {
    v4l2_frmivalenum ival{};
    ival.index = index;
    ival.pixel_format = fourcc;
    ival.width = width;
    ival.height = height;
    if (Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      best = std::max(best, FpsOf(ival.discrete));
    } else {
      best = std::max(best, FpsOf(ival.stepwise.min));  // the shortest interval
      // One answer describes the whole range, so there is nothing more to ask.
      break;
    }
  }
  return best;
}

std::vector<PixelFormat> QueryFormats(int fd) {
  std::vector<PixelFormat> formats;
  for (uint32_t index = 0;; ++index) {
    v4l2_fmtdesc desc{};
    desc.index = index;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
    if (desc.pixelformat != V4L2_PIX_FMT_YUYV && desc.pixelformat != V4L2_PIX_FMT_MJPEG) continue;
    PixelFormat format{desc.pixelformat, {}};
    for (uint32_t size_index = 0;; ++size_index) {
      v4l2_frmsizeenum size{};
      size.index = size_index;
      size.pixel_format = desc.pixelformat;
      if (Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        const uint32_t w = size.discrete.width;
        const uint32_t h = size.discrete.height;
        // A fixed size is stored as a range of one value with step 1, so both kinds share one
        // form.
        format.sizes.push_back({w, w, 1, h, h, 1, MaxFps(fd, desc.pixelformat, w, h)});
      } else {
        const auto& s = size.stepwise;
        // The rate is asked at the largest size and stands for the whole range; a step of 0
        // becomes 1.
        format.sizes.push_back({s.min_width, s.max_width, std::max<uint32_t>(s.step_width, 1),
                                s.min_height, s.max_height, std::max<uint32_t>(s.step_height, 1),
                                MaxFps(fd, desc.pixelformat, s.max_width, s.max_height)});
        break;
      }
    }
    formats.push_back(std::move(format));
  }
  return formats;
}

OpenResult ResultOf(int error) { return error == EBUSY ? kOpenInUse : kOpenFailed; }

class V4l2Session : public Session {
 public:
  struct Buffer {
    // MAP_FAILED marks a buffer not mapped yet, which the clean-up in OpenV4l2 relies on.
    void* start = MAP_FAILED;
    size_t length = 0;
  };

  // Takes over both descriptors and the mappings; the stream must already run. The thread starts
  // in the body, once the members it uses are set.
  V4l2Session(int fd, int wake, std::vector<Buffer> buffers, uint32_t fourcc, uint32_t stride,
              const CameraConfig& config)
      : fd_(fd), wake_(wake), buffers_(std::move(buffers)), fourcc_(fourcc), stride_(stride),
        config_(config),
        frame_(static_cast<size_t>(config.width) * config.height * 3 / 2) {
    thread_ = std::thread([this] { Run(); });
  }

  // The order matters: the thread uses descriptor and mappings, so it is joined before the stream
  // stops and they are released. The join waits for a running callback, so the session must not be
  // destroyed from inside it.
  ~V4l2Session() override {
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof(one)) < 0) {
      g_log.Format(__LINE__, "V4l2Session", 3, "cannot wake the capture thread");
    }
    thread_.join();
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Ioctl(fd_, VIDIOC_STREAMOFF, &type);
    for (Buffer& b : buffers_) munmap(b.start, b.length);
    close(fd_);
    close(wake_);
  }

 private:
  // On an error the thread logs and ends; the session then stays open but silent until it is
  // destroyed.
  void Run() {
    pthread_setname_np(pthread_self(), "camera-capture");
    const int width = static_cast<int>(config_.width);
    const int height = static_cast<int>(config_.height);
    int64_t number = 0;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        g_log.Format(__LINE__, "V4l2Session::Run", 3, "poll failed: %s", std::strerror(errno));
        return;
      }
      // Checked first, so a stop wins over a buffer that is ready at the same time.
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        g_log.Format(__LINE__, "V4l2Session::Run", 3, "the camera went away");
        return;
      }
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (Ioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
        if (errno == EAGAIN) continue;
        g_log.Format(__LINE__, "V4l2Session::Run", 3, "VIDIOC_DQBUF failed: %s",
                     std::strerror(errno));
        return;
      }
      // A damaged buffer is not delivered and takes no number, but it still goes back to the
      // driver below.
      const bool whole = !(buf.flags & V4L2_BUF_FLAG_ERROR) && buf.index < buffers_.size();
      if (whole && ConvertToI420(fourcc_, static_cast<const uint8_t*>(buffers_[buf.index].start),
                                 buf.bytesused, stride_, width, height, frame_.data())) {
        int64_t time_us = static_cast<int64_t>(buf.timestamp.tv_sec) * 1000000 + buf.timestamp.tv_usec;
        // Driver times on another clock are replaced by the current steady time, so the callback
        // sees one kind of clock.
        if ((buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
          time_us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
        }
        config_.callback(frame_.data(), static_cast<unsigned>(frame_.size()), width, height,
                         time_us, number++, nullptr);
      }
      // Only after the conversion, as the driver may refill the buffer from here on. Without this
      // the driver would run out of buffers and no more pictures would come.
      if (Ioctl(fd_, VIDIOC_QBUF, &buf) != 0) {
        g_log.Format(__LINE__, "V4l2Session::Run", 3, "VIDIOC_QBUF failed: %s",
                     std::strerror(errno));
        return;
      }
    }
  }

  const int fd_;
  const int wake_;
  std::vector<Buffer> buffers_;
  const uint32_t fourcc_;
  const uint32_t stride_;
  const CameraConfig config_;
  std::vector<uint8_t> frame_;
  std::thread thread_;
};

}  // namespace

std::vector<V4l2Device> ListV4l2Devices() {
  std::vector<std::pair<int, std::string>> numbered;
  if (DIR* dir = opendir("/dev")) {
    while (dirent* entry = readdir(dir)) {
      int number = 0;
      char tail = 0;
      // The extra %c refuses names with a tail: "video0" fills one field, "video0a" two.
      if (std::sscanf(entry->d_name, "video%d%c", &number, &tail) == 1) {
        numbered.emplace_back(number, std::string("/dev/") + entry->d_name);
      }
    }
    closedir(dir);
  }
  // By number, so video2 comes before video10, which sorting by name would turn round.
  std::sort(numbered.begin(), numbered.end());
  std::vector<V4l2Device> devices;
  for (const auto& [number, path] : numbered) {
    DeviceFd fd(path);
    std::string name;
    if (fd.get() >= 0 && IsVideoCapture(fd.get(), &name)) devices.push_back({path, name});
  }
  return devices;
}

std::vector<PixelFormat> QueryV4l2Formats(const std::string& path) {
  DeviceFd fd(path);
  if (fd.get() < 0) return {};
  return QueryFormats(fd.get());
}

OpenOutcome OpenV4l2(const std::string& path, const CameraConfig& config) {
  constexpr const char* kWhere = "OpenV4l2";
  DeviceFd fd(path);
  if (fd.get() < 0) {
    g_log.Format(__LINE__, kWhere, 3, "cannot open %s: %s", path.c_str(),
                 std::strerror(fd.error()));
    return {ResultOf(fd.error()), nullptr};
  }
  const uint32_t fps = config.fps > 0 ? static_cast<uint32_t>(config.fps) : 15;
  const uint32_t fourcc = ChooseFormat(QueryFormats(fd.get()), config.width, config.height, fps);
  if (fourcc == 0) {
    g_log.Format(__LINE__, kWhere, 3, "%s offers no YUYV or MJPEG at %ux%u", path.c_str(),
                 config.width, config.height);
    return {kOpenFailed, nullptr};
  }
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = config.width;
  format.fmt.pix.height = config.height;
  format.fmt.pix.pixelformat = fourcc;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  if (Ioctl(fd.get(), VIDIOC_S_FMT, &format) != 0) {
    const int error = errno;
    g_log.Format(__LINE__, kWhere, 3, "VIDIOC_S_FMT on %s failed: %s", path.c_str(),
                 std::strerror(error));
    return {ResultOf(error), nullptr};
  }
  // VIDIOC_S_FMT may succeed with the nearest format the driver can do, so the answer is compared;
  // the session's picture buffer is sized for the asked one.
  if (format.fmt.pix.width != config.width || format.fmt.pix.height != config.height ||
      format.fmt.pix.pixelformat != fourcc) {
    g_log.Format(__LINE__, kWhere, 3, "%s would not deliver %ux%u", path.c_str(), config.width,
                 config.height);
    return {kOpenFailed, nullptr};
  }
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Seconds per picture, the inverse of the rate: 1/30 asks for 30. A refusal is not fatal.
  parm.parm.capture.timeperframe = {1, fps};
  if (Ioctl(fd.get(), VIDIOC_S_PARM, &parm) != 0) {
    g_log.Format(__LINE__, kWhere, 2, "%s keeps its own frame rate", path.c_str());
  }
  v4l2_requestbuffers request{};
  request.count = 4;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  // The driver may grant another number than 4. Two are needed so that one can be filled while the
  // other is converted.
  if (Ioctl(fd.get(), VIDIOC_REQBUFS, &request) != 0 || request.count < 2) {
    const int error = errno;
    g_log.Format(__LINE__, kWhere, 3, "VIDIOC_REQBUFS on %s failed: %s", path.c_str(),
                 std::strerror(error));
    return {ResultOf(error), nullptr};
  }
  std::vector<V4l2Session::Buffer> buffers(request.count);
  // DeviceFd closes the descriptor on an early return, but mappings have to be undone by hand;
  // those not reached yet are skipped.
  const auto unmap = [&buffers] {
    for (auto& b : buffers) {
      if (b.start != MAP_FAILED) munmap(b.start, b.length);
    }
  };
  for (uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (Ioctl(fd.get(), VIDIOC_QUERYBUF, &buf) != 0) {
      unmap();
      return {kOpenFailed, nullptr};
    }
    buffers[i].length = buf.length;
    buffers[i].start = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), buf.m.offset);
    // All buffers are queued before the stream starts, so the driver has somewhere to put the
    // first pictures.
    if (buffers[i].start == MAP_FAILED || Ioctl(fd.get(), VIDIOC_QBUF, &buf) != 0) {
      unmap();
      return {kOpenFailed, nullptr};
    }
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (Ioctl(fd.get(), VIDIOC_STREAMON, &type) != 0) {
    const int error = errno;
    g_log.Format(__LINE__, kWhere, 3, "VIDIOC_STREAMON on %s failed: %s", path.c_str(),
                 std::strerror(error));
    unmap();
    return {ResultOf(error), nullptr};
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // No session exists yet to stop the stream, so it is done here.
    Ioctl(fd.get(), VIDIOC_STREAMOFF, &type);
    unmap();
    return {kOpenFailed, nullptr};
  }
  // A driver may report 0 or too little; two bytes a pixel is the least a YUYV row takes, 1280 for
  // width 640. Padding beyond that is kept.
  const uint32_t stride = std::max(format.fmt.pix.bytesperline, config.width * 2);
  g_log.Format(__LINE__, kWhere, 1, "%s open at %ux%u, %s", path.c_str(), config.width,
               config.height, fourcc == V4L2_PIX_FMT_YUYV ? "YUYV" : "MJPEG");
  // release() comes last so that the failures above still close the device through fd.
  return {kOpenSuccess,
          std::make_unique<V4l2Session>(fd.release(), wake, std::move(buffers), fourcc, stride, config)};
}

// Null brings back the system's open; devices already open are not affected.
void SetDeviceOpenForTest(DeviceOpen open) { g_open.store(open); }

}  // namespace voxa::camera_capture::internal
