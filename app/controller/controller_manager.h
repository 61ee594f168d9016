#pragma once
// Creates the three controllers in their fixed order and holds them for the program's life. The
// order is the order in which their handlers run on every topic they share.
#include <memory>
#include <vector>

#include "controller/controller_base.h"

class ControllerManager {
 public:
  ControllerManager();
  const std::vector<std::shared_ptr<ControllerBase>>& GetControllers() const { return controllers_; }

 private:
  std::vector<std::shared_ptr<ControllerBase>> controllers_;
};
