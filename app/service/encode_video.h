#pragma once
// Not built yet: subscribes nothing, so the program runs without it.
#include <memory>

#include "service/service_base.h"

class EncodeVideo : public ServiceBase, public std::enable_shared_from_this<EncodeVideo> {
 public:
  void Init() override {}
};
