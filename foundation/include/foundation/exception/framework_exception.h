#pragma once
// The framework's exception family. Every kind carries the raising place's file and line, a
// message and a code, and builds its text once at construction:
//   file ":" line ":" display-name [": " message] [" code:" code]
// Kinds differ only in their display name. Values, safe to copy between threads.
#include <cstdint>
#include <exception>
#include <string>

namespace Vorlan {

class FrameworkException : public std::exception {
 public:
  FrameworkException(const std::string& file, uint32_t line, int32_t code = 0);
  FrameworkException(const std::string& file, uint32_t line, const std::string& message,
                     int32_t code = 0);
  FrameworkException(const std::string& file, uint32_t line, const std::string& message,
                     const std::string& argument, int32_t code = 0);
  FrameworkException(const FrameworkException&) = default;
  FrameworkException& operator=(const FrameworkException&) = default;

  ~FrameworkException() noexcept override;
  const char* what() const noexcept override;
  virtual const char* GetDisplayName() const noexcept;
  virtual const char* GetTypeName() const noexcept;
  // Throws a copy made as the base kind: the text still names the original kind.
  [[noreturn]] virtual void Rethrow() const;

  std::string GetDisplayText() const { return what_; }
  const std::string& GetMessage() const { return message_; }
  int32_t GetCode() const { return code_; }
  const std::string& GetFile() const { return file_; }
  uint32_t GetLine() const { return line_; }

 protected:
  // Constructors of the derived kinds pass their display name so the text names them.
  struct DisplayTag {
    const char* name;
  };
  FrameworkException(DisplayTag tag, const std::string& file, uint32_t line,
                     const std::string& message, int32_t code);

 private:
  void BuildText(const char* displayName);

  std::string message_;
  int32_t code_ = 0;
  std::string file_;
  uint32_t line_ = 0;
  std::string what_;
};

// Declares an exception kind with the three constructor forms.
#define VORLAN_DECLARE_EXCEPTION(Kind, Base)                                                   \
  class Kind : public Base {                                                                   \
   public:                                                                                     \
    Kind(const std::string& file, uint32_t line, int32_t code = 0)                             \
        : Base(DisplayTag{kDisplayName}, file, line, std::string(), code) {}                   \
    Kind(const std::string& file, uint32_t line, const std::string& message, int32_t code = 0) \
        : Base(DisplayTag{kDisplayName}, file, line, message, code) {}                         \
    Kind(const std::string& file, uint32_t line, const std::string& message,                   \
         const std::string& argument, int32_t code = 0)                                        \
        : Base(DisplayTag{kDisplayName}, file, line,                                           \
               argument.empty() ? message : message + ": " + argument, code) {}                \
    Kind(const Kind&) = default;                                                               \
    Kind& operator=(const Kind&) = default;                                                    \
    const char* GetDisplayName() const noexcept override { return kDisplayName; }              \
    static const char* const kDisplayName;                                                     \
                                                                                               \
   protected:                                                                                  \
    Kind(DisplayTag tag, const std::string& file, uint32_t line, const std::string& message,   \
         int32_t code)                                                                         \
        : Base(tag, file, line, message, code) {}                                              \
  }

VORLAN_DECLARE_EXCEPTION(NotImplementedException, FrameworkException);
VORLAN_DECLARE_EXCEPTION(NotFoundException, FrameworkException);
VORLAN_DECLARE_EXCEPTION(SystemException, FrameworkException);
VORLAN_DECLARE_EXCEPTION(SyntaxException, FrameworkException);
VORLAN_DECLARE_EXCEPTION(CircularReferenceException, FrameworkException);
VORLAN_DECLARE_EXCEPTION(InvalidArgumentException, FrameworkException);
VORLAN_DECLARE_EXCEPTION(OpenFileException, FrameworkException);
VORLAN_DECLARE_EXCEPTION(OptionException, FrameworkException);
VORLAN_DECLARE_EXCEPTION(UnknownOptionException, OptionException);
VORLAN_DECLARE_EXCEPTION(AmbiguousOptionException, OptionException);
VORLAN_DECLARE_EXCEPTION(MissingOptionException, OptionException);
VORLAN_DECLARE_EXCEPTION(MissingArgumentException, OptionException);
VORLAN_DECLARE_EXCEPTION(UnexpectedArgumentException, OptionException);
VORLAN_DECLARE_EXCEPTION(DuplicateOptionException, OptionException);
VORLAN_DECLARE_EXCEPTION(EmptyOptionException, OptionException);

// Raises `Kind` with the current source file and line.
#define VORLAN_THROW(Kind, ...) throw Kind(__FILE__, __LINE__, ##__VA_ARGS__)
// The same with a given source file and line, for the failures whose file and line texts are
// fixed: callers see them, so they must not follow the code's own position.
#define VORLAN_THROW_AT(Kind, file, line, ...) throw Kind(file, line, ##__VA_ARGS__)

// The system's message text for a Windows error code; empty when it has none.
std::string FormatSystemError(uint32_t code);

}  // namespace Vorlan
