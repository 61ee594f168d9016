#pragma once
// The event-report plug-in's interface ("TuvikSystem"): the reports by instance or module name,
// and common properties for many reports at once. The reports belong to the plug-in. Callable
// from any thread while the subsystem runs. Its slot order is part of the plug-in interface.
#include <string>

class TuvikReport;

namespace Vorlan {
namespace Component {

class Tuvik {
 public:
  virtual ~Tuvik() = default;
  // The report of that instance; "" gives the instance report of the smallest name; then the
  // module reports. Throws NotFoundException "TuvikInstance [<name>] not found".
  virtual TuvikReport* GetInstance(const std::string& name) = 0;
  // To every report: the instance reports first, then the module reports.
  virtual void AddCommonProperties(const std::string& key, const std::string& value) = 0;
  virtual void AddModuleCommonProperties(const std::string& key, const std::string& value) = 0;
};

}  // namespace Component
}  // namespace Vorlan
