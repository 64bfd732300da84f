// SPDX-License-Identifier: MIT
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "pkg/chainmonitoring/chainmonitoring.h"

namespace tts::chainmonitoring {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

std::string Spaces(size_t n) { return std::string(n, ' '); }

TEST(VariableTest, GaugeLineMatchesColumns) {
  // "multi,gauge" is 11 characters, "Calls,Good" 10.
  EXPECT_EQ(NewGauge("Calls", "Good", 12).Serialize(),
            "multi,gauge" + Spaces(14) + " " + "Calls,Good" + Spaces(35) + " 12.0");
  EXPECT_EQ(NewString("Calls", "lastMessage", "Hello world").Serialize(),
            "multi,string" + Spaces(13) + " " + "Calls,lastMessage" + Spaces(28) + " Hello world");
  EXPECT_EQ(NewTimeStamp("Current_DateTime", "DateTime", system_clock::from_time_t(1700000000)).Serialize(),
            "multi,timestamp" + Spaces(10) + " " + "Current_DateTime,DateTime" + Spaces(20) + " 1700000000");
}

TEST(VariableTest, GaugeValueText) {
  struct Case {
    double value;
    std::string want;
  } cases[] = {
      {12, "12.0"},
      {0, "0.0"},
      {0.25, "0.2"},  // exact ties go to the even digit
      {0.75, "0.8"},
      {-1.25, "-1.2"},
      {2.45, "2.5"},  // 2.45 is stored a little above the tie
      {1e20, "100000000000000000000.0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    const Gauge g = NewGauge("I", "S", c.value);
    EXPECT_EQ(g.GetValue(), c.want) << c.value;
    const std::string line = g.Serialize();
    EXPECT_EQ(line.substr(line.size() - c.want.size()), c.want) << c.value;
    EXPECT_EQ(line.size(), 25 + 1 + 45 + 1 + c.want.size()) << c.value;
  }
}

TEST(VariableTest, WidthsCountCodePoints) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"Gr\xc3\xbc\xc3\x9f" "e", 5},   // "Grüße"
      {"\xe2\x82\xac", 1},             // euro sign
      {"\xf0\x9f\x98\x80", 1},         // an emoji, four bytes
      {"\xff\xfe", 2},                 // bytes that start nothing
      {"\xc0\xaf", 2},                 // overlong form
      {"\xe2\x82", 2},                 // cut-off sequence
      {"\xed\xa0\x80", 3},             // surrogate
      {"\xf4\x90\x80\x80", 4},         // beyond U+10FFFF
      {"a\xe2\x82\xac\x80z", 4},       // stray continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountCodePoints(c.text), c.want) << c.text;
  }
  // A column of non-ASCII text is padded by characters, not bytes.
  const std::string line = NewGauge("Gr\xc3\xbc\xc3\x9f" "e", "", 1).Serialize();
  EXPECT_EQ(line, "multi,gauge" + Spaces(14) + " Gr\xc3\xbc\xc3\x9f" "e" + Spaces(40) + " 1.0");
}

TEST(VariableTest, NamesAndItemColumn) {
  // Without a sub-item the name keeps its comma, the item column does not.
  const Gauge no_sub = NewGauge("Calls", "", 1);
  EXPECT_EQ(no_sub.GetName(), "Calls,");
  EXPECT_EQ(no_sub.Serialize(), "multi,gauge" + Spaces(14) + " Calls" + Spaces(40) + " 1.0");
  // Commas inside the parts make different pairs share a name.
  EXPECT_EQ(NewString("X,Y", "Z", "").GetName(), NewString("X", "Y,Z", "").GetName());
  // A text wider than its column is written whole; one space follows.
  const std::string long_item(50, 'i');
  EXPECT_EQ(NewString(long_item, "s", "v").Serialize(), "multi,string" + Spaces(13) + " " + long_item + ",s v");
  // The time stamp's type text is 15 characters: 10 spaces and the
  // separator follow.
  EXPECT_EQ(NewTimeStamp("T", "", system_clock::time_point()).Serialize(),
            "multi,timestamp" + Spaces(10) + " T" + Spaces(44) + " 0");
}

TEST(VariableTest, TimestampRoundsDown) {
  struct Case {
    system_clock::duration since_epoch;
    std::string want;
  } cases[] = {
      {seconds(1) + milliseconds(900), "1"},
      {milliseconds(-500), "-1"},
      {seconds(1700000000), "1700000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewTimeStamp("T", "S", system_clock::time_point(c.since_epoch)).GetValue(), c.want) << c.want;
  }
}

TEST(VariableTest, TextWithLineBreaksStaysOnOneLine) {
  const String s = NewString("Calls", "lastMessage", "first\nsecond\r\nthird\r");
  EXPECT_EQ(s.GetValue(), "first\nsecond\r\nthird\r");
  EXPECT_EQ(s.Serialize(), "multi,string" + Spaces(13) + " Calls,lastMessage" + Spaces(28) + " first second  third ");
}

}  // namespace
}  // namespace tts::chainmonitoring
