#include "platform/os/thread_name.h"

#include <pthread.h>

namespace Platform {
namespace {

thread_local std::string t_threadName;

constexpr size_t kKernelNameBytes = 15;

// Cuts at a character boundary so the kernel never holds half a UTF-8 sequence.
std::string KernelPrefix(const std::string& name) {
  if (name.size() <= kKernelNameBytes) return name;
  size_t end = kKernelNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

void SetCurrentThreadName(const std::string& utf8Name) {
  t_threadName = utf8Name;
  pthread_setname_np(pthread_self(), KernelPrefix(utf8Name).c_str());
}

std::string GetCurrentThreadName() { return t_threadName; }

std::string GetCurrentThreadKernelName() {
  char buffer[kKernelNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0) return std::string();
  return buffer;
}

}  // namespace Platform
