#pragma once
// The component interface of the test plug-in "EchoSystem", shared by the plug-in and the host,
// so the host can reach it by a dynamic cast across the library border.
#include <string>

namespace Vorlan {
namespace Test {

class Echo {
 public:
  virtual std::string Reply(const std::string& text) = 0;
  virtual ~Echo() = default;
};

}  // namespace Test
}  // namespace Vorlan
