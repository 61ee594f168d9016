/*
 * Wraps raw AAC frames in ADTS headers, has ffmpeg decode them as a child process, and measures
 * levels in the PCM that comes back. The string from WrapAdts goes to DecodeAdts, which passes it
 * to ffmpeg through files in a fresh temporary folder and RunProgram. ToneAmplitude and Rms then
 * read the interleaved samples, addressing channel c of frame i as element 2 * i + c. The
 * functions share no state.
 */
#include "platform/testing/aac_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vorlan::testing {
namespace {

// The position in the table is the index written into the header, so the order is fixed: 44100
// gives 4. An unlisted rate throws, even when there are no frames to wrap.
int RateIndex(unsigned rate) {
  static const unsigned kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == rate) return i;
  }
  throw std::invalid_argument("no ADTS rate index");
}

}  // namespace

std::string WrapAdts(const std::vector<std::string>& frames, unsigned rate, unsigned channels) {
  const int index = RateIndex(rate);
  std::string out;
  for (const std::string& frame : frames) {
    // The length field counts the header too and has 13 bits, so a frame may hold at most 8184
    // bytes. A 200-byte frame gives 207, split over three header bytes as 0, 25 and 7.
    const size_t length = frame.size() + 7;
    // For 44100 Hz stereo the third byte is 0x50 and the fourth starts as 0x80. The one bits
    // ending the sixth byte and starting the last form a buffer fullness of 0x7FF, which marks a
    // variable bit rate.
    const unsigned char header[7] = {
        0xFF, 0xF1,  // sync, MPEG-4, layer 0, no CRC
        static_cast<unsigned char>((1 << 6) | (index << 2) | (channels >> 2)),  // AAC LC
        static_cast<unsigned char>(((channels & 3) << 6) | (length >> 11)),
        static_cast<unsigned char>((length >> 3) & 0xFF),
        static_cast<unsigned char>(((length & 7) << 5) | 0x1F),
        0xFC};
    out.append(reinterpret_cast<const char*>(header), sizeof(header));
    out += frame;
  }
  return out;
}

int RunProgram(const std::vector<std::string>& args, int timeout_s) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  // Polling stands in for the time limit waitpid lacks. After SIGKILL the blocking waitpid
  // collects the child, so no zombie stays behind.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<int16_t> DecodeAdts(const std::string& adts) {
  char folder[] = "/tmp/aac-probe-XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  const std::string in = std::string(folder) + "/in.aac";
  const std::string out = std::string(folder) + "/out.raw";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffmpeg opens it.
  std::ofstream(in, std::ios::binary).write(adts.data(), static_cast<std::streamsize>(adts.size()));
  const int rc = RunProgram({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                             "-f", "aac", "-i", in, "-f", "s16le", "-ac", "2", "-ar", "44100", out});
  std::ifstream file(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Cleaning up before rc is checked removes the files after a failed decode too; rmdir needs the
  // folder empty.
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(folder);
  if (rc != 0) throw std::runtime_error("ffmpeg could not decode the AAC stream");
  std::vector<int16_t> samples(bytes.size() / 2);
  std::copy(bytes.data(), bytes.data() + samples.size() * 2, reinterpret_cast<char*>(samples.data()));
  return samples;
}

double ToneAmplitude(const std::vector<int16_t>& stereo, size_t first_frame, size_t frames,
                     unsigned channel, double frequency, unsigned rate) {
  const double w = 2 * M_PI * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0;
  double s2 = 0;
  size_t n = 0;
  for (size_t i = first_frame; i < first_frame + frames && 2 * i + channel < stereo.size(); ++i) {
    const double s0 = stereo[2 * i + channel] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    ++n;
  }
  if (n == 0) return 0;
  // A sine of amplitude A over n samples gives a magnitude near A * n / 2, which the return line
  // undoes: 10000 over 4410 frames gives 22050000, then 10000 again. Rounding can push the power
  // just below zero, hence the clamp before the root.
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

double Rms(const std::vector<int16_t>& stereo, size_t first_frame, size_t frames,
           unsigned channel) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = first_frame; i < first_frame + frames && 2 * i + channel < stereo.size(); ++i) {
    sum += double(stereo[2 * i + channel]) * stereo[2 * i + channel];
    ++n;
  }
  // A sine of amplitude 10000 gives about 7071 here; an empty span gives 0 instead of dividing by
  // zero.
  return n ? std::sqrt(sum / n) : 0;
}

}  // namespace vorlan::testing
