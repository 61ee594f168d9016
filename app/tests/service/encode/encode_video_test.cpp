// The video encoder on the real bus: pictures of the chosen source in, H.264 units and encoder
// settings out, checked by decoding with ffprobe; queues, source switches, quality levels,
// encoder faults and statistics.
#include "service/encode/encode_video.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "bus/report_texts.h"
#include "bus/topics.h"
#include "tests/support/runtime_fixture.h"
#include "voxa_video_encoder/test_control.h"

namespace {

using corvane_test::RuntimeTest;
using namespace std::chrono_literals;

// A moving gradient with grain: enough detail that the rate control spends its whole budget.
std::shared_ptr<VideoFrame> Picture(int width, int height, int index) {
  auto frame = std::make_shared<VideoFrame>();
  frame->width = width;
  frame->height = height;
  frame->data = std::make_shared<std::string>(static_cast<size_t>(width) * height * 3 / 2, '\0');
  std::string& yuv = *frame->data;
  uint32_t seed = 777u + static_cast<uint32_t>(index) * 104729u;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      yuv[static_cast<size_t>(y) * width + x] =
          static_cast<char>((x + 2 * y + 5 * index) % 200 + (seed >> 27));
    }
  for (size_t i = static_cast<size_t>(width) * height; i < yuv.size(); ++i)
    yuv[i] = static_cast<char>(100 + (i / 7 + index) % 50);
  return frame;
}

int NalType(const std::string& unit) {
  if (unit.size() < 5) return -1;
  return unit[static_cast<size_t>(unit[2] == 1 ? 3 : 4)] & 0x1f;
}

constexpr int kFillerNal = 12;

bool IsSlice(const std::string& unit) {
  const int type = NalType(unit);
  return type == 1 || type == 5;
}

// The first slice of a coded picture (first_mb_in_slice 0: its first bit is set); a picture may
// come in several.
bool IsPicture(const std::string& unit) {
  return IsSlice(unit) && unit.size() > 5 &&
         (static_cast<unsigned char>(unit[static_cast<size_t>(unit[2] == 1 ? 4 : 5)]) & 0x80);
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Everything the service publishes, in arrival order; a gate can hold the encode thread inside
// its first MEDIA_H264 publication, as a stalled output would. Each handler owns the collector,
// so one still running on a pool worker after the bus let go of it finds it whole.
class Outputs : public std::enable_shared_from_this<Outputs> {
 public:
  void Subscribe() {
    const auto self = shared_from_this();
    Bus::Subscribe(MEDIA_H264, [this, self](const std::shared_ptr<VideoFrame>& unit,
                                            std::nullptr_t) {
      std::unique_lock<std::mutex> lock(mutex_);
      units_.push_back(unit);
      sequence_.push_back(IsPicture(*unit->data) ? "picture" : "unit");
      if (IsPicture(*unit->data) && slow_.load() > 0ms) {
        lock.unlock();
        std::this_thread::sleep_for(slow_.load());
        lock.lock();
      }
      if (pacing_ && IsPicture(*unit->data)) {
        ++arrived_;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [this] { return !pacing_ || passed_ < allowed_; });
        ++passed_;
      }
      changed_.notify_all();
      changed_.wait_for(lock, 30s, [this] { return !hold_; });
    });
    Bus::Subscribe(MEDIA_VIDEO_ENCODE_PARAM, [this, self](const VideoEncodecParam& p,
                                                          std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      params_.push_back(p);
      sequence_.push_back("param " + std::to_string(p.width) + "x" + std::to_string(p.height) +
                          " " + std::to_string(p.fps) + " " + std::to_string(p.bitrate));
    });
    Bus::Subscribe(REPORT_EXCEPTION, [this, self](const char* code, Bus::Empty) {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(code);
    });
    Bus::Subscribe(EVT_VIDEO_BITRATE, [this, self](const double& kib, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      bitrates_.push_back(kib);
    });
    Bus::Subscribe(EVT_VIDEO_FPS, [this, self](const int& fps, std::nullptr_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      fps_.push_back(fps);
    });
    Bus::Subscribe(EVT_FRAME_COUNTS, [this, self](const unsigned& total, const unsigned& dropped) {
      std::lock_guard<std::mutex> lock(mutex_);
      counts_.emplace_back(total, dropped);
    });
    Bus::Subscribe(EVT_VIDEO_ENCODER_STEP, [this, self](const int& step, const unsigned& before) {
      std::lock_guard<std::mutex> lock(mutex_);
      steps_.emplace_back(step, before);
    });
  }

  // Each picture takes this long in its publication, as with an output slower than the period.
  void SlowDown(std::chrono::milliseconds slow) { slow_ = slow; }
  std::vector<std::pair<int, unsigned>> Steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    pacing_ = false;
    changed_.notify_all();
  }
  // Each picture waits in its publication until LetOneThrough lets it go, as from an encoder
  // that takes longer than the pictures come.
  void Pace() {
    std::lock_guard<std::mutex> lock(mutex_);
    pacing_ = true;
  }
  // Lets the waiting picture go, and waits until the encode thread brings the next one (none
  // may be queued: false after a short wait).
  bool LetOneThrough() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++allowed_;
    changed_.notify_all();
    return changed_.wait_for(lock, 2s, [this] { return arrived_ > allowed_; });
  }
  // A picture waits at the gate.
  bool Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_ > passed_;
  }

  size_t Pictures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(sequence_.begin(), sequence_.end(), "picture"));
  }
  std::vector<std::shared_ptr<VideoFrame>> Units() {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_;
  }
  // The last unit ends its picture.
  bool Whole() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !units_.empty() && units_.back()->pictureEnd;
  }
  std::vector<std::string> Sequence() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequence_;
  }
  std::vector<VideoEncodecParam> Params() {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_;
  }
  int Count(const char* code) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(codes_.begin(), codes_.end(), std::string(code)));
  }
  std::vector<std::pair<unsigned, unsigned>> Counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }
  // These counts were told (at the stop; a report of the second before may come after it).
  bool Told(unsigned total, unsigned dropped) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(counts_.begin(), counts_.end(), std::make_pair(total, dropped)) != counts_.end();
  }
  std::vector<int> Fps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fps_;
  }
  std::vector<double> Bitrates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bitrates_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    units_.clear();
    sequence_.clear();
    params_.clear();
    codes_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool pacing_ = false;
  size_t arrived_ = 0;  // pictures that came to the gate while pacing
  size_t allowed_ = 0;  // pictures let through
  size_t passed_ = 0;
  std::vector<std::shared_ptr<VideoFrame>> units_;
  std::vector<std::string> sequence_;  // "picture" (its first slice), "unit" and "param ..."
  std::vector<VideoEncodecParam> params_;
  std::vector<std::string> codes_;
  std::vector<double> bitrates_;
  std::vector<int> fps_;
  std::vector<std::pair<unsigned, unsigned>> counts_;
  std::vector<std::pair<int, unsigned>> steps_;  // light steps told, with the changes before
  std::atomic<std::chrono::milliseconds> slow_{0ms};
};

class EncodeVideoTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    voxa::video_encoder::ClearTestControl();
    Begin();
  }

  void TearDown() override {
    End();
    voxa::video_encoder::ClearTestControl();
    Config().SetBool("encoder.hardware.disable", false);
    RuntimeTest::TearDown();
  }

  // A fresh service with fresh collectors; with `clock`, its pictures are stamped by it.
  void Begin(EncodeVideo::Clock clock = {}) {
    service_ = clock ? std::make_shared<EncodeVideo>(std::move(clock)) : std::make_shared<EncodeVideo>();
    service_->Init();
    outputs_ = std::make_shared<Outputs>();
    outputs_->Subscribe();
  }

  // Lets the service go; it must end and join its thread once the bus and we release it.
  void End() {
    if (outputs_) outputs_->Release();
    Vorlan::GetMessageBus()->UnsubscribeAll();
    std::weak_ptr<EncodeVideo> weak = service_;
    service_.reset();
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); })) << "the service outlived its owners";
    // Reports still queued for a pool worker look their handlers up when they run, and would
    // reach the next collectors.
    std::this_thread::sleep_for(50ms);
    outputs_.reset();
  }

  // A start an output service took: the next live.
  static uint64_t StartLive() {
    static uint64_t lives = 0;
    Bus::Publish(EVT_LIVE_STARTED, ++lives, nullptr);
    return lives;
  }
  static void StopLive() { Bus::Publish(CMD_STOP_LIVE, std::make_shared<bool>(false), nullptr); }
  static void Switch(bool desktop, bool camera) {
    Bus::Publish(CMD_DESKTOP_ENABLE, desktop, nullptr);
    Bus::Publish(CMD_CAMERA_ENABLE, camera, nullptr);
  }

  // Publishes one picture and waits until its encoded picture has come out whole.
  template <typename Topic>
  void EncodeOne(Topic topic, const std::shared_ptr<VideoFrame>& frame) {
    const size_t before = outputs_->Pictures();
    Bus::Publish(topic, frame, nullptr);
    ASSERT_TRUE(WaitFor([&] { return outputs_->Pictures() > before && outputs_->Whole(); }));
  }

  // Writes the units to a file and returns ffprobe's "width,height,frames".
  std::string Probe(const std::vector<std::shared_ptr<VideoFrame>>& units) {
    const std::string path = kRuntimeFolder() + "/probe-" + std::to_string(getpid()) + ".h264";
    {
      std::ofstream out(path, std::ios::binary);
      for (const auto& unit : units) out << *unit->data;
    }
    std::string result = RunCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=width,height,nb_read_frames -of csv=p=0 " + path + " 2>&1");
    std::filesystem::remove(path);
    return result;
  }

  static std::string kRuntimeFolder() { return corvane_test::kRuntime->Folder(); }

  // A service whose pictures are stamped kClockBase + now_ (ms), as the test moves now_.
  void BeginWithTestClock() {
    End();
    now_ = 0;
    Begin([this] { return kClockBase + now_.load(); });
  }
  // Each picture sent (its first slice): its stamp less kClockBase, and whether it is a key one.
  std::vector<std::pair<uint32_t, bool>> SentPictures() {
    std::vector<std::pair<uint32_t, bool>> pictures;
    for (const auto& unit : outputs_->Units()) {
      if (IsPicture(*unit->data)) pictures.emplace_back(unit->pts - kClockBase, NalType(*unit->data) == 5);
    }
    return pictures;
  }
  std::vector<uint32_t> SentStamps() {
    std::vector<uint32_t> stamps;
    for (const auto& [pts, key] : SentPictures()) stamps.push_back(pts);
    return stamps;
  }
  std::vector<uint32_t> KeyStamps() {
    std::vector<uint32_t> keys;
    for (const auto& [pts, key] : SentPictures()) {
      if (key) keys.push_back(pts);
    }
    return keys;
  }

  static constexpr uint32_t kClockBase = 100000;
  std::atomic<uint32_t> now_{0};

  std::shared_ptr<EncodeVideo> service_;
  std::shared_ptr<Outputs> outputs_;
};

TEST_F(EncodeVideoTest, TheChosenSourceIsEncodedAndDecodesAtItsSize) {
  struct Case {
    const char* name;
    bool desktop, camera;
    int width, height;  // of the source that must come out
  } cases[] = {
      {"desktop", true, false, 1280, 720},
      {"camera", false, true, 640, 480},
      {"still picture", false, false, 800, 600},
      {"desktop over camera", true, true, 1280, 720},
  };
  constexpr int kPictures = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End();
    Begin();
    Switch(c.desktop, c.camera);
    StartLive();
    // The still picture is one record published again and again, as its source does.
    const auto poster = Picture(800, 600, 0);
    for (int i = 0; i < kPictures; ++i) {
      const size_t before = outputs_->Pictures();
      Bus::Publish(MEDIA_CAMERA_I420, Picture(640, 480, i), nullptr);
      Bus::Publish(MEDIA_POSTER_I420, poster, nullptr);
      Bus::Publish(MEDIA_DESKTOP_I420, Picture(1280, 720, i), nullptr);
      ASSERT_TRUE(WaitFor([&] { return outputs_->Pictures() == before + 1; }));
      std::this_thread::sleep_for(2ms);  // distinct pts
    }
    // Nothing from the other sources was queued behind.
    std::this_thread::sleep_for(50ms);
    const auto units = outputs_->Units();
    EXPECT_EQ(outputs_->Pictures(), static_cast<size_t>(kPictures));
    EXPECT_EQ(Probe(units), std::to_string(c.width) + "," + std::to_string(c.height) + "," +
                                std::to_string(kPictures) + "\n");
    ASSERT_EQ(outputs_->Params().size(), 1u);
    const VideoEncodecParam param = outputs_->Params()[0];
    EXPECT_EQ(std::vector<uint32_t>({param.width, param.height, param.fps, param.bitrate}),
              std::vector<uint32_t>({static_cast<uint32_t>(c.width),
                                     static_cast<uint32_t>(c.height), 25, 2000}));
    EXPECT_EQ(outputs_->Sequence().front().rfind("param", 0), 0u) << "units before the setting";

    // Every unit carries the current size; the units of one picture share its pts, which rises
    // from picture to picture; the publisher's record is left as it was.
    uint32_t last_pts = 0;
    bool first = true;
    for (const auto& unit : units) {
      EXPECT_EQ(unit->width, c.width);
      EXPECT_EQ(unit->height, c.height);
      if (!IsPicture(*unit->data)) continue;
      if (!first) {
        EXPECT_GT(unit->pts, last_pts);
      }
      first = false;
      last_pts = unit->pts;
    }
    // Parameter sets and SEI go with the picture after them; filler with the one before it.
    for (size_t i = 0; i + 1 < units.size(); ++i) {
      if (NalType(*units[i]->data) == kFillerNal) {
        if (i > 0) {
          EXPECT_EQ(units[i]->pts, units[i - 1]->pts);
        }
      } else if (!IsSlice(*units[i]->data)) {
        EXPECT_EQ(units[i]->pts, units[i + 1]->pts);
      }
    }
    EXPECT_EQ(poster->pts, 0u);
  }
}

// Each unit is its own publication; the one that completes its picture is marked, no other, also
// when the encoder cuts pictures into slices.
TEST_F(EncodeVideoTest, OnlyThePicturesLastUnitIsMarkedAsItsEnd) {
  for (int slices : {1, 3}) {
    SCOPED_TRACE(slices);
    End();
    voxa::video_encoder::TestControl control;
    control.slices = slices;
    voxa::video_encoder::SetTestControl(control);
    Begin();
    Switch(true, false);
    StartLive();
    constexpr int kPictures = 6;
    for (int i = 0; i < kPictures; ++i) {
      const size_t before = outputs_->Pictures();
      Bus::Publish(MEDIA_DESKTOP_I420, Picture(640, 480, i), nullptr);
      ASSERT_TRUE(WaitFor([&] { return outputs_->Pictures() == before + 1 && outputs_->Whole(); }));
      std::this_thread::sleep_for(2ms);  // distinct pts
    }
    const auto units = outputs_->Units();
    int marked = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      const bool last = i + 1 == units.size() || units[i + 1]->pts != units[i]->pts;
      EXPECT_EQ(units[i]->pictureEnd, last) << "unit " << i;
      marked += units[i]->pictureEnd;
    }
    EXPECT_EQ(marked, kPictures);
  }
}

// A publication starts from a key picture: the first picture after every start, and the next one
// after a request, is an IDR picture; the encoder's schedule (two seconds) gives none else here.
TEST_F(EncodeVideoTest, EveryStartAndEveryRequestMakeTheNextPictureAKeyPicture) {
  Switch(true, false);
  auto encodeTypes = [&](int pictures) {
    std::vector<int> types;
    for (int i = 0; i < pictures; ++i) {
      const size_t before = outputs_->Units().size();
      EncodeOne(MEDIA_DESKTOP_I420, Picture(320, 240, i));
      const auto units = outputs_->Units();
      for (size_t u = before; u < units.size(); ++u) {
        if (IsPicture(*units[u]->data)) types.push_back(NalType(*units[u]->data));
      }
    }
    return types;
  };
  StartLive();
  EXPECT_EQ(encodeTypes(3), (std::vector<int>{5, 1, 1}));  // a new encoder begins with one
  StopLive();
  StartLive();
  EXPECT_EQ(encodeTypes(3), (std::vector<int>{5, 1, 1}));
  service_->HandleRequestKeyFrame(nullptr, nullptr);
  service_->HandleRequestKeyFrame(nullptr, nullptr);
  EXPECT_EQ(encodeTypes(2), (std::vector<int>{5, 1}));
}

// A new encoder (a quality switch, a new size) begins with a key picture of its own; the next
// one comes at the old grid's next point, not a whole interval after the new encoder's first, so
// a segmenter that skipped the new encoder's first still cuts on the two-second grid.
TEST_F(EncodeVideoTest, ANewEncoderKeepsTheKeyGridOfTheOneBefore) {
  struct Case {
    const char* name;
    std::map<uint32_t, std::function<void()>> at;  // ms into the live: what changes there
    std::vector<uint32_t> keys;                     // the stamps of the key pictures
  };
  const auto quality = [](StreamQualityMsg q) {
    return [q] { Bus::Publish(CMD_SWITCH_STREAM_QUALITY, q, nullptr); };
  };
  int width = 320;
  const auto size = [&width](int w) { return [&width, w] { width = w; }; };
  const Case cases[] = {
      {"a quality switch inside an interval", {{800, quality(STREAM_QUALITY_HD)}}, {0, 800, 2000, 4000}},
      {"a new size inside an interval", {{1240, size(640)}}, {0, 1240, 2000, 4000}},
      {"two new encoders in one interval",
       {{600, quality(STREAM_QUALITY_HD)}, {1400, size(640)}}, {0, 600, 1400, 2000, 4000}},
      {"a new encoder on a grid point", {{2000, quality(STREAM_QUALITY_HD)}}, {0, 2000, 4000}},
      {"a new encoder in the next interval", {{2440, size(640)}}, {0, 2000, 2440, 4000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeginWithTestClock();
    width = 320;
    Switch(true, false);
    StartLive();
    for (uint32_t t = 0; t <= 4400; t += 40) {
      if (auto change = c.at.find(t); change != c.at.end()) change->second();
      now_ = t;
      EncodeOne(MEDIA_DESKTOP_I420, Picture(width, width * 3 / 4, static_cast<int>(t / 40)));
    }
    EXPECT_EQ(KeyStamps(), c.keys);
  }
}

// The still picture comes five times a second; its last one is encoded again at the grid's next
// point as the key picture there, so the segment before it is not a fifth of a second longer.
// A still picture less than a period after that one is not sent again, nor counted lost. Still
// pictures that come as often as the stream's are not encoded again.
TEST_F(EncodeVideoTest, TheStillPictureIsEncodedAgainAtTheGridPoint) {
  struct Case {
    const char* name;
    uint32_t still_from;              // ms: desktop pictures before it, 40 ms apart
    std::vector<uint32_t> stills;     // ms: the still pictures queued
    std::vector<uint32_t> sent;       // the stamps of the pictures sent from the first still on
    std::vector<uint32_t> keys;
    bool again = true;                // the last still is encoded again at 2000
  };
  std::vector<uint32_t> often;
  for (uint32_t t = 0; t <= 1960; t += 40) often.push_back(t);
  often.push_back(2010);
  const Case cases[] = {
      {"the still picture from the start", 0, {0, 200, 1800, 2010, 2200},
       {0, 200, 1800, 2000, 2200}, {0, 2000}},
      {"after the desktop, at a size of its own", 1250, {1290, 1490, 1890, 2050},
       {1290, 1490, 1890, 2000, 2050}, {0, 1290, 2000}},
      {"still pictures as often as the stream's", 0, often, often, {0, 2010}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeginWithTestClock();
    Switch(c.still_from > 0, false);
    StartLive();
    std::vector<uint32_t> sent;
    for (uint32_t t = 0; t < c.still_from; t += 40) {
      now_ = t;
      EncodeOne(MEDIA_DESKTOP_I420, Picture(320, 240, static_cast<int>(t)));
      sent.push_back(t);
    }
    if (c.still_from) Switch(false, false);
    for (uint32_t t : c.stills) {
      if (t >= 2000 && now_ < 2000) {
        // The grid point passes with no still picture queued.
        now_ = 2000;
        if (c.again) {
          ASSERT_TRUE(WaitFor([&] { return !SentStamps().empty() && SentStamps().back() == 2000; }))
              << "nothing sent at the grid point";
        } else {
          std::this_thread::sleep_for(1100ms);  // the encode thread's longest wait
        }
      }
      now_ = t;
      const size_t before = outputs_->Pictures();
      Bus::Publish(MEDIA_POSTER_I420, Picture(640, 360, static_cast<int>(t)), nullptr);
      if (c.again && t == 2010) {
        std::this_thread::sleep_for(100ms);
      } else {
        ASSERT_TRUE(WaitFor([&] { return outputs_->Pictures() > before && outputs_->Whole(); }));
      }
    }
    for (uint32_t t : c.sent) sent.push_back(t);
    EXPECT_EQ(SentStamps(), sent);
    EXPECT_EQ(KeyStamps(), c.keys);
    StopLive();
    ASSERT_TRUE(WaitFor([&] { return !outputs_->Counts().empty() && outputs_->Counts().back().first > 0; }));
    EXPECT_EQ(outputs_->Counts().back().second, 0u) << "a still picture counted lost";
  }
}

// In the first second of a new source a picture less than a picture period (40 ms at 25 a
// second) after the last one sent is left out and counted dropped: the new source's first one,
// queued a few milliseconds after the old source's last, and a burst of a capture just started.
TEST_F(EncodeVideoTest, PicturesTooSoonAfterASourceSwitchAreLeftOutAndCounted) {
  struct Case {
    const char* name;
    bool desktop, camera;        // the sources after the switch
    std::vector<uint32_t> after;  // ms from the last picture sent before the switch to each one
    std::vector<bool> sent;
  } cases[] = {
      {"desktop to still picture", false, false, {14, 54}, {false, true}},
      {"desktop to camera", false, true, {39, 79}, {false, true}},
      {"desktop to camera a period later", false, true, {40, 80}, {true, true}},
      {"a burst of the new source", false, true, {100, 123, 163}, {true, false, true}},
      {"a second into the new source", false, true, {100, 1100, 1110}, {true, true, true}},
      {"desktop to desktop and camera: no new source", true, true, {14, 54}, {true, true}},
  };
  const auto publish = [](const Case& c, int index) {
    const auto picture = Picture(320, 240, index);
    if (c.desktop)
      Bus::Publish(MEDIA_DESKTOP_I420, picture, nullptr);
    else if (c.camera)
      Bus::Publish(MEDIA_CAMERA_I420, picture, nullptr);
    else
      Bus::Publish(MEDIA_POSTER_I420, picture, nullptr);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeginWithTestClock();
    Switch(true, false);
    StartLive();
    constexpr uint32_t kLast = 80;
    for (uint32_t t : {0u, 40u, kLast}) {
      now_ = t;
      EncodeOne(MEDIA_DESKTOP_I420, Picture(320, 240, static_cast<int>(t)));
    }
    Switch(c.desktop, c.camera);
    std::vector<uint32_t> stamps = {0, 40, kLast};
    for (size_t i = 0; i < c.after.size(); ++i) {
      now_ = kLast + c.after[i];
      // One at a time: each is judged before the next is queued.
      const size_t before = outputs_->Pictures();
      publish(c, static_cast<int>(100 + i));
      if (c.sent[i]) {
        stamps.push_back(kLast + c.after[i]);
        ASSERT_TRUE(WaitFor([&] { return outputs_->Pictures() > before && outputs_->Whole(); }));
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(SentStamps(), stamps);
    StopLive();
    const auto dropped = static_cast<unsigned>(std::count(c.sent.begin(), c.sent.end(), false));
    ASSERT_TRUE(WaitFor([&] { return !outputs_->Counts().empty(); }));
    EXPECT_EQ(outputs_->Counts().back(),
              std::make_pair(static_cast<unsigned>(3 + c.after.size()), dropped));
  }
}

// Pictures queued in the same millisecond, or stamped before the last one sent, go out each a
// millisecond after the one before.
TEST_F(EncodeVideoTest, StampsThatDoNotRiseAreMadeRising) {
  BeginWithTestClock();
  Switch(false, true);
  StartLive();
  for (uint32_t t : {40u, 40u, 40u, 41u, 30u, 80u}) {
    now_ = t;
    EncodeOne(MEDIA_CAMERA_I420, Picture(320, 240, static_cast<int>(t)));
  }
  EXPECT_EQ(SentStamps(), (std::vector<uint32_t>{40, 41, 42, 43, 44, 80}));
}

TEST_F(EncodeVideoTest, PicturesOfOtherSourcesOrWhileNotLiveAreNeitherQueuedNorCounted) {
  for (int i = 0; i < 3; ++i) Bus::Publish(MEDIA_POSTER_I420, Picture(320, 240, i), nullptr);
  StartLive();
  for (int i = 0; i < 3; ++i) {
    Bus::Publish(MEDIA_DESKTOP_I420, Picture(320, 240, i), nullptr);
    Bus::Publish(MEDIA_CAMERA_I420, Picture(320, 240, i), nullptr);
  }
  StopLive();
  Bus::Publish(MEDIA_POSTER_I420, Picture(320, 240, 9), nullptr);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(outputs_->Units().empty());
  StartLive();
  EncodeOne(MEDIA_POSTER_I420, Picture(320, 240, 10));
  // The stop told its live's counts; the next report comes a second after the start, also for a
  // single picture.
  ASSERT_TRUE(WaitFor([&] { return outputs_->Counts().size() >= 2; }));
  EXPECT_EQ(outputs_->Counts()[0], std::make_pair(0u, 0u));
  EXPECT_EQ(outputs_->Counts()[1], std::make_pair(1u, 0u));
}

TEST_F(EncodeVideoTest, TheCurrentSourcesEncoderIsMadeBeforeTheLiveAndServesItsFirstPicture) {
  Switch(true, false);
  // Not live yet: another source's picture makes nothing, the desktop's makes its encoder.
  Bus::Publish(MEDIA_CAMERA_I420, Picture(320, 240, 0), nullptr);
  Bus::Publish(MEDIA_DESKTOP_I420, Picture(640, 360, 0), nullptr);
  ASSERT_TRUE(WaitFor([&] { return !outputs_->Params().empty(); }));
  StartLive();
  EncodeOne(MEDIA_DESKTOP_I420, Picture(640, 360, 1));
  // A second encoder would have announced itself before its first units.
  EXPECT_EQ(outputs_->Sequence().front(), "param 640x360 25 2000");
  EXPECT_EQ(outputs_->Params().size(), 1u);
  EXPECT_EQ(Probe(outputs_->Units()), "640,360,1\n");
}

TEST_F(EncodeVideoTest, AFullQueueGivesUpOnePictureForTheNewOneWhileAStalledOutputDelaysOnlyTheEncoder) {
  BeginWithTestClock();
  Switch(false, true);
  StartLive();
  outputs_->Hold();
  Bus::Publish(MEDIA_CAMERA_I420, Picture(320, 240, 0), nullptr);
  ASSERT_TRUE(WaitFor([&] { return !outputs_->Units().empty(); }));  // the thread is held
  // A quality switch does not wait for the stalled output.
  auto quality = std::async(std::launch::async, [] {
    Bus::Publish(CMD_SWITCH_STREAM_QUALITY, STREAM_QUALITY_HD, nullptr);
  });
  EXPECT_EQ(quality.wait_for(10s), std::future_status::ready);
  for (uint32_t i = 1; i <= 3; ++i) {
    now_ = 40 * i;
    Bus::Publish(MEDIA_CAMERA_I420, Picture(320, 240, static_cast<int>(i)), nullptr);
  }
  ASSERT_TRUE(WaitFor([&] { return outputs_->Count(EventCode::kCameraYuvQueueFull) == 1; }));
  now_ = 160;
  Bus::Publish(MEDIA_CAMERA_I420, Picture(320, 240, 4), nullptr);
  ASSERT_TRUE(WaitFor([&] { return outputs_->Count(EventCode::kCameraYuvQueueFull) == 2; }));
  outputs_->Release();
  // Of 1 to 3, picture 1 gave way (the oldest of equal steps); of 2 to 4, picture 3 (taking 2
  // would leave a step of three periods).
  ASSERT_TRUE(WaitFor([&] { return outputs_->Pictures() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(SentStamps(), (std::vector<uint32_t>{0, 80, 160}));
  // The setting of the switch went out ahead of the units of its encoder.
  const auto sequence = outputs_->Sequence();
  const auto hd = std::find(sequence.begin(), sequence.end(), "param 320x240 25 3200");
  ASSERT_NE(hd, sequence.end());
  EXPECT_EQ(std::count(hd, sequence.end(), "picture"), 2);
  // Five pictures counted, two dropped; the counts go out at the stop.
  StopLive();
  EXPECT_TRUE(WaitFor([&] { return outputs_->Told(5, 2); }));
}

// An encoder that steadily takes fewer pictures than come (pictures a period apart, so many
// coming while it takes each) loses them one at a time, spread out: no step between two pictures
// sent spans more than two periods, and every loss is counted.
TEST_F(EncodeVideoTest, AnEncoderFallingBehindLosesOnePictureAtATime) {
  struct Case {
    const char* name;
    std::vector<int> coming;  // pictures that come while the encoder takes one, over and over
  } cases[] = {
      {"four of five taken", {1, 1, 1, 2}},
      {"two of three taken", {1, 2}},
      {"one of two taken", {2}},
      {"now and then three periods for one", {1, 1, 1, 1, 1, 1, 1, 3}},
  };
  constexpr int kTaken = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeginWithTestClock();
    Switch(false, true);
    StartLive();
    outputs_->Pace();
    uint32_t next = 0;
    int idle = 0;
    auto come = [&] {
      now_ = 40 * next;
      Bus::Publish(MEDIA_CAMERA_I420, Picture(320, 240, static_cast<int>(next)), nullptr);
      ++next;
    };
    come();
    ASSERT_TRUE(WaitFor([&] { return outputs_->Waiting(); }));
    for (int taken = 0; taken < kTaken; ++taken) {
      for (int i = 0; i < c.coming[static_cast<size_t>(taken) % c.coming.size()]; ++i) come();
      // Falling behind, the encoder always finds a picture waiting (else it takes the next).
      if (!outputs_->LetOneThrough()) ++idle;
    }
    EXPECT_EQ(idle, 0) << "times the encoder found nothing queued";
    outputs_->Release();
    std::this_thread::sleep_for(200ms);
    const auto sent = SentStamps();
    std::vector<uint32_t> steps;
    std::adjacent_difference(sent.begin(), sent.end(), std::back_inserter(steps));
    steps.erase(steps.begin());
    EXPECT_LE(*std::max_element(steps.begin(), steps.end()), 80u) << ::testing::PrintToString(sent);
    StopLive();
    EXPECT_TRUE(WaitFor([&] { return outputs_->Told(next, next - static_cast<unsigned>(sent.size())); }))
        << ::testing::PrintToString(outputs_->Counts());
  }
}

// Pictures that take the encode thread longer than their period make the encoder lighter a step
// at a time, each step told with the changes before it, the lightest kept; the stream stays one
// stream that decodes whole, also across a new encoder, which takes the step in force.
TEST_F(EncodeVideoTest, AnEncoderShortOfTimeGoesLighterStepByStepAndTellsEachStep) {
  Switch(false, true);
  StartLive();
  outputs_->SlowDown(60ms);
  const auto feed = [](int pictures) {
    for (int i = 0; i < pictures; ++i) {
      Bus::Publish(MEDIA_CAMERA_I420, Picture(320, 240, i), nullptr);
      std::this_thread::sleep_for(40ms);
    }
  };
  feed(50);
  ASSERT_TRUE(WaitFor([&] { return outputs_->Steps().size() >= 3; }));
  EXPECT_EQ(outputs_->Steps(), (std::vector<std::pair<int, unsigned>>{{1, 0}, {2, 1}, {3, 2}}));
  Bus::Publish(CMD_SWITCH_STREAM_QUALITY, STREAM_QUALITY_HD, nullptr);
  feed(10);
  outputs_->SlowDown(0ms);
  StopLive();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(outputs_->Steps().size(), 3u);
  EXPECT_EQ(Probe(outputs_->Units()), "320,240," + std::to_string(outputs_->Pictures()) + "\n");
}

TEST_F(EncodeVideoTest, EverySourceSwitchEmptiesTheQueuesAndANewSizeRebuildsTheEncoder) {
  Switch(true, false);
  StartLive();
  EncodeOne(MEDIA_DESKTOP_I420, Picture(640, 360, 0));
  // The first encoder's report, before the clear below.
  ASSERT_TRUE(WaitFor([&] { return outputs_->Count(EventCode::kInitEncoderSuccess) == 1; }));
  outputs_->Hold();
  Bus::Publish(MEDIA_DESKTOP_I420, Picture(640, 360, 1), nullptr);
  ASSERT_TRUE(WaitFor([&] { return outputs_->Pictures() == 2; }));  // held in its publication
  Bus::Publish(MEDIA_DESKTOP_I420, Picture(640, 360, 2), nullptr);
  Bus::Publish(MEDIA_DESKTOP_I420, Picture(640, 360, 3), nullptr);
  Bus::Publish(CMD_DESKTOP_ENABLE, true, nullptr);  // the same mode: still emptied
  outputs_->Release();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(outputs_->Pictures(), 2u);

  // The camera at another size: a new encoder, its setting, then a stream that decodes.
  Switch(true, true);  // the desktop still wins
  Bus::Publish(MEDIA_CAMERA_I420, Picture(320, 240, 0), nullptr);
  Switch(false, true);
  outputs_->Clear();
  for (int i = 0; i < 5; ++i) {
    EncodeOne(MEDIA_CAMERA_I420, Picture(320, 240, i));
    std::this_thread::sleep_for(40ms);  // a new source's pictures are held a period apart
  }
  EXPECT_EQ(outputs_->Sequence().front(), "param 320x240 25 2000");
  EXPECT_EQ(Probe(outputs_->Units()), "320,240,5\n");
  // Reported on a pool worker, so it may come after the pictures.
  EXPECT_TRUE(WaitFor([&] { return outputs_->Count(EventCode::kInitEncoderSuccess) >= 1; }));
  EXPECT_EQ(outputs_->Count(EventCode::kInitEncoderSuccess), 1);
}

TEST_F(EncodeVideoTest, QualityLevelsGiveTheirBitRates) {
  struct Case {
    StreamQualityMsg quality;
    uint32_t kbps;
  } cases[] = {{STREAM_QUALITY_SMOOTH, 1600},
               {STREAM_QUALITY_AUTO, 2400},
               {STREAM_QUALITY_HD, 3200},
               {STREAM_QUALITY_UHD, 6000}};
  // Three seconds at 25 fps, the last two measured: x264 spends its buffer, full at the start,
  // over the first second of an encoder.
  constexpr int kPictures = 75;
  constexpr int kSkipped = 25;
  StartLive();
  int index = 0;
  // An encoder of the pictures' size first, so that each switch rebuilds it once. Its report
  // travels on a pool worker: it is waited for, or it might land after a clear below.
  EncodeOne(MEDIA_POSTER_I420, Picture(640, 360, index++));
  ASSERT_TRUE(WaitFor([&] { return outputs_->Count(EventCode::kInitEncoderSuccess) == 1; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kbps);
    outputs_->Clear();
    Bus::Publish(CMD_SWITCH_STREAM_QUALITY, c.quality, nullptr);
    ASSERT_TRUE(WaitFor([&] {
      const auto params = outputs_->Params();
      return !params.empty() && params.back().bitrate == c.kbps &&
             outputs_->Count(EventCode::kInitEncoderSuccess) == 1;
    }));
    // At 25 a second; the rate is measured over the pictures' own stamps, so a late one
    // changes nothing.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; ++i) {
      EncodeOne(MEDIA_POSTER_I420, Picture(640, 360, index++));
      std::this_thread::sleep_until(start + (i + 1) * 40ms);
    }
    const auto units = outputs_->Units();
    std::vector<uint32_t> stamps;
    for (const auto& unit : units)
      if (stamps.empty() || stamps.back() != unit->pts) stamps.push_back(unit->pts);
    ASSERT_EQ(stamps.size(), static_cast<size_t>(kPictures));
    const uint32_t from = stamps[kSkipped];
    double bytes = 0;
    for (const auto& unit : units)
      if (static_cast<int32_t>(unit->pts - from) >= 0) bytes += static_cast<double>(unit->data->size());
    constexpr int kMeasured = kPictures - kSkipped;
    const double seconds = (stamps.back() - from) / 1000.0 * kMeasured / (kMeasured - 1);
    EXPECT_NEAR(bytes * 8 / 1000 / seconds, c.kbps, c.kbps * 0.1);
  }
  // The same level again, and a value outside the four, change nothing.
  outputs_->Clear();
  Bus::Publish(CMD_SWITCH_STREAM_QUALITY, STREAM_QUALITY_UHD, nullptr);
  Bus::Publish(CMD_SWITCH_STREAM_QUALITY, static_cast<StreamQualityMsg>(4), nullptr);
  Bus::Publish(CMD_SWITCH_STREAM_QUALITY, static_cast<StreamQualityMsg>(-1), nullptr);
  EncodeOne(MEDIA_POSTER_I420, Picture(640, 360, index++));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(outputs_->Params().empty());
  EXPECT_EQ(outputs_->Count(EventCode::kInitEncoderSuccess), 0);
}

TEST_F(EncodeVideoTest, TheFirstSettingComesFromTheFirstPictureOrAnEarlierQualitySwitch) {
  struct Case {
    const char* name;
    bool switch_first;
    std::vector<std::string> params;
  } cases[] = {
      {"picture first", false, {"param 320x240 25 2000"}},
      {"quality first", true, {"param 1280x720 25 1600", "param 320x240 25 1600"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End();
    Begin();
    if (c.switch_first) {
      Bus::Publish(CMD_SWITCH_STREAM_QUALITY, STREAM_QUALITY_SMOOTH, nullptr);  // not live yet
      ASSERT_TRUE(WaitFor([&] { return outputs_->Params().size() == 1; }));
    }
    StartLive();
    EncodeOne(MEDIA_POSTER_I420, Picture(320, 240, 0));
    std::vector<std::string> params;
    for (const auto& entry : outputs_->Sequence())
      if (entry.rfind("param", 0) == 0) params.push_back(entry);
    EXPECT_EQ(params, c.params);
  }
}

TEST_F(EncodeVideoTest, EncoderKindsAndFailuresAreReportedOncePerSettingAndLive) {
  struct Case {
    const char* name;
    voxa::video_encoder::TestControl control;
    bool hardware_disabled;
    int width;  // of the pictures
    std::map<std::string, int> codes;  // for six pictures over two starts of the live
  } cases[] = {
      {"hardware", {true, false, false}, false, 320,
       {{"hardwareEncoder", 1}, {"softwareEncoder", 0}, {"initEncoderSuccess", 1}}},
      {"hardware disabled", {true, false, false}, true, 320,
       {{"hardwareEncoder", 0}, {"softwareEncoder", 1}, {"initEncoderSuccess", 1}}},
      {"no encoder", {false, true, false}, false, 320,
       {{"softwareEncoder", 2}, {"emptyEncoder", 2}, {"resetH264EncoderFailed", 2},
        {"initEncoderSuccess", 0}}},
      {"failing init", {false, false, true}, false, 320,
       {{"softwareEncoder", 2}, {"initEncoderFailed", 2}, {"resetH264EncoderFailed", 2},
        {"initEncoderSuccess", 0}}},
      {"odd width", {}, false, 321,
       {{"softwareEncoder", 2}, {"initEncoderFailed", 2}, {"resetH264EncoderFailed", 2},
        {"yuvEncodeFailed", 0}, {"initEncoderSuccess", 0}}},
  };
  // What the closing picture adds: a software encoder of its own size.
  const std::map<std::string, int> fence = {{"softwareEncoder", 1}, {"initEncoderSuccess", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End();
    Begin();
    voxa::video_encoder::SetTestControl(c.control);
    Config().SetBool("encoder.hardware.disable", c.hardware_disabled);
    for (int live = 0; live < 2; ++live) {
      StopLive();
      StartLive();
      for (int i = 0; i < 3; ++i) {
        Bus::Publish(MEDIA_POSTER_I420, Picture(c.width, 240, i), nullptr);
        // Apart enough that a loaded machine's encode thread takes each before the next comes
        // (the third waiting picture would empty the queue).
        std::this_thread::sleep_for(40ms);
      }
    }
    // A picture of another size with a working encoder: everything before it has been handled.
    voxa::video_encoder::ClearTestControl();
    EncodeOne(MEDIA_POSTER_I420, Picture(160, 120, 0));
    for (const auto& entry : c.codes) {
      const std::string& code = entry.first;
      const int expected = entry.second + (fence.count(code) ? fence.at(code) : 0);
      EXPECT_TRUE(WaitFor([&] { return outputs_->Count(code.c_str()) >= expected; }, 10s));
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(outputs_->Count(code.c_str()), expected) << code;
    }
  }
}

TEST_F(EncodeVideoTest, MalformedPicturesAreDroppedAndCountedWithoutTouchingTheEncoder) {
  StartLive();
  auto short_data = Picture(320, 240, 0);
  short_data->data->pop_back();
  auto no_data = Picture(320, 240, 0);
  no_data->data.reset();
  auto no_size = Picture(320, 240, 0);
  no_size->width = 0;
  auto too_wide = Picture(320, 240, 0);
  too_wide->width = 70000;
  too_wide->height = 1;
  too_wide->data->resize(105000);
  for (const auto& bad : {short_data, no_data, no_size, too_wide})
    Bus::Publish(MEDIA_POSTER_I420, bad, nullptr);
  Bus::Publish(MEDIA_POSTER_I420, std::shared_ptr<VideoFrame>(), nullptr);  // not even a record
  for (int i = 0; i < 3; ++i) EncodeOne(MEDIA_POSTER_I420, Picture(320, 240, i));
  EXPECT_EQ(Probe(outputs_->Units()), "320,240,3\n");
  EXPECT_EQ(outputs_->Params().size(), 1u);
  // Reports and counts travel on pool workers: waited for, then given time for any extra.
  EXPECT_TRUE(WaitFor([&] { return outputs_->Count(EventCode::kInitEncoderSuccess) >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return !outputs_->Counts().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(outputs_->Count(EventCode::kYuvEncodeFailed), 0);
  EXPECT_EQ(outputs_->Count(EventCode::kInitEncoderSuccess), 1);
  // Counted as pictures and as dropped: four malformed, three encoded.
  EXPECT_EQ(outputs_->Counts()[0], std::make_pair(7u, 4u));
}

// A picture of the live that the encoder could not take is lost as a dropped one is, and counted
// with them; the counts of a live go out at its end, with its last losses, not a second later.
TEST_F(EncodeVideoTest, PicturesWithoutAWorkingEncoderAreCountedDroppedAndToldAtTheStop) {
  struct Case {
    const char* name;
    voxa::video_encoder::TestControl control;
    std::function<void(uint64_t live)> stop;
  } cases[] = {
      {"no encoder, the front end's stop", {false, true, false}, [](uint64_t) { StopLive(); }},
      {"failing init, the live given up", {false, false, true},
       [](uint64_t live) { Bus::Dispatch(EVT_LIVE_STOPPED, live, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End();
    Begin();
    voxa::video_encoder::SetTestControl(c.control);
    const uint64_t live = StartLive();
    // Each of its own size, so that each tries an encoder of its own; one after another, so that
    // none waits behind another.
    for (int i = 0; i < 3; ++i) {
      Bus::Publish(MEDIA_POSTER_I420, Picture(320 + 16 * i, 240, i), nullptr);
      ASSERT_TRUE(WaitFor([&] { return outputs_->Count(EventCode::kResetH264EncoderFailed) == i + 1; }));
    }
    voxa::video_encoder::ClearTestControl();
    EncodeOne(MEDIA_POSTER_I420, Picture(160, 120, 0));
    // A report of the stop's own: the once-a-second one may already carry the same counts.
    const size_t reported = outputs_->Counts().size();
    c.stop(live);
    ASSERT_TRUE(WaitFor([&] {
      const auto counts = outputs_->Counts();
      return counts.size() > reported && counts.back().first == 4u;
    })) << "no counts at the stop";
    EXPECT_EQ(outputs_->Counts().back(), std::make_pair(4u, 3u)) << "three lost, one encoded";
  }
}

TEST_F(EncodeVideoTest, StatisticsReportRatesOncePerSecond) {
  Switch(true, false);
  StartLive();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - start < 3500ms; ++i) {
    Bus::Publish(MEDIA_DESKTOP_I420, Picture(640, 360, i), nullptr);
    std::this_thread::sleep_until(start + i * 40ms + 40ms);
  }
  ASSERT_TRUE(WaitFor([&] { return outputs_->Fps().size() >= 3 && outputs_->Bitrates().size() >= 3; }));
  const auto fps = outputs_->Fps();
  const auto bitrates = outputs_->Bitrates();
  const auto counts = outputs_->Counts();
  // The first reports cover the time since the clock's zero; later ones one second each.
  EXPECT_LE(fps.size(), 5u);
  EXPECT_LE(bitrates.size(), 5u);
  for (size_t i = 1; i < fps.size(); ++i) {
    EXPECT_GE(fps[i], 10) << i;
    EXPECT_LE(fps[i], 30) << i;
  }
  // 2000 kbit/s is about 244 KiB/s.
  for (size_t i = 1; i + 1 < bitrates.size(); ++i) {
    EXPECT_GT(bitrates[i], 120) << i;
    EXPECT_LT(bitrates[i], 400) << i;
  }
  ASSERT_EQ(counts.size(), fps.size());
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_GT(counts[i].first, counts[i - 1].first);
}

// The frame rate is what reaches the outputs: pictures offered while the encoder is held up are
// not counted, and a live without pictures reads 0.
TEST_F(EncodeVideoTest, TheFrameRateCountsPicturesEncodedNotOffered) {
  Switch(true, false);
  StartLive();
  EncodeOne(MEDIA_DESKTOP_I420, Picture(320, 240, 0));
  outputs_->Hold();  // the next picture's publication stalls, as behind a starved encoder
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; std::chrono::steady_clock::now() - start < 2500ms; ++i) {
    Bus::Publish(MEDIA_DESKTOP_I420, Picture(320, 240, i), nullptr);  // 25 a second offered
    std::this_thread::sleep_until(start + i * 40ms);
  }
  outputs_->Release();
  const size_t released = outputs_->Fps().size();
  ASSERT_TRUE(WaitFor([&] { return outputs_->Fps().size() >= released + 2; }));
  const auto fps = outputs_->Fps();
  for (size_t i = 0; i < fps.size(); ++i) EXPECT_LE(fps[i], 3) << "report " << i;
  EXPECT_EQ(fps.back(), 0);
}

// The encoder works for a live an output service took, until the front end's stop or the end of
// that live; a late end of an earlier live, the RTP output's own stop after its end and a start
// asked for but not taken change nothing.
TEST_F(EncodeVideoTest, OnlyALiveTakenAndNotEndedSinceIsEncoded) {
  struct Case {
    const char* name;
    std::function<void()> then;  // after a live was taken and a picture of it encoded
    bool encodes;
  } cases[] = {
      {"the live given up", [] { Bus::Dispatch(EVT_LIVE_STOPPED, StartLive(), nullptr); }, false},
      {"the end of the live before comes after the next start",
       [] {
         const uint64_t ended = StartLive();
         StartLive();
         Bus::Dispatch(EVT_LIVE_STOPPED, ended, nullptr);
       },
       true},
      {"the front end's stop", [] { StopLive(); }, false},
      {"the RTP output's own stop, which names no live",
       [] { Bus::Dispatch(CMD_STOP_LIVE, Bus::Empty{}, Bus::Empty{}); }, true},
      {"a start asked for after a give-up, that no server took",
       [] {
         Bus::Dispatch(EVT_LIVE_STOPPED, StartLive(), nullptr);
         Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(false), nullptr);
         Bus::Publish(CMD_START_LIVE, std::make_shared<bool>(true), nullptr);
       },
       false},
  };
  Switch(true, false);
  int picture = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartLive();
    EncodeOne(MEDIA_DESKTOP_I420, Picture(320, 240, picture++));
    c.then();
    const size_t before = outputs_->Pictures();
    Bus::Publish(MEDIA_DESKTOP_I420, Picture(320, 240, picture++), nullptr);
    if (c.encodes) {
      EXPECT_TRUE(WaitFor([&] { return outputs_->Pictures() > before; }));
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(outputs_->Pictures(), before);
    }
  }
  StartLive();
  EncodeOne(MEDIA_DESKTOP_I420, Picture(320, 240, picture++));
}

// Pictures still queued when the front end stops the live were captured before the pause: the
// next live begins with its own, not with them.
TEST_F(EncodeVideoTest, PicturesQueuedWhenTheLiveStopsAreNotEncodedInTheNextOne) {
  Switch(true, false);
  StartLive();
  outputs_->Hold();  // the encode thread waits inside the first picture's publication
  Bus::Publish(MEDIA_DESKTOP_I420, Picture(320, 240, 0), nullptr);
  ASSERT_TRUE(WaitFor([&] { return !outputs_->Units().empty(); }));
  Bus::Publish(MEDIA_DESKTOP_I420, Picture(320, 240, 1), nullptr);
  Bus::Publish(MEDIA_DESKTOP_I420, Picture(320, 240, 2), nullptr);
  StopLive();
  outputs_->Release();
  std::this_thread::sleep_for(200ms);
  const size_t before = outputs_->Pictures();
  StartLive();
  EncodeOne(MEDIA_DESKTOP_I420, Picture(320, 240, 3));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(outputs_->Pictures(), before + 1) << "pictures from before the stop were encoded";
}

// The threads of this process.
std::vector<std::string> Tasks() {
  std::vector<std::string> tasks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    tasks.push_back(entry.path().filename().string());
  std::sort(tasks.begin(), tasks.end());
  return tasks;
}

// How often the threads have been switched out, voluntarily or not.
long ContextSwitches(const std::vector<std::string>& tasks) {
  long total = 0;
  for (const auto& task : tasks) {
    std::ifstream status("/proc/self/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

TEST_F(EncodeVideoTest, AnIdleEncodeThreadSleepsUntilAPictureComes) {
  End();
  const auto before = Tasks();
  Begin();
  std::vector<std::string> started;
  const auto after = Tasks();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(started));
  ASSERT_FALSE(started.empty());
  Switch(true, false);
  StartLive();
  EncodeOne(MEDIA_DESKTOP_I420, Picture(640, 360, 0));
  std::this_thread::sleep_for(200ms);
  const long idleFrom = ContextSwitches(started);
  std::this_thread::sleep_for(1s);
  // A thread that looked for work every few milliseconds would be switched out hundreds of
  // times a second.
  EXPECT_LT(ContextSwitches(started) - idleFrom, 30);
  EncodeOne(MEDIA_DESKTOP_I420, Picture(640, 360, 1));
}

}  // namespace
