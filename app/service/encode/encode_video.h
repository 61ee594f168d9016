#pragma once
// Encodes the pictures of one source (desktop over camera over the still picture) to H.264 on a
// thread of its own and publishes every NAL unit on MEDIA_H264, each encoder setting on
// MEDIA_VIDEO_ENCODE_PARAM, and bit-rate, frame-rate and frame-count statistics.
// Picture handlers run on the capture threads, commands on their publishers' threads. Units and
// settings are published only on the encode thread, in the order the encoder made them, and
// never under a lock, so a slow output delays only the encode thread.
// The encode thread holds the service only weakly: the service ends, and joins the thread, when
// its owners and the bus let it go. While it has nothing to do it sleeps until a picture, a new
// setting or the end wakes it, and during a live at least once a second for the statistics,
// which count the pictures encoded and handed to the outputs. It encodes while a live runs: from
// a start an output service took (EVT_LIVE_STARTED) to the front end's stop or the end of that
// live (EVT_LIVE_STOPPED, which names it, so that a late one cannot end a newer live). The
// encode thread is named "EncodeVideo".
// Across a new encoder (a new size or quality) its key pictures stay on the grid of the one
// before, so a segmenter cuts where it did; in the first second of a new source a picture less
// than a picture period after the last one sent is left out; the stamps sent rise strictly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bus/live_generations.h"
#include "bus/records.h"
#include "foundation/thread/thread_annotations.h"
#include "service/encode/light_step_control.h"
#include "service/service_base.h"
#include "voxa_video_encoder/h264_encoder.h"

class EncodeVideo : public ServiceBase, public std::enable_shared_from_this<EncodeVideo> {
 public:
  // The media clock pictures are stamped with as they are queued, in milliseconds: PTSHelper's
  // unless given another (a test's). Called on the capture threads.
  using Clock = std::function<uint32_t()>;

  EncodeVideo();
  explicit EncodeVideo(Clock clock);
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
  void HandleLiveStarted(uint64_t live, std::nullptr_t);
  void HandleStopLive(const std::shared_ptr<bool>& result, std::nullptr_t);
  void HandleLiveStopped(uint64_t live, std::nullptr_t);
  // The next picture encoded is a key picture (a publication begins and waits for one).
  void HandleRequestKeyFrame(std::nullptr_t, std::nullptr_t);

 private:
  enum SourceMode : int { kDesktop = 1, kCamera = 2, kImage = 4 };
  using Queue = std::list<std::shared_ptr<VideoFrame>>;
  using Units = std::vector<std::shared_ptr<VideoFrame>>;

  // What wakes the idle encode thread; shared with it, so that it can wait without holding the
  // service.
  struct Wake {
    Vorlan::Mutex mutex;
    std::condition_variable_any signal;
    bool pending GUARDED_BY(mutex) = false;
    bool stop GUARDED_BY(mutex) = false;
    void Notify() EXCLUDES(mutex);
    void Stop() EXCLUDES(mutex);
    // Waits for a Notify (true) or Stop (false) since the last wait, or at most `most` (true).
    bool Wait(std::optional<std::chrono::milliseconds> most) EXCLUDES(mutex);
  };

  static void EncodeThread(std::weak_ptr<EncodeVideo> weak, std::shared_ptr<Wake> wake);
  // One pass of the encode thread; false when there was no picture to encode.
  bool EncodeNext();
  // false: the picture is lost (no encoder could be made for it, or the encoder failed on it).
  bool EncodePicture(const VideoFrame& picture, Units& units) REQUIRES(encoder_mutex_);
  // Whether the picture stamped `pts` is the first at or past the grid point asked for.
  bool KeyPictureDue(uint32_t pts) REQUIRES(encoder_mutex_);
  // Takes the grid on from the key picture among `units` (stamped `pts`): `asked`, it was
  // requested; `fresh`, it is the first picture of a new encoder.
  void FollowKeyGrid(uint32_t pts, bool asked, bool fresh, const Units& units)
      REQUIRES(encoder_mutex_);
  // A picture too soon after the last one sent, in the first second of a new source.
  bool TooSoonAfterSwitch(const VideoFrame& picture) REQUIRES(encoder_mutex_);
  // Less than a picture period after the last one sent.
  bool TooSoon(const VideoFrame& picture) const REQUIRES(encoder_mutex_);
  // While the still picture is the source: the stamp at which its last picture is encoded again
  // as the key picture of the grid's next point; that picture, once its time has come; and the
  // ms until then.
  std::optional<uint32_t> StillKeyAt() const REQUIRES(encoder_mutex_);
  std::shared_ptr<VideoFrame> StillForKey() REQUIRES(encoder_mutex_);
  std::optional<int64_t> MsToStillKey() EXCLUDES(encoder_mutex_);
  bool ResetEncoder(int width, int height, int bitrate, int fps) REQUIRES(encoder_mutex_);
  void UpdateSourceMode() EXCLUDES(queue_mutex_);
  // The current source's next picture; `switched`: the first since the source changed.
  // `from`: the source it came from. `full`: the queue was full, or a picture gave way since the
  // last taken.
  std::shared_ptr<VideoFrame> GetYuvData(bool& switched, SourceMode& from, bool& full)
      EXCLUDES(queue_mutex_);
  // After a picture was encoded and handed on (taken at `taken_ns`): the light step its time
  // calls for, in force from the next picture on and told to the front end.
  void FollowShare(int64_t taken_ns, bool queue_full) EXCLUDES(encoder_mutex_);
  // The queue of the pictures of that source.
  Queue& QueueOf(SourceMode mode) REQUIRES(queue_mutex_);
  // With the queue full: the queued picture to give up for the one coming (stamped `coming`);
  // `taken`: the stamp of the picture the encoder took last.
  static Queue::iterator PictureToGiveUp(Queue& queue, std::optional<uint32_t> taken,
                                         uint32_t coming);
  void QueuePicture(SourceMode mode, const std::shared_ptr<VideoFrame>& frame,
                    const char* fullText, const char* fullCode) EXCLUDES(queue_mutex_);
  // While no live runs: opens the encoder for the size of the current source's latest picture.
  void PrepareEncoder() REQUIRES(encoder_mutex_);
  void ReportVideoBitrate(size_t length) REQUIRES(encoder_mutex_);
  // Counts an encoded picture; the frame rate due for a report, or -1.
  int CountEncodedPicture(bool encoded) REQUIRES(encoder_mutex_);
  void ReportFrameRate(int fps) EXCLUDES(queue_mutex_);
  void ClearQueues() EXCLUDES(queue_mutex_);

  const Clock clock_;
  Vorlan::Mutex encoder_mutex_;
  std::unique_ptr<voxa::video_encoder::H264Encoder> encoder_ GUARDED_BY(encoder_mutex_);
  voxa::video_encoder::EncoderParams params_ GUARDED_BY(encoder_mutex_){1280, 720, 25, 2000, 0};
  std::unique_ptr<std::thread> thread_;
  const std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::atomic<bool> stop_{false};
  LiveGenerations live_;  // whether a live runs
  std::atomic<bool> key_frame_wanted_{false};
  Vorlan::Mutex queue_mutex_;
  // The last successfully initialised setting.
  int width_ GUARDED_BY(encoder_mutex_) = 1280;
  int height_ GUARDED_BY(encoder_mutex_) = 720;
  std::atomic<int> mode_{kImage};  // written under queue_mutex_
  int fps_ GUARDED_BY(encoder_mutex_) = 25;
  int bitrate_ GUARDED_BY(encoder_mutex_) = 2000;
  Queue camera_queue_ GUARDED_BY(queue_mutex_);
  Queue desktop_queue_ GUARDED_BY(queue_mutex_);
  Queue image_queue_ GUARDED_BY(queue_mutex_);
  std::atomic<bool> desktop_enabled_{false};
  std::atomic<bool> camera_enabled_{false};
  uint32_t frame_counter_ GUARDED_BY(encoder_mutex_) = 0;  // pictures encoded since the report
  int64_t frame_report_ms_ GUARDED_BY(encoder_mutex_) = 0;
  uint32_t byte_counter_ GUARDED_BY(encoder_mutex_) = 0;
  int64_t bitrate_report_ms_ GUARDED_BY(encoder_mutex_) = 0;
  // The stamp of the picture the encode thread took last from the current source's queue.
  std::optional<uint32_t> frame_taken_ GUARDED_BY(queue_mutex_);
  bool gave_way_ GUARDED_BY(queue_mutex_) = false;  // a picture gave way since the last taken
  uint32_t total_frames_ GUARDED_BY(queue_mutex_) = 0;
  uint32_t dropped_frames_ GUARDED_BY(queue_mutex_) = 0;

  // A setting announced by ResetEncoder, published by the encode thread ahead of the first units
  // of that encoder.
  std::optional<VideoEncodecParam> pending_param_ GUARDED_BY(encoder_mutex_);
  // The picture size whose encoder could not be made: pictures of that size wait for a new size,
  // a quality switch or the next start instead of failing once each.
  bool reset_failed_ GUARDED_BY(encoder_mutex_) = false;
  int failed_width_ GUARDED_BY(encoder_mutex_) = 0;
  int failed_height_ GUARDED_BY(encoder_mutex_) = 0;
  // The size of the current source's latest picture while no live runs (width << 16 | height; 0
  // before the first): the encode thread opens the encoder for it ahead of the live, so that a
  // start does not wait for x264 while its connection is made.
  std::atomic<uint32_t> upcoming_size_{0};
  // The key grid: the stamp of the last key picture on it (none before a live's first), and the
  // grid point at or past which the next picture is asked to be a key picture, set while a new
  // encoder's own first key picture lies off the grid.
  std::optional<uint32_t> grid_key_ GUARDED_BY(encoder_mutex_);
  std::optional<uint32_t> grid_due_ GUARDED_BY(encoder_mutex_);
  bool fresh_encoder_ GUARDED_BY(encoder_mutex_) = false;  // nothing encoded since ResetEncoder
  // How light the encoder's settings are, from how long its pictures take it; kept over new
  // encoders and lives.
  LightStepControl light_ GUARDED_BY(encoder_mutex_){
      std::vector<double>(std::begin(voxa::video_encoder::kLightStepWork),
                          std::end(voxa::video_encoder::kLightStepWork))};
  unsigned int step_changes_ GUARDED_BY(encoder_mutex_) = 0;
  std::optional<uint32_t> last_sent_pts_ GUARDED_BY(encoder_mutex_);  // of the last picture sent
  bool source_changed_ GUARDED_BY(queue_mutex_) = false;  // no picture taken since mode_ changed
  // The stamp of the new source's first picture, for the second after it.
  std::optional<uint32_t> switched_at_ GUARDED_BY(encoder_mutex_);
  // The last still picture sent, while it is the last picture sent.
  std::shared_ptr<VideoFrame> still_ GUARDED_BY(encoder_mutex_);
  bool still_again_ GUARDED_BY(encoder_mutex_) = false;  // the last picture sent is still_ again
  std::optional<int32_t> still_gap_ GUARDED_BY(encoder_mutex_);  // ms from the still before it
  // A run of malformed pictures is logged once.
  bool bad_picture_logged_ GUARDED_BY(queue_mutex_) = false;
};
