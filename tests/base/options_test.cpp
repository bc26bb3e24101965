/*
 * Checks the command line parser through a small demo set with one boolean and one text option.
 * ParseDemo runs a parse and gathers all it produces in a Parsed: the option values, the result
 * and the printed text. The tests then compare these for accepted forms, for errors and for help.
 */
#include "base/options.h"
#include "support/matchers.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace orvane {
namespace {

struct Parsed {
  bool tray = false;
  // Not empty, so that an option left out can be told from "-data=", which sets an empty text.
  std::string data = "/default";
  // The arguments left over after the options, or the error.
  Result<std::vector<std::string>> rest;
  std::string printed;
};

// The set writes through pointers into p, so p is declared before it and outlives it.
Parsed ParseDemo(std::vector<std::string> args) {
  Parsed p;
  OptionSet set("demo");
  set.Bool("tray", &p.tray, "start hidden in the tray");
  set.Text("data", &p.data, "data folder (settings, keys, log)");
  // Stands in for standard error, so that the printed text can be read back.
  std::FILE* err = std::tmpfile();
  p.rest = set.Parse(args, err);
  // Back to the start, or the read would begin after what was just written.
  std::rewind(err);
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf, err);
  p.printed.assign(buf, n);
  std::fclose(err);
  return p;
}

TEST(OptionSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool tray;
    std::string data;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "/default", {}},
      {{"-tray"}, true, "/default", {}},
      {{"--tray"}, true, "/default", {}},
      {{"-tray=true"}, true, "/default", {}},
      {{"--tray=false"}, false, "/default", {}},
      {{"-data", "/x"}, false, "/x", {}},
      {{"--data=/y", "-tray"}, true, "/y", {}},
      {{"-data="}, false, "", {}},
      // Parsing stops at the first plain argument and after "--".
      {{"Host", "-tray"}, false, "/default", {"Host", "-tray"}},
      {{"-tray", "--", "-data"}, true, "/default", {"-data"}},
      {{"-", "-tray"}, false, "/default", {"-", "-tray"}},
      // A boolean never takes the next argument as its value.
      {{"-tray", "false"}, true, "/default", {"false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = ParseDemo(c.args);
    ASSERT_THAT(p.rest, IsOk());
    EXPECT_EQ(p.tray, c.tray);
    EXPECT_EQ(p.data, c.data);
    EXPECT_EQ(*p.rest, c.rest);
    // A parse that succeeds prints nothing.
    EXPECT_EQ(p.printed, "");
  }
}

TEST(OptionSet, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--tray=yes"}, "invalid boolean value \"yes\" for -tray: parse error"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"---tray"}, "bad flag syntax: ---tray"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Parsed p = ParseDemo(c.args);
    ASSERT_FALSE(p.rest.has_value());
    EXPECT_EQ(p.rest.error().message(), c.message);
    // Tells a real mistake from a request for help, which also comes back as a failure.
    EXPECT_FALSE(p.rest.error().Is(OptionSet::kHelp));
    // Finding the text at position 0 means the output starts with it: first the message, then the
    // usage.
    EXPECT_EQ(p.printed.rfind(c.message + "\nUsage of demo:\n", 0), 0u) << p.printed;
  }
}

TEST(OptionSet, HelpPrintsUsageOnly) {
  for (std::string h : {"-h", "--help", "-help"}) {
    Parsed p = ParseDemo({h});
    ASSERT_FALSE(p.rest.has_value());
    EXPECT_TRUE(p.rest.error().Is(OptionSet::kHelp));
    // The options are listed by name, data before tray, although tray was added first. A default
    // is shown for the text option but not for the boolean that is off.
    EXPECT_EQ(p.printed,
              "Usage of demo:\n"
              "  -data string\n"
              "    \tdata folder (settings, keys, log) (default \"/default\")\n"
              "  -tray\n"
              "    \tstart hidden in the tray\n");
  }
}

}  // namespace
}  // namespace orvane
