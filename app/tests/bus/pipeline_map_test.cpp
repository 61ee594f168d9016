// The pipeline map (bus/pipeline_map.h) against the program itself: the real view, services and
// controllers are wired as the program's Main wires them, and every topic's handlers, in the
// order they run, must be the ones the map names. A subscription added, dropped or moved without
// its line in the map turns this red.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "application/subsystem/message_bus_system.h"
#include "bus/pipeline_map.h"
#include "controller/controller_manager.h"
#include "corvane.h"
#include "service/services.h"
#include "tests/support/runtime_fixture.h"
#include "view/camera_preview.h"

namespace {

using Handlers = std::map<std::string, std::vector<std::string>>;  // key -> handlers in order

// The class name of a service or controller, as the map spells it.
template <typename T>
std::string NameOf(const T& object) {
  std::string name = typeid(object).name();
  // Itanium mangling of a plain class name: its length, then the name.
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  return digits ? name.substr(digits) : name;
}

class PipelineMapTest : public corvane_test::RuntimeTest {
 protected:
  static Vorlan::MessageBusSystem& Bus() {
    auto* bus = dynamic_cast<Vorlan::MessageBusSystem*>(Vorlan::GetMessageBus());
    EXPECT_NE(bus, nullptr);
    return *bus;
  }

  // Runs `wire` and names every subscription it made after `who`.
  void Attribute(const std::string& who, const std::function<void()>& wire) {
    const uint32_t first = Bus().Subscribe("pipeline-map-probe", [](Vorlan::any, Vorlan::any) {});
    wire();
    const uint32_t last = Bus().Subscribe("pipeline-map-probe", [](Vorlan::any, Vorlan::any) {});
    for (uint32_t id = first + 1; id < last; ++id) owners_[id] = who;
  }

  Handlers Actual() {
    Handlers found;
    for (const auto& [key, id] : Bus().Subscriptions()) {
      if (key == "pipeline-map-probe") continue;
      auto owner = owners_.find(id);
      found[key].push_back(owner != owners_.end() ? owner->second : "(unknown)");
    }
    return found;
  }

  std::map<uint32_t, std::string> owners_;
};

TEST_F(PipelineMapTest, EveryTopicIsHandledByWhomTheMapNamesInItsOrder) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static char name[] = "pipeline_map_test";
  static char* argv[] = {name, nullptr};
  static int argc = 1;
  QApplication qt(argc, argv);

  // As the program's Main does: the view, the services in their order, then the controllers
  // (every RegisterMsgHandler before any Start).
  auto view = std::make_unique<CameraPreview>();
  Attribute("CameraPreview", [&] { view->SubscribeBus(); });
  ServiceList services = CreateServices();
  for (const auto& service : services) Attribute(NameOf(*service), [&] { service->Init(); });
  auto controllers = std::make_shared<ControllerManager>();
  for (const auto& controller : controllers->GetControllers())
    Attribute(NameOf(*controller), [&] { controller->RegisterMsgHandler(); });
  for (const auto& controller : controllers->GetControllers())
    Attribute(NameOf(*controller), [&] { controller->Start(); });

  Handlers expected;
  for (const PipelineRoute& route : kPipelineMap) {
    const std::string key = std::to_string(route.group) + "+" + std::to_string(route.id);
    EXPECT_EQ(expected.count(key), 0u) << route.name << " is in the map twice";
    auto& handlers = expected[key];
    handlers.assign(route.handlers.begin(), route.handlers.end());
    if (handlers.empty()) expected.erase(key);
  }
  const Handlers actual = Actual();
  for (const auto& entry : actual) {
    const std::string& key = entry.first;  // a lambda cannot capture a structured binding
    const auto& handlers = entry.second;
    auto route = std::find_if(kPipelineMap.begin(), kPipelineMap.end(), [&](const PipelineRoute& r) {
      return std::to_string(r.group) + "+" + std::to_string(r.id) == key;
    });
    std::string shown;
    for (const auto& h : handlers) shown += h + " ";
    EXPECT_NE(route, kPipelineMap.end()) << "topic " << key << " is not in the map; handled by "
                                          << shown;
  }
  EXPECT_EQ(actual, expected);

  controllers.reset();
  Vorlan::GetMessageBus()->UnsubscribeAll();
  services.clear();
  view.reset();
}

}  // namespace
