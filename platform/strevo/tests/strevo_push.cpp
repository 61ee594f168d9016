// Pushes an H.264 Annex B file and an AAC ADTS file through AnyRtmpPushAdapter in real time, one
// NAL unit per call as the encoder hands them over (the last unit of each picture marked as its
// end), and prints every callback as a line:
//   strevo_push URL H264 AAC FPS SECONDS [audio-only] [switch=H264:AT_SECONDS] [pts-base=N] [gate]
//              [video-late=MS] [audio-late=MS] [sound-lead=MS] [no-mark] [no-sound] [handover] [renew=AT_SECONDS]
//              [renew-leap=MS] [overlap=AT_SECONDS]
// gate hands media over only between "connected" and "disconnect", as the program's publisher
// does; video-late hands each picture over MS ms after its stamp, as a slow video encoder does,
// and audio-late each sound frame, as the sound encoder's delay does; sound-lead starts the
// sound MS ms (in stamps) before the first picture; no-mark leaves the
// pictures' ends unmarked; no-sound hands over no AAC frames; renew replaces the adapter by a new
// one to the same URL at AT_SECONDS (the stream goes on from the next picture); whenever the
// adapter asks for a key picture the next picture handed over is one, as the program's encoder
// makes it (the source's next key picture stands for it); renew-leap moves the stamps MS later
// at the renewal, as a later live in a process that has run for long does. overlap starts a
// second adapter to the same URL at AT_SECONDS, fed alongside the first, ends the first a second
// later and replaces the second by a third half a second after that, as a replaced server list
// whose publisher lives on for a while does.
// Lines: "start 0|1", "connected", "reconnecting N", "disconnect", "status N", "event D B",
// "key wanted", "key given" (the next picture is the key picture asked for), "log LEVEL TEXT",
// "renewed", "destroyed"; with handover, "handover NS UNITS" after each picture's last unit (the
// steady clock in ns, the units handed over). Stops at SECONDS.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "strevo/rtmp_push_adapter.h"

namespace {

std::mutex g_out;
std::atomic<bool> g_connected{false};
std::atomic<bool> g_keyWanted{false};
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::cout << line << std::endl;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Unit = std::vector<uint8_t>;            // one NAL unit with its start code
using Picture = std::vector<Unit>;

std::vector<Picture> Pictures(const std::vector<uint8_t>& bytes) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<Picture> pictures;
  Picture current;
  bool hasSlice = false;
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : bytes.size();
    Unit unit(bytes.begin() + starts[n], bytes.begin() + end);
    const size_t header = unit[2] == 1 ? 3 : 4;
    const int type = unit[header] & 0x1f;
    const bool vcl = type >= 1 && type <= 5;
    if ((!vcl && hasSlice) || (vcl && hasSlice && (unit[header + 1] & 0x80))) {
      pictures.push_back(std::move(current));
      current.clear();
      hasSlice = false;
    }
    hasSlice = hasSlice || vcl;
    current.push_back(std::move(unit));
  }
  if (hasSlice) pictures.push_back(std::move(current));
  return pictures;
}

bool IsKey(const Picture& picture) {
  for (const Unit& u : picture) {
    const size_t header = u[2] == 1 ? 3 : 4;
    if ((u[header] & 0x1f) == 5) return true;
  }
  return false;
}

std::vector<Unit> AacFrames(const std::vector<uint8_t>& bytes) {
  std::vector<Unit> frames;
  size_t i = 0;
  while (i + 7 <= bytes.size() && bytes[i] == 0xff && (bytes[i + 1] & 0xf0) == 0xf0) {
    const size_t header = (bytes[i + 1] & 1) ? 7 : 9;
    const size_t length = ((bytes[i + 3] & 3) << 11) | (bytes[i + 4] << 3) | (bytes[i + 5] >> 5);
    if (length < header || i + length > bytes.size()) break;
    frames.emplace_back(bytes.begin() + i + header, bytes.begin() + i + length);
    i += length;
  }
  return frames;
}

class Printer : public StreamRtmpPushCallback {
 public:
  void OnRtmpStatus(int status) override { Say("status " + std::to_string(status)); }
  void OnRtmpConnected() override {
    g_connected = true;
    Say("connected");
  }
  void OnRtmpReconnecting(int retries) override { Say("reconnecting " + std::to_string(retries)); }
  void OnRtmpDisconnect() override {
    g_connected = false;
    Say("disconnect");
  }
  void OnRtmpStatusEvent(int delayMs, int netBand) override {
    Say("event " + std::to_string(delayMs) + " " + std::to_string(netBand));
  }
  void OnRtmpKeyFrameWanted() override {
    g_keyWanted = true;
    Say("key wanted");
  }
  void OnRtmpCongestion(int queuedMs) override { Say("event congestion " + std::to_string(queuedMs)); }
  void OnRtmpPicturesDropped(int count) override { Say("event dropped " + std::to_string(count)); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: strevo_push URL H264 AAC FPS SECONDS [options]\n";
    return 2;
  }
  const std::string url = argv[1];
  std::vector<Picture> pictures = Pictures(ReadFile(argv[2]));
  const std::vector<Unit> sound = AacFrames(ReadFile(argv[3]));
  const int fps = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);
  bool audioOnly = false;
  std::vector<Picture> second;
  double switchAt = -1;
  uint32_t ptsBase = 1000;
  bool gate = false;
  double videoLate = 0;
  double audioLate = 0;
  double soundLead = 0;
  double renewAt = -1;
  double overlapAt = -1;
  uint32_t renewLeap = 0;
  bool mark = true;
  bool withSound = true;
  bool handover = false;
  for (int i = 6; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "audio-only") audioOnly = true;
    if (a == "gate") gate = true;
    if (a == "no-mark") mark = false;
    if (a == "no-sound") withSound = false;
    if (a == "handover") handover = true;
    if (a.rfind("switch=", 0) == 0) {
      const size_t colon = a.rfind(':');
      second = Pictures(ReadFile(a.substr(7, colon - 7)));
      switchAt = std::atof(a.c_str() + colon + 1);
    }
    if (a.rfind("video-late=", 0) == 0) videoLate = std::atof(a.c_str() + 11) / 1000;
    if (a.rfind("audio-late=", 0) == 0) audioLate = std::atof(a.c_str() + 11) / 1000;
    if (a.rfind("sound-lead=", 0) == 0) soundLead = std::atof(a.c_str() + 11) / 1000;
    if (a.rfind("renew=", 0) == 0) renewAt = std::atof(a.c_str() + 6);
    if (a.rfind("overlap=", 0) == 0) overlapAt = std::atof(a.c_str() + 8);
    if (a.rfind("renew-leap=", 0) == 0) renewLeap = static_cast<uint32_t>(std::strtoul(a.c_str() + 11, nullptr, 10));
    if (a.rfind("pts-base=", 0) == 0) ptsBase = static_cast<uint32_t>(std::strtoul(a.c_str() + 9, nullptr, 10));
  }
  if (pictures.empty() || sound.empty() || fps <= 0) {
    std::cerr << "no media\n";
    return 2;
  }
  SetStrevoLogCallback(nullptr, [](const std::string& text, int level) {
    Say("log " + std::to_string(level) + " " + text);
  });

  Printer printer;
  auto begin = [&] {
    auto made = std::make_unique<AnyRtmpPushAdapter>(printer, url, 3);
    if (audioOnly) made->EnableOnlyAudioMode();
    made->SetAudioParameter(2048, 44100, 16, 2);
    made->SetVideoParameter(0, 0, 2000, fps);
    Say(std::string("start ") + (made->StartPublish() ? "1" : "0"));
    return made;
  };
  {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<AnyRtmpPushAdapter> held = begin();
    std::unique_ptr<AnyRtmpPushAdapter> older;  // with overlap: the adapter fed alongside
    AnyRtmpPushAdapter* adapter = held.get();
    int overlapStep = 0;

    size_t v = 0, a = 0;
    bool switched = false;
    const std::vector<Picture>* source = &pictures;
    size_t sourceIndex = 0;
    for (;;) {
      const double vt = static_cast<double>(v) / fps;
      const double at = withSound ? static_cast<double>(a) * 1024.0 / 44100.0 - soundLead : seconds;
      const double next = std::min(vt + videoLate, at + audioLate);
      if (next >= seconds) break;
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<int64_t>(next * 1e6)));
      if (renewAt >= 0 && next >= renewAt) {
        renewAt = -1;
        held.reset();
        g_keyWanted = false;
        held = begin();
        adapter = held.get();
        ptsBase += renewLeap;
        Say("renewed");
      }
      if (overlapAt >= 0 && overlapStep < 3 && next >= overlapAt + (overlapStep == 0 ? 0 : overlapStep == 1 ? 1 : 1.5)) {
        if (overlapStep == 0) {
          older = std::move(held);
          g_keyWanted = false;
          held = begin();
        } else if (overlapStep == 1) {
          older.reset();
        } else {
          held.reset();
          g_keyWanted = false;
          held = begin();
        }
        adapter = held.get();
        Say("overlap " + std::to_string(++overlapStep));
      }
      const bool closed = gate && !g_connected;
      if (vt + videoLate <= at + audioLate) {
        if (g_keyWanted.exchange(false)) {
          // The next picture of the source that is a key picture stands for the forced one.
          while (!IsKey((*source)[sourceIndex % source->size()])) ++sourceIndex;
          Say("key given");
        }
        if (!switched && switchAt >= 0 && vt >= switchAt) {
          switched = true;
          source = &second;
          sourceIndex = 0;
        }
        const Picture& p = (*source)[sourceIndex % source->size()];
        if (sourceIndex % source->size() == 0 && !IsKey(p)) std::cerr << "input does not start with a key\n";
        const uint32_t pts = ptsBase + static_cast<uint32_t>(vt * 1000);
        for (size_t n = 0; n < p.size() && !closed; ++n) {
          const Unit& u = p[n];
          adapter->SetH264Data(const_cast<uint8_t*>(u.data()), static_cast<int>(u.size()), pts,
                              mark && n + 1 == p.size());
          if (older)
            older->SetH264Data(const_cast<uint8_t*>(u.data()), static_cast<int>(u.size()), pts,
                               mark && n + 1 == p.size());
        }
        if (handover && !closed) {
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::steady_clock::now().time_since_epoch());
          Say("handover " + std::to_string(ns.count()) + " " + std::to_string(p.size()));
        }
        ++sourceIndex;
        ++v;
      } else {
        const Unit& f = sound[a % sound.size()];
        if (!closed) {
          // Sound that leads the pictures is stamped before ptsBase.
          const uint32_t pts = ptsBase + static_cast<uint32_t>(static_cast<int64_t>(std::floor(at * 1000)));
          adapter->SetAacData(const_cast<uint8_t*>(f.data()), static_cast<int>(f.size()), pts);
          if (older) older->SetAacData(const_cast<uint8_t*>(f.data()), static_cast<int>(f.size()), pts);
        }
        ++a;
      }
    }
    Say("stopping");
  }
  Say("destroyed");
  return 0;
}
