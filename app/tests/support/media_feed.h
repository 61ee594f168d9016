#pragma once
// Real encoded media for tests of the outputs: H.264 (x264, one slice per picture as the encoder
// makes them, headers repeated before every key frame) and AAC LC 44100 Hz stereo made by the
// ffmpeg CLI, cut into what the encoders publish (one NAL unit per MEDIA_H264, one raw frame per
// MEDIA_AAC), and a feed that publishes them in real time from two threads, as the two encode
// threads do, stamped on the media clock, and makes the next picture a key picture when an output
// asks for one (CMD_REQUEST_KEY_FRAME), as the video encoder does.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus/topics.h"
#include "service/pts_helper.h"

namespace corvane_test {

struct EncodedVideo {
  int width = 0, height = 0, fps = 0;
  std::vector<std::vector<std::string>> pictures;  // the NAL units of each picture, start codes kept
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void RunFfmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -v error -y " + arguments + " </dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
}

inline EncodedVideo MakeVideo(const std::string& folder, int width, int height, int fps, int seconds) {
  const std::string path = folder + "/video-" + std::to_string(width) + "x" + std::to_string(height) + ".h264";
  RunFfmpeg("-f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
            ":rate=" + std::to_string(fps) + " -t " + std::to_string(seconds) +
            " -c:v libx264 -preset veryfast -tune zerolatency -g " + std::to_string(2 * fps) +
            " -pix_fmt yuv420p -x264-params repeat-headers=1:sliced-threads=0 -f h264 " + path);
  const std::string bytes = ReadAll(path);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  EncodedVideo video{width, height, fps, {}};
  std::vector<std::string> current;
  bool slice = false;
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : bytes.size();
    std::string unit = bytes.substr(starts[n], end - starts[n]);
    const size_t header = unit[2] == 1 ? 3 : 4;
    const int type = unit[header] & 0x1f;
    const bool vcl = type >= 1 && type <= 5;
    if (slice && (!vcl || (static_cast<uint8_t>(unit[header + 1]) & 0x80))) {
      video.pictures.push_back(std::move(current));
      current.clear();
      slice = false;
    }
    slice = slice || vcl;
    current.push_back(std::move(unit));
  }
  if (slice) video.pictures.push_back(std::move(current));
  return video;
}

inline std::vector<std::string> MakeSound(const std::string& folder, int seconds) {
  const std::string path = folder + "/sound.aac";
  RunFfmpeg("-f lavfi -i sine=f=440:sample_rate=44100 -t " + std::to_string(seconds) +
            " -ac 2 -c:a aac -b:a 128k -f adts " + path);
  const std::string bytes = ReadAll(path);
  std::vector<std::string> frames;
  size_t i = 0;
  while (i + 7 <= bytes.size()) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
    const size_t header = (b(1) & 1) ? 7 : 9;
    const size_t length = ((b(3) & 3) << 11) | (b(4) << 3) | (b(5) >> 5);
    if (length < header || i + length > bytes.size()) break;
    frames.push_back(bytes.substr(i + header, length - header));
    i += length;
  }
  return frames;
}

inline bool IsKeyPicture(const std::vector<std::string>& units) {
  for (const std::string& unit : units) {
    const size_t header = unit[2] == 1 ? 3 : 4;
    if (unit.size() > header && (unit[header] & 0x1f) == 5) return true;
  }
  return false;
}

// Publishes pictures (looping; from `next` on after SwitchTo) and sound until destroyed.
class MediaFeed {
 public:
  MediaFeed(const EncodedVideo& video, const std::vector<std::string>& sound)
      : video_(&video), sound_(sound) {
    keySubscription_ = Bus::Subscribe(CMD_REQUEST_KEY_FRAME, [wanted = keyWanted_](const auto&, const auto&) {
      *wanted = true;
    });
    videoThread_ = std::thread([this] { RunVideo(); });
    audioThread_ = std::thread([this] { RunAudio(); });
  }
  ~MediaFeed() {
    stop_ = true;
    videoThread_.join();
    audioThread_.join();
    if (auto* bus = Vorlan::GetMessageBus(); bus && keySubscription_) bus->Unsubscribe(keySubscription_);
  }
  // Takes effect at the next picture; the new source starts at its first (key) picture and
  // its size is announced as the encoder does.
  void SwitchTo(const EncodedVideo& next) { pending_ = &next; }
  int Pictures() const { return pictures_; }
  int SoundFrames() const { return soundFrames_; }

 private:
  void RunVideo() {
    const auto start = std::chrono::steady_clock::now();
    size_t index = 0;
    Bus::Publish(MEDIA_VIDEO_ENCODE_PARAM, Param(*video_), nullptr);
    for (int n = 0; !stop_; ++n) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * n / video_->fps));
      if (const EncodedVideo* next = pending_.exchange(nullptr)) {
        video_ = next;
        index = 0;
        Bus::Publish(MEDIA_VIDEO_ENCODE_PARAM, Param(*video_), nullptr);
      }
      if (keyWanted_->exchange(false)) {
        // The source's next key picture stands for the one asked for.
        while (!IsKeyPicture(video_->pictures[index % video_->pictures.size()])) ++index;
      }
      const uint32_t pts = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
      const auto& units = video_->pictures[index % video_->pictures.size()];
      for (size_t u = 0; u < units.size(); ++u) {
        auto frame = std::make_shared<VideoFrame>();
        frame->width = video_->width;
        frame->height = video_->height;
        frame->pts = pts;
        frame->data = std::make_shared<std::string>(units[u]);
        frame->pictureEnd = u + 1 == units.size();
        Bus::Publish(MEDIA_H264, frame, nullptr);
      }
      ++index;
      ++pictures_;

    }
  }
  void RunAudio() {
    const auto start = std::chrono::steady_clock::now();
    // Stamped by the samples passed since the first frame, as the audio encoder stamps them.
    const uint32_t first = static_cast<uint32_t>(PTSHelper::Instance().GetPTS());
    for (size_t n = 0; !stop_; ++n) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(n * 1024 * 1e6 / 44100)));
      auto frame = std::make_shared<AudioFrame>();
      frame->format = 2;
      frame->channels = 2;
      frame->rate = 44100;
      frame->pts = first + static_cast<uint32_t>((n * 1024 * 1000 + 22050) / 44100);
      frame->data = std::make_shared<std::string>(sound_[n % sound_.size()]);
      Bus::Publish(MEDIA_AAC, frame, nullptr);
      ++soundFrames_;
    }
  }
  static VideoEncodecParam Param(const EncodedVideo& v) {
    return {static_cast<uint32_t>(v.width), static_cast<uint32_t>(v.height),
            static_cast<uint32_t>(v.fps), 2000};
  }

  const EncodedVideo* video_;
  std::atomic<const EncodedVideo*> pending_{nullptr};
  std::vector<std::string> sound_;
  std::atomic<bool> stop_{false};
  // Shared with the bus's handler, which may outlive the feed by a publication.
  std::shared_ptr<std::atomic<bool>> keyWanted_ = std::make_shared<std::atomic<bool>>(false);
  uint32_t keySubscription_ = 0;
  std::atomic<int> pictures_{0};
  std::atomic<int> soundFrames_{0};
  std::thread videoThread_, audioThread_;
};

}  // namespace corvane_test
