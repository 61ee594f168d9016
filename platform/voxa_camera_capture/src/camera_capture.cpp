#include "voxa_camera_capture/camera_capture.h"

#include <algorithm>
#include <malloc.h>
#include <mutex>

#include "log.h"
#include "platform/os/text.h"
#include "synthetic.h"
#include "v4l2_camera.h"

namespace voxa {

void SetVoxaCameraCaptureLogCallback(VoxaCameraCaptureLogCallback callback) {
  camera_capture::internal::g_log.Install(callback);
}

namespace camera_capture {
namespace internal {

Platform::LibraryLog g_log{"camera_capture"};

namespace {

// A camera as listed now, with what backs it.
struct Listed {
  bool found = false;
  bool synthetic = false;
  std::string path;  // V4L2 only
  std::vector<Resolution> sizes;  // synthetic only
};

// Only ids this library lists are ever opened: an id is a device path, and it comes from outside.
Listed FindListed(const std::wstring& id) {
  Listed listed;
  if (id.empty()) return listed;
  for (const V4l2Device& device : ListV4l2Devices()) {
    if (Platform::FromUtf8(device.path) == id) {
      listed.found = true;
      listed.path = device.path;
      return listed;
    }
  }
  for (const synthetic::Device& device : SyntheticDevices()) {
    if (device.id == id) {
      listed.found = true;
      listed.synthetic = true;
      listed.sizes = device.sizes;
      return listed;
    }
  }
  return listed;
}

}  // namespace
}  // namespace internal

namespace {

// Every picture of a session is made on its capture thread, so the allocator serves them from
// that thread's arena; the pictures freed, the arena keeps their pages, and a later session's
// thread often gets another arena. Without this each reopen of a full-HD camera left about one
// picture's worth (3 MiB) of resident memory behind.
void ReleaseFreedPictures() { malloc_trim(0); }

}  // namespace

struct CameraCapture::Impl {
  std::mutex mutex;
  std::unique_ptr<internal::Session> session;  // guarded by mutex
};

CameraCapture::CameraCapture() : impl_(new Impl) {}

CameraCapture::~CameraCapture() { CloseCamera(); }

std::vector<Camera> CameraCapture::GetVideoCameras() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<Camera> cameras;
  for (const internal::V4l2Device& device : internal::ListV4l2Devices()) {
    cameras.push_back({Platform::FromUtf8(device.name), Platform::FromUtf8(device.path)});
  }
  for (const synthetic::Device& device : internal::SyntheticDevices()) {
    cameras.push_back({device.name, device.id});
  }
  return cameras;
}

bool CameraCapture::IsResolutionSupport(const Camera& camera, const Resolution& resolution) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const internal::Listed listed = internal::FindListed(camera.id);
  if (!listed.found) return false;
  if (listed.synthetic) {
    return std::any_of(listed.sizes.begin(), listed.sizes.end(), [&](const Resolution& r) {
      return r.width == resolution.width && r.height == resolution.height;
    });
  }
  for (const internal::PixelFormat& format : internal::QueryV4l2Formats(listed.path)) {
    if (internal::RateAt(format, resolution.width, resolution.height) >= 0) return true;
  }
  return false;
}

OpenResult CameraCapture::OpenCamera(const Camera& camera, const CameraConfig& config) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->session) {
    impl_->session.reset();
    ReleaseFreedPictures();
  }
  const std::string id = Platform::ToUtf8(camera.id);
  if (!config.callback) {
    internal::g_log.Format(__LINE__, "CameraCapture::OpenCamera", 3, "no frame callback for \"%s\"",
                           id.c_str());
    return kOpenFailed;
  }
  const internal::Listed listed = internal::FindListed(camera.id);
  if (!listed.found) {
    internal::g_log.Format(__LINE__, "CameraCapture::OpenCamera", 3, "no camera \"%s\" is listed",
                           id.c_str());
    return kOpenFailed;
  }
  internal::OpenOutcome outcome = listed.synthetic ? internal::OpenSynthetic(camera.id, config)
                                                    : internal::OpenV4l2(listed.path, config);
  if (outcome.result == kOpenSuccess) impl_->session = std::move(outcome.session);
  return outcome.result;
}

void CameraCapture::CloseCamera() {
  std::unique_ptr<internal::Session> session;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  session.swap(impl_->session);
  if (!session) return;
  session.reset();
  ReleaseFreedPictures();
}

}  // namespace camera_capture
}  // namespace voxa
