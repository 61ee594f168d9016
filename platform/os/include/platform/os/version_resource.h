#pragma once
// Stand-in for the version resource (version.dll): the file and product version of an
// executable or library, compiled into the ELF section ".vorlan_version" of every binary that
// links this part of the layer (from the top project's VERSION), translation 0804/04b0.
// A file without that section has no version information.
#include <cstdint>

namespace Platform {

struct FixedFileInfo {
  uint32_t signature = 0xFEEF04BD;
  uint32_t structVersion = 0x00010000;
  uint32_t fileVersionMS = 0;
  uint32_t fileVersionLS = 0;
  uint32_t productVersionMS = 0;
  uint32_t productVersionLS = 0;
  uint32_t fileFlagsMask = 0;
  uint32_t fileFlags = 0;
  uint32_t fileOS = 0;
  uint32_t fileType = 0;
  uint32_t fileSubtype = 0;
  uint32_t fileDateMS = 0;
  uint32_t fileDateLS = 0;
};

// The size of the file's version block; 0 with kErrorResourceTypeNotFound without one.
uint32_t GetFileVersionInfoSizeW(const wchar_t* path, uint32_t* handle);
// Copies the version block (at most `length` bytes) into `data`.
bool GetFileVersionInfoW(const wchar_t* path, uint32_t handle, uint32_t length, void* data);
// "\" gives the FixedFileInfo, "\VarFileInfo\Translation" the (language, code page) pairs; the
// pointer points into `block`.
bool VerQueryValueW(const void* block, const wchar_t* subBlock, void** buffer, uint32_t* length);

constexpr uint32_t kErrorResourceTypeNotFound = 1813;

}  // namespace Platform
