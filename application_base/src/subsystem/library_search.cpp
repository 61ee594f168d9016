/*
 * Collects the library files below a folder and opens them one at a time. Find walks the tree and
 * records path, folder, stem and the result of the protection check for each match; Open turns one
 * such entry into a loaded library with its instantiate symbol resolved, or logs the reason and
 * returns null. The folder travels with the entry because Open sets the DLL search directory from
 * it before loading. The callback that runs before a library is freed is attached last, so a
 * library that failed to open never triggers it.
 */
#include "application_base/subsystem/library_search.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "application_base/log/log_line.h"
#include "foundation/exception/framework_exception.h"
#include "foundation/string/string_convert.h"
#include "platform/os/last_error.h"
#include "platform/os/library.h"

namespace Vorlan {
namespace LibrarySearch {

namespace {

constexpr char kLibraryExtension[] = ".dll";

// The extension is compared ignoring case, the suffix exactly: with suffix "_vsystem",
// "a_vsystem.DLL" gives the stem "a_vsystem" and matches, while "a_VSYSTEM.dll" does not. Only the
// last dot counts, so "a_vsystem.dll.bak" fails.
bool Matches(const std::string& name, const std::string& suffix, std::string* stem) {
  if (name == "." || name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot);
  if (ICompareAt(extension, 0, extension.size(), kLibraryExtension) != 0) return false;
  *stem = name.substr(0, dot);
  return EndsWith(*stem, suffix);
}

// Folder entries in name order, letter case ignored first, so the walk does not depend on the
// order in which the file system happens to list them.
bool NameOrder(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string x = a.filename().string(), y = b.filename().string();
  std::string lx = x, ly = y;
  ToLower(lx);
  ToLower(ly);
  // Names that differ only in case fall back to the exact comparison; as ties, their order after
  // std::sort would be unspecified.
  return lx != ly ? lx < ly : x < y;
}

void Walk(const std::filesystem::path& folder, const std::string& suffix,
          std::vector<Entry>& found) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error), end;
  // A missing or unreadable folder adds nothing and throws nothing.
  if (error) return;
  std::vector<std::filesystem::path> entries;
  for (; it != end; it.increment(error)) {
    if (error) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end(), NameOrder);
  for (const auto& entry : entries) {
    std::string stem;
    if (Matches(entry.filename().string(), suffix, &stem)) {
      found.push_back({entry.string(), folder.string(), stem,
                       Platform::IsProtectedFromOthers(entry.string())});
    }
    // symlink_status does not follow links, so a link to a folder is not entered and links cannot
    // form an endless walk. A folder whose own name matches is both listed above and entered here.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, error)))
      Walk(entry, suffix, found);
  }
}

}  // namespace

std::string UntrustedLibraryError() {
  return std::to_string(Platform::kErrorAccessDenied) + ":" +
         FormatSystemError(Platform::kErrorAccessDenied);
}

std::vector<Entry> Find(const std::string& folder, const std::string& suffix) {
  std::vector<Entry> found;
  Walk(std::filesystem::u8path(folder), suffix, found);
  return found;
}

OpenLibrary::~OpenLibrary() {
  // Members are destroyed after this body, so the callback receives the symbol while library_
  // still exists.
  if (beforeFree_ && instantiate_) beforeFree_(instantiate_);
}

std::unique_ptr<OpenLibrary> Open(const Entry& entry, const Rules& rules, const Host& host) {
  // A failure reads "Load Module" for plug-ins as well.
  if (!entry.trusted) {
    VORLAN_LOG(2, rules.function) << "Load Module [" << entry.stem
                                  << "] Fail:" << UntrustedLibraryError();
    return nullptr;
  }
  auto library = std::make_unique<OpenLibrary>(entry.stem);
  Platform::SetDllDirectoryW(Utf8ToWide(entry.folder).c_str());
  if (!library->library_.Load(entry.path)) {
    VORLAN_LOG(2, rules.function) << "Load Module [" << entry.stem
                                  << "] Fail:" << library->library_.GetError();
    return nullptr;
  }
  library->instantiate_ = library->library_.GetSymbol(rules.instantiateEntry);
  if (!library->instantiate_) {
    VORLAN_LOG(2, rules.function) << "Load Module [" << entry.stem << "] Fail, No Export";
    return nullptr;
  }
  library->beforeFree_ = host.beforeFree;
  return library;
}

void ReportRefused(const Rules& rules, const std::string& fileName) {
  VORLAN_LOG(rules.refuseLevel, rules.function)
      << "Load " << rules.kind << " [" << fileName << "] Refuse";
}

void ReportLoaded(const Rules& rules, const std::string& fileName, const std::string& label) {
  VORLAN_LOG(1, rules.function) << "Load " << rules.kind << " [" << fileName << ":" << label
                                << "] Success";
}

}  // namespace LibrarySearch
}  // namespace Vorlan
