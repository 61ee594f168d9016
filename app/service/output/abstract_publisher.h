#pragma once
// What travels to the publishers, and the two interfaces between publishers and their owners.
// Ownership runs downwards only: an owner holds its publishers by shared_ptr, a publisher knows
// its owner through a weak reference, so no owner is kept alive by what it owns.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/records.h"
#include "foundation/thread/thread_annotations.h"

// The wall clock in ms since 1970 (UTC), as the front end's messages carry time.
inline int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One unit handed to publishers: an AAC frame, or H.264 NAL units with their start codes. Never
// changed after it is handed over; shared by every publisher of a group.
struct StreamData {
  std::vector<uint8_t> data;
  uint32_t pts = 0;  // milliseconds, from the frame that produced the unit
  bool pictureEnd = false;  // H.264: the unit completes its picture
};

// Receives a group's or a publisher's connection changes, on the notifying publisher's thread.
class AbstractPublishCallback {
 public:
  virtual ~AbstractPublishCallback() = default;
  virtual void OnConnected() = 0;
  virtual void OnDisconnected() = 0;
};

// Pushes the encoded streams to one server, or (MultiPublisher) to several.
class AbstractPublisher {
 public:
  AbstractPublisher() = default;
  explicit AbstractPublisher(const std::shared_ptr<AbstractPublishCallback>& owner)
      : callback(owner) {}
  virtual ~AbstractPublisher() = default;
  AbstractPublisher(const AbstractPublisher&) = delete;
  AbstractPublisher& operator=(const AbstractPublisher&) = delete;

  virtual void Init() = 0;
  virtual bool Start() = 0;
  // Ends what Start began: nothing stays published, and nothing publishes again before the next
  // Start. The publisher and its liveness checks (and their reports) stay.
  virtual void Stop() = 0;
  virtual void EnableOnlyAudioMode() = 0;
  virtual void SetAudioParameter(int a, int b, int c, int d) = 0;
  virtual void SetVideoParameter(int width, int height, int bitrate, int fps) = 0;
  virtual void SetH264Data(std::shared_ptr<StreamData> unit) = 0;
  virtual void SetAacData(std::shared_ptr<StreamData> unit) = 0;
  virtual bool IsServerOnline() = 0;
  // Appends what a front end is shown of each server this publisher publishes to.
  virtual void AppendStates(std::vector<ServerState>&) {}
  // The reason a server gave for refusing the last start ("stream name in use", "publish
  // refused", "connection refused"); empty when it gave none. Never names the stream.
  virtual std::string RefusalReason() { return {}; }

  // Run the owner's handler on the calling thread when the owner still lives.
  void NotifyConnected();
  void NotifyDisconnected();

  // The owner is adopted on one thread while the publisher's checks may notify on another.
  void SetCallback(const std::weak_ptr<AbstractPublishCallback>& owner) EXCLUDES(callbackMutex_);

 private:
  std::shared_ptr<AbstractPublishCallback> Owner() EXCLUDES(callbackMutex_);

  Vorlan::Mutex callbackMutex_;
  std::weak_ptr<AbstractPublishCallback> callback GUARDED_BY(callbackMutex_);
};
