#pragma once
// The object behind a token HANDLE (internal to the layer): whose token it is and, for a session
// user's token, the session's leader process whose environment is the user's.
#include <cstdint>

#include "platform/os/handle_object.h"

namespace Platform {

struct TokenObject : HandleObject {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t leaderPid = -1;  // -1: the token of this process
};

}  // namespace Platform
