#pragma once
// A memory configuration with a file behind it. Each change made through it saves the whole
// file to the remembered path on the changing thread; a failed save goes to the save-failure
// handler (dropped without one) and the change stays in memory. Saving writes a temporary file
// beside the target and renames it over, so a crash never leaves a half-written file; loading a
// path removes the temporary files of that file that killed saves left beside it. A file whose
// content could not be read (open or parse failure) is not overwritten by a save to the
// remembered path, only by a save that names a path. Loading and saving are serialised by a
// file lock that a thread holding it cannot take again: such a nested save fails (and, when
// automatic, goes to the handler).
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config/memory_configuration.h"

namespace Vorlan {

class FileConfigurationImpl;

class FileConfiguration : public virtual MemoryConfiguration {
 public:
  // Told of a failed automatic save: the remembered file (empty when there is none), the key
  // whose change started the save (empty after Clear) and the error. Runs on the changing
  // thread, possibly while this configuration's file lock is held: it must not change this
  // configuration.
  using SaveFailureHandler = std::function<void(const std::string& path, const std::string& key,
                                                const std::exception& error)>;

  FileConfiguration();
  ~FileConfiguration() override;

  // Replaces the entries with what the stream holds; nothing is saved.
  virtual void Load(std::istream& stream);
  // An empty file clears the configuration and saves it at once. A file that cannot be opened
  // raises OpenFileException unless ignoreOpenError; either way its path is remembered only
  // when the error is ignored or the file was opened.
  virtual void Load(const std::string& path, bool ignoreOpenError);
  virtual void Save(std::ostream& stream);
  // An empty path means the remembered one (InvalidArgumentException when there is none).
  virtual void Save(const std::string& path);
  // The format: Read starts by clearing the entries and writes them through the memory
  // configuration's own operations, so reading never saves.
  virtual void Read(std::istream& stream) = 0;
  virtual void Write(std::ostream& stream) = 0;

  void SetRaw(const std::string& key, const std::string& value) override;
  void SetRawArray(const std::string& key, const std::vector<std::string>& values) override;
  void AddRaw(const std::string& key, const std::string& value) override;
  void RemoveRaw(const std::string& key) override;
  void Clear() override;

  void SetSaveFailureHandler(SaveFailureHandler handler);

 private:
  void AutoSave(const std::string& key);
  std::string RememberedPath() const;

  std::unique_ptr<FileConfigurationImpl> fileImpl_;
};

}  // namespace Vorlan
