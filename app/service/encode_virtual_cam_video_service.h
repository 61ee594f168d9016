#pragma once
// Not built yet: subscribes nothing, so the program runs without it.
#include <memory>

#include "service/service_base.h"

class EncodeVirtualCamVideoService : public ServiceBase, public std::enable_shared_from_this<EncodeVirtualCamVideoService> {
 public:
  void Init() override {}
};
