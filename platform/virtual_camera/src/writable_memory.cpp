#include "platform/virtual_camera/writable_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace Platform {

namespace {

std::string ReadMaps() {
  std::string text;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  bool usable = false;  // private, writable, anonymous and unnamed
};

// One line: "start-end perms offset dev inode [path]".
bool ParseLine(const char* line, const char* lineEnd, Mapping& out) {
  char* next = nullptr;
  out.start = std::strtoull(line, &next, 16);
  if (next >= lineEnd || *next != '-') return false;
  out.end = std::strtoull(next + 1, &next, 16);
  if (next + 5 > lineEnd || *next != ' ') return false;
  const char* perms = next + 1;
  const bool writable = perms[1] == 'w';
  const bool isPrivate = perms[3] == 'p';
  const char* p = perms + 4;
  // offset, dev, inode
  for (int field = 0; field < 3; ++field) {
    while (p < lineEnd && *p == ' ') ++p;
    const char* fieldStart = p;
    while (p < lineEnd && *p != ' ') ++p;
    if (field == 2 && !(p - fieldStart == 1 && *fieldStart == '0')) {
      out.usable = false;  // backed by a file or shared memory
      return true;
    }
  }
  while (p < lineEnd && *p == ' ') ++p;
  const bool named = p < lineEnd;  // "[heap]", "[stack]", "[anon:...]", ...
  out.usable = writable && isPrivate && !named;
  return true;
}

}  // namespace

bool IsPrivateWritableMemory(uintptr_t address, uint64_t size) {
  const uint64_t first = address;
  if (first == 0 || size == 0 || first + size < first) return false;
  const uint64_t last = first + size;  // one past the end
  const std::string maps = ReadMaps();
  uint64_t covered = first;  // the range is usable up to here
  const char* line = maps.data();
  const char* end = line + maps.size();
  while (line < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', end - line));
    if (!lineEnd) lineEnd = end;
    Mapping mapping;
    if (ParseLine(line, lineEnd, mapping) && mapping.start <= covered && covered < mapping.end) {
      // Lines are in address order; a range may run through adjacent usable mappings.
      if (!mapping.usable) return false;
      covered = mapping.end;
      if (covered >= last) return true;
    }
    line = lineEnd + 1;
  }
  return false;
}

}  // namespace Platform
