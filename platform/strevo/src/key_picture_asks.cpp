#include "key_picture_asks.h"

#include <utility>

namespace strevo {
namespace {

using namespace std::chrono_literals;
constexpr auto kAskInterval = 100ms;

}  // namespace

void KeyPictureAsks::SessionBegins() {
  awaitingKey_ = true;
  wanted_ = false;
}

void KeyPictureAsks::Picture(bool key, Clock::time_point now) {
  if (!awaitingKey_) return;
  // A picture the session cannot start with: the request for a key picture went astray or is
  // still on its way; ask again, not at every picture.
  if (key)
    awaitingKey_ = false;
  else if (now - lastAsk_ >= kAskInterval)
    wanted_ = true;
}

bool KeyPictureAsks::TakeWanted() { return std::exchange(wanted_, false); }

}  // namespace strevo
