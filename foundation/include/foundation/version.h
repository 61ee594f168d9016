#pragma once
// A four-part version number (major.minor.build.revision), default 0.0.0.0. A plain value.
#include <cstdint>
#include <string>

namespace Vorlan {

class Version {
 public:
  Version();
  Version(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision);

  // The four parts in decimal joined by ".", e.g. "1.3.4.741".
  std::string ToString() const;

 private:
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  uint32_t build_ = 0;
  uint32_t revision_ = 0;
};

}  // namespace Vorlan
