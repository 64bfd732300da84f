// SPDX-License-Identifier: MIT
#include "pkg/config/yaml_scalar.h"

#include <gtest/gtest.h>

namespace tts::config::yaml {
namespace {

// Checks scalar resolution, conversion to integers and base64 decoding with tables of input text
// and expected result, and quoted or tagged nodes with single calls. The tables lean on near
// misses, such as "nULL" beside "NULL" or a leap day in a common year, since the order and
// strictness of the resolver's tests show there. The loops use EXPECT and print the text, so one
// failing row names itself and the rest still run.
TEST(ResolvePlainTest, Tags) {
  static const struct {
    const char* text;
    const char* tag;
  } cases[] = {
      {"", "!!null"},          {"~", "!!null"},         {"null", "!!null"},      {"Null", "!!null"},
      {"NULL", "!!null"},      {"nULL", "!!str"},       {"y", "!!bool"},         {"Yes", "!!bool"},
      {"NO", "!!bool"},        {"on", "!!bool"},        {"Off", "!!bool"},       {"TRUE", "!!bool"},
      {"tRUE", "!!str"},       {"0", "!!int"},          {"-17", "!!int"},        {"+5", "!!int"},
      {"0x1F", "!!int"},       {"0o17", "!!int"},       {"017", "!!int"},        {"0b101", "!!int"},
      {"1_000", "!!int"},      {"_1", "!!str"},         {"0x", "!!str"},         {"0xG", "!!str"},
      {"08", "!!float"},       {"1.5", "!!float"},      {"-.5", "!!float"},      {"1e3", "!!float"},
      {"6.02E+23", "!!float"}, {"1.", "!!float"},       {".inf", "!!float"},     {"-.Inf", "!!float"},
      {".NaN", "!!float"},     {"1e", "!!str"},         {"1e999", "!!str"},      {"127.0.0.1", "!!str"},
      {"2001-12-14", "!!timestamp"},                    {"2001-2-3", "!!timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "!!timestamp"},  {"2001-12-14 21:59:43.10", "!!timestamp"},
      {"2001-12-14T21:59:43Z", "!!timestamp"},          {"2001-12-14T21:59:43", "!!str"},
      {"2001-02-29", "!!str"},                          {"2000-02-29", "!!timestamp"},
      {"<<", "!!merge"},       {"+", "!!str"},          {"-", "!!str"},          {"abc", "!!str"},
      {"99999999999999999999999", "!!int"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePlain(c.text).tag, c.tag) << "text: " << c.text;
  }
}

// The rows sit on both sides of each limit: int16_t takes -32768 but not -32769, and int64_t takes
// 9223372036854775807 but not the next number. Rows with a fraction show truncation toward zero,
// so -8080.9 gives -8080.
TEST(ToIntegerTest, WidthsAndTruncation) {
  static const struct {
    const char* text;
    std::optional<int16_t> as_int16;
    std::optional<int64_t> as_int64;
  } cases[] = {
      {"32767", 32767, 32767},
      {"32768", std::nullopt, 32768},
      {"-32768", -32768, -32768},
      {"-32769", std::nullopt, -32769},
      {"-0", 0, 0},
      {"0x7fff", 32767, 32767},
      {"0o777", 511, 511},
      {"0777", 511, 511},
      {"-0b11", -3, -3},
      {"1_0", 10, 10},
      {"8080.9", 8080, 8080},
      {"-8080.9", -8080, -8080},
      {"-0.5", 0, 0},
      {"32767.99", 32767, 32767},
      {"32768.0", std::nullopt, 32768},
      {"1e3", 1000, 1000},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9.3e18", std::nullopt, std::nullopt},
      {"-9.2e18", std::nullopt, -9200000000000000000},
      {".inf", std::nullopt, std::nullopt},
      {".nan", std::nullopt, std::nullopt},
      {"yes", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"2001-12-14", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both widths are read from one Scalar, so a nullopt for int16_t beside a value for int64_t
    // comes from the range check in ToInteger, not from resolving the text.
    const Scalar s = ResolvePlain(c.text);
    EXPECT_EQ(ToInteger<int16_t>(s), c.as_int16) << "text: " << c.text;
    // "9.3e18" fails because 2^63 is about 9.22e18, while "-9.2e18" still fits.
    // "18446744073709551616" fails earlier, through the overflow mark.
    EXPECT_EQ(ToInteger<int64_t>(s), c.as_int64) << "text: " << c.text;
  }
}

TEST(DecodeBase64Test, Table) {
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8h", "hello!"},
      {"aA==", "h"},
      {"aGVs\nbG8=\n", "hello"},  // line breaks of a block scalar
      {"aGVs\r\nbG8=", "hello"},
      {"+/+/", "\xfb\xff\xbf"},
      {"aGVsbG8", std::nullopt},   // padding missing
      {"aGVs bG8=", std::nullopt},  // blanks are no base64
      {"aGk=aGk=", std::nullopt},   // data after the padding
      {"aG==", "h"},                // unused bits need not be zero
      {"a===", std::nullopt},
      {"aGk-", std::nullopt},
      {"=", std::nullopt},
  };
  // Comparing optionals keeps an empty result apart from a refusal: "" must decode to an empty
  // string, while "=" must give nullopt.
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.want) << "text: " << c.text;
}

TEST(ResolveTest, QuotedAndTagged) {
  constexpr const char* kStr = "tag:yaml.org,2002:str";
  EXPECT_EQ(Resolve(kStr, "8080", false)->tag, "!!str");  // quoted
  EXPECT_EQ(Resolve(kStr, "", false)->tag, "!!str");      // "" is no null
  // The same text as the quoted case above, but plain, so it goes through ResolvePlain and becomes
  // an integer.
  EXPECT_EQ(Resolve(kStr, "8080", true)->tag, "!!int");
  EXPECT_EQ(Resolve("tag:yaml.org,2002:int", "8080", false)->tag, "!!int");
  // The text resolves to the integer 3 first and is then converted, so the kind must be kFloat and
  // not kInt.
  EXPECT_EQ(Resolve("tag:yaml.org,2002:float", "3", true)->kind, Kind::kFloat);
  // An unknown tag comes back as written and its text is not resolved; otherwise the tag would be
  // "!!int".
  EXPECT_EQ(Resolve("!custom", "3", true)->tag, "!custom");

  const auto bad = Resolve("tag:yaml.org,2002:int", "abc", true);
  // An ASSERT, because error() may only be read when the result holds an error.
  ASSERT_FALSE(bad);
  // The message names the tag the text would have by itself, !!str, before the one asked for.
  EXPECT_EQ(bad.error().text, "cannot decode !!str `abc` as a !!int");

  const auto binary = Resolve("tag:yaml.org,2002:binary", "aGk=", true);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->tag, "!!binary");
  EXPECT_EQ(binary->bytes, "hi");
  // Three characters are no full group of four, so the missing "=" alone makes this an error.
  EXPECT_EQ(Resolve("tag:yaml.org,2002:binary", "aGk", false).error().text,
            "!!binary value contains invalid base64 data");
}

}  // namespace
}  // namespace tts::config::yaml
