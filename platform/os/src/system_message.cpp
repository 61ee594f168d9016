/*
 * Looks up a Windows error code in a fixed table and copies its text into the caller's buffer. The
 * return value is the length without the terminator, and 0 signals failure with the reason in the
 * last error.
 */
#include "platform/os/system_message.h"

#include <cwchar>

#include "platform/os/last_error.h"

namespace Platform {
namespace {

// Set when the requested code has no entry in the table.
constexpr uint32_t kErrorMrMidNotFound = 317;

struct Message {
  uint32_t code;
  const wchar_t* text;
};

// The Windows texts of the codes this layer reports, so logs read as they do there.
constexpr Message kMessages[] = {
    {0, L"The operation completed successfully.\r\n"},
    {2, L"The system cannot find the file specified.\r\n"},
    {3, L"The system cannot find the path specified.\r\n"},
    {5, L"Access is denied.\r\n"},
    {6, L"The handle is invalid.\r\n"},
    {8, L"Not enough memory resources are available to process this command.\r\n"},
    {13, L"The data is invalid.\r\n"},
    {80, L"The file exists.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {111, L"The file name is too long.\r\n"},
    {122, L"The data area passed to a system call is too small.\r\n"},
    {126, L"The specified module could not be found.\r\n"},
    {127, L"The specified procedure could not be found.\r\n"},
    {183, L"Cannot create a file when that file already exists.\r\n"},
    {193, L"%1 is not a valid Win32 application.\r\n"},
    {203, L"The system could not find the environment option that was entered.\r\n"},
    {234, L"More data is available.\r\n"},
    {259, L"No more data is available.\r\n"},
    {1008, L"An attempt was made to reference a token that does not exist.\r\n"},
    {1168, L"Element not found.\r\n"},
    {1312, L"A specified logon session does not exist. It may already have been terminated.\r\n"},
    {1314, L"A required privilege is not held by the client.\r\n"},
    {1332, L"No mapping between account names and security IDs was done.\r\n"},
};

}  // namespace

// Code 5 has 17 visible characters plus "\r\n", so it needs a size of at least 20 and returns 19.
uint32_t FormatSystemMessage(uint32_t code, wchar_t* buffer, uint32_t size) {
  for (const auto& m : kMessages) {
    if (m.code != code) continue;
    const size_t len = std::wcslen(m.text);
    // A null buffer is reported like one that is too small, and a short buffer is left unwritten
    // rather than given a truncated text.
    if (buffer == nullptr || len + 1 > size) {
      SetLastError(kErrorInsufficientBuffer);
      return 0;
    }
    // The text is copied as it stands, so the "%1" of code 193 reaches the caller unreplaced.
    std::wmemcpy(buffer, m.text, len + 1);
    return static_cast<uint32_t>(len);
  }
  SetLastError(kErrorMrMidNotFound);
  return 0;
}

}  // namespace Platform
