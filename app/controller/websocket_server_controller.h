#pragma once
// Not built yet: registers nothing, so the program runs without it.
#include <memory>

#include "controller/controller_base.h"

class WebsocketServerController : public ControllerBase, public std::enable_shared_from_this<WebsocketServerController> {
 public:
  void RegisterMsgHandler() override {}
};
