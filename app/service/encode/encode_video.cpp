#include "service/encode/encode_video.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app_log.h"
#include "application/application/application.h"
#include "bus/report_texts.h"
#include "bus/topics.h"
#include "foundation/config/layered_configuration.h"
#include "foundation/thread/steady_clock.h"
#include "foundation/thread/thread_name.h"
#include "platform/media_units/h264_units.h"
#include "service/pts_helper.h"

using voxa::video_encoder::H264EncoderFactory;
using voxa::video_encoder::kKeyIntervalMs;
using voxa::video_encoder::NalData;

namespace {

// Its processor time is told apart from the rest of the process by this name.
constexpr char kThreadName[] = "EncodeVideo";
constexpr size_t kQueueLimit = 2;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kReportIntervalNs = 1000000000;
// A new source's pictures of this long after its first are held a picture period apart.
constexpr int32_t kSettleMs = 1000;
// The pictures of this long after a live's start or a new encoder take the encoder longer (the
// key picture, the encoder's and the outputs' first work) whatever its share.
constexpr int64_t kWarmUpMs = 500;

int64_t SteadyNowMs() { return Vorlan::SteadyNowNs() / kNsPerMs; }

bool HardwareDisabled() {
  Vorlan::Application* application = ___GetGlobalApplication___();
  return application && application->GetConfig()->GetBool("encoder.hardware.disable", false);
}

void Report(const char* code) { Bus::PublishAsync(REPORT_EXCEPTION, code, Bus::Empty{}); }

// An IDR slice: the unit begins a key picture.
bool IsKeyUnit(const std::string& unit) {
  return Platform::LeadingUnitType(reinterpret_cast<const uint8_t*>(unit.data()), unit.size()) == 5;
}

// How far stamp `a` lies after `b` on the 32-bit clock (negative: before it).
int32_t After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// One I420 picture of its size that the encoder's 16-bit setting can describe.
bool IsWholePicture(const VideoFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0 || frame.width > 0xffff || frame.height > 0xffff)
    return false;
  const size_t expected = static_cast<size_t>(frame.width) * frame.height * 3 / 2;
  return frame.data && frame.data->size() == expected;
}

}  // namespace

EncodeVideo::EncodeVideo()
    : EncodeVideo([] { return static_cast<uint32_t>(PTSHelper::Instance().GetPTS()); }) {}

EncodeVideo::EncodeVideo(Clock clock) : clock_(std::move(clock)) {
  voxa::SetVoxaVideoEncoderLogCallback(&MlogHappened);
}

void EncodeVideo::Wake::Notify() {
  {
    Vorlan::MutexLock lock(mutex);
    pending = true;
  }
  signal.notify_one();
}

void EncodeVideo::Wake::Stop() {
  {
    Vorlan::MutexLock lock(mutex);
    stop = true;
  }
  signal.notify_one();
}

bool EncodeVideo::Wake::Wait(std::optional<std::chrono::milliseconds> most) {
  Vorlan::UniqueMutexLock lock(mutex);
  if (most) {
    const auto until = std::chrono::steady_clock::now() + *most;
    while (!pending && !stop && signal.wait_until(lock, until) == std::cv_status::no_timeout) {
    }
  } else {
    while (!pending && !stop) signal.wait(lock);
  }
  pending = false;
  return !stop;
}

EncodeVideo::~EncodeVideo() {
  stop_ = true;
  wake_->Stop();
  if (thread_ && thread_->joinable()) {
    // The encode thread lets go of the service last when the other owners left during its pass.
    if (thread_->get_id() == std::this_thread::get_id())
      thread_->detach();
    else
      thread_->join();
  }
  camera_queue_.clear();
  desktop_queue_.clear();
  image_queue_.clear();
  encoder_.reset();
}

void EncodeVideo::Init() {
  thread_ = std::make_unique<std::thread>(&EncodeVideo::EncodeThread, weak_from_this(), wake_);
  auto self = shared_from_this();
  Bus::Subscribe(MEDIA_CAMERA_I420, self, &EncodeVideo::HandleCameraYuv);
  Bus::Subscribe(MEDIA_POSTER_I420, self, &EncodeVideo::HandleImageYuv);
  Bus::Subscribe(MEDIA_DESKTOP_I420, self, &EncodeVideo::HandleDesktopYuv);
  Bus::Subscribe(CMD_SWITCH_STREAM_QUALITY, self, &EncodeVideo::HandleStreamQuality);
  Bus::Subscribe(CMD_DESKTOP_ENABLE, self, &EncodeVideo::HandleDesktopEnable);
  Bus::Subscribe(CMD_CAMERA_ENABLE, self, &EncodeVideo::HandleCameraEnable);
  Bus::Subscribe(EVT_LIVE_STARTED, self, &EncodeVideo::HandleLiveStarted);
  Bus::Subscribe(CMD_STOP_LIVE, self, &EncodeVideo::HandleStopLive);
  Bus::Subscribe(EVT_LIVE_STOPPED, self, &EncodeVideo::HandleLiveStopped);
  Bus::Subscribe(CMD_REQUEST_KEY_FRAME, self, &EncodeVideo::HandleRequestKeyFrame);
}

void EncodeVideo::HandleCameraYuv(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t) {
  QueuePicture(kCamera, frame, "camera yuv queue full.clear",
               EventCode::kCameraYuvQueueFull);
}

void EncodeVideo::HandleImageYuv(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t) {
  QueuePicture(kImage, frame, "image yuv queue full.clear",
               EventCode::kImageYuvQueueFull);
}

void EncodeVideo::HandleDesktopYuv(const std::shared_ptr<VideoFrame>& frame, std::nullptr_t) {
  QueuePicture(kDesktop, frame, "desktop yuv queue full.clear",
               EventCode::kDesktopYuvQueueFull);
}

EncodeVideo::Queue& EncodeVideo::QueueOf(SourceMode mode) {
  switch (mode) {
    case kDesktop: return desktop_queue_;
    case kCamera: return camera_queue_;
    case kImage: break;
  }
  return image_queue_;
}

void EncodeVideo::QueuePicture(SourceMode mode, const std::shared_ptr<VideoFrame>& frame,
                               const char* fullText, const char* fullCode) {
  if (mode_ != mode || !frame) return;
  if (!live_.Live()) {
    // Not queued nor counted; only its size is kept for the encoder made ahead of the live.
    const uint32_t size =
        IsWholePicture(*frame) ? static_cast<uint32_t>(frame->width) << 16 | static_cast<uint32_t>(frame->height) : 0;
    if (size && upcoming_size_.exchange(size) != size) wake_->Notify();
    return;
  }
  Vorlan::MutexLock lock(queue_mutex_);
  Queue& queue = QueueOf(mode);
  if (!IsWholePicture(*frame)) {
    // The encoder would refuse it, or be rebuilt for a size it cannot take.
    if (!bad_picture_logged_) {
      APP_LOG(3, "EncodeVideo::QueuePicture")
          << "drop malformed yuv frame, width:" << frame->width << " height:" << frame->height
          << " size:" << (frame->data ? frame->data->size() : 0);
      bad_picture_logged_ = true;
    }
    ++dropped_frames_;
  } else {
    bad_picture_logged_ = false;
    // A record of our own: the publisher's record is shared with the topic's other handlers and
    // may be published again (the still picture is) while this one waits.
    auto queued = std::make_shared<VideoFrame>(*frame);
    queued->pts = clock_();
    if (queue.size() >= kQueueLimit) {
      // One picture gives way to the new one, not the queue: a loss costs its own period only.
      APP_LOG(2, "EncodeVideo::QueuePicture") << fullText;
      ++dropped_frames_;
      gave_way_ = true;
      queue.erase(PictureToGiveUp(queue, frame_taken_, queued->pts));
      Report(fullCode);
    }
    queue.push_back(std::move(queued));
    wake_->Notify();
  }
  ++total_frames_;
}

// The queued picture whose neighbours (the picture taken before it or queued before it, and
// the one queued after it or coming now, stamped `coming`) lie closest together, so that its
// loss leaves the shortest step: an encoder that falls behind loses one picture every few,
// spread out, and two in a row only when it takes none for longer than the queue holds. Of
// equals the oldest, so that the delay stays short; the coming picture is always kept.
EncodeVideo::Queue::iterator EncodeVideo::PictureToGiveUp(Queue& queue,
                                                         std::optional<uint32_t> taken,
                                                         uint32_t coming) {
  auto chosen = queue.end();
  int32_t shortest = 0;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    const auto next = std::next(it);
    const uint32_t after = next == queue.end() ? coming : (*next)->pts;
    const uint32_t before = it != queue.begin() ? (*std::prev(it))->pts : taken ? *taken : (*it)->pts;
    const int32_t step = After(after, before);
    if (chosen == queue.end() || step < shortest) {
      chosen = it;
      shortest = step;
    }
  }
  return chosen;
}

void EncodeVideo::HandleStreamQuality(const StreamQualityMsg& quality, std::nullptr_t) {
  int bitrate = 0;
  switch (quality) {
    case STREAM_QUALITY_AUTO: bitrate = 2400; break;
    case STREAM_QUALITY_SMOOTH: bitrate = 1600; break;
    case STREAM_QUALITY_HD: bitrate = 3200; break;
    case STREAM_QUALITY_UHD: bitrate = 6000; break;
    default: return;
  }
  Vorlan::MutexLock lock(encoder_mutex_);
  ResetEncoder(width_, height_, bitrate, fps_);
}

void EncodeVideo::HandleDesktopEnable(const bool& enable, std::nullptr_t) {
  desktop_enabled_ = enable;
  UpdateSourceMode();
}

void EncodeVideo::HandleCameraEnable(const bool& enable, std::nullptr_t) {
  camera_enabled_ = enable;
  UpdateSourceMode();
}

void EncodeVideo::HandleLiveStarted(uint64_t live, std::nullptr_t) {
  {
    // Under the encoder's lock, so that the encode thread counts for the live only from the
    // fresh counters on.
    Vorlan::MutexLock lock(encoder_mutex_);
    if (!live_.Started(live)) return;  // a live that ended before its start came
    reset_failed_ = false;  // a new live tries again the size that failed
    grid_key_.reset();  // its first picture begins a grid of its own
    still_.reset();
    still_gap_.reset();
    still_again_ = false;
    grid_due_.reset();
    switched_at_.reset();
    light_.Pause(SteadyNowMs() + kWarmUpMs);
    // The rates of a live cover that live alone.
    frame_counter_ = 0;
    byte_counter_ = 0;
    frame_report_ms_ = bitrate_report_ms_ = SteadyNowMs();
  }
  // The outputs start from a key picture: the first one goes out at once.
  key_frame_wanted_ = true;
  wake_->Notify();
}

void EncodeVideo::HandleRequestKeyFrame(std::nullptr_t, std::nullptr_t) { key_frame_wanted_ = true; }

void EncodeVideo::HandleStopLive(const std::shared_ptr<bool>& result, std::nullptr_t) {
  // A stop without a result holder is the RTP output's own, after its EVT_LIVE_STOPPED, which
  // names the live it ends; unnamed, it would also end a live started since.
  if (!result) return;
  live_.StoppedAll();
  ClearQueues();
  ReportFrameRate(-1);
}

void EncodeVideo::HandleLiveStopped(uint64_t live, std::nullptr_t) {
  if (!live_.Stopped(live)) return;
  ClearQueues();
  ReportFrameRate(-1);
}

void EncodeVideo::ClearQueues() {
  // The pictures still queued when a live ends were captured in it: the next live, seconds or
  // hours later, begins with pictures of its own, not with a key picture stamped before its gap.
  Vorlan::MutexLock lock(queue_mutex_);
  camera_queue_.clear();
  desktop_queue_.clear();
  image_queue_.clear();
  frame_taken_.reset();
  source_changed_ = false;
}

void EncodeVideo::UpdateSourceMode() {
  Vorlan::MutexLock lock(queue_mutex_);
  const SourceMode mode = desktop_enabled_ ? kDesktop : camera_enabled_ ? kCamera : kImage;
  // A live's first pictures follow none of its own, whichever source was chosen before it.
  if (mode_.exchange(mode) != mode && live_.Live()) source_changed_ = true;
  camera_queue_.clear();
  desktop_queue_.clear();
  image_queue_.clear();
  frame_taken_.reset();
}

std::shared_ptr<VideoFrame> EncodeVideo::GetYuvData(bool& switched, SourceMode& from,
                                                    bool& full) {
  Vorlan::MutexLock lock(queue_mutex_);
  Queue* queue = nullptr;
  switch (mode_.load()) {
    case kDesktop:
      APP_LOG(0, "EncodeVideo::GetYuvData") << "Poping the desktop queue.";
      queue = &desktop_queue_;
      break;
    case kCamera:
      APP_LOG(0, "EncodeVideo::GetYuvData") << "Poping the camera queue.";
      queue = &camera_queue_;
      break;
    case kImage:
      APP_LOG(0, "EncodeVideo::GetYuvData") << "Poping the image queue.";
      queue = &image_queue_;
      break;
    default:
      return nullptr;
  }
  if (queue->empty()) return nullptr;
  full = queue->size() >= kQueueLimit || std::exchange(gave_way_, false);
  std::shared_ptr<VideoFrame> picture = std::move(queue->front());
  queue->pop_front();
  frame_taken_ = picture->pts;
  switched = std::exchange(source_changed_, false);
  from = static_cast<SourceMode>(mode_.load());
  return picture;
}

void EncodeVideo::EncodeThread(std::weak_ptr<EncodeVideo> weak, std::shared_ptr<Wake> wake) {
  Vorlan::SetCurrentThreadName(kThreadName);
  for (;;) {
    std::shared_ptr<EncodeVideo> self = weak.lock();
    if (!self || self->stop_) return;
    const bool busy = self->EncodeNext();
    // While live, the statistics go out each second also when no picture comes.
    std::optional<std::chrono::milliseconds> most;
    if (self->live_.Live()) {
      most = std::chrono::milliseconds(kReportIntervalNs / kNsPerMs);
      if (const auto still = self->MsToStillKey()) most = std::min(*most, std::chrono::milliseconds(*still));
    }
    self.reset();  // may end the service; nothing below touches it
    if (!busy && !wake->Wait(most)) return;
  }
}

bool EncodeVideo::EncodeNext() {
  std::shared_ptr<VideoFrame> picture;
  bool switched = false;
  SourceMode from = kImage;
  bool queue_full = false;
  const bool live = live_.Live();
  const int64_t taken_ns = Vorlan::SteadyNowNs();
  if (live) picture = GetYuvData(switched, from, queue_full);
  const bool busy = picture && picture->data && !picture->data->empty();
  Units units;
  std::optional<VideoEncodecParam> param;
  int fps = -1;
  bool lost = false;
  bool timed = false;  // the picture's time says what the encoder's share allows
  {
    Vorlan::MutexLock lock(encoder_mutex_);
    if (switched && busy) switched_at_ = picture->pts;
    // One left out after a switch is counted with the drops.
    if (busy && from == kImage && still_again_ && TooSoon(*picture)) {
      // The same still picture went out a moment ago, again for a key picture.
    } else if (busy) {
      lost = TooSoonAfterSwitch(*picture) || !EncodePicture(*picture, units);
      if (from != kImage || units.empty()) {
        still_.reset();
        still_gap_.reset();
      } else {
        if (still_) still_gap_ = After(picture->pts, still_->pts);
        still_ = picture;
      }
      still_again_ = false;
    } else if (!live) {
      PrepareEncoder();
    } else if (auto again = StillForKey()) {
      still_again_ = EncodePicture(*again, units);
    }
    param = std::exchange(pending_param_, std::nullopt);
    if (live) {
      fps = CountEncodedPicture(!units.empty());
      ReportVideoBitrate(0);
    }
    timed = busy && !units.empty();
  }
  if (lost) {
    // Taken for the live and never sent: counted with the queue's drops.
    Vorlan::MutexLock lock(queue_mutex_);
    ++dropped_frames_;
  }
  // A new setting goes out before the first units of its encoder, also while idle.
  if (param) Bus::Publish(MEDIA_VIDEO_ENCODE_PARAM, *param, nullptr);
  for (const auto& unit : units) Bus::Publish(MEDIA_H264, unit, nullptr);
  if (timed) FollowShare(taken_ns, queue_full);
  if (fps >= 0) ReportFrameRate(fps);
  return busy;
}

void EncodeVideo::FollowShare(int64_t taken_ns, bool queue_full) {
  int step = 0;
  unsigned int changes = 0;
  {
    Vorlan::MutexLock lock(encoder_mutex_);
    const int64_t busy_ns = Vorlan::SteadyNowNs() - taken_ns;
    const int before = light_.Step();
    step = light_.Picture((taken_ns + busy_ns) / kNsPerMs, static_cast<double>(busy_ns) / kNsPerMs,
                          queue_full, 1000 / std::max(fps_, 1));
    if (step == before) return;
    if (encoder_) encoder_->SetLightStep(step);
    changes = step_changes_++;
    APP_LOG(1, "EncodeVideo::FollowShare")
        << "light step " << step << " from " << before << " (" << busy_ns / kNsPerMs
        << " ms for the last picture" << (queue_full ? ", queue full" : "") << ")";
  }
  Bus::PublishAsync(EVT_VIDEO_ENCODER_STEP, step, changes);
}

void EncodeVideo::PrepareEncoder() {
  const uint32_t size = upcoming_size_.load();
  const int width = static_cast<int>(size >> 16);
  const int height = static_cast<int>(size & 0xFFFF);
  if (!size || (encoder_ && width == width_ && height == height_)) return;
  if (reset_failed_ && width == failed_width_ && height == failed_height_) return;
  ResetEncoder(width, height, 0, 0);
}

// The new source's first picture may be queued a few milliseconds after the old source's last
// one (the still picture's period is not the desktop's), and a capture that has just started
// may hand over its first pictures in a burst: a player that times pictures by the stream's
// frame rate sees two at once.
bool EncodeVideo::TooSoonAfterSwitch(const VideoFrame& picture) {
  if (!switched_at_) return false;
  if (After(picture.pts, *switched_at_) >= kSettleMs) {
    switched_at_.reset();
    return false;
  }
  return TooSoon(picture);
}

bool EncodeVideo::TooSoon(const VideoFrame& picture) const {
  return last_sent_pts_ && fps_ > 0 && After(picture.pts, *last_sent_pts_) < 1000 / fps_;
}

// The still picture comes a few times a second: the first of its pictures at or past a grid
// point may come a fifth of a second after it, and the segment before it is that much longer.
// So the last one is encoded again at the grid point, stamped then; not while still pictures
// come about as often as the stream's (the next is then as good).
std::optional<uint32_t> EncodeVideo::StillKeyAt() const {
  if (!still_ || mode_.load() != kImage || !grid_key_ || !last_sent_pts_ || fps_ <= 0)
    return std::nullopt;
  if (!still_gap_ || *still_gap_ <= 2 * (1000 / fps_)) return std::nullopt;
  const uint32_t due = grid_due_ ? *grid_due_ : *grid_key_ + static_cast<uint32_t>(kKeyIntervalMs);
  const uint32_t spaced = *last_sent_pts_ + static_cast<uint32_t>(1000 / fps_);
  return After(due, spaced) >= 0 ? due : spaced;
}

std::shared_ptr<VideoFrame> EncodeVideo::StillForKey() {
  const auto at = StillKeyAt();
  const uint32_t now = clock_();
  if (!at || After(now, *at) < 0) return nullptr;
  auto again = std::make_shared<VideoFrame>(*still_);
  again->pts = now;
  return again;
}

std::optional<int64_t> EncodeVideo::MsToStillKey() {
  Vorlan::MutexLock lock(encoder_mutex_);
  const auto at = StillKeyAt();
  if (!at) return std::nullopt;
  return std::max<int64_t>(1, After(*at, clock_()));
}

bool EncodeVideo::KeyPictureDue(uint32_t pts) {
  if (!grid_due_ || After(pts, *grid_due_) < 0) return false;
  grid_due_.reset();
  return true;
}

// A new encoder begins with a key picture wherever it is made; a segmenter that cut less than
// its length before skips it and cuts only at that encoder's next one, a whole interval later.
// So the next key picture is asked at the old grid's next point, and the encoder's own rule
// goes on from there. A first picture at or past that point is the one the old encoder would
// have made a key picture: the grid goes on from it.
void EncodeVideo::FollowKeyGrid(uint32_t pts, bool asked, bool fresh, const Units& units) {
  if (std::none_of(units.begin(), units.end(),
                   [](const std::shared_ptr<VideoFrame>& unit) { return IsKeyUnit(*unit->data); }))
    return;
  if (fresh && !asked && grid_key_ && After(pts, *grid_key_) < kKeyIntervalMs) {
    grid_due_ = *grid_key_ + static_cast<uint32_t>(kKeyIntervalMs);
    return;
  }
  grid_key_ = pts;
  grid_due_.reset();
}

bool EncodeVideo::EncodePicture(const VideoFrame& picture, Units& units) {
  if (!encoder_ || picture.width != width_ || picture.height != height_) {
    if (reset_failed_ && picture.width == failed_width_ && picture.height == failed_height_)
      return false;
    if (!ResetEncoder(picture.width, picture.height, 0, 0)) {
      APP_LOG(3, "EncodeVideo::EncodeThread") << "重设h264编码器错误";
      Report(EventCode::kResetH264EncoderFailed);
      return false;
    }
    APP_LOG(1, "EncodeVideo::EncodeThread") << "重设h264编码器成功";
  }
  APP_LOG(0, "EncodeVideo::EncodeThread") << "Encoding one frame.";
  NalData* nals = nullptr;
  unsigned int count = 0;
  std::string& data = *picture.data;
  // Two pictures queued in the same millisecond would share a stamp.
  uint32_t pts = picture.pts;
  if (last_sent_pts_ && After(pts, *last_sent_pts_) <= 0) pts = *last_sent_pts_ + 1;
  const bool fresh = std::exchange(fresh_encoder_, false);
  bool asked = key_frame_wanted_.exchange(false);
  if (KeyPictureDue(pts)) asked = true;
  if (asked) encoder_->RequestKeyFrame();
  const bool encoded = encoder_->Encode(reinterpret_cast<unsigned char*>(&data[0]),
                                        static_cast<unsigned int>(data.size()), pts, nals, count);
  if (!encoded) {
    APP_LOG(3, "EncodeVideo::EncodeThread") << "Failed to encode on frame.";
    Report(EventCode::kYuvEncodeFailed);
  }
  for (unsigned int i = 0; i < count && nals; ++i) {
    auto unit = std::make_shared<VideoFrame>();
    unit->width = width_;
    unit->height = height_;
    unit->pts = pts;
    unit->data = std::make_shared<std::string>(reinterpret_cast<const char*>(nals[i].data),
                                               nals[i].size);
    unit->pictureEnd = (nals[i].flags & voxa::video_encoder::kNalPictureEnd) != 0;
    ReportVideoBitrate(nals[i].size);
    units.push_back(std::move(unit));
  }
  if (!units.empty()) {
    FollowKeyGrid(pts, asked, fresh, units);
    last_sent_pts_ = pts;
  }
  return encoded || !units.empty();
}

bool EncodeVideo::ResetEncoder(int width, int height, int bitrate, int fps) {
  APP_LOG(1, "EncodeVideo::ResetEncoder") << "Begin reset encoder to width:" << width
                                          << " height: " << height << " biterate:" << bitrate
                                          << " fps:" << fps;
  if (!encoder_) {
    params_.width = static_cast<uint16_t>(width != 0 ? width : width_);
    params_.height = static_cast<uint16_t>(height != 0 ? height : height_);
    params_.bitrate = static_cast<uint16_t>(bitrate != 0 ? bitrate : bitrate_);
    params_.fps = static_cast<uint16_t>(fps != 0 ? fps : fps_);
  } else {
    bool changed = false;
    auto take = [&changed](int value, uint16_t& param) {
      if (value > 0 && value != param) {
        param = static_cast<uint16_t>(value);
        changed = true;
      }
    };
    take(width, params_.width);
    take(height, params_.height);
    take(bitrate, params_.bitrate);
    take(fps, params_.fps);
    if (!changed) return true;
  }

  encoder_.reset();
  const int64_t start = SteadyNowMs();
  H264EncoderFactory::EncoderKind kind = H264EncoderFactory::Software;
  if (HardwareDisabled()) {
    APP_LOG(1, "EncodeVideo::ResetEncoder") << "Getting software encoder.";
    encoder_ = H264EncoderFactory::Instance().GetSoftwareEncoder();
  } else {
    APP_LOG(1, "EncodeVideo::ResetEncoder") << "Trying to get hardware encoder.";
    encoder_ = H264EncoderFactory::Instance().GetAdaptiveEncoder(kind);
  }
  if (kind == H264EncoderFactory::Software) {
    APP_LOG(1, "EncodeVideo::ResetEncoder") << "Using software encoder.";
    Report(EventCode::kSoftwareEncoder);
  } else {
    APP_LOG(1, "EncodeVideo::ResetEncoder") << "Using hardware encoder.";
    Report(EventCode::kHardwareEncoder);
  }

  reset_failed_ = true;
  failed_width_ = params_.width;
  failed_height_ = params_.height;
  if (!encoder_) {
    APP_LOG(3, "EncodeVideo::ResetEncoder") << "encoder is null";
    Report(EventCode::kEmptyEncoder);
    return false;
  }
  // A new encoder takes the machine as the last one found it.
  encoder_->SetLightStep(light_.Step());
  if (!encoder_->Init(params_)) {
    APP_LOG(3, "EncodeVideo::ResetEncoder")
        << "init encoder failed," << " width:" << params_.width << " | height:" << params_.height
        << " | bitRates:" << params_.bitrate << " | fps:" << params_.fps;
    Report(EventCode::kInitEncoderFailed);
    encoder_.reset();
    return false;
  }
  reset_failed_ = false;
  fresh_encoder_ = true;
  const int64_t end = SteadyNowMs();
  light_.Pause(end + kWarmUpMs);
  Report(EventCode::kInitEncoderSuccess);
  APP_LOG(1, "EncodeVideo::ResetEncoder")
      << "init encoder success," << " width:" << params_.width << " | height:" << params_.height
      << " | bitRates:" << params_.bitrate << " | fps:" << params_.fps
      << " | costTime:" << static_cast<uint64_t>(end - start) << "ms";
  width_ = params_.width;
  height_ = params_.height;
  fps_ = params_.fps;
  bitrate_ = params_.bitrate;
  pending_param_ = VideoEncodecParam{params_.width, params_.height, params_.fps, params_.bitrate};
  wake_->Notify();  // published also while no picture comes
  return true;
}

void EncodeVideo::ReportVideoBitrate(size_t length) {
  byte_counter_ += static_cast<uint32_t>(length);
  const int64_t now = Vorlan::SteadyNowNs();
  const int64_t elapsed = now - bitrate_report_ms_ * kNsPerMs;
  if (elapsed <= kReportIntervalNs) return;
  const double kib_per_s = static_cast<double>(byte_counter_) / 1024 * 1000 /
                           static_cast<double>(elapsed / kNsPerMs);
  Bus::PublishAsync(EVT_VIDEO_BITRATE, kib_per_s, nullptr);
  byte_counter_ = 0;
  bitrate_report_ms_ = now / kNsPerMs;
}

int EncodeVideo::CountEncodedPicture(bool encoded) {
  if (encoded) ++frame_counter_;
  const int64_t now = Vorlan::SteadyNowNs();
  const int64_t elapsed = now - frame_report_ms_ * kNsPerMs;
  if (elapsed <= kReportIntervalNs) return -1;
  const int fps = static_cast<int>(static_cast<int64_t>(frame_counter_) * 1000 / (elapsed / kNsPerMs));
  frame_counter_ = 0;
  frame_report_ms_ = now / kNsPerMs;
  return fps;
}

// fps < 0: the counts alone, at a live's end, so that its last drops are told with it.
void EncodeVideo::ReportFrameRate(int fps) {
  uint32_t total = 0;
  uint32_t dropped = 0;
  {
    Vorlan::MutexLock lock(queue_mutex_);
    total = total_frames_;
    dropped = dropped_frames_;
  }
  if (fps >= 0) Bus::PublishAsync(EVT_VIDEO_FPS, fps, nullptr);
  Bus::PublishAsync(EVT_FRAME_COUNTS, total, dropped);
}
