#pragma once
// Owns one loaded shared library; destroying the object frees it. Not copied; one thread at a
// time per object. Callers choose which paths they load.
#include <memory>
#include <string>

namespace Vorlan {

class SharedLibraryImpl;

class SharedLibrary {
 public:
  SharedLibrary();
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Frees a library already held, then loads `path`. On failure the object holds none and the
  // error text becomes "<Windows error number>:<text>" ("126:..." for a missing file).
  bool Load(const std::string& path);
  // The exported entry `name`, or null (also when nothing is loaded).
  void* GetSymbol(const std::string& name) const;
  // The error text of the last failed load; kept over later successful loads.
  std::string GetError() const;

 private:
  std::unique_ptr<SharedLibraryImpl> impl_;
};

}  // namespace Vorlan
