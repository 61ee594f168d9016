#pragma once
// What ffprobe finds in a recording: its streams, and per packet the stream kind, time and key
// flag; per decoded picture its size.
#include <json/json.h>

#include <cstdio>
#include <string>
#include <vector>

namespace corvane_test {

inline Json::Value RunJson(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  Json::Value value;
  Json::Reader().parse(out, value);
  return value;
}

struct Probe {
  struct Packet {
    bool video;
    double time;
    bool key;
  };
  Json::Value video, audio;  // the stream descriptions (null when absent)
  std::vector<Packet> packets;
  std::vector<std::pair<int, int>> pictureSizes;  // decoded pictures in order
  int Count(bool wantVideo) const {
    int n = 0;
    for (const Packet& p : packets) n += p.video == wantVideo;
    return n;
  }
};

inline Probe ProbeRecording(const std::string& path) {
  Probe probe;
  const Json::Value info = RunJson("ffprobe -v error -show_streams -show_packets -of json '" + path + "'");
  for (const auto& s : info["streams"]) {
    if (s["codec_type"] == "video") probe.video = s;
    if (s["codec_type"] == "audio") probe.audio = s;
  }
  for (const auto& p : info["packets"]) {
    probe.packets.push_back({p["codec_type"] == "video", std::stod(p["dts_time"].asString()),
                             p["flags"].asString().rfind("K", 0) == 0});
  }
  const Json::Value frames = RunJson(
      "ffprobe -v error -select_streams v -show_entries frame=width,height -of json '" + path + "'");
  for (const auto& f : frames["frames"]) probe.pictureSizes.emplace_back(f["width"].asInt(), f["height"].asInt());
  return probe;
}

}  // namespace corvane_test
