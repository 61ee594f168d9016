#pragma once
// Feeds the virtual-camera driver: keeps up to three waiting camera pictures, connects once at
// start-up to the driver's loopback port, identifies the process, then answers the driver's fill
// requests one by one by writing the current picture, scaled to the size asked for, as bottom-up
// 24-bit blue-green-red pixels into the buffer the request names, and acknowledging it.
// HandleCameraYuv runs on the camera's thread; everything else on the serving thread, which holds
// the service while it runs and ends for good when the driver is absent, refuses the handshake
// or closes the link. A buffer is written only when it lies wholly in private writable memory of
// this process mapped for it, since the link is a local socket any process could have opened.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "bus/records.h"
#include "foundation/thread/thread_annotations.h"
#include "platform/virtual_camera/driver_socket.h"
#include "service/service_base.h"

// The two scratch pictures of a conversion, each room for one 32-bit picture of 3840 x 2160.
struct VcamWorkBuffers {
  static constexpr size_t kSize = 3840 * 2160 * 4;
  VcamWorkBuffers();
  std::unique_ptr<uint8_t[]> first;
  std::unique_ptr<uint8_t[]> second;
};

// Scales the I420 picture (`sourceSize` bytes of `sourceWidth` x `sourceHeight`) without
// filtering to the destination size and writes it at `destination` as bottom-up BGR24 rows.
// False, with nothing written, for a size outside the work buffers or not positive, a short
// source, or a destination that is not writable memory of this process.
bool ConvertI420ToVcamRgb24(VcamWorkBuffers& work, const uint8_t* source, size_t sourceSize,
                            int sourceWidth, int sourceHeight, uintptr_t destination,
                            int destinationWidth, int destinationHeight);

class EncodeVirtualCamVideoService
    : public ServiceBase,
      public std::enable_shared_from_this<EncodeVirtualCamVideoService> {
 public:
  static constexpr size_t kMessageSize = 64;
  static constexpr size_t kMaxQueuedPictures = 3;

  EncodeVirtualCamVideoService() = default;
  ~EncodeVirtualCamVideoService() override;
  EncodeVirtualCamVideoService(const EncodeVirtualCamVideoService&) = delete;
  EncodeVirtualCamVideoService& operator=(const EncodeVirtualCamVideoService&) = delete;

  // Starts the serving thread, then subscribes the camera pictures.
  void Init() override;

  void HandleCameraYuv(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t);
  // The oldest waiting picture, or empty.
  std::shared_ptr<VideoFrame> PopCameraFrame() EXCLUDES(queue_mutex_);

 private:
  static void EncodeThread(std::shared_ptr<EncodeVirtualCamVideoService> self);
  void Serve();
  static bool SendDataToSocket(Platform::Socket socket, const uint8_t (&message)[kMessageSize]);
  static bool ReadDataFromSocket(Platform::Socket socket, uint8_t (&message)[kMessageSize]);

  std::thread thread_;
  std::atomic<bool> running_{true};
  Vorlan::Mutex queue_mutex_;
  std::deque<std::shared_ptr<VideoFrame>> queue_ GUARDED_BY(queue_mutex_);  // oldest first
};
