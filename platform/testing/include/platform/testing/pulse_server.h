#pragma once
// A private PulseAudio server for tests, run by the end-to-end harness's pulse.py ("serve"). It
// has the default sink "speakers" (its monitor is the system sound), the sink "micfeed" and the
// mono 48000 Hz microphone "testmic" that hears what plays into "micfeed". The constructor points
// PULSE_SERVER of this process at it; the destructor ends the server and every tone.
#include <string>
#include <sys/types.h>

namespace vorlan::testing {

class PulseServer {
 public:
  static constexpr const char* kMicSink = "micfeed";
  static constexpr const char* kMicSource = "testmic";
  static constexpr const char* kMicDescription = "Test Microphone";
  static constexpr const char* kSystemSink = "speakers";

  // Throws std::runtime_error when the server does not come up.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& address() const { return address_; }
  // Plays a sine into sink (for ten minutes); the id ends it with StopTone.
  int PlayTone(const std::string& sink, double frequency, int amplitude = 10000);
  void StopTone(int id);
  // pactl with the given arguments (split at spaces); its exit status.
  int Pactl(const std::string& arguments);
  // Loads a module (arguments split at spaces); its index, -1 when it fails to load.
  int LoadModule(const std::string& arguments);
  void UnloadModule(int index);
  // Kills the server as a crash would (its tones end with it); Restart starts it again at the
  // same address with the same devices (and kills it first when it still runs).
  void Kill();
  void Restart();

 private:
  std::string Ask(const std::string& command);
  // Ends the server (pulse.py stops it when its input closes) and waits for it.
  void Close();

  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  std::string pending_;
  std::string address_;
};

}  // namespace vorlan::testing
