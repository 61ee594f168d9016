/*
 * Exercises microphone and loopback capture, and the device listing, against a test sound server
 * that the whole suite shares. Most tests hand a capture the callback of a Recorder, wait on it
 * until enough samples have come, then check sizes, rate and tone amplitude. The outage test also
 * gathers log lines through a process-wide sink. A test that suspends a source, kills the server
 * or changes its address must put it back, since the next test uses the same server.
 */
#include "voxa_audio_capture/audio_capture.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/aac_probe.h"
#include "platform/testing/pulse_server.h"

namespace voxa::audio_capture {
namespace {

using vorlan::testing::PulseServer;

// What a capture delivered, collected on its thread.
struct Recorder {
  // Guards the fields the callback writes. The tests read format, channels, rate and sizes
  // directly only after Stop.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<unsigned> sizes;
  std::vector<int16_t> first_channel;  // 16-bit sound of the first channel
  unsigned long format = 0;
  unsigned channels = 0;
  unsigned rate = 0;
  bool on_caller_thread = false;
  // Taken when the Recorder is constructed, so it must be built on the thread that calls Start.
  pthread_t caller = pthread_self();

  // The returned function keeps a raw pointer to this Recorder, so the Recorder must outlive the
  // capture. The tests declare it first, which makes it the last to be destroyed.
  PcmCallback Callback() {
    return [this](const unsigned char* data, unsigned size, unsigned long f, unsigned ch,
                  unsigned r) {
      std::lock_guard<std::mutex> lock(mutex);
      if (pthread_equal(pthread_self(), caller)) on_caller_thread = true;
      sizes.push_back(size);
      format = f;
      channels = ch;
      rate = r;
      // Buffers in another format are counted in sizes but add no samples. The step is one whole
      // frame: with two channels, i runs 0, 4, 8, picking the first channel each time.
      if (f == 2 && ch > 0) {
        for (unsigned i = 0; i + 2 <= size; i += 2 * ch) {
          int16_t s;
          // Copied bytewise because a byte pointer carries no promise of int16_t alignment.
          std::memcpy(&s, data + i, 2);
          first_channel.push_back(s);
        }
      }
      arrived.notify_all();
    };
  }

  // Waits until `samples` samples of the first channel have arrived.
  bool WaitFor(size_t samples, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The predicate is tested under the lock before any waiting, so samples that came earlier
    // count. The result is false if the limit passes first.
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return first_channel.size() >= samples; });
  }

  // Measures only the newest sound, so silence from before the tone began does not lower the
  // result. At 48000 Hz that is 12000 samples, or fewer if fewer have arrived.
  double Amplitude(double frequency) {
    std::lock_guard<std::mutex> lock(mutex);
    // The last quarter second, as stereo pairs for the probe's layout.
    const size_t n = std::min<size_t>(first_channel.size(), rate / 4);
    std::vector<int16_t> pairs;
    for (size_t i = first_channel.size() - n; i < first_channel.size(); ++i) {
      pairs.push_back(first_channel[i]);
      pairs.push_back(0);
    }
    return vorlan::testing::ToneAmplitude(pairs, 0, n, 0, frequency, rate);
  }

  size_t Samples() {
    std::lock_guard<std::mutex> lock(mutex);
    return first_channel.size();
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes.size();
  }
};

// One server is started before the first test and deleted after the last, and every test reaches
// it through the static pointer.
class AudioCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = new PulseServer; }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  static PulseServer* pulse_;
};
PulseServer* AudioCaptureTest::pulse_ = nullptr;

// The library's log lines, as the process-wide sink receives them.
std::mutex g_log_mutex;
// Never cleared, so LinesWith counts over the whole process. Its exact totals hold because a
// single test installs the sink.
std::vector<std::string> g_log;

// Keeps the text alone. It takes the lock because lines may come from capture threads while the
// test thread runs.
void CollectLog(const char*, int, const char*, int, const char* text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(text);
}

size_t LinesWith(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return static_cast<size_t>(std::count_if(g_log.begin(), g_log.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// Sets nothing but the id, which shows that the id is enough for Start to find the device.
AudioDeviceInfo Named(const std::wstring& id) {
  AudioDeviceInfo info;
  info.id = id;
  return info;
}

TEST_F(AudioCaptureTest, ListsTheMicrophonesButNoMonitor) {
  AudioDeviceEnumerate enumerate(Microphone);
  const std::vector<AudioDeviceInfo> devices = enumerate.GetDeviceInfoCollection();
  // PulseAudio lists a monitor source for each sink, so a size of exactly one is what proves the
  // monitors were left out.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, L"testmic");
  EXPECT_EQ(devices[0].name, L"Test Microphone");
  EXPECT_EQ(devices[0].channels, 1);
  EXPECT_EQ(devices[0].rate, 48000);
}

TEST_F(AudioCaptureTest, MicrophoneDeliversWhatItHearsInTenMillisecondBuffersOnItsOwnThread) {
  const int tone = pulse_->PlayTone(PulseServer::kMicSink, 300, 10000);
  Recorder recorder;
  MicrophoneCapture capture;
  capture.RegisterDataCallback(recorder.Callback());
  ASSERT_TRUE(capture.Start(Named(L"testmic"), 2));
  // Two seconds of mono sound at 48000 Hz, far more than the quarter second Amplitude looks at.
  ASSERT_TRUE(recorder.WaitFor(2 * 48000));
  capture.Stop();
  // Counted once Stop has returned. The same count 100 ms later shows that no late callback ran.
  const size_t after_stop = recorder.Count();
  pulse_->StopTone(tone);

  EXPECT_FALSE(recorder.on_caller_thread);
  EXPECT_EQ(recorder.format, 2u);
  EXPECT_EQ(recorder.channels, 1u);
  EXPECT_EQ(recorder.rate, 48000u);
  // About 10 ms a buffer (960 bytes of 48000 Hz mono 16-bit); the server may merge a few.
  std::vector<unsigned> sizes = recorder.sizes;
  // Checks the median, so a few merged buffers do not fail the test. The limit of 1920 bytes is 20
  // ms of sound.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_LE(sizes[sizes.size() / 2], 2 * 960u);
  EXPECT_NEAR(recorder.Amplitude(300), 10000, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder.Count(), after_stop) << "nothing arrives after Stop";
}

TEST_F(AudioCaptureTest, MicrophoneRefusesARecordThatNamesNoPresentMicrophone) {
  // A vanished microphone must not be replaced by the default one.
  for (const std::wstring& id : {std::wstring(), std::wstring(L"gone"),
                                 std::wstring(L"speakers.monitor")}) {
    SCOPED_TRACE(std::string(id.begin(), id.end()));
    Recorder recorder;
    MicrophoneCapture capture;
    capture.RegisterDataCallback(recorder.Callback());
    EXPECT_FALSE(capture.Start(Named(id), 2));
    // Stop must also be harmless after a Start that returned false.
    capture.Stop();
    EXPECT_EQ(recorder.Count(), 0u);
  }
}

TEST_F(AudioCaptureTest, LoopbackCapturesTheDefaultOutputDevice) {
  const int tone = pulse_->PlayTone(PulseServer::kSystemSink, 1000, 8000);
  Recorder recorder;
  LookbackCapture capture;
  capture.RegisterDataCallback(recorder.Callback());
  // With no id given, the capture has to pick the default output itself.
  AudioDeviceInfo none;
  none.loopback = true;
  ASSERT_TRUE(capture.Start(none, 2));
  // Two seconds at 44100 Hz, or about 1.84 seconds if the sink runs at 48000 Hz.
  ASSERT_TRUE(recorder.WaitFor(2 * 44100));
  capture.Stop();
  pulse_->StopTone(tone);
  EXPECT_EQ(recorder.format, 2u);
  EXPECT_EQ(recorder.channels, 2u);
  // The sink's own rate, or its alternate rate while a 48000 Hz tone plays.
  EXPECT_TRUE(recorder.rate == 44100u || recorder.rate == 48000u) << recorder.rate;
  EXPECT_NEAR(recorder.Amplitude(1000), 8000, 800);
}

// Stop has to return even when no more buffers arrive, so it cannot depend on a further callback.
TEST_F(AudioCaptureTest, StopReturnsWhileTheSourceIsSuspended) {
  Recorder recorder;
  MicrophoneCapture capture;
  capture.RegisterDataCallback(recorder.Callback());
  ASSERT_TRUE(capture.Start(Named(L"testmic"), 2));
  ASSERT_TRUE(recorder.WaitFor(4800));
  ASSERT_EQ(pulse_->Pactl("suspend-source testmic 1"), 0);
  // Lets buffers already on their way arrive before the count is taken. The second pause then
  // shows that the count stands still.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t suspended = recorder.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(recorder.Count(), suspended) << "a suspended source delivers nothing";
  capture.Stop();
  // Later tests use the same source, so it must be resumed.
  ASSERT_EQ(pulse_->Pactl("suspend-source testmic 0"), 0);
}

TEST_F(AudioCaptureTest, BothCapturesComeBackWithTheSoundServerAndLogOnlyTheChanges) {
  // Installed before either Start, so the first "capturing" line of each capture is counted.
  SetVoxaAudioCaptureLogCallback(&CollectLog);
  Recorder microphone_sound;
  Recorder system_sound;
  MicrophoneCapture microphone;
  LookbackCapture loopback;
  microphone.RegisterDataCallback(microphone_sound.Callback());
  loopback.RegisterDataCallback(system_sound.Callback());
  ASSERT_TRUE(microphone.Start(Named(L"testmic"), 2));
  ASSERT_TRUE(loopback.Start(AudioDeviceInfo{}, 2));
  // Both captures must be delivering before the server is killed, otherwise there would be no
  // running capture to lose.
  ASSERT_TRUE(microphone_sound.WaitFor(4800));
  ASSERT_TRUE(system_sound.WaitFor(4800));

  pulse_->Kill();
  // Long enough for several tries against the absent server.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // Taken during the outage, so the waits below can be met only by sound that arrives after the
  // restart.
  const size_t microphone_before = microphone_sound.Samples();
  const size_t system_before = system_sound.Samples();
  pulse_->Restart();
  // Started after the restart because playing streams do not survive their server. A second of new
  // samples is awaited, so Amplitude sees only sound from after the outage.
  pulse_->PlayTone(PulseServer::kMicSink, 300, 10000);
  pulse_->PlayTone(PulseServer::kSystemSink, 1000, 8000);
  // A try a second, then the null sinks' first block: well within this on a loaded machine.
  EXPECT_TRUE(microphone_sound.WaitFor(microphone_before + 48000, std::chrono::seconds(15)));
  EXPECT_TRUE(system_sound.WaitFor(system_before + 44100, std::chrono::seconds(15)));
  EXPECT_NEAR(microphone_sound.Amplitude(300), 10000, 1000);
  EXPECT_NEAR(system_sound.Amplitude(1000), 8000, 800);
  microphone.Stop();
  loopback.Stop();
  SetVoxaAudioCaptureLogCallback(nullptr);

  EXPECT_EQ(LinesWith("ended"), 2u) << "one line for each lost capture";
  EXPECT_EQ(LinesWith("capturing \"testmic\""), 2u) << "the start and the return";
  EXPECT_EQ(LinesWith("capturing \"speakers.monitor\""), 2u);
  EXPECT_EQ(LinesWith("cannot reach the sound server"), 0u) << "the tries are not logged";
}

TEST_F(AudioCaptureTest, NothingStartsWithoutASoundServer) {
  // The environment belongs to the whole process, so the working address is kept and put back at
  // the end for other tests.
  const std::string address = pulse_->address();
  setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  MicrophoneCapture microphone;
  LookbackCapture loopback;
  EXPECT_FALSE(microphone.Start(Named(L"testmic"), 2));
  EXPECT_FALSE(loopback.Start(AudioDeviceInfo{}, 2));
  // Listing devices without a server gives an empty list rather than an error.
  EXPECT_TRUE(AudioDeviceEnumerate(Microphone).GetDeviceInfoCollection().empty());
  setenv("PULSE_SERVER", address.c_str(), 1);
}

}  // namespace
}  // namespace voxa::audio_capture
