#pragma once
// The process-wide media clock: milliseconds since its first use, as a 32-bit count that wraps
// after about 49.7 days. The encoders stamp what they queue or encode with it. Thread-safe.
#include <cstdint>
#include <mutex>

class PTSHelper {
 public:
  virtual ~PTSHelper() = default;
  static PTSHelper& Instance();
  int GetPTS();

 private:
  PTSHelper();
  std::mutex mutex_;
  uint32_t base_;  // the tick count at creation
};
