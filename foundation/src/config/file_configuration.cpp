#include "foundation/config/file_configuration.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "foundation/exception/framework_exception.h"

namespace Vorlan {

namespace fs = std::filesystem;

namespace {

// Exceptions raised here record this fixed file text and fixed line numbers: they are part of
// the texts callers see, so they stay put when the code around them moves.
constexpr const char* kSourceFile = "foundation/src/config/file_configuration";

// A save's temporary file is "." + the file's name + "." + tag + ".tmp", the tag two hex numbers
// joined by "-", in the folder of the file it replaces.
std::string TemporaryName(const fs::path& name, const std::string& tag) {
  return "." + name.string() + "." + tag + ".tmp";
}

bool IsTemporaryName(const std::string& candidate, const fs::path& name) {
  const std::string head = "." + name.string() + ".";
  const std::string tail = ".tmp";
  if (candidate.size() <= head.size() + tail.size() ||
      candidate.compare(0, head.size(), head) != 0 ||
      candidate.compare(candidate.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string tag =
      candidate.substr(head.size(), candidate.size() - head.size() - tail.size());
  const size_t dash = tag.find('-');
  const auto isHex = [](const std::string& part) {
    return !part.empty() && part.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  return dash != std::string::npos && isHex(tag.substr(0, dash)) && isHex(tag.substr(dash + 1));
}

// Writes the bytes to a new file of a fresh name in the folder; empty path on failure.
fs::path WriteTemporary(const fs::path& folder, const fs::path& name, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::ostringstream tag;
    tag << std::hex << seed() << '-' << counter++;
    const fs::path candidate = folder / TemporaryName(name, tag.str());
    // "x": never reuse an existing file, which might be someone else's.
    std::FILE* file = std::fopen(candidate.c_str(), "wx");
    if (!file) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) continue;
      return fs::path();
    }
    const bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    if (written && closed) return candidate;
    std::error_code ec;
    fs::remove(candidate, ec);
    return fs::path();
  }
  return fs::path();
}

// The file a save writes: the target of a symbolic link, else the path itself.
fs::path WrittenFile(const fs::path& target) {
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) return resolved;
  }
  return target;
}

fs::path FolderOf(const fs::path& file) {
  return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// Removes the temporary files that saves of this file left when they were killed before their
// rename: only names of that pattern, only in the folder the saves write.
void RemoveLeftoverTemporaries(const fs::path& target) {
  const fs::path file = WrittenFile(target);
  if (file.filename().empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(FolderOf(file), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (IsTemporaryName(it->path().filename().string(), file.filename()) &&
        fs::is_regular_file(it->symlink_status(ignored))) {
      fs::remove(it->path(), ignored);
    }
  }
}

// Replaces the file's content in one step: a temporary file in the same folder renamed over
// it. The new file keeps the old one's permissions, made writeable for its owner. A temporary
// file that vanished before its rename (removed as a leftover by another start) is written again.
bool ReplaceFile(const fs::path& target, const std::string& bytes) {
  std::error_code ec;
  const fs::path file = WrittenFile(target);
  const fs::path folder = FolderOf(file);
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::path temporary = WriteTemporary(folder, file.filename(), bytes);
    if (temporary.empty()) {
      fs::create_directories(folder, ec);
      temporary = WriteTemporary(folder, file.filename(), bytes);
      if (temporary.empty()) return false;
    }
    const fs::file_status old = fs::status(file, ec);
    if (!ec && fs::exists(old)) {
      fs::permissions(temporary, old.permissions() | fs::perms::owner_write, ec);
    }
    fs::rename(temporary, file, ec);
    if (!ec) return true;
    const bool vanished = ec == std::errc::no_such_file_or_directory;
    fs::remove(temporary, ec);
    if (!vanished) return false;
  }
  return false;
}

}  // namespace

class FileConfigurationImpl {
 public:
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
  fs::path path;            // the remembered file; guarded by the file lock
  bool unreadFile = false;  // its content was not read, so it must not be replaced; ditto
  std::mutex handlerMutex;
  FileConfiguration::SaveFailureHandler saveFailureHandler;  // guarded by handlerMutex
};

namespace {

// The file lock. Taking it again on the thread that holds it fails instead of deadlocking.
class FileLock {
 public:
  explicit FileLock(FileConfigurationImpl& impl) : impl_(impl) {
    if (impl_.owner.load() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                              "file configuration busy on this thread");
    }
    impl_.mutex.lock();
    impl_.owner = std::this_thread::get_id();
  }
  ~FileLock() {
    impl_.owner = std::thread::id();
    impl_.mutex.unlock();
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  FileConfigurationImpl& impl_;
};

}  // namespace

FileConfiguration::FileConfiguration() : fileImpl_(std::make_unique<FileConfigurationImpl>()) {}

FileConfiguration::~FileConfiguration() = default;

void FileConfiguration::Load(std::istream& stream) {
  FileLock lock(*fileImpl_);
  MemoryConfiguration::Clear();
  Read(stream);
}

void FileConfiguration::Load(const std::string& path, bool ignoreOpenError) {
  const fs::path file = fs::u8path(path);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size == 0) {
    {
      FileLock lock(*fileImpl_);
      fileImpl_->path = file;
      fileImpl_->unreadFile = false;
      RemoveLeftoverTemporaries(file);
    }
    Clear();  // saves the empty configuration at once
    return;
  }

  FileLock lock(*fileImpl_);
  std::ifstream stream;
  if (!fs::is_directory(file, ec)) stream.open(file);
  if (!stream.is_open()) {
    if (!ignoreOpenError) VORLAN_THROW_AT(OpenFileException, kSourceFile, 51, path);
    fileImpl_->path = file;
    fileImpl_->unreadFile = fs::exists(file, ec);
    RemoveLeftoverTemporaries(file);
    return;
  }
  fileImpl_->path = file;
  RemoveLeftoverTemporaries(file);
  fileImpl_->unreadFile = true;  // stays set when Read fails
  Read(stream);
  fileImpl_->unreadFile = false;
}

void FileConfiguration::Save(std::ostream& stream) {
  FileLock lock(*fileImpl_);
  Write(stream);
}

void FileConfiguration::Save(const std::string& path) {
  FileLock lock(*fileImpl_);
  if (!path.empty()) {
    fileImpl_->path = fs::u8path(path);
    fileImpl_->unreadFile = false;  // a named path is a deliberate overwrite
  }
  if (fileImpl_->path.empty()) VORLAN_THROW_AT(InvalidArgumentException, kSourceFile, 100);
  const std::string target = fileImpl_->path.u8string();
  if (fileImpl_->unreadFile) {
    VORLAN_THROW(OpenFileException, "Not replacing a file whose content could not be read", target);
  }
  std::ostringstream text;
  Write(text);
  if (!ReplaceFile(fileImpl_->path, text.str())) VORLAN_THROW_AT(OpenFileException, kSourceFile, 109, target);
}

void FileConfiguration::SetSaveFailureHandler(SaveFailureHandler handler) {
  std::lock_guard<std::mutex> lock(fileImpl_->handlerMutex);
  fileImpl_->saveFailureHandler = std::move(handler);
}

std::string FileConfiguration::RememberedPath() const {
  // A save that failed because this thread holds the file lock must not wait for it.
  if (fileImpl_->owner.load() == std::this_thread::get_id()) return fileImpl_->path.u8string();
  std::lock_guard<std::mutex> lock(fileImpl_->mutex);
  return fileImpl_->path.u8string();
}

void FileConfiguration::AutoSave(const std::string& key) {
  try {
    Save(std::string());
  } catch (const std::exception& error) {
    // The change stays in memory either way.
    SaveFailureHandler handler;
    {
      std::lock_guard<std::mutex> lock(fileImpl_->handlerMutex);
      handler = fileImpl_->saveFailureHandler;
    }
    if (handler) handler(RememberedPath(), key, error);
  }
}

void FileConfiguration::SetRaw(const std::string& key, const std::string& value) {
  MemoryConfiguration::SetRaw(key, value);
  AutoSave(key);
}

void FileConfiguration::SetRawArray(const std::string& key,
                                    const std::vector<std::string>& values) {
  MemoryConfiguration::SetRawArray(key, values);
  AutoSave(key);
}

void FileConfiguration::AddRaw(const std::string& key, const std::string& value) {
  MemoryConfiguration::AddRaw(key, value);
  AutoSave(key);
}

void FileConfiguration::RemoveRaw(const std::string& key) {
  MemoryConfiguration::RemoveRaw(key);
  AutoSave(key);
}

void FileConfiguration::Clear() {
  MemoryConfiguration::Clear();
  AutoSave(std::string());
}

}  // namespace Vorlan
