/*
 * Builds the full text of an exception once, at construction, and supplies type names and system
 * error texts. The public constructors shown here all delegate to the one taking a DisplayTag,
 * which stores the parts and lets BuildText join them, so what() only hands out a finished string.
 * GetTypeName looks up the dynamic type instead and shares a cache between all exceptions.
 * FormatSystemError stands apart and turns a system code into UTF-8.
 */
#include "foundation/exception/framework_exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "foundation/string/string_convert.h"
#include "platform/os/last_error.h"
#include "platform/os/system_message.h"

namespace Vorlan {

#define VORLAN_DEFINE_DISPLAY_NAME(Kind, Text) const char* const Kind::kDisplayName = Text

// The trailing blank belongs to the text; trimming it changes the constant that callers can read.
VORLAN_DEFINE_DISPLAY_NAME(NotImplementedException, "Not implemented ");
VORLAN_DEFINE_DISPLAY_NAME(NotFoundException, "Not found");
VORLAN_DEFINE_DISPLAY_NAME(SystemException, "System exception");
VORLAN_DEFINE_DISPLAY_NAME(SyntaxException, "Syntax error");
VORLAN_DEFINE_DISPLAY_NAME(CircularReferenceException, "Circular reference");
VORLAN_DEFINE_DISPLAY_NAME(InvalidArgumentException, "Invalid argument exception");
VORLAN_DEFINE_DISPLAY_NAME(OpenFileException, "Can't open file");
VORLAN_DEFINE_DISPLAY_NAME(OptionException, "Option exception");
VORLAN_DEFINE_DISPLAY_NAME(UnknownOptionException, "Unknown option specified");
VORLAN_DEFINE_DISPLAY_NAME(AmbiguousOptionException, "Ambiguous option specified");
VORLAN_DEFINE_DISPLAY_NAME(MissingOptionException, "Required option not specified");
VORLAN_DEFINE_DISPLAY_NAME(MissingArgumentException, "Missing option argument");
VORLAN_DEFINE_DISPLAY_NAME(UnexpectedArgumentException, "Unexpected option argument");
VORLAN_DEFINE_DISPLAY_NAME(DuplicateOptionException, "Option must not be given more than once");
VORLAN_DEFINE_DISPLAY_NAME(EmptyOptionException, "Empty option specified");

namespace {
constexpr const char* kBaseDisplayName = "FrameworkException";
}

FrameworkException::FrameworkException(const std::string& file, uint32_t line, int32_t code)
    : FrameworkException(DisplayTag{kBaseDisplayName}, file, line, std::string(), code) {}

FrameworkException::FrameworkException(const std::string& file, uint32_t line,
                                       const std::string& message, int32_t code)
    : FrameworkException(DisplayTag{kBaseDisplayName}, file, line, message, code) {}

// "Bad value" with argument "x" becomes "Bad value: x"; an empty argument adds no colon.
FrameworkException::FrameworkException(const std::string& file, uint32_t line,
                                       const std::string& message, const std::string& argument,
                                       int32_t code)
    : FrameworkException(DisplayTag{kBaseDisplayName}, file, line,
                         argument.empty() ? message : message + ": " + argument, code) {}

// The display name comes in as a tag because a virtual call made during this constructor would
// reach FrameworkException's own version, not that of a derived class.
FrameworkException::FrameworkException(DisplayTag tag, const std::string& file, uint32_t line,
                                       const std::string& message, int32_t code)
    : message_(message), code_(code), file_(file), line_(line) {
  BuildText(tag.name);
}

FrameworkException::~FrameworkException() noexcept = default;

void FrameworkException::BuildText(const char* displayName) {
  what_.clear();
  // This is only an estimate to save reallocations; the string still grows if the display name is
  // long.
  what_.reserve(message_.size() + file_.size() + 34);
  what_ += file_;
  what_ += ':';
  what_ += std::to_string(line_);
  what_ += ':';
  what_ += displayName;
  if (!message_.empty()) {
    what_ += ": ";
    what_ += message_;
  }
  if (code_ != 0) {
    what_ += " code:";
    what_ += std::to_string(code_);
  }
}

const char* FrameworkException::what() const noexcept { return what_.c_str(); }

const char* FrameworkException::GetDisplayName() const noexcept { return kBaseDisplayName; }

const char* FrameworkException::GetTypeName() const noexcept {
  // Demangled names are cached per type; the cache only grows, so the pointers stay valid.
  static std::mutex mutex;
  // The string sits behind a unique_ptr and is not changed once stored, so its c_str() can be used
  // after the lock is released.
  static std::map<std::type_index, std::unique_ptr<std::string>> names;
  const std::type_info& type = typeid(*this);
  try {
    std::lock_guard<std::mutex> lock(mutex);
    // If a later step throws, the slot stays null and the next call for this type tries again.
    auto& slot = names[std::type_index(type)];
    if (!slot) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
      slot = std::make_unique<std::string>(status == 0 && demangled ? demangled : type.name());
      // __cxa_demangle allocates its result with malloc, so it must go to free; free accepts the
      // null of a failed call.
      std::free(demangled);
    }
    return slot->c_str();
  } catch (...) {
    // The function is noexcept, so a failed lock or allocation must end here. The mangled name
    // needs no allocation.
    return type.name();
  }
}

// The copy has type FrameworkException even if *this is a derived object, so a handler for the
// derived type does not catch it. The text in what_ is copied unchanged.
void FrameworkException::Rethrow() const { throw FrameworkException(*this); }

std::string FormatSystemError(uint32_t code) {
  uint32_t size = 64;
  std::vector<wchar_t> buffer(size, L'\0');
  uint32_t length = Platform::FormatSystemMessage(code, buffer.data(), size);
  // Only a buffer that is too small leads to another try, with sizes 64, 128, 256 and so on. After
  // any other failure the length is 0 and the result is empty.
  while (length == 0 && Platform::GetLastError() == Platform::kErrorInsufficientBuffer) {
    size *= 2;
    buffer.assign(size, L'\0');
    length = Platform::FormatSystemMessage(code, buffer.data(), size);
  }
  return WideToUtf8(std::wstring(buffer.data(), length));
}

}  // namespace Vorlan
