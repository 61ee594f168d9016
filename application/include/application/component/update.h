#pragma once
// The update plug-in's interface ("UpdateSystem"), shared by the executable and the plug-in. The
// plug-in serialises every operation with its own lock, so each may be called from any thread.
// Its slot order is part of the plug-in interface: keep it.
#include <functional>
#include <string>

namespace Vorlan {
namespace Component {

class Update {
 public:
  // Called when a download has finished, on the plug-in's timer thread with its lock held. tag is
  // the resource tag (empty for the program itself), file the downloaded file, version the
  // installed and newVersion the offered version. True: the application takes the install over
  // (it calls Setup later); false, or no callback, makes the plug-in install at once.
  using DownloadCompleteCallback =
      std::function<bool(const std::string& tag, const std::string& file,
                         const std::string& version, const std::string& newVersion)>;
  // Called after a successful install. plainResource: a resource (non-empty tag) whose update was
  // not a delta update.
  using SetupCompleteCallback =
      std::function<void(const std::string& tag, bool plainResource, const std::string& text,
                         const std::string& version, const std::string& newVersion)>;

  // Each keeps a copy, replacing an earlier one.
  virtual void SetDownloadCompleteCallback(const DownloadCompleteCallback& callback) = 0;
  virtual void SetSetupCompleteCallback(const SetupCompleteCallback& callback) = 0;
  // Releases a start held back by `update.delayStart`, once; `extra` travels in every later
  // request to the update service.
  virtual void DelayStart(const std::string& extra) = 0;
  // Installs the recorded update of the tag and returns the update library's result; false for a
  // tag without an update context. Blocks until the library returns.
  virtual bool Setup(const std::string& tag, const bool& flag, const std::string& extra) = 0;
  virtual ~Update() = default;
};

}  // namespace Component
}  // namespace Vorlan
