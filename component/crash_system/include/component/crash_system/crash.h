#pragma once
// The crash plug-in's interface ("CrashSystem"): what goes with a crash report. Callable from any
// thread; SetExtraInfo and SetCrashMessage are serialised by the plug-in. Its slot order is part
// of the plug-in interface.
#include <string>

namespace Vorlan {
namespace Component {

class Crash {
 public:
  virtual ~Crash() = default;
  // Member `key` of the extra information: `text` parsed as JSON, or `text` as a JSON string.
  virtual void SetExtraInfo(const std::string& key, const std::string& text) = 0;
  // A Windows minidump-type bit set.
  virtual void SetDumpType(unsigned type) = 0;
  // Ends the process by a division fault on the calling thread.
  virtual void TestCrash() = 0;
  // The message of a later crash (UTF-8).
  virtual void SetCrashMessage(const std::string& text) = 0;
};

}  // namespace Component
}  // namespace Vorlan
