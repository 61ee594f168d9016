#pragma once
// The RTMP library and the liveness page behind real RtmpPublishers, without a server. One
// FakeRtmpServer stands for the server of a publisher: whether it takes a publication, whether its
// page answers, and what the adapters made for it did. An adapter that was started holds or
// retries a publication until it is destroyed, as the library does; a start that is taken reports
// the connection before StartPublish returns.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/output/rtmp_publisher.h"

namespace corvane_test {

class FakeRtmpServer {
 public:
  std::atomic<bool> takes{true};   // a start is accepted
  std::atomic<bool> page{true};    // the liveness page answers
  std::atomic<int> made{0};        // adapters made
  std::atomic<int> alive{0};       // adapters made and not yet destroyed
  std::atomic<int> publishing{0};  // adapters started and not yet destroyed
  std::atomic<int> units{0};       // units handed to an adapter
  std::function<void()> onStart;   // runs at the beginning of each StartPublish

  RtmpPublisherLinks Links();

  // The library of the newest adapter loses its connection.
  void Drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (newest_) newest_->OnRtmpDisconnect();
  }
  // The library of the newest adapter has used up its retries.
  void GiveUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (newest_) newest_->OnRtmpStatus(kStrevoFailed);
  }

 private:
  friend class FakeRtmpAdapter;
  std::mutex mutex_;
  StreamRtmpPushCallback* newest_ = nullptr;  // guarded by mutex_
};

class FakeRtmpAdapter : public RtmpAdapter {
 public:
  FakeRtmpAdapter(FakeRtmpServer& server, StreamRtmpPushCallback& callback) : server_(server), callback_(callback) {
    ++server_.made;
    ++server_.alive;
    std::lock_guard<std::mutex> lock(server_.mutex_);
    server_.newest_ = &callback_;
  }
  ~FakeRtmpAdapter() override {
    if (started_) --server_.publishing;
    --server_.alive;
  }

  bool StartPublish() override {
    if (started_) return connected_;  // a second call tells whether a connection stands
    if (server_.onStart) server_.onStart();
    started_ = true;
    ++server_.publishing;
    connected_ = server_.takes;
    if (connected_) callback_.OnRtmpConnected();
    return connected_;
  }
  void EnableOnlyAudioMode() override {}
  void SetAudioParameter(int, int, int, int) override {}
  void SetVideoParameter(int, int, int, int) override {}
  void SetH264Data(uint8_t*, int, unsigned int, bool) override { ++server_.units; }
  void SetAacData(uint8_t*, int, unsigned int) override { ++server_.units; }

 private:
  FakeRtmpServer& server_;
  StreamRtmpPushCallback& callback_;
  bool started_ = false;
  bool connected_ = false;
};

inline RtmpPublisherLinks FakeRtmpServer::Links() {
  RtmpPublisherLinks links;
  links.makeAdapter = [this](StreamRtmpPushCallback& callback, const std::string&, int) -> std::unique_ptr<RtmpAdapter> {
    return std::make_unique<FakeRtmpAdapter>(*this, callback);
  };
  links.checkServer = [this](const std::string&, unsigned short) { return page.load(); };
  return links;
}

}  // namespace corvane_test
