#pragma once
// The account behind an access token. Errors come back as a std::error_code holding the
// Windows error number in the system category (0 on success).
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/system/handle_guard.h"
#include "platform/os/process.h"

namespace Vorlan {

namespace WinSID {
struct Account {
  std::string name;
  std::string domain;
};
}  // namespace WinSID

// The current process's token; an empty guard when it cannot be opened.
std::unique_ptr<HandleGuard> GetCurrentProcessToken();

// Replaces `buffer` with the token information of `infoClass`.
std::pair<std::error_code, bool> GetTokenInformationBuffer(const HandleGuard& token,
                                                           uint32_t infoClass,
                                                           std::vector<uint8_t>& buffer);

std::pair<std::error_code, std::shared_ptr<WinSID::Account>> GetTokenUser(
    const HandleGuard& token);

std::pair<std::error_code, std::shared_ptr<WinSID::Account>> LookupSidAccount(
    const Platform::Sid* sid);

}  // namespace Vorlan
