/*
 * Feeds arguments one at a time to an option processor and checks the name and value it reports or
 * the exception it raises. The processor looks each argument up in a set of option definitions by
 * full name, abbreviation or short name. State carries over between calls: an option still waiting
 * for its value takes the whole next argument, names already given count towards the duplicate
 * check, and in Unix style "--" ends the options. CheckRequired comes after the last argument,
 * because only then is it certain that a value or a required option is missing.
 */
#include "foundation/option/option_processor.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "foundation/exception/framework_exception.h"

namespace Vorlan {
namespace {

// Defines an option that takes no value. An empty short name means it has none.
Option Flag(const std::string& full, const std::string& shortName = "") {
  return Option(full, shortName);
}

// With `required` false the option may be given without a value; with true, leaving the value out
// is an error.
Option WithValue(const std::string& full, const std::string& shortName, bool required) {
  Option option(full, shortName);
  option.SetArgument(required);
  return option;
}

// One argument handed to the processor and what it must report.
struct Step {
  std::string argument;
  // False for a plain argument. True with an empty name means the argument was used up without
  // completing an option: either the value is still to come, or it was the "--" that ends the
  // options. For a step that raises, none of the expected results are compared.
  bool taken;
  std::string name;
  std::string value;
};

struct Case {
  const char* title;
  std::vector<Option> options;
  bool unixStyle;
  std::vector<Step> steps;
  // The text of the exception raised by the last step, or by CheckRequired when `atCheck`;
  // empty when nothing may raise.
  std::string error;
  // Separates an error found only at the end from one raised by the last step, since both can have
  // the same text.
  bool atCheck = false;
};

// "verb" fits only the first name, while "ver" fits both and is ambiguous.
const std::vector<Option> kVerboseVersion = {Flag("verbose"), Flag("version")};
// "ver" is a whole name and also the beginning of "version", so an exact match has to beat an
// abbreviation.
const std::vector<Option> kVerVersion = {Flag("ver"), Flag("version")};
// The exact name stands last on purpose: a search that gave up at the second abbreviation match
// would call "verbose" ambiguous.
const std::vector<Option> kVerboseFamily = {Flag("verbose-all"), Flag("verbose-some"),
                                            Flag("verbose")};
const std::vector<Option> kFile = {WithValue("file", "f", true)};

// Steps of one case share a processor, so their order matters. With "file"/"f", the step "--file"
// reports an empty name and the following "b.txt" completes it as file = "b.txt". In "-fa.txt" the
// text "fa.txt" does not abbreviate "file", so "f" matches as the short name and "a.txt" is its
// value. "-fi" does abbreviate "file", so the "i" is not taken as a value and the option lacks
// one.
const Case kCases[] = {
    {"no options, Windows: unknown option", {}, false, {{"/x", false, "", ""}},
     "foundation/src/option/option_set:99:Unknown option specified: x"},
    {"no options, Windows: unknown option with value", {}, false, {{"/x:1", false, "", ""}},
     "foundation/src/option/option_set:99:Unknown option specified: x:1"},
    {"Windows: plain arguments and --", {}, false,
     {{"abc", false, "", ""}, {"--", false, "", ""}, {"-x", false, "", ""}}, ""},
    {"Windows: a lone slash is empty", {}, false, {{"/", false, "", ""}},
     "foundation/src/option/option_processor:119:Empty option specified"},
    {"abbreviation", kVerboseVersion, true, {{"--verb", true, "verbose", ""}}, ""},
    {"ambiguous abbreviation", kVerboseVersion, true, {{"--ver", false, "", ""}},
     "foundation/src/option/option_set:89:Ambiguous option specified: ver"},
    {"full name in any letter case", kVerboseVersion, true, {{"--VERSION", true, "version", ""}},
     ""},
    {"exact name wins over shared abbreviation", kVerVersion, true,
     {{"--ver", true, "ver", ""}, {"--vers", true, "version", ""}}, ""},
    // An exact long name wins wherever it stands, also behind two abbreviation matches.
    {"exact name after two abbreviations", kVerboseFamily, true,
     {{"--verbose", true, "verbose", ""}, {"--VERBOSE-s", true, "verbose-some", ""}}, ""},
    {"exact name after two abbreviations, with a value", kVerboseFamily, false,
     {{"/verbose:1", false, "", ""}},
     "foundation/src/option/option:204:Unexpected option argument: verbose:1"},
    {"two abbreviations without the exact name stay ambiguous", kVerboseFamily, true,
     {{"--verb", false, "", ""}},
     "foundation/src/option/option_set:89:Ambiguous option specified: verb"},
    // A short-form text is first read as an abbreviation of the full name.
    {"short text as abbreviation with a value", {WithValue("define", "D", true)}, true,
     {{"-De=x", true, "define", "x"}}, ""},
    {"short text as abbreviation of a flag", {Flag("help", "h")}, true,
     {{"-he", true, "help", ""}}, ""},
    {"Windows style long names", kVerboseVersion, false, {{"/Verb", true, "verbose", ""}}, ""},
    {"value after =", kFile, true, {{"--file=a.txt", true, "file", "a.txt"}}, ""},
    {"value after :", kFile, true, {{"--file:a.txt", true, "file", "a.txt"}}, ""},
    {"value in the next argument", kFile, true,
     {{"--file", true, "", ""}, {"b.txt", true, "file", "b.txt"}}, ""},
    {"the next argument is the value whatever it looks like", kFile, true,
     {{"--file", true, "", ""}, {"--", true, "file", "--"}, {"x", false, "", ""}}, ""},
    {"value still missing at the end", kFile, true, {{"--file", true, "", ""}},
     "foundation/src/option/option:191:Missing option argument: file requires arg", true},
    {"short name with attached value", kFile, true, {{"-fa.txt", true, "file", "a.txt"}}, ""},
    {"short name, value in the next argument", kFile, true,
     {{"-f", true, "", ""}, {"c", true, "file", "c"}}, ""},
    {"short text read as an abbreviation first", kFile, true, {{"-fi", false, "", ""}},
     "foundation/src/option/option:191:Missing option argument: file requires arg"},
    {"optional value absent", {WithValue("level", "l", false).SetRepeatable(true)}, true,
     {{"--level", true, "level", ""}, {"-l", true, "level", ""}}, ""},
    {"unexpected argument", {Flag("flag")}, true, {{"--flag=1", false, "", ""}},
     "foundation/src/option/option:204:Unexpected option argument: flag=1"},
    {"unexpected argument after a short name", {Flag("flag", "g")}, true, {{"-gx", false, "", ""}},
     "foundation/src/option/option:223:Unexpected option argument: gx"},
    {"ambiguous short names", {Flag("alpha", "a"), Flag("also", "al")}, true,
     {{"-al", false, "", ""}},
     "foundation/src/option/option_set:89:Ambiguous option specified: al"},
    {"duplicate", {Flag("flag")}, true, {{"--flag", true, "flag", ""}, {"--fl", false, "", ""}},
     "foundation/src/option/option_processor:124:Option must not be given more than once: flag"},
    {"repeatable", {Option("flag", "").SetRepeatable(true)}, true,
     {{"--flag", true, "flag", ""}, {"--flag", true, "flag", ""}}, ""},
    {"required option missing", {Option("need", "", "", true), Flag("other")}, true,
     {{"--other", true, "other", ""}},
     "foundation/src/option/option_processor:50:Required option not specified: need", true},
    {"Unix: plain arguments", {Flag("x")}, true,
     {{"-", false, "", ""}, {"x", false, "", ""}, {"", false, "", ""}}, ""},
    {"Unix: -- ends the options", {Flag("x")}, true,
     {{"--", true, "", ""}, {"--x", false, "", ""}, {"-x", false, "", ""}}, ""},
    {"Unix: lone --= is an empty name part of every option", {WithValue("file", "f", true)},
     true, {{"--=v", true, "file", "v"}}, ""},
};

TEST(OptionProcessor, MatchingTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    // A new set and processor for each case, since names given in one case would count as
    // duplicates in the next.
    OptionSet set;
    for (const Option& option : c.options) set.AddOption(option);
    OptionProcessor processor(set);
    processor.SetUnixStyle(c.unixStyle);
    // Stays empty when nothing raises, so the one comparison at the end covers both expected
    // errors and their absence.
    std::string error;
    try {
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE(step.argument);
        // Filled with a marker to show that Process overwrites both outputs, even for an argument
        // it does not take.
        std::string name = "stale";
        std::string value = "stale";
        const bool taken = processor.Process(step.argument, name, value);
        EXPECT_EQ(taken, step.taken);
        EXPECT_EQ(name, step.name);
        EXPECT_EQ(value, step.value);
      }
      // Without this check a late error could pass for an early one: "-fi" must raise at once, yet
      // a value still missing at the end gives the very same text from CheckRequired.
      if (!c.error.empty() && !c.atCheck) ADD_FAILURE() << "no exception from the last step";
      processor.CheckRequired();
    } catch (const OptionException& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(OptionProcessor, ExceptionKinds) {
  struct KindCase {
    std::vector<Option> options;
    std::vector<std::string> arguments;
    // Empty when the arguments must not raise at all, as for the lone "-".
    std::function<bool(const OptionException&)> isKind;
  };
  // Only the pointer's type is used, to choose the exception class to test for. The null pointer
  // is never dereferenced.
  auto is = [](auto* tag) {
    using Kind = std::remove_pointer_t<decltype(tag)>;
    return [](const OptionException& e) { return dynamic_cast<const Kind*>(&e) != nullptr; };
  };
  const KindCase cases[] = {
      {{}, {"--x"}, is(static_cast<UnknownOptionException*>(nullptr))},
      {kVerboseVersion, {"--ver"}, is(static_cast<AmbiguousOptionException*>(nullptr))},
      {kFile, {"--file"}, is(static_cast<MissingArgumentException*>(nullptr))},
      {{Flag("flag")}, {"--flag=1"}, is(static_cast<UnexpectedArgumentException*>(nullptr))},
      {{Flag("flag")}, {"--flag", "--flag"}, is(static_cast<DuplicateOptionException*>(nullptr))},
      {{}, {"-"}, nullptr},
      {{Option("need", "", "", true)}, {}, is(static_cast<MissingOptionException*>(nullptr))},
  };
  for (const KindCase& c : cases) {
    OptionSet set;
    for (const Option& option : c.options) set.AddOption(option);
    OptionProcessor processor(set);
    bool raised = false;
    try {
      std::string name, value;
      for (const std::string& argument : c.arguments) processor.Process(argument, name, value);
      processor.CheckRequired();
    } catch (const OptionException& e) {
      raised = true;
      // Leaves the test before an empty function could be called, which would itself throw.
      ASSERT_TRUE(c.isKind) << e.what();
      EXPECT_TRUE(c.isKind(e)) << e.what();
    }
    // Catches both mistakes: an expected exception that never came and one that came unexpectedly.
    EXPECT_EQ(raised, static_cast<bool>(c.isKind));
  }
  OptionSet empty;
  OptionProcessor windows(empty);
  // The cases above run in the default style, which accepts "--" options. A slash starts an option
  // only in Windows style, so that is set here.
  windows.SetUnixStyle(false);
  std::string name, value;
  EXPECT_THROW(windows.Process("/", name, value), EmptyOptionException);
}

TEST(OptionProcessor, GivenNameStaysRecordedAfterAViolation) {
  OptionSet set;
  set.AddOption(Flag("flag"));
  OptionProcessor processor(set);
  std::string name, value;
  // The name is recorded before its unexpected value is refused. The correct "--flag" that follows
  // therefore counts as the second use.
  EXPECT_THROW(processor.Process("--flag=1", name, value), UnexpectedArgumentException);
  EXPECT_THROW(processor.Process("--flag", name, value), DuplicateOptionException);
}

TEST(Option, Matching) {
  // The short name must open the text in the same letter case, and what follows may be an attached
  // value, as in "vx". Full names ignore letter case and are compared only up to "=" or ":".
  Option option("Verbose", "v");
  EXPECT_TRUE(option.MatchesShort("v"));
  EXPECT_TRUE(option.MatchesShort("vx"));
  EXPECT_FALSE(option.MatchesShort("V"));
  EXPECT_FALSE(option.MatchesShort(""));
  // An empty short name must match nothing, or it would count as the beginning of every text.
  EXPECT_FALSE(Option("verbose", "").MatchesShort("v"));
  EXPECT_TRUE(option.MatchesPartial("verb"));
  EXPECT_TRUE(option.MatchesPartial("VERBOSE=1"));
  // The name part before "=" is empty and so begins any name, whereas a wholly empty text is
  // refused. This is why "--=v" in the table reaches "file".
  EXPECT_TRUE(option.MatchesPartial("=x"));
  EXPECT_FALSE(option.MatchesPartial(""));
  EXPECT_FALSE(option.MatchesPartial("verbosex"));
  EXPECT_TRUE(option.MatchesFull("verbose:2"));
  EXPECT_FALSE(option.MatchesFull("verb"));
}

TEST(OptionSet, KeepsDefinitionOrderAndCallbacks) {
  std::string seen;
  OptionSet set;
  set.AddOption(Option("b", "").SetCallback(
      [&](const std::string& name, const std::string& value) { seen = name + "=" + value; }));
  set.AddOption(Option("a", "", "first letter"));
  ASSERT_EQ(set.size(), 2u);
  // Options come back in the order they were added, not sorted by name.
  EXPECT_EQ(set.begin()->GetFullName(), "b");
  EXPECT_EQ((set.begin() + 1)->GetDescription(), "first letter");
  // The test calls the stored callback itself; no processor is involved.
  set.GetOption("b", false).GetCallback()("b", "1");
  EXPECT_EQ(seen, "b=1");
  // An option defined without a callback returns an empty function, so a caller has to test it
  // before the call.
  EXPECT_FALSE(static_cast<bool>(set.GetOption("a", false).GetCallback()));
}

}  // namespace
}  // namespace Vorlan
