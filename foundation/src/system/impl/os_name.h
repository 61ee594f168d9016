#pragma once
// Names of Windows releases and processor architectures from their codes.
#include <cstdint>
#include <string>

namespace Vorlan {

// The release name of a Windows version (product type 1: workstation) with " " and the service
// pack text appended when that is not empty.
std::string WindowsReleaseName(uint32_t major, uint32_t minor, uint8_t productType,
                               const std::string& servicePack);
// The family name of a platform id of the basic version record.
std::string WindowsFamilyName(uint32_t platformId, uint32_t minor);
std::string ProcessorArchitectureName(uint16_t code);

}  // namespace Vorlan
