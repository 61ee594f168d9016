#pragma once
// The program's twelve services, made in their fixed order. That order is the order in which
// their handlers run on every topic they share, so it is part of the program's behaviour.
#include <memory>
#include <vector>

#include "service/service_base.h"

std::vector<std::shared_ptr<ServiceBase>> CreateServices();
