#pragma once
// Reads the version information of an executable or library file.
#include <memory>
#include <string>

#include "foundation/version.h"

namespace Vorlan {

class FileVersionInfo {
 public:
  FileVersionInfo();
  ~FileVersionInfo();
  FileVersionInfo(const FileVersionInfo&) = delete;
  FileVersionInfo& operator=(const FileVersionInfo&) = delete;

  // True when the file has version information with a translation table. A path in the NT form
  // "\??\..." is read like the plain path.
  bool Load(const std::string& path);
  // 0.0.0.0 when nothing is loaded.
  Version GetFileVersion() const;
  Version GetProductVersion() const;

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

}  // namespace Vorlan
