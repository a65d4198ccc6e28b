/*
 * Checks a command-line parser that follows the conventions of Go's flag package, down to its
 * error texts and usage layout. The fixture registers string, bool and integer flags bound to its
 * own fields and captures the output; tests parse argument lists and then look at the fields, the
 * leftover arguments, the returned status and the printed text. One flag set is parsed repeatedly
 * within a test, so a value stays until a later parse sets that flag again.
 */
#include "kube/flags/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kube::flags {
namespace {

// A command line with one flag of each kind, its output captured.
class FlagSetTest : public ::testing::Test {
 protected:
  // The flags are registered in the body, after the bound fields have their initial values;
  // registering then overwrites those with the defaults.
  FlagSetTest() : fs_("prog") {
    fs_.SetOutput(out_);
    fs_.StringVar(&addr_, "metrics-addr", ":8080", "The address the metric endpoint binds to.");
    fs_.StringVar(&level_, "log-level", "", "Set log level (debug/info/warn/error). default=info.");
    fs_.BoolVar(&verbose_, "v", false, "verbose output");
    // The backquoted word names the value in the usage text: the flag line reads "-count times",
    // and the quotes are dropped from the description.
    fs_.IntVar(&count_, "count", 3, "how many `times` to try");
  }

  Status Parse(std::vector<std::string> args) { return fs_.Parse(args); }

  FlagSet fs_;
  std::ostringstream out_;
  std::string addr_;
  std::string level_;
  // This and count_ start with values other than the flags' defaults, so a test can see that
  // registration itself writes the default.
  bool verbose_ = true;
  std::int64_t count_ = -1;
};

TEST_F(FlagSetTest, DefaultsApplyBeforeParse) {
  EXPECT_EQ(addr_, ":8080");
  EXPECT_EQ(level_, "");
  EXPECT_FALSE(verbose_);
  EXPECT_EQ(count_, 3);
  ASSERT_TRUE(Parse({}).has_value());
  EXPECT_EQ(addr_, ":8080");
  EXPECT_FALSE(fs_.IsSet("metrics-addr"));
}

TEST_F(FlagSetTest, AcceptsGoValueSyntaxes) {
  const std::vector<std::vector<std::string>> forms = {
      {"-metrics-addr=:9090"}, {"-metrics-addr", ":9090"}, {"--metrics-addr=:9090"}, {"--metrics-addr", ":9090"}};
  for (const auto& form : forms) {
    // Cleared so that a value left by the previous form cannot satisfy the check.
    addr_.clear();
    ASSERT_TRUE(Parse(form).has_value()) << form[0];
    EXPECT_EQ(addr_, ":9090") << form[0];
    EXPECT_TRUE(fs_.IsSet("metrics-addr"));
    EXPECT_TRUE(fs_.Args().empty());
  }
  // A value may itself start with a dash or contain "=".
  ASSERT_TRUE(Parse({"-log-level", "-x", "--metrics-addr=a=b"}).has_value());
  EXPECT_EQ(level_, "-x");
  EXPECT_EQ(addr_, "a=b");
  // "=" with nothing after it sets the empty string; it does not make the parser take the next
  // argument.
  ASSERT_TRUE(Parse({"-log-level="}).has_value());
  EXPECT_EQ(level_, "");
}

TEST_F(FlagSetTest, BoolFlagsTakeNoSeparateValue) {
  // A bare bool flag means true and does not consume the next word. "false" is therefore the first
  // non-flag argument and ends the parse.
  ASSERT_TRUE(Parse({"-v", "false"}).has_value());
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(fs_.Args(), std::vector<std::string>{"false"});
  ASSERT_TRUE(Parse({"--v=false"}).has_value());
  EXPECT_FALSE(verbose_);
  ASSERT_TRUE(Parse({"-v=T"}).has_value());
  EXPECT_TRUE(verbose_);
  ASSERT_TRUE(Parse({"-v=0"}).has_value());
  EXPECT_FALSE(verbose_);
}

TEST_F(FlagSetTest, StopsAtNonFlagsAndDoubleDash) {
  // "--" ends the flags and is itself dropped from the leftovers.
  ASSERT_TRUE(Parse({"-v", "--", "-count=5"}).has_value());
  EXPECT_EQ(fs_.Args(), std::vector<std::string>{"-count=5"});
  EXPECT_EQ(count_, 3);
  // The first non-flag also ends the flags but stays in the leftovers; a lone "-" counts as a
  // non-flag.
  ASSERT_TRUE(Parse({"file", "-count=5"}).has_value());
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"file", "-count=5"}));
  ASSERT_TRUE(Parse({"-", "-v"}).has_value());
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"-", "-v"}));
}

TEST_F(FlagSetTest, ParsesIntegersAsGoBaseZero) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // The prefix picks the base: "0x1F" is 16 + 15 = 31, and a plain leading zero means octal, so
  // "010" is 8. The last two rows are the ends of the 64-bit range.
  const Case cases[] = {{"42", 42},
                        {"-7", -7},
                        {"+7", 7},
                        {"0x1F", 31},
                        {"010", 8},
                        {"0o17", 15},
                        {"0b101", 5},
                        {"0", 0},
                        {"9223372036854775807", INT64_MAX},
                        {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Parse({"-count=" + c.text}).has_value()) << c.text;
    EXPECT_EQ(count_, c.want) << c.text;
  }
}

TEST_F(FlagSetTest, ReportsErrorsAsGoWithUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name the flag with one dash even if two were typed. "08" fails because 8 is not an
  // octal digit, and 9223372036854775808 is one past the maximum, which gets a range error instead
  // of a parse error.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-metrics-addr"}, "flag needs an argument: -metrics-addr"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"-count", "12a"}, R"(invalid value "12a" for flag -count: parse error)"},
      {{"-count=08"}, R"(invalid value "08" for flag -count: parse error)"},
      {{"-count=9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -count: value out of range)"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, because the check below wants the message at the very start of the
    // output.
    out_.str("");
    auto st = Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.args[0];
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(ExitStatus(st.error()), 2);
    EXPECT_FALSE(IsHelpRequested(st.error()));
    // rfind with position 0 tests for a prefix: the message comes first, then the usage.
    EXPECT_EQ(out_.str().rfind(c.message + "\nUsage of prog:\n", 0), 0u) << out_.str();
  }
}

TEST_F(FlagSetTest, HelpPrintsUsageAndAsksForStatusZero) {
  for (std::string help : {"-h", "-help", "--help", "--h", "-help=false"}) {
    out_.str("");
    // Help ends the parse at once, so the undefined -x behind it is not reported.
    auto st = Parse({"-v", help, "-x"});
    ASSERT_FALSE(st.has_value()) << help;
    EXPECT_TRUE(IsHelpRequested(st.error()));
    EXPECT_EQ(ExitStatus(st.error()), 0);
    EXPECT_EQ(out_.str().rfind("Usage of prog:\n", 0), 0u) << out_.str();
  }
  // Adding context to the help error makes it an ordinary one; only the unwrapped form asks for
  // help.
  EXPECT_FALSE(IsHelpRequested(Wrap(Error(std::string(kHelpRequested)), "context")));
}

TEST_F(FlagSetTest, PrintsDefaultsInGoLayout) {
  bool short_bool = false;
  std::string multi;
  fs_.BoolVar(&short_bool, "q", true, "quiet");
  fs_.StringVar(&multi, "kubeconfig", "", "Paths to a kubeconfig.\nOnly required if out-of-cluster.");
  fs_.PrintUsage();
  // Flags are listed by name, not in the order of registration. A one-letter bool keeps its text
  // on the same line, line breaks in a description are indented, and defaults of "" and false are
  // left out.
  EXPECT_EQ(out_.str(),
            "Usage of prog:\n"
            "  -count times\n"
            "    \thow many times to try (default 3)\n"
            "  -kubeconfig string\n"
            "    \tPaths to a kubeconfig.\n"
            "    \tOnly required if out-of-cluster.\n"
            "  -log-level string\n"
            "    \tSet log level (debug/info/warn/error). default=info.\n"
            "  -metrics-addr string\n"
            "    \tThe address the metric endpoint binds to. (default \":8080\")\n"
            "  -q\tquiet (default true)\n"
            "  -v\tverbose output\n");
}

TEST_F(FlagSetTest, RedefinedFlagFailsTheParse) {
  std::string again;
  fs_.StringVar(&again, "metrics-addr", "x", "twice");
  // Registering a name twice is not reported on the spot; the error comes out of the next Parse,
  // even with no arguments.
  auto st = Parse({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "prog flag redefined: metrics-addr");
}

}  // namespace
}  // namespace kube::flags
