// SPDX-License-Identifier: MIT
#include "cmd/tts/options.h"

#include <gtest/gtest.h>

namespace tts {
namespace {

// Runs parseOptions over one table of argument lists with the status, voice and message each must
// give. The loop uses the program name "prog", so the usage text here has that name filled in and
// ends the messages of the help and error rows.
const char kUsage[] = "Usage of prog:\n  -v string\n    \tOverride voice in config\n";

TEST(ParseOptionsTest, Cases) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string voice;
    // Compared as a whole, so a change to the wording or spacing of the usage text needs the same
    // change in kUsage.
    std::string message;
  } cases[] = {
      {{}, -1, "", ""},
      {{"-v", "voice2"}, -1, "voice2", ""},
      {{"--v", "voice2"}, -1, "voice2", ""},
      {{"-v=voice3"}, -1, "voice3", ""},
      {{"-v="}, -1, "", ""},
      {{"-v", ""}, -1, "", ""},
      {{"-v", "-x"}, -1, "-x", ""},  // the value is taken whatever it looks like
      {{"-v", "a", "-v", "b"}, -1, "b", ""},
      {{"-v", "voice2", "rest"}, -1, "voice2", ""},
      {{"rest", "-v", "voice2"}, -1, "", ""},
      {{"-", "-v", "x"}, -1, "", ""},
      {{"--", "-v", "x"}, -1, "", ""},
      {{"-v=a=b"}, -1, "a=b", ""},
      {{"-h"}, 0, "", kUsage},
      {{"--help"}, 0, "", kUsage},
      {{"-h=1"}, 0, "", kUsage},
      {{"-x"}, 2, "", std::string("flag provided but not defined: -x\n") + kUsage},
      {{"--xyz=1"}, 2, "", std::string("flag provided but not defined: -xyz\n") + kUsage},
      {{"-v"}, 2, "", std::string("flag needs an argument: -v\n") + kUsage},
      {{"---v"}, 2, "", std::string("bad flag syntax: ---v\n") + kUsage},
      {{"-=v"}, 2, "", std::string("bad flag syntax: -=v\n") + kUsage},
      {{"--=x"}, 2, "", std::string("bad flag syntax: --=x\n") + kUsage},
      {{"-v", "a", "-q"}, 2, "", std::string("flag provided but not defined: -q\n") + kUsage},
  };
  for (const Case& c : cases) {
    // Brackets keep rows apart in a failure: {"-v", ""} shows as "[-v][]" and {"-v"} as "[-v]".
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    const OptionsOutcome out = parseOptions("prog", c.args);
    EXPECT_EQ(out.exit_status, c.status) << joined;
    EXPECT_EQ(out.message, c.message) << joined;
    // The voice counts only when the program goes on.
    if (c.status < 0) {
      EXPECT_EQ(out.options.voice, c.voice) << joined;
    }
  }
}

}  // namespace
}  // namespace tts
