#pragma once
// Encodes the pictures of one source (desktop over camera over the still picture) to H.264 on a
// thread of its own and publishes every NAL unit on MEDIA_H264, each encoder setting on
// MEDIA_VIDEO_ENCODE_PARAM, and bit-rate, frame-rate and frame-count statistics.
// Picture handlers run on the capture threads, commands on their publishers' threads. Units and
// settings are published only on the encode thread, in the order the encoder made them, and
// never under a lock, so a slow output delays only the encode thread.
// The encode thread holds the service only weakly: the service ends, and joins the thread, when
// its owners and the bus let it go. While it has nothing to do it sleeps until a picture, a new
// setting or the end wakes it.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bus/records.h"
#include "service/service_base.h"
#include "voxa_video_encoder/h264_encoder.h"

class EncodeVideo : public ServiceBase, public std::enable_shared_from_this<EncodeVideo> {
 public:
  EncodeVideo();
  ~EncodeVideo() override;
  EncodeVideo(const EncodeVideo&) = delete;
  EncodeVideo& operator=(const EncodeVideo&) = delete;

  // Starts the encode thread, then subscribes the pictures, the quality, the source switches and
  // the live state.
  void Init() override;

  void HandleCameraYuv(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t);
  void HandleImageYuv(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t);
  void HandleDesktopYuv(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t);
  void HandleStreamQuality(const StreamQualityMsg& quality, std::nullptr_t);
  void HandleDesktopEnable(const bool& enable, std::nullptr_t);
  void HandleCameraEnable(const bool& enable, std::nullptr_t);
  void HandleStartLive(const std::shared_ptr<bool>& result, std::nullptr_t);
  void HandleStopLive(const std::shared_ptr<bool>& result, std::nullptr_t);

 private:
  enum SourceMode : int { kDesktop = 1, kCamera = 2, kImage = 4 };
  using Queue = std::list<std::shared_ptr<VideoFrame>>;
  using Units = std::vector<std::shared_ptr<VideoFrame>>;

  // What wakes the idle encode thread; shared with it, so that it can wait without holding the
  // service.
  struct Wake {
    std::mutex mutex;
    std::condition_variable signal;
    bool pending = false;  // guarded by mutex
    bool stop = false;     // guarded by mutex
    void Notify();
    void Stop();
    // Waits for a Notify (true) or Stop (false) since the last wait.
    bool Wait();
  };

  static void EncodeThread(std::weak_ptr<EncodeVideo> weak, std::shared_ptr<Wake> wake);
  // One pass of the encode thread; false when there was no picture to encode.
  bool EncodeNext();
  void EncodePicture(const VideoFrame& picture, Units& units);
  bool ResetEncoder(int width, int height, int bitrate, int fps);  // encoder_mutex_ held
  void UpdateSourceMode();
  std::shared_ptr<VideoFrame> GetYuvData();
  void QueuePicture(SourceMode mode, const std::shared_ptr<VideoFrame>& frame, Queue& queue,
                    const char* fullText, const char* fullCode);
  void ReportVideoBitrate(size_t length);  // encoder_mutex_ held
  void ReportFrameCount();                 // queue_mutex_ held

  std::unique_ptr<voxa::video_encoder::H264Encoder> encoder_;  // guarded by encoder_mutex_
  std::mutex encoder_mutex_;
  voxa::video_encoder::EncoderParams params_{1280, 720, 25, 2000, 0};  // guarded by encoder_mutex_
  std::unique_ptr<std::thread> thread_;
  const std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::mutex queue_mutex_;
  // The last successfully initialised setting; guarded by encoder_mutex_.
  int width_ = 1280;
  int height_ = 720;
  std::atomic<int> mode_{kImage};  // written under queue_mutex_
  int fps_ = 25;
  int bitrate_ = 2000;
  // Each guarded by queue_mutex_.
  Queue camera_queue_;
  Queue desktop_queue_;
  Queue image_queue_;
  std::atomic<bool> desktop_enabled_{false};
  std::atomic<bool> camera_enabled_{false};
  uint32_t frame_counter_ = 0;     // guarded by queue_mutex_
  int64_t frame_report_ms_ = 0;    // guarded by queue_mutex_
  uint32_t byte_counter_ = 0;      // guarded by encoder_mutex_
  int64_t bitrate_report_ms_ = 0;  // guarded by encoder_mutex_
  uint32_t total_frames_ = 0;      // guarded by queue_mutex_
  uint32_t dropped_frames_ = 0;    // guarded by queue_mutex_

  // A setting announced by ResetEncoder, published by the encode thread ahead of the first units
  // of that encoder; guarded by encoder_mutex_.
  std::optional<VideoEncodecParam> pending_param_;
  // The picture size whose encoder could not be made: pictures of that size wait for a new size,
  // a quality switch or the next start instead of failing once each. Guarded by encoder_mutex_.
  bool reset_failed_ = false;
  int failed_width_ = 0;
  int failed_height_ = 0;
  // A run of malformed pictures is logged once; guarded by queue_mutex_.
  bool bad_picture_logged_ = false;
};
