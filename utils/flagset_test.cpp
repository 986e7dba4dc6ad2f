/*
 * Runs FlagSet over short argument lists and checks the stored values, the remainder and the exact
 * fault texts. Each case gets a fresh set from newSet, because parsed values stay in a FlagSet and
 * would leak into the next case. The set holds a plain text option, a list, a switch and a checked
 * option.
 */
#include "utils/flagset.h"

#include <gtest/gtest.h>

namespace tarvi::flags {
namespace {

FlagSet newSet() {
  FlagSet fs;
  fs.String({"listen", "l"}, "def");
  fs.StringList({"plugin"});
  fs.Bool({"debug", "d"});
  // An empty value passes this check too, since there is no character in it to object to.
  fs.Checked({"n"}, "1", [](const std::string& v) {
    return v.find_first_not_of("0123456789") == std::string::npos ? Error() : Error("not a number");
  });
  return fs;
}

TEST(FlagSetTest, ParsesGoStyleOptions) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string listen;
    std::vector<std::string> plugins;
    bool debug;
    std::vector<std::string> rest;
  };
  // Fields left out of a row are empty or false, and they are still compared: such a row also
  // expects no plugins, the switch off and nothing left over. The listen field is spelled out
  // because its default is "def", not empty.
  const Row rows[] = {
      {.name = "defaults", .args = {}, .listen = "def"},
      {.name = "two dashes and next value", .args = {"--listen", "x"}, .listen = "x"},
      {.name = "one dash and equals", .args = {"-l=y"}, .listen = "y"},
      {.name = "empty value after equals", .args = {"--listen="}, .listen = ""},
      {.name = "last occurrence wins", .args = {"-l", "a", "-l", "b"}, .listen = "b"},
      {.name = "list repeats, never split",
       .args = {"--plugin", "a,b", "-plugin=c"},
       .listen = "def",
       .plugins = {"a,b", "c"}},
      {.name = "switch takes no next argument",
       .args = {"-d", "false"},
       .listen = "def",
       .debug = true,
       .rest = {"false"}},
      {.name = "switch with value", .args = {"--debug=false"}, .listen = "def"},
      {.name = "stops at a positional",
       .args = {"run", "-l", "x"},
       .listen = "def",
       .rest = {"run", "-l", "x"}},
      {.name = "double dash ends options", .args = {"--", "-l"}, .listen = "def", .rest = {"-l"}},
      {.name = "lone dash is positional",
       .args = {"-", "-d"},
       .listen = "def",
       .rest = {"-", "-d"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlagSet fs = newSet();
    Error err = fs.Parse(row.args);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(fs.Get("listen"), row.listen);
    // Reading through the alias as well shows that both names reach the same stored value.
    EXPECT_EQ(fs.Get("l"), row.listen);
    EXPECT_EQ(fs.GetList("plugin"), row.plugins);
    EXPECT_EQ(fs.GetBool("debug"), row.debug);
    EXPECT_EQ(fs.Args(), row.rest);
  }
}

TEST(FlagSetTest, ReportsFaultsInGoWords) {
  struct Row {
    std::vector<std::string> args;
    std::string want;
  };
  // Unknown or incomplete options are named as typed, so "-l" is reported as l and not as listen.
  // Malformed arguments appear whole, with all their dashes.
  const Row rows[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--listen"}, "flag needs an argument: -listen"},
      {{"-l"}, "flag needs an argument: -l"},
      {{"---l"}, "bad flag syntax: ---l"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-d=maybe"}, "invalid boolean value \"maybe\" for -d: parse error"},
      {{"-n", "x1"}, "invalid value \"x1\" for flag -n: not a number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    FlagSet fs = newSet();
    // A parse that wrongly succeeded has an empty message and so fails the comparison.
    EXPECT_EQ(fs.Parse(row.args).Message(), row.want);
  }
}

TEST(FlagSetTest, HelpIsReportedWhenNotDefined) {
  for (const char* arg : {"-h", "--help"}) {
    FlagSet fs = newSet();
    EXPECT_EQ(fs.Parse({arg}), FlagSet::kErrHelp);
  }
  FlagSet fs = newSet();
  // An Error converts to true when it holds a fault, so ASSERT_FALSE means that parsing succeeded.
  ASSERT_FALSE(fs.Parse({"-n", "42"}));
  EXPECT_TRUE(fs.IsSet("n"));
  // IsSet tells a given option from one that merely has a default, such as listen with "def".
  EXPECT_FALSE(fs.IsSet("listen"));
  EXPECT_EQ(fs.Get("n"), "42");
}

}  // namespace
}  // namespace tarvi::flags
