#pragma once
// Not built yet: registers nothing, so the program runs without it.
#include <memory>

#include "controller/controller_base.h"

class SabrelReporterController : public ControllerBase, public std::enable_shared_from_this<SabrelReporterController> {
 public:
  void RegisterMsgHandler() override {}
};
