#include "foundation/version.h"

namespace Vorlan {

Version::Version() = default;

Version::Version(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision)
    : major_(major), minor_(minor), build_(build), revision_(revision) {}

std::string Version::ToString() const {
  return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(build_) +
         "." + std::to_string(revision_);
}

}  // namespace Vorlan
