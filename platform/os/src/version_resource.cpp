/*
 * Embeds a version record in a section of the binary and reads such records back from ELF files on
 * disk. The size call and the data call each open and parse the file afresh through ReadSection,
 * and both set the last error on failure. VerQueryValueW then hands out pointers into the caller's
 * buffer, so that buffer must outlive them.
 */
#include "platform/os/version_resource.h"

#include <elf.h>

#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/os/text.h"

namespace Platform {
namespace {

// The section attribute of kVersionBlock repeats this literal; if the two differ, ReadSection no
// longer finds the record.
constexpr char kSectionName[] = ".vorlan_version";

// This is the layout in the file, and ReadSection accepts only a section of exactly this size, so
// adding a field makes files with the old layout unreadable. The translation query returns
// language and codePage as one pair, so they must stay adjacent and in this order.
struct VersionBlock {
  char magic[8];
  FixedFileInfo fixed;
  uint16_t language;
  uint16_t codePage;
};

// Packs two 16-bit parts into one word: High(3, 7) is 0x00030007.
constexpr uint32_t High(uint32_t a, uint32_t b) { return (a << 16) | (b & 0xFFFF); }

// Kept in every binary that links this file; read back from the file, never from memory, so a
// library reports its own version and not its host's.
__attribute__((used, section(".vorlan_version"))) const VersionBlock kVersionBlock = {
    {'V', 'O', 'R', 'L', 'V', 'E', 'R', '1'},
    {0xFEEF04BD, 0x00010000, High(VORLAN_VERSION_MAJOR, VORLAN_VERSION_MINOR),
     High(VORLAN_VERSION_PATCH, VORLAN_VERSION_TWEAK),
     High(VORLAN_VERSION_MAJOR, VORLAN_VERSION_MINOR),
     High(VORLAN_VERSION_PATCH, VORLAN_VERSION_TWEAK), 0x3F, 0, 0x40004, 1, 0, 0, 0},
    0x0804,
    0x04b0};

// A short read or a failed seek leaves the stream in a failed state, so the result is true only
// when all the bytes arrived.
template <typename T>
bool ReadAt(std::ifstream& in, uint64_t offset, T* out, size_t count = 1) {
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out), sizeof(T) * count));
}

// The bytes of the version section of the ELF file at `path`.
bool ReadSection(const wchar_t* path, std::string* content) {
  if (path == nullptr) return false;
  std::ifstream in(ToUtf8(path), std::ios::binary);
  Elf64_Ehdr header{};
  // The section table is read below as an array of Elf64_Shdr, so the entry size must match
  // exactly, and the index of the name table must lie inside it.
  if (!in || !ReadAt(in, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum) {
    return false;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!ReadAt(in, header.e_shoff, sections.data(), sections.size())) return false;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  // The size comes from the file; the 16 MiB limit keeps a damaged header from causing a huge
  // allocation.
  if (names.sh_size > (1u << 24)) return false;
  std::string strtab(names.sh_size, '\0');
  if (!ReadAt(in, names.sh_offset, &strtab[0], strtab.size())) return false;
  for (const auto& s : sections) {
    // The string's own terminating NUL stops strcmp even when the last name in the table has none.
    if (s.sh_name >= strtab.size() || std::strcmp(strtab.c_str() + s.sh_name, kSectionName) != 0) {
      continue;
    }
    // A NOBITS section takes no space in the file, so its offset leads to no record.
    if (s.sh_type == SHT_NOBITS || s.sh_size != sizeof(VersionBlock)) return false;
    content->assign(s.sh_size, '\0');
    return ReadAt(in, s.sh_offset, &(*content)[0], content->size()) &&
           std::memcmp(content->data(), kVersionBlock.magic, sizeof kVersionBlock.magic) == 0;
  }
  return false;
}

}  // namespace

uint32_t GetFileVersionInfoSizeW(const wchar_t* path, uint32_t* handle) {
  if (handle) *handle = 0;
  std::string content;
  if (!ReadSection(path, &content)) {
    SetLastError(kErrorResourceTypeNotFound);
    return 0;
  }
  return static_cast<uint32_t>(content.size());
}

bool GetFileVersionInfoW(const wchar_t* path, uint32_t /*handle*/, uint32_t length, void* data) {
  std::string content;
  if (data == nullptr || !ReadSection(path, &content)) {
    SetLastError(kErrorResourceTypeNotFound);
    return false;
  }
  std::memcpy(data, content.data(), std::min<size_t>(length, content.size()));
  return true;
}

// The block carries no length to check, so it must hold a full record, copied with at least the
// length GetFileVersionInfoSizeW gave.
bool VerQueryValueW(const void* block, const wchar_t* subBlock, void** buffer, uint32_t* length) {
  if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) {
    return false;
  }
  auto* version = static_cast<const VersionBlock*>(block);
  if (std::wcscmp(subBlock, L"\\") == 0) {
    *buffer = const_cast<FixedFileInfo*>(&version->fixed);
    *length = sizeof(FixedFileInfo);
    return true;
  }
  if (std::wcscmp(subBlock, L"\\VarFileInfo\\Translation") == 0) {
    *buffer = const_cast<uint16_t*>(&version->language);
    *length = 2 * sizeof(uint16_t);
    return true;
  }
  return false;
}

}  // namespace Platform
