#pragma once
// The audio encoder: queues the microphone's and the system sound's PCM as it arrives (on the
// capture threads, which only compute the microphone level and append), and on its own thread
// picks the source by the two switches (microphone alone, system sound alone, or both mixed),
// converts it to 44100 Hz stereo 16-bit, cuts it into AAC frames, encodes them and publishes each
// on MEDIA_AAC synchronously, so the outputs' handlers run on the encode thread. Converters,
// mixer, encoder and accumulation belong to the encode thread alone; each queue has its own mutex.
//
// Every whole frame waiting is encoded in the pass that completes it, so the delay through the
// encoder stays bounded whatever the capture's fragment size. Each AAC frame is stamped with the
// PTSHelper time at which its first sample was captured, as estimated from the arrival of its
// PCM (the AAC encoder's delay taken off; its priming frame, which holds no input, is not sent),
// and stamps follow the sample count, so they do not jitter with the encode thread's pace.
// The track runs from the live's start without a pause: while the chosen source brings nothing
// (before the captures first deliver, while the sound server is away, while the mixer waits for
// an input) silence goes on at the frame rate, and sound that then comes late for time already
// sent as silence (a capture's backlog after a stall) is dropped, as is sound that comes faster
// than time goes by, so stamps never pile up and the sound keeps its capture time. Time in which
// the encode thread did not run (the machine slept, the process was stopped) is filled only up to
// a second; a longer gap shows as a gap in the stamps, so no burst follows it.
// Stamps that count samples hold only while the samples keep pace with the clock: each source's
// converter is steered by a clock follower of its own (clock_follower.h), which squeezes or
// stretches that source's sound by as many ppm as its device runs off the media clock, so each
// source, and the mix of the two, keeps its place against the pictures for as long as a live runs.
// AAC that no output sends is not made: the encoder works only while a live runs, from a start an
// output service took (EVT_LIVE_STARTED) to the front end's stop (CMD_STOP_LIVE with a result
// holder) or the end of that live (EVT_LIVE_STOPPED: given up, or a start that waited failed; it
// names its live, so a late one cannot rest a newer live). Before the first start and between
// lives the encode thread sleeps and the PCM that comes is dropped unencoded (the microphone
// level still goes out). Each live begins afresh: the AAC encoder is opened again, the mixer is
// made anew and the track starts at the wake, so nothing from before the rest (the encoder's
// delay, the sound queued, what one source had brought beyond the other into the mixer, the
// silence of the rest) reaches it. The encode thread is named "EncodeAudio".
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "bus/live_generations.h"
#include "bus/records.h"
#include "foundation/thread/thread_annotations.h"
#include "service/encode/encode_audio_typedefs.h"
#include "service/service_base.h"

class EncodeAudio : public ServiceBase, public std::enable_shared_from_this<EncodeAudio> {
 public:
  // The media clock the encoder reads "now" from, in milliseconds: PTSHelper's unless given
  // another (a test's). Called on the capture threads and the encode thread.
  using Clock = std::function<uint32_t()>;

  EncodeAudio();
  explicit EncodeAudio(Clock clock);
  ~EncodeAudio() override;
  void Init() override;

  void OnMicrophonePcm(const std::shared_ptr<AudioFrame>& frame, std::nullptr_t);
  void OnSystemsoundPcm(const std::shared_ptr<AudioFrame>& frame, std::nullptr_t);
  void HandleDesktopEnable(bool enable, std::nullptr_t);
  void HandleMicEnable(bool enable, std::nullptr_t);
  void HandleLiveStarted(uint64_t live, std::nullptr_t);
  void HandleLiveStopped(uint64_t live, std::nullptr_t);
  void HandleStopLive(const std::shared_ptr<bool>& result, std::nullptr_t);

  // Ends the encode thread for an orderly end of the process and waits for it.
  void Shutdown();

  // The level (0 to 100) the front end shows for a microphone frame; false for a sample format
  // that has none (level 0).
  static bool MicLevel(const AudioFrame& frame, double& level);

 private:
  struct Queued {
    std::shared_ptr<AudioFrame> frame;
    uint32_t arrival = 0;  // media-clock time of arrival: the end of the frame's sound
  };
  // Converted PCM and the media-clock time at which its sound ended.
  using Pcm = std::shared_ptr<AudioFrame>;

  void EncodeThread();
  Pcm DoMicrophone();
  Pcm DoSystemsound();
  Pcm DoAudioMixer();
  Pcm Convert(const Queued& queued, DoAudioResampleSt& converter, const char* failure_line,
              const char* event_code);
  Queued PopMicPcm() EXCLUDES(mic_mutex_);
  Queued PopSysPcm() EXCLUDES(sys_mutex_);
  void ReportAudioBitrate(uint32_t bytes);
  bool Resting() const;
  // Sleeps while no live runs; false once the service ends. `live` is then the count of the
  // starts taken so far, which names the live that woke it.
  bool RestUntilLive(uint64_t& live) EXCLUDES(rest_mutex_);
  // A live has started since the one named, also when it ended between two looks.
  bool NewerLive(uint64_t live) EXCLUDES(rest_mutex_);
  void ClearQueues() EXCLUDES(mic_mutex_, sys_mutex_);

  const Clock clock_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Vorlan::Mutex mic_mutex_;
  std::deque<Queued> mic_queue_ GUARDED_BY(mic_mutex_);
  Vorlan::Mutex sys_mutex_;
  std::deque<Queued> sys_queue_ GUARDED_BY(sys_mutex_);
  DoAudioResampleSt mic_converter_{"Microphone"};
  DoAudioResampleSt sys_converter_{"Systemsound"};
  std::unique_ptr<DoAudioMixerSt> mixer_;  // made anew for each live
  std::atomic<bool> desktop_enabled_{false};
  std::atomic<bool> mic_enabled_{false};
  LiveGenerations live_;  // at rest unless a live runs
  Vorlan::Mutex rest_mutex_;  // with rest_signal_: a start or the end wakes the resting thread
  std::condition_variable_any rest_signal_;
  uint64_t starts_ GUARDED_BY(rest_mutex_) = 0;  // the lives started so far
  uint32_t report_bytes_ = 0;
  int64_t last_report_ms_ = 0;  // the steady clock's origin until the first report
};
