// SPDX-License-Identifier: MIT
#include "cmd/tts/http/static_file.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts {
namespace {

using Ranges = std::vector<ByteRange>;

// The first three rows spell the same second in the three accepted forms, and each must parse back
// to 784111777, so the two-digit year 94 has to come out as 1994. A zone other than GMT, a bare
// date, a word and an empty text give nullopt.
TEST(HttpDateTest, FormatAndParse) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Case {
    const char* text;
    std::optional<std::time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
      {"06 Nov 1994", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << c.text;
}

// One bad item decides for the whole header, whatever stands beside it: "0-1,junk" is kInvalid and
// "0-1,18446744073709551616-" is kWhole, though "0-1" alone would be served. An item that merely
// starts beyond the end is dropped and the others stay.
TEST(DecideRangeTest, Table) {
  using K = RangeDecision;
  struct Case {
    const char* header;
    uint64_t size;
    // For a large start the kind depends on whether it can be read as an offset.
    // 9223372036854775807 is the largest signed 64-bit number, so it is read and, lying beyond
    // 100, is unsatisfiable; one more no longer fits and the header is ignored.
    RangeDecision::Kind kind;
    // Pairs of start and length, while the header's end is inclusive: "0-43" becomes {0, 44}, and
    // "90-1000" on 100 bytes is cut to {90, 10}. A suffix counts from the end, so "-10" is {90,
    // 10} and "-500" is clamped to {0, 100}. "0-59,50-99" adds up to 60 + 50 = 110 bytes, more
    // than the file's 100, hence kWhole and no ranges.
    Ranges ranges;
  } cases[] = {
      {"", 100, K::kWhole, {}},
      {"bytes=0-43", 100, K::kParts, {{0, 44}}},
      {"Bytes=0-5", 100, K::kWhole, {}},  // the unit is matched as written
      {"BYTES=0-5", 100, K::kWhole, {}},
      {"bytes =0-5", 100, K::kWhole, {}},
      {"bytes= 0-5", 100, K::kParts, {{0, 6}}},
      {"bytes=90-", 100, K::kParts, {{90, 10}}},
      {"bytes=90-1000", 100, K::kParts, {{90, 10}}},
      {"bytes=-10", 100, K::kParts, {{90, 10}}},
      {"bytes=-500", 100, K::kParts, {{0, 100}}},
      {"bytes=0-0,-1", 100, K::kParts, {{0, 1}, {99, 1}}},
      {"bytes= 0-9 , 20-29 ,", 100, K::kParts, {{0, 10}, {20, 10}}},
      {"bytes=0-0,100-200", 100, K::kParts, {{0, 1}}},           // the part beyond the end is dropped
      {"bytes=0-99999999999999999999999", 100, K::kParts, {{0, 100}}},
      {"bytes=0-59,50-99", 100, K::kWhole, {}},                    // together more than the file
      {"bytes=0-,0-,0-", 100, K::kWhole, {}},
      {"bytes=99999999999999999999999-", 100, K::kWhole, {}},  // no offset is that large
      {"bytes=9223372036854775808-", 100, K::kWhole, {}},
      {"bytes=0-1,18446744073709551616-", 100, K::kWhole, {}},
      {"bytes=9223372036854775807-", 100, K::kUnsatisfiable, {}},
      {"bytes=100-", 100, K::kUnsatisfiable, {}},
      {"bytes=200-300,150-", 100, K::kUnsatisfiable, {}},
      {"bytes=-0", 100, K::kUnsatisfiable, {}},
      {"bytes=0-", 0, K::kUnsatisfiable, {}},
      {"bytes=5-1", 100, K::kInvalid, {}},
      {"bytes=abc", 100, K::kInvalid, {}},
      {"bytes=1-x", 100, K::kInvalid, {}},
      {"bytes=-", 100, K::kInvalid, {}},
      {"bytes=", 100, K::kInvalid, {}},
      {"bytes=0-1,junk", 100, K::kInvalid, {}},
      {"items=0-1", 100, K::kWhole, {}},  // a unit we do not serve is ignored
      {"0-1", 100, K::kWhole, {}},
  };
  for (const auto& c : cases) {
    const RangeDecision d = decideRange(c.header, c.size);
    EXPECT_EQ(d.kind, c.kind) << c.header;
    // Compared for every row, so a decision other than kParts must also leave the list empty, and
    // kParts must keep the order asked for.
    EXPECT_EQ(d.ranges, c.ranges) << c.header;
  }
}

// Builds an HTTP/1.1 POST. The method matters: "If-None-Match" with "*" is a failed precondition
// for it, where a GET or HEAD of a file with an entity tag would get a 304.
Request WithHeaders(const std::vector<std::pair<http::field, std::string>>& headers) {
  Request r{http::verb::post, "/v1/getaudio", 11};
  // insert appends where set would replace, so a field given twice stays twice. The row with ","
  // in one "If-Match" and "*" in a second one depends on it.
  for (const auto& [name, value] : headers) r.insert(name, value);
  return r;
}

// Only a date earlier than mtime fails: 08:49:36 does, 08:49:37 does not. A date that cannot be
// parsed counts as absent. "If-Match" with a star passes and switches the date check off, yet
// "If-None-Match" is still looked at and can fail the request.
TEST(PreconditionTest, Table) {
  const std::time_t mtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  using F = http::field;
  struct Case {
    const char* name;
    // An empty "If-Match" value counts as no header at all, whereas "," is a list without members,
    // which matches nothing and so fails. A star makes the list pass even behind a tag or in a
    // second field.
    std::vector<std::pair<http::field, std::string>> headers;
    bool fails;
  } cases[] = {
      {"none", {}, false},
      {"if-match star", {{F::if_match, "*"}}, false},
      {"if-match tag", {{F::if_match, "\"abc\""}}, true},
      {"if-match tag list with star", {{F::if_match, "\"abc\", *"}}, false},
      {"if-match empty", {{F::if_match, ""}}, false},
      {"if-match empty list", {{F::if_match, ","}}, true},
      {"if-match blanks and commas", {{F::if_match, " , ,"}}, true},
      {"if-match empty list, star in a second field", {{F::if_match, ","}, {F::if_match, "*"}}, false},
      {"if-none-match star", {{F::if_none_match, "*"}}, true},
      {"if-none-match tag", {{F::if_none_match, "\"abc\""}}, false},
      {"unmodified since earlier", {{F::if_unmodified_since, "Sun, 06 Nov 1994 08:49:36 GMT"}}, true},
      {"unmodified since same second", {{F::if_unmodified_since, "Sun, 06 Nov 1994 08:49:37 GMT"}}, false},
      {"unmodified since later", {{F::if_unmodified_since, "Mon, 07 Nov 1994 08:49:37 GMT"}}, false},
      {"unmodified since unparsable", {{F::if_unmodified_since, "soon"}}, false},
      {"if-match star wins over unmodified since",
       {{F::if_match, "*"}, {F::if_unmodified_since, "Sun, 06 Nov 1994 08:49:36 GMT"}},
       false},
      {"if-match star then if-none-match star", {{F::if_match, "*"}, {F::if_none_match, "*"}}, true},
      {"modified since plays no part", {{F::if_modified_since, "Mon, 07 Nov 1994 08:49:37 GMT"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(preconditionFailed(WithHeaders(c.headers), mtime), c.fails) << c.name;
}

// A file of 100 known bytes with a fixed modification time.
class FileResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neighbouring bytes differ, so a slice that is off by one no longer equals the expected
    // substr. Byte 97, for instance, is 'T', as 97 % 26 = 19.
    for (int i = 0; i < 100; ++i) content_ += static_cast<char>('A' + i % 26);
    path_ = (dir_.path() / "r.wav").string();
    testing::WriteFile(path_, content_);
    // Access time, then modification time, both in whole seconds. They are set after the write,
    // which would otherwise move the modification time to now; "Last-Modified" is thus a fixed
    // string to compare with.
    const timeval times[2] = {{784111777, 0}, {784111777, 0}};
    ASSERT_EQ(::utimes(path_.c_str(), times), 0);
  }

  // Asks for the fixture's file without an entity tag and takes the value out of the result, so it
  // suits only requests that get an answer. MissingFile, which wants an error, calls fileResponse
  // itself.
  FileResponse Respond(const std::vector<std::pair<http::field, std::string>>& headers) {
    auto res = fileResponse(WithHeaders(headers), path_, "attachment; filename=\"sound.wav\"",
                            "application/octet-stream");
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // result that holds a value.
    EXPECT_TRUE(res) << res.error().text;
    return std::move(*res);
  }

  // Beast iterates over the fields in the order they were inserted, so comparing this list checks
  // the order of the headers as well as their presence.
  static std::vector<std::string> Names(const http::fields& f) {
    std::vector<std::string> names;
    for (const auto& field : f) names.emplace_back(field.name_string());
    return names;
  }

  testing::TempDir dir_;
  std::string path_;
  std::string content_;
};

TEST_F(FileResponseTest, WholeFile) {
  // Range headers that are no byte-range request get the whole file too.
  for (const char* ignored : {"Bytes=0-5", "bytes =0-5", "bytes=99999999999999999999999-"}) {
    auto res = Respond({{http::field::range, ignored}});
    ASSERT_TRUE(std::holds_alternative<http::response<http::file_body>>(res)) << ignored;
    EXPECT_EQ(std::get<http::response<http::file_body>>(res).result(), http::status::ok) << ignored;
  }
  auto res = std::get<http::response<http::file_body>>(Respond({}));
  EXPECT_EQ(res.result(), http::status::ok);
  // The whole list is compared, so a "Content-Range" on a 200 would fail here too.
  EXPECT_EQ(Names(res.base()), (std::vector<std::string>{"Content-Disposition", "Content-Type", "Last-Modified",
                                                         "Accept-Ranges", "Content-Length"}));
  EXPECT_EQ(res[http::field::content_disposition], "attachment; filename=\"sound.wav\"");
  EXPECT_EQ(res[http::field::last_modified], "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(res[http::field::accept_ranges], "bytes");
  EXPECT_EQ(res[http::field::content_length], "100");
  EXPECT_EQ(res.body().size(), 100u);
}

// The end is inclusive: "10-19" is 10 bytes from offset 10. The number behind the slash in
// "Content-Range" is the size of the file, not of the part.
TEST_F(FileResponseTest, OneRange) {
  auto res = std::get<http::response<http::string_body>>(Respond({{http::field::range, "bytes=10-19"}}));
  EXPECT_EQ(res.result(), http::status::partial_content);
  EXPECT_EQ(res[http::field::content_range], "bytes 10-19/100");
  EXPECT_EQ(res[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(res[http::field::content_length], "10");
  EXPECT_EQ(res.body(), content_.substr(10, 10));
}

// On 100 bytes "0-1,-3" asks for bytes 0 to 1 and, counted from the end, 97 to 99.
TEST_F(FileResponseTest, SeveralRangesAreMultipart) {
  auto res = std::get<http::response<http::string_body>>(Respond({{http::field::range, "bytes=0-1,-3"}}));
  EXPECT_EQ(res.result(), http::status::partial_content);
  const std::string type(res[http::field::content_type]);
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind from position 0 can match only at the very start, so this is a starts-with check. It has
  // to hold before the prefix is cut off below.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // The boundary is taken from the answer, so the test does not depend on its value, only on the
  // header and the body agreeing on it.
  const std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  // The line break before a later delimiter belongs to the delimiter and not to the range, and the
  // last delimiter is closed by two more dashes.
  EXPECT_EQ(res.body(), "--" + b + "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            content_.substr(0, 2) + "\r\n--" + b +
                            "\r\nContent-Range: bytes 97-99/100\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            content_.substr(97) + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(Names(res.base()), (std::vector<std::string>{"Content-Disposition", "Content-Type", "Last-Modified",
                                                         "Accept-Ranges", "Content-Length"}));
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
  // Each part names its own range, so the head must not name one.
  EXPECT_EQ(res.find(http::field::content_range), res.end());
}

// Well-formed ranges that all start at or beyond byte 100 are told the size of the file. Malformed
// ones, such as an end before its start or an empty list, get the shorter text and no
// "Content-Range".
TEST_F(FileResponseTest, RangeNotSatisfiable) {
  const struct {
    const char* range;
    const char* body;
    const char* content_range;  // nullptr: none
  } cases[] = {
      {"bytes=100-", "invalid range: failed to overlap\n", "bytes */100"},
      {"bytes=200-300,150-", "invalid range: failed to overlap\n", "bytes */100"},
      {"bytes=9-1", "invalid range\n", nullptr},
      {"bytes=", "invalid range\n", nullptr},
  };
  for (const auto& c : cases) {
    auto res = std::get<http::response<http::string_body>>(Respond({{http::field::range, c.range}}));
    EXPECT_EQ(res.result(), http::status::range_not_satisfiable) << c.range;
    EXPECT_EQ(res.reason(), "Requested Range Not Satisfiable") << c.range;
    EXPECT_EQ(res.body(), c.body) << c.range;
    std::vector<std::string> names = {"Content-Disposition", "Content-Type", "Last-Modified",
                                      "X-Content-Type-Options", "Content-Length"};
    if (c.content_range != nullptr) {
      // Index 3 is the place right after "Last-Modified", where the optional header must stand.
      names.insert(names.begin() + 3, "Content-Range");
      EXPECT_EQ(res[http::field::content_range], c.content_range) << c.range;
    }
    EXPECT_EQ(Names(res.base()), names) << c.range;
    EXPECT_EQ(res[http::field::content_disposition], "attachment; filename=\"sound.wav\"") << c.range;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << c.range;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.range;
    EXPECT_EQ(res[http::field::last_modified], "Sun, 06 Nov 1994 08:49:37 GMT") << c.range;
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size())) << c.range;
  }
}

// The precondition is decided before the range: although "bytes=0-1" is asked for as well, the
// answer is a 412 without a body and not a 206.
TEST_F(FileResponseTest, PreconditionFailedKeepsTheAttachmentHeaders) {
  auto res = std::get<http::response<http::string_body>>(
      Respond({{http::field::if_none_match, "*"}, {http::field::range, "bytes=0-1"}}));
  EXPECT_EQ(res.result(), http::status::precondition_failed);
  EXPECT_TRUE(res.body().empty());
  // Neither "Accept-Ranges" nor "X-Content-Type-Options" is sent here, unlike on a 200 and a 416,
  // but the length of zero is still stated.
  EXPECT_EQ(Names(res.base()),
            (std::vector<std::string>{"Content-Disposition", "Content-Type", "Last-Modified", "Content-Length"}));
  EXPECT_EQ(res[http::field::content_disposition], "attachment; filename=\"sound.wav\"");
  EXPECT_EQ(res[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(res[http::field::last_modified], "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(res[http::field::content_length], "0");
}

// A file that cannot be opened comes back as an error value and not as an HTTP answer, which
// leaves the status to the caller.
TEST_F(FileResponseTest, MissingFile) {
  auto res = fileResponse(WithHeaders({}), (dir_.path() / "gone.wav").string(), "a", "b");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text.find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tts
