#pragma once
#include <cstdint>
#include <string>

namespace Vorlan {

class ProcessImpl {
 public:
  uint32_t id = 0;
  std::string name;
  uint32_t parentId = 0xFFFFFFFF;
  std::string path;  // empty until resolved
  uint32_t sessionId = 0xFFFFFFFF;
};

}  // namespace Vorlan
