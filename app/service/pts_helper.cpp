#include "service/pts_helper.h"

#include "platform/os/tick_count.h"

PTSHelper::PTSHelper() : base_(Platform::GetTickCount()) {}

PTSHelper& PTSHelper::Instance() {
  static PTSHelper instance;
  return instance;
}

int PTSHelper::GetPTS() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unsigned subtraction: a wrap of the tick count since creation still gives the elapsed time.
  return static_cast<int>(Platform::GetTickCount() - base_);
}
