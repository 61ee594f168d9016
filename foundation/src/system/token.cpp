/*
 * Opens the process token, reads information from it and resolves the user's SID to account and
 * domain names. GetTokenUser feeds the result of GetTokenInformationBuffer to LookupSidAccount.
 * Both helpers call the system twice, first without a buffer to learn the size, then to fetch the
 * data. Failures come back as system error codes, success as an empty code.
 */
#include "foundation/system/token.h"

#include "foundation/string/string_convert.h"
#include "platform/os/last_error.h"

namespace Vorlan {
namespace {
std::error_code SystemError(uint32_t code) {
  return std::error_code(static_cast<int>(code), std::system_category());
}
}  // namespace

// The returned pointer is not null even when the token could not be opened, so callers test the
// guard itself.
std::unique_ptr<HandleGuard> GetCurrentProcessToken() {
  auto guard = std::make_unique<HandleGuard>();
  Platform::OpenProcessToken(Platform::GetCurrentProcess(), Platform::kMaximumAllowed,
                             guard->Receive());
  return guard;
}

std::pair<std::error_code, bool> GetTokenInformationBuffer(const HandleGuard& token,
                                                           uint32_t infoClass,
                                                           std::vector<uint8_t>& buffer) {
  uint32_t needed = 0;
  Platform::GetTokenInformation(token.Get(), infoClass, nullptr, 0, &needed);
  const uint32_t error = Platform::GetLastError();
  // Running out of space is the expected outcome of the size query; after another error the size
  // means nothing.
  if (error != Platform::kErrorInsufficientBuffer) return {SystemError(error), false};
  buffer.assign(needed, 0);
  if (!Platform::GetTokenInformation(token.Get(), infoClass, buffer.data(), needed, &needed)) {
    return {SystemError(Platform::GetLastError()), false};
  }
  return {std::error_code(), true};
}

std::pair<std::error_code, std::shared_ptr<WinSID::Account>> GetTokenUser(
    const HandleGuard& token) {
  std::vector<uint8_t> buffer;
  const auto result = GetTokenInformationBuffer(token, Platform::kTokenUserClass, buffer);
  if (!result.second) return {result.first, nullptr};
  // The SID lies inside the buffer, so the buffer has to live until the lookup has returned.
  const auto* user = reinterpret_cast<const Platform::TokenUser*>(buffer.data());
  return LookupSidAccount(user->sid);
}

std::pair<std::error_code, std::shared_ptr<WinSID::Account>> LookupSidAccount(
    const Platform::Sid* sid) {
  uint32_t nameLength = 0;
  uint32_t domainLength = 0;
  int use = 0;
  Platform::LookupAccountSidW(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use);
  const uint32_t error = Platform::GetLastError();
  if (error != Platform::kErrorInsufficientBuffer) return {SystemError(error), nullptr};
  // The extra zeroed element keeps both texts terminated and gives a domain of length 0 a readable
  // buffer.
  std::vector<wchar_t> name(nameLength + 1, L'\0');
  std::vector<wchar_t> domain(domainLength + 1, L'\0');
  if (!Platform::LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(),
                                   &domainLength, &use)) {
    return {SystemError(Platform::GetLastError()), nullptr};
  }
  auto account = std::make_shared<WinSID::Account>();
  account->name = WideToUtf8(name.data());
  account->domain = WideToUtf8(domain.data());
  return {std::error_code(), account};
}

}  // namespace Vorlan
