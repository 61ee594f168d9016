/*
 * Checks how an exception's text is built from file, line, kind, message and code, and what
 * remains of it after copying and rethrowing. The text is fixed at construction, so it outlives
 * the loss of the derived type, while the type name follows the object's actual class. The last
 * test turns Windows error codes into system messages.
 */
#include "foundation/exception/framework_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace Vorlan {
namespace {

TEST(FrameworkExceptionText, BuiltFromFileLineKindMessageAndCode) {
  struct Case {
    // Returning the base by value cuts off the derived part, so the kind's words must already be
    // in the stored text.
    std::function<FrameworkException()> make;
    const char* text;
  };
  // An integer after the line is a code and a string is a message: "m" with -1 ends in ": m
  // code:-1". An empty argument adds no separator.
  const Case cases[] = {
      {[] { return NotFoundException("a/b.cpp", 12); }, "a/b.cpp:12:Not found"},
      {[] { return NotImplementedException("f", 1); }, "f:1:Not implemented "},
      {[] { return NotFoundException("f", 3, "key"); }, "f:3:Not found: key"},
      {[] { return SyntaxException("f", 4, 7); }, "f:4:Syntax error code:7"},
      {[] { return SystemException("f", 5, "m", -1); }, "f:5:System exception: m code:-1"},
      {[] { return OpenFileException("f", 6, "msg", ""); }, "f:6:Can't open file: msg"},
      {[] { return InvalidArgumentException("f", 7, "msg", "arg"); },
       "f:7:Invalid argument exception: msg: arg"},
      {[] { return UnknownOptionException("f", 8, "x"); }, "f:8:Unknown option specified: x"},
      {[] { return EmptyOptionException("f", 9); }, "f:9:Empty option specified"},
      {[] { return DuplicateOptionException("f", 9, "o"); },
       "f:9:Option must not be given more than once: o"},
      {[] { return FrameworkException("f", 10); }, "f:10:FrameworkException"},
      {[] { return CircularReferenceException("f", 11, "Too many property references encountered"); },
       "f:11:Circular reference: Too many property references encountered"},
  };
  for (const auto& c : cases) {
    FrameworkException e = c.make();
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.GetDisplayText(), c.text);
  }
}

TEST(FrameworkExceptionText, ArgumentFormStoresJoinedMessage) {
  EXPECT_EQ(NotFoundException("f", 1, "msg", "").GetMessage(), "msg");
  EXPECT_EQ(NotFoundException("f", 1, "msg", "arg").GetMessage(), "msg: arg");
}

TEST(FrameworkExceptionRethrow, CopyKeepsTextButIsBaseKind) {
  NotFoundException original("f", 2, "gone", 3);
  NotFoundException copy(original);
  EXPECT_STREQ(copy.what(), original.what());

  bool caughtDerived = false;
  bool caughtBase = false;
  try {
    try {
      // Throws a copy of the base type, so the inner handler for the derived type is passed by and
      // the outer one catches it.
      original.Rethrow();
    } catch (const NotFoundException&) {
      caughtDerived = true;
    }
  } catch (const FrameworkException& e) {
    caughtBase = true;
    EXPECT_STREQ(e.what(), original.what());
    EXPECT_STREQ(e.GetTypeName(), "Vorlan::FrameworkException");
  }
  EXPECT_FALSE(caughtDerived);
  EXPECT_TRUE(caughtBase);

  EXPECT_THROW(original.Rethrow(), std::exception);
}

TEST(FrameworkExceptionKinds, TypeNameAndHierarchy) {
  SyntaxException syntax("f", 1);
  EXPECT_STREQ(syntax.GetTypeName(), "Vorlan::SyntaxException");
  std::unique_ptr<FrameworkException> option = std::make_unique<AmbiguousOptionException>("f", 1);
  // The object is known only through a base pointer here, so the cast proves that the ambiguous
  // kind derives from OptionException.
  EXPECT_NE(dynamic_cast<OptionException*>(option.get()), nullptr);
  EXPECT_STREQ(option->GetDisplayName(), "Ambiguous option specified");
}

TEST(FormatSystemError, KnownLongAndUnknownCodes) {
  // 1312's text is longer than the first 64-character buffer.
  EXPECT_EQ(FormatSystemError(1312),
            "A specified logon session does not exist. It may already have been terminated.\r\n");
  // The system's closing line break is kept. The expected texts are English, so the system must
  // supply English messages.
  EXPECT_EQ(FormatSystemError(2), "The system cannot find the file specified.\r\n");
  // A code without a message gives an empty string, not an exception.
  EXPECT_EQ(FormatSystemError(0xDEADBEEF), "");
}

}  // namespace
}  // namespace Vorlan
