/*
 * Loads a file's version resource into memory and reads the file and product versions out of it.
 * Load must come first: it fills the block that both getters query, and with no block they answer
 * a default Version. Nothing here throws for a file without version data; Load answers false
 * instead.
 */
#include "foundation/system/file_version_info.h"

#include <cstdio>
#include <vector>

#include "foundation/string/string_convert.h"
#include "platform/os/version_resource.h"

namespace Vorlan {

struct FileVersionInfo::Data {
  std::wstring translationKey;
  std::vector<uint8_t> block;  // empty: none loaded
};

namespace {

// The returned pointer points into the block itself, so it is valid only while the block is
// neither changed nor freed.
const Platform::FixedFileInfo* FixedInfo(const std::vector<uint8_t>& block) {
  if (block.empty()) return nullptr;
  void* buffer = nullptr;
  uint32_t length = 0;
  if (!Platform::VerQueryValueW(block.data(), L"\\", &buffer, &length) ||
      length < sizeof(Platform::FixedFileInfo)) {
    return nullptr;
  }
  return static_cast<const Platform::FixedFileInfo*>(buffer);
}

// Each 32-bit half packs two 16-bit parts, high part first: 0x000A0002 and 0x00030004 give
// 10.2.3.4.
Version FromParts(uint32_t ms, uint32_t ls) {
  return Version(ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

}  // namespace

FileVersionInfo::FileVersionInfo() : data_(std::make_unique<Data>()) {}
// Defined here, where Data is complete, because unique_ptr needs the full type to delete it.
FileVersionInfo::~FileVersionInfo() = default;

bool FileVersionInfo::Load(const std::string& path) {
  std::wstring widePath = Utf8ToWide(path);
  if (widePath.compare(0, 4, L"\\??\\") == 0) widePath.erase(0, 4);
  uint32_t handle = 0;
  const uint32_t size = Platform::GetFileVersionInfoSizeW(widePath.c_str(), &handle);
  if (size == 0) return false;
  data_->block.assign(size, 0);
  if (!Platform::GetFileVersionInfoW(widePath.c_str(), handle, size, data_->block.data())) {
    data_->block.clear();
    return false;
  }
  void* buffer = nullptr;
  uint32_t length = 0;
  // The translation entry holds a language and a code page of 16 bits each. Without one Load
  // answers false, yet the block stays loaded and the version getters can still read it.
  if (!Platform::VerQueryValueW(data_->block.data(), L"\\VarFileInfo\\Translation", &buffer,
                                &length) ||
      length < 2 * sizeof(uint16_t)) {
    return false;
  }
  const auto* translation = static_cast<const uint16_t*>(buffer);
  wchar_t key[16];
  // Forms the eight-digit name that string tables carry in the resource: 0x0409 and 0x04B0 become
  // "040904b0".
  std::swprintf(key, 16, L"%04x%04x", translation[0], translation[1]);
  data_->translationKey = key;
  return true;
}

Version FileVersionInfo::GetFileVersion() const {
  const auto* info = FixedInfo(data_->block);
  return info ? FromParts(info->fileVersionMS, info->fileVersionLS) : Version();
}

Version FileVersionInfo::GetProductVersion() const {
  const auto* info = FixedInfo(data_->block);
  return info ? FromParts(info->productVersionMS, info->productVersionLS) : Version();
}

}  // namespace Vorlan
