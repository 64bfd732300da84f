// SPDX-License-Identifier: MIT
#include "pkg/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts::config {
namespace {

// Quotes set off a present text from a missing one: an empty level_filter prints as "" in quotes,
// an unset one as the bare word absent.
std::string Describe(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; }
std::string Describe(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "absent"; }

// Text for failure messages only; operator== decides whether a case passes. It covers part of the
// record: the bit rates, Recoder, UiPath and ServeVoices, among others, are not printed, so two
// records that differ only there compare unequal but read the same here.
std::string Describe(const Config& c) {
  std::ostringstream out;
  out << "port=" << c.Port << " host=\"" << c.Host << "\" voice=\"" << c.Voice << "\" tmpdir=\""
      << c.TmpLocation << "\" logging{default=\"" << c.LoggingConfig.DefaultLevel << "\" stdout=\""
      << c.LoggingConfig.StdoutLevel << "\" files=[";
  for (const auto& f : c.LoggingConfig.LogFiles) {
    // The two optional members go through the overloads above, so a size limit of 0 and one that
    // was never given stay apart in the output.
    out << "{" << f.Filename << " " << Describe(f.LevelFilter) << " " << Describe(f.SizeLimit) << "}";
  }
  out << "]} chainmonitoring{\"" << c.ChainMonitoring.SpoolDirectory << "\" " << c.ChainMonitoring.Interval
      << "}";
  // A present section with nothing in it ("cache: {}") prints its empty directory and 0, which
  // differs from having no section.
  if (c.Cache) {
    out << " cache{\"" << c.Cache->Directory << "\" " << c.Cache->SizeLimit << "}";
  } else {
    out << " no cache";
  }
  out << " limits{" << c.RecodeTimeout << " " << c.EngineTimeout << " " << c.MaxMessageLength << " \""
      << c.OutputRoot << "\"} server{" << c.HeaderTimeout << " " << c.MaxConnections << " " << c.MaxQueuedRequests
      << " " << c.ShutdownTimeout << " " << c.MinSendRate << " \"" << c.MetricsPath << "\" " << c.SendBuffer
      << " [";
  // Each origin is followed by a space, the last one too, so a single origin shows with a blank
  // before the closing bracket.
  for (const auto& origin : c.AllowedOrigins) out << origin << " ";
  out << "]}";
  return out.str();
}

// Lexicons follow the three fixed fields behind further bars, so a voice with only the type a
// prints {a||} and one that also has the lexicon x.pls prints {a|||x.pls} with the path after the
// third bar.
std::string Describe(const Voices& v) {
  std::string out;
  for (const auto& voice : v.Voices) {
    out += "{" + voice.Type + "|" + voice.Voice + "|" + voice.EnginePath;
    for (const auto& lexicon : voice.Lexicons) out += "|" + lexicon;
    out += "}";
  }
  return out;
}

// One decoding case: the file, and either the error text or the record it
// gives (built by `want` from a zero record).
template <typename R>
struct Case {
  // Shown with the YAML text in the trace of a failure, which is how one case is found among the
  // many in a table.
  const char* name;
  // An owning string rather than a literal pointer, because the nesting cases build their text at
  // run time.
  std::string yaml;
  // Changes a default-constructed record into the expected one. Null means that the defaults
  // themselves are expected. It is not called when error is set.
  std::function<void(R&)> want;
  // The default initializer lets a success case end after want.
  std::string error = {};  // empty: success expected
};

// Decodes each case into a fresh record and checks either the error text or the whole record.
// Callers name R themselves, since it cannot be deduced from a braced list. An ASSERT that fails
// returns from this function, so the cases after it in the same table do not run; a failed EXPECT
// lets them go on.
template <typename R>
void RunCases(const std::vector<Case<R>>& cases) {
  for (const auto& c : cases) {
    // Lives until the end of this turn of the loop, so each failure below carries the name and
    // text of its own case.
    SCOPED_TRACE(std::string(c.name) + ":\n" + c.yaml);
    // A new record for every case: members that the YAML leaves out must show their defaults, not
    // values left by the case before.
    R got;
    const auto result = Unmarshal(c.yaml, got);
    if (!c.error.empty()) {
      // Has to be an ASSERT: error() on the next line may only be called when the result holds no
      // value.
      ASSERT_FALSE(result) << "decoded: " << Describe(got);
      EXPECT_EQ(result.error().text, c.error);
      // The record is not compared after an error, because Unmarshal may leave it partly filled.
      continue;
    }
    ASSERT_TRUE(result) << result.error().text;
    // Starts from the same defaults as got, so want lists only what the YAML changes, and a member
    // that was changed by mistake still makes the comparison fail.
    R want;
    if (c.want) c.want(want);
    EXPECT_EQ(got, want) << "got:  " << Describe(got) << "\nwant: " << Describe(want);
  }
}

std::string TypeErrors(std::initializer_list<std::string> lines) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

// Covers how the document maps onto the record: which document is read, how keys match, and what
// repeated or null keys do. A repeated scalar or list replaces the earlier value, while a repeated
// section keeps the members that the second one does not mention. Null puts back the default.
TEST(UnmarshalConfigTest, Settings) {
  RunCases<Config>({
      {"full file",
       "port: 8080\nhost: localhost\nvoice: english\ntmpdir: /var/tmp\n"
       "logging:\n  default_level: debug\n  stdout_level: info\n  log_files:\n"
       "    - filename: a.log\n      level_filter: error\n      size_limit_in_mb: 10\n"
       "    - filename: b.log\n"
       "chainmonitoring:\n  spool_directory: /spool\n  interval_in_sec: 30\n",
       [](Config& c) {
         c.Port = 8080;
         c.Host = "localhost";
         c.Voice = "english";
         c.TmpLocation = "/var/tmp";
         // Braces fill the members in order: default level, standard output level, files. The
         // second file gives only its name, so its filter and size limit must stay unset rather
         // than become "" and 0.
         c.LoggingConfig = {"debug", "info", {{"a.log", "error", 10}, {"b.log", std::nullopt, std::nullopt}}};
         c.ChainMonitoring = {"/spool", 30};
       }},
      {"flow style", "{port: 1, logging: {default_level: warn}}",
       [](Config& c) {
         c.Port = 1;
         c.LoggingConfig.DefaultLevel = "warn";
       }},
      {"empty file", "", nullptr},
      {"only comments", "# nothing here\n\n   # still nothing\n", nullptr},
      {"lone document marker", "---\n", nullptr},
      {"single null", "~\n", nullptr},
      {"only the first document", "port: 1\n---\nport: 2\n", [](Config& c) { c.Port = 1; }},
      {"later documents are not read", "port: 1\n---\nport: [\n", [](Config& c) { c.Port = 1; }},
      {"version 1.1 directive", "%YAML 1.1\n---\nport: 1\n", [](Config& c) { c.Port = 1; }},
      {"a later document's version is not read", "port: 1\n...\n%YAML 1.2\n---\nport: 2\n",
       [](Config& c) { c.Port = 1; }},
      {"keys are exact", "Port: 80\nHOST: h\nport : 1\n", [](Config& c) { c.Port = 1; }},
      {"unknown keys at every level",
       "extra: {port: not-a-number}\nlogging:\n  colour: red\n  log_files:\n    - filename: x\n      rotate: yes\n"
       "chainmonitoring:\n  interval: 5\n",
       [](Config& c) { c.LoggingConfig.LogFiles = {{"x", std::nullopt, std::nullopt}}; }},
      {"quoted key is matched", "\"port\": 9\n'<<': {port: 5}\n", [](Config& c) { c.Port = 9; }},
      {"later duplicate wins", "port: 1\nhost: a\nport: 2\n",
       [](Config& c) {
         // Only the repeated key changes: port goes from 1 to 2, and host, written between the
         // two, is kept.
         c.Port = 2;
         c.Host = "a";
       }},
      {"duplicated section merges",
       "logging:\n  default_level: debug\n  log_files: [{filename: a}]\nlogging:\n  stdout_level: info\n",
       [](Config& c) { c.LoggingConfig = {"debug", "info", {{"a", std::nullopt, std::nullopt}}}; }},
      {"duplicated list is replaced",
       "logging:\n  log_files:\n    - filename: a\n    - filename: b\n  log_files:\n    - filename: c\n",
       [](Config& c) { c.LoggingConfig.LogFiles = {{"c", std::nullopt, std::nullopt}}; }},
      {"null resets", "port: 1\nhost: h\nlogging: {default_level: x}\nport: ~\nhost:\nlogging: null\n", nullptr},
      {"null list element is a zero record", "logging:\n  log_files: [~, {filename: b}]\n",
       [](Config& c) { c.LoggingConfig.LogFiles = {{}, {"b", std::nullopt, std::nullopt}}; }},
  });
}

// Covers how single values convert. Numbers follow the YAML 1.1 forms and a fraction is cut off
// toward zero, so 8080.9 is 8080. The limits of int16 and the lowest int64 must be accepted
// exactly; the values just outside int16 are in the Errors test.
TEST(UnmarshalConfigTest, Scalars) {
  RunCases<Config>({
      {"port 32767", "port: 32767", [](Config& c) { c.Port = 32767; }},
      {"port -32768", "port: -32768", [](Config& c) { c.Port = -32768; }},
      {"port -1", "port: -1", [](Config& c) { c.Port = -1; }},
      {"float truncated", "port: 8080.9", [](Config& c) { c.Port = 8080; }},
      {"hex, octal, binary, underscores", "port: 0x1F\nchainmonitoring: {interval_in_sec: 0o17}\n",
       [](Config& c) {
         // 0x1F is 16 + 15 = 31, and 0o17 is 8 + 7 = 15. The older form with a bare leading zero
         // has its own case below, where 010 is 8.
         c.Port = 31;
         c.ChainMonitoring.Interval = 15;
       }},
      {"leading-0 octal", "port: 010", [](Config& c) { c.Port = 8; }},
      {"binary", "port: 0b1010", [](Config& c) { c.Port = 10; }},
      {"underscores", "port: 1_000", [](Config& c) { c.Port = 1000; }},
      {"int64 limits", "chainmonitoring: {interval_in_sec: -9223372036854775808}",
       [](Config& c) { c.ChainMonitoring.Interval = INT64_MIN; }},
      {"texts as written",
       "host: 127.0.0.1\nvoice: yes\ntmpdir: 1234\nchainmonitoring: {spool_directory: 2001-12-14}\n"
       "logging: {default_level: 0x1F, stdout_level: 8080.9}\n",
       [](Config& c) {
         // Each of these scalars would resolve to another type or looks like one (a boolean, an
         // integer, a date, a hex number, a float). A string member takes the characters as
         // written, so yes does not become true and 0x1F does not become 31.
         c.Host = "127.0.0.1";
         c.Voice = "yes";
         c.TmpLocation = "1234";
         c.ChainMonitoring.SpoolDirectory = "2001-12-14";
         c.LoggingConfig.DefaultLevel = "0x1F";
         c.LoggingConfig.StdoutLevel = "8080.9";
       }},
      {"quoting and escapes", "host: 'it''s'\nvoice: \"a\\tb\"\ntmpdir: \"~\"\n",
       [](Config& c) {
         // Inside single quotes a doubled quote stands for one, and in double quotes \t is a tab.
         // A quoted tilde is text, whereas a plain one would be null and leave tmpdir empty.
         c.Host = "it's";
         c.Voice = "a\tb";
         c.TmpLocation = "~";
       }},
      {"block scalar", "host: |\n  two\n  lines\n", [](Config& c) { c.Host = "two\nlines\n"; }},
      {"optional members",
       "logging:\n  log_files:\n"
       "    - filename: absent\n"
       "    - filename: no-value\n      level_filter:\n      size_limit_in_mb:\n"
       "    - filename: tilde\n      level_filter: ~\n"
       "    - filename: empty\n      level_filter: \"\"\n      size_limit_in_mb: 0\n"
       "    - filename: set\n      level_filter: warn\n      size_limit_in_mb: 2.5\n",
       [](Config& c) {
         // Three states must stay distinct: a missing key, a key with null or no value (both
         // unset), and a key with an empty or zero value (set). The last entry also shows the
         // fraction cut off, 2.5 to 2.
         c.LoggingConfig.LogFiles = {{"absent", std::nullopt, std::nullopt},
                                     {"no-value", std::nullopt, std::nullopt},
                                     {"tilde", std::nullopt, std::nullopt},
                                     {"empty", "", 0},
                                     {"set", "warn", 2}};
       }},
      {"explicit tag", "port: !!int \"8080\"", [](Config& c) { c.Port = 8080; }},
      {"explicit !!str keeps null words as text", "host: !!str ~\nlogging:\n  log_files:\n    - level_filter: !!str\n",
       [](Config& c) {
         // The tag turns off the null reading: host becomes the character ~, and a level_filter
         // with the tag but no value is present and empty instead of unset. The filename is empty
         // because the entry does not give one.
         c.Host = "~";
         c.LoggingConfig.LogFiles = {{"", "", std::nullopt}};
       }},
      {"non-specific tag resolves as plain", "port: ! 8080", [](Config& c) { c.Port = 8080; }},
      {"binary texts and keys are base64-decoded",
       "host: !!binary aGVsbG8=\n!!binary dm9pY2U=: !!binary \"d29y\\nbGQ=\"\ntmpdir: !!binary |\n  L3Zhci\n  90bXA=\n"
       "logging:\n  log_files:\n    - filename: !!binary \"\"\n      level_filter: !!binary ZXJyb3I=\n",
       [](Config& c) {
         // Keys are decoded before they are matched, which is how the second line comes to set
         // voice. Line breaks inside the base64 text, escaped in voice and real in tmpdir, are
         // passed over.
         c.Host = "hello";
         c.Voice = "world";
         c.TmpLocation = "/var/tmp";
         c.LoggingConfig.LogFiles = {{"", "error", std::nullopt}};
       }},
  });
}

// The cache section is optional: without it (or with it null) there is no
// cache, and every other file decodes as it did before the section existed.
TEST(UnmarshalConfigTest, CacheSection) {
  // Cache is an optional, so an empty mapping and no value at all differ: "cache: {}" gives a
  // section with default members, "cache:" gives none. A missing size limit decodes to 0, not to
  // kDefaultCacheSizeLimitInMb, so a reader of the record has to apply that default. Keys match by
  // exact case here too, which is why size_limit_in_MB leaves the limit at 0.
  RunCases<Config>({
      {"absent", "port: 1\n", [](Config& c) { c.Port = 1; }},
      {"full section", "cache:\n  directory: var/cache\n  size_limit_in_mb: 512\n",
       [](Config& c) { c.Cache = CacheConfig{"var/cache", 512}; }},
      {"without a size limit", "cache:\n  directory: /c\n", [](Config& c) { c.Cache = CacheConfig{"/c", 0}; }},
      {"64-bit size limit", "cache: {size_limit_in_mb: 9223372036854775807}",
       [](Config& c) { c.Cache = CacheConfig{"", INT64_MAX}; }},
      {"empty mapping is a present section", "cache: {}", [](Config& c) { c.Cache = CacheConfig{}; }},
      {"no value", "cache:\nport: 2\n", [](Config& c) { c.Port = 2; }},
      {"null removes an earlier section", "cache: {directory: a}\ncache: ~\n", nullptr},
      {"unknown keys skipped", "cache: {directory: a, size_limit: 5, size_limit_in_MB: 6}",
       [](Config& c) { c.Cache = CacheConfig{"a", 0}; }},
      {"merged", "base: &b {directory: d}\ncache:\n  <<: *b\n  size_limit_in_mb: 0x10\n",
       [](Config& c) { c.Cache = CacheConfig{"d", 16}; }},
      {"text size limit", "cache:\n  size_limit_in_mb: lots\n", nullptr,
       TypeErrors({"line 2: cannot unmarshal !!str `lots` into int"})},
      {"section that is no mapping", "cache: [a]\n", nullptr,
       TypeErrors({"line 1: cannot unmarshal !!seq into config.CacheConfig"})},
  });
}

// The optional settings: absent keys leave the defaults, and so do zero, a
// negative number and null.
TEST(UnmarshalConfigTest, RequestLimits) {
  // Cases with a null want compare against the initializers in Config. For max_queued_requests, 3
  // followed by 0 must give 64: the zero brings back the default and does not keep the earlier 3.
  RunCases<Config>({
      {"absent", "port: 1\n", [](Config& c) { c.Port = 1; }},
      {"defaults", "", [](Config& c) {
         // Written out as numbers so that these defaults are pinned: changing one of the
         // initializers in Config makes this case fail, while the null cases would follow the
         // change unnoticed.
         c.RecodeTimeout = 60;
         c.EngineTimeout = 60;
         c.MaxMessageLength = 100000;
         c.HeaderTimeout = 10;
         c.MaxConnections = 0;
         c.MaxQueuedRequests = 64;
         c.ShutdownTimeout = 30;
         c.MinSendRate = 1;
       }},
      {"zero, negative and null are the defaults",
       "recode_timeout_in_sec: 0\nengine_timeout_in_sec: -5\nmax_message_length: ~\nheader_timeout_in_sec: 0\n"
       "max_connections: -1\nmax_queued_requests: 0\nshutdown_timeout_in_sec: -30\n"
       "min_send_rate_in_kb_per_sec: 0\n",
       nullptr},
      {"a later zero restores the default", "max_queued_requests: 3\nmax_queued_requests: 0\n", nullptr},
      {"connections, queue, stop",
       "header_timeout_in_sec: 2\nmax_connections: 100\nmax_queued_requests: 1\nshutdown_timeout_in_sec: 5\n"
       "min_send_rate_in_kb_per_sec: 64\nmetrics_path: /metrics\n",
       [](Config& c) {
         // Every value differs from its default (10, 0, 64, 30, 1 and empty), so a key that is not
         // read shows up as a mismatch.
         c.HeaderTimeout = 2;
         c.MaxConnections = 100;
         c.MaxQueuedRequests = 1;
         c.ShutdownTimeout = 5;
         c.MinSendRate = 64;
         c.MetricsPath = "/metrics";
       }},
      {"send buffer and allowed origins, one or a list",
       "send_buffer_in_kb: 64\nallowed_origins: https://app.example.com\n",
       [](Config& c) {
         c.SendBuffer = 64;
         // A single scalar becomes a list of one; the next case gives the same setting as a
         // sequence.
         c.AllowedOrigins = {"https://app.example.com"};
       }},
      {"allowed origins as a list",
       "allowed_origins:\n  - https://a.example\n  - http://b.example:8080\nsend_buffer_in_kb: 0\n",
       [](Config& c) { c.AllowedOrigins = {"https://a.example", "http://b.example:8080"}; }},
      {"all set",
       "recode_timeout_in_sec: 5\nengine_timeout_in_sec: 30\nmax_message_length: 2000\noutput_root: /srv/audio\n",
       [](Config& c) {
         // All four differ from the defaults (60, 60, 100000 and empty), so each one proves that
         // its key was read.
         c.RecodeTimeout = 5;
         c.EngineTimeout = 30;
         c.MaxMessageLength = 2000;
         c.OutputRoot = "/srv/audio";
       }},
      {"encoder bit rates", "mp3_bitrate_in_kbps: 64\nopus_bitrate_in_kbps: 24\n",
       [](Config& c) {
         c.Mp3Bitrate = 64;
         c.OpusBitrate = 24;
       }},
      {"encoder bit rates zero are the defaults", "mp3_bitrate_in_kbps: 0\nopus_bitrate_in_kbps: -1\n",
       [](Config& c) {
         // States the two defaults as numbers, which pins them at 40 and 32 besides showing that 0
         // and -1 select them.
         c.Mp3Bitrate = 40;
         c.OpusBitrate = 32;
       }},
      {"recoder", "recoder: builtin\n", [](Config& c) { c.Recoder = "builtin"; }},
      {"text timeout", "recode_timeout_in_sec: soon\n", nullptr,
       TypeErrors({"line 1: cannot unmarshal !!str `soon` into int"})},
  });
}

// A merge key takes effect where it stands in the mapping: it overwrites keys written before it
// and is overwritten by keys after it. Its value must be a mapping, an alias of one, or a list
// written in place of such items; a scalar, a null or a nested list in that list, or an alias of a
// whole list, is an error.
TEST(UnmarshalConfigTest, MergeKeys) {
  RunCases<Config>({
      {"merged mapping", "base: &base\n  host: h\n  port: 1\n<<: *base\n",
       [](Config& c) {
         // The values arrive through the merge alone. The key base matches no setting and is
         // skipped, but its anchor can still be used.
         c.Host = "h";
         c.Port = 1;
       }},
      {"keys after the merge win, merged values beat keys before it",
       "base: &base {host: merged, port: 1}\nhost: before\n<<: *base\nport: 2\n",
       [](Config& c) {
         // Host goes from before to merged, since the merge comes after it. Port is 1 from the
         // merge and then 2 from the key below it.
         c.Host = "merged";
         c.Port = 2;
       }},
      {"of a list the earlier mapping wins", "a: &a {host: a}\nb: &b {host: b, voice: b}\n<<: [*a, *b]\n",
       [](Config& c) {
         // Both mappings give host and the first in the list wins. Voice is only in the second, so
         // it still comes through.
         c.Host = "a";
         c.Voice = "b";
       }},
      {"inline mapping and nested section",
       "defaults: &logdefaults\n  default_level: info\n  stdout_level: info\n"
       "logging:\n  <<: *logdefaults\n  stdout_level: debug\n",
       [](Config& c) { c.LoggingConfig = {"info", "debug", {}}; }},
      {"merge of a merge", "a: &a {port: 1}\nb: &b {<<: *a, host: b}\n<<: *b\n",
       [](Config& c) {
         // Port passes through two merges: from a into b, and from b into the top level.
         c.Port = 1;
         c.Host = "b";
       }},
      {"alias of a whole section", "x: &x {spool_directory: /s, interval_in_sec: 7}\nchainmonitoring: *x\n",
       [](Config& c) { c.ChainMonitoring = {"/s", 7}; }},
      {"merge of a scalar", "port: abc\n<<: 5\n", nullptr,
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge of a list with a scalar", "a: &a {port: 1}\n<<: [*a, 5]\n", nullptr,
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge of itself", "logging: &l\n  default_level: x\n  <<: *l\n", nullptr,
       "yaml: anchor value contains itself"},
      {"tagged merge key", "a: &a {host: a, port: 1}\nport: 2\n!!merge <<: *a\n!!merge \"<<\": [{voice: v}]\n",
       [](Config& c) {
         // With the !!merge tag even a quoted << merges, while a quoted << without a tag is an
         // ordinary key, as the Settings test shows. Port was 2 and drops to 1 because the merge
         // follows it.
         c.Host = "a";
         c.Port = 1;
         c.Voice = "v";
       }},
      {"a << with another tag is an ordinary key", "!!str <<: 5\n", nullptr},
      {"merge of a list with a mapping and a list", "<<: [{port: 1}, [{port: 2}]]\n", nullptr,
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge of a list with a null", "logging:\n  <<: [~, {default_level: a}]\n", nullptr,
       "yaml: map merge requires map or sequence of maps as the value"},
      {"tagged merge of a list with a scalar", "a: &a {port: 1}\n!!merge <<: [*a, x]\n", nullptr,
       "yaml: map merge requires map or sequence of maps as the value"},
      {"merge of an alias of a list", "l: &l [{port: 1}]\n<<: *l\n", nullptr,
       "yaml: map merge requires map or sequence of maps as the value"},
  });
}

// Type errors are collected and decoding goes on, so one run reports them all in document order. A
// bad explicit conversion or invalid base64 stops decoding, and its message replaces the type
// errors found so far. A quoted value longer than 10 bytes is cut to its first 7 and three dots:
// abcdefghijk becomes abcdefg... in the message. The 64-bit members are called int in these texts.
TEST(UnmarshalConfigTest, Errors) {
  RunCases<Config>({
      {"port 40000 on line 3", "host: h\nvoice: v\nport: 40000\n", nullptr,
       TypeErrors({"line 3: cannot unmarshal !!int `40000` into int16"})},
      {"port 32768", "port: 32768", nullptr, TypeErrors({"line 1: cannot unmarshal !!int `32768` into int16"})},
      {"port -32769", "port: -32769", nullptr, TypeErrors({"line 1: cannot unmarshal !!int `-32769` into int16"})},
      {"quoted port", "port: \"8080\"", nullptr, TypeErrors({"line 1: cannot unmarshal !!str `8080` into int16"})},
      {"boolean port", "port: yes", nullptr, TypeErrors({"line 1: cannot unmarshal !!bool `yes` into int16"})},
      {"float too big", "port: 1e10", nullptr, TypeErrors({"line 1: cannot unmarshal !!float `1e10` into int16"})},
      {"date into int", "chainmonitoring:\n  interval_in_sec: 2001-12-14\n", nullptr,
       TypeErrors({"line 2: cannot unmarshal !!timestamp `2001-12-14` into int"})},
      {"int64 overflow", "chainmonitoring: {interval_in_sec: 9223372036854775808}", nullptr,
       TypeErrors({"line 1: cannot unmarshal !!int `9223372...` into int"})},
      {"value of 10 bytes shown whole, 11 bytes cut", "port: abcdefghij\nhost: h\nport: abcdefghijk\n", nullptr,
       TypeErrors({"line 1: cannot unmarshal !!str `abcdefghij` into int16",
                   "line 3: cannot unmarshal !!str `abcdefg...` into int16"})},
      {"two errors, decoding goes on", "port: x\nhost: h\nlogging:\n  default_level: [a]\n  stdout_level: y\n",
       nullptr,
       TypeErrors({"line 1: cannot unmarshal !!str `x` into int16",
                   "line 4: cannot unmarshal !!seq into string"})},
      {"collections into numbers", "port: {a: 1}\nlogging:\n  log_files:\n    - size_limit_in_mb: [1]\n", nullptr,
       TypeErrors({"line 1: cannot unmarshal !!map into int16", "line 4: cannot unmarshal !!seq into int"})},
      {"sections that are no mappings",
       "logging: text\nchainmonitoring: [1]\nlogging:\n  log_files: {filename: a}\n  log_files:\n    - plain\n",
       nullptr,
       TypeErrors({"line 1: cannot unmarshal !!str `text` into logging.Config",
                   "line 2: cannot unmarshal !!seq into chainmonitoring.ChainMonitoringConfig",
                   "line 4: cannot unmarshal !!map into []logging.LogFile",
                   "line 6: cannot unmarshal !!str `plain` into logging.LogFile"})},
      {"top level is no mapping", "just text\n", nullptr,
       TypeErrors({"line 1: cannot unmarshal !!str `just text` into config.Config"})},
      {"mapping as key", "? {a: 1}\n: x\nport: z\n", nullptr,
       TypeErrors({"line 1: cannot unmarshal !!map into string", "line 3: cannot unmarshal !!str `z` into int16"})},
      {"custom tag", "port: !custom 5", nullptr, TypeErrors({"line 1: cannot unmarshal !custom `5` into int16"})},
      {"explicit !!str on a plain number", "port: !!str 8080\nchainmonitoring: {interval_in_sec: &n !!str 5}\n",
       nullptr,
       TypeErrors({"line 1: cannot unmarshal !!str `8080` into int16",
                   "line 2: cannot unmarshal !!str `5` into int"})},
      {"fatal error wins over type errors", "port: x\nhost: !!int abc\n", nullptr,
       "yaml: cannot decode !!str `abc` as a !!int"},
      {"binary into a number", "port: !!binary MTIz\n", nullptr,
       TypeErrors({"line 1: cannot unmarshal !!binary `MTIz` into int16"})},
      {"invalid base64", "port: x\nhost: !!binary aGVsbG8\n", nullptr,
       "yaml: !!binary value contains invalid base64 data"},
      {"invalid base64 in a key", "!!binary 'a b=': 1\n", nullptr, "yaml: !!binary value contains invalid base64 data"},
      {"base64 with data after the padding", "host: !!binary aGk=aGk=\n", nullptr,
       "yaml: !!binary value contains invalid base64 data"},
  });
}

// The first problem in document order is the one reported, whether it is bad syntax or an unknown
// anchor, and the anchor message has no line number. The last two cases sit on either side of the
// nesting limit: 999 brackets inside the top mapping are accepted and fail only on the type of
// port, 1000 are refused.
TEST(UnmarshalConfigTest, SyntaxErrors) {
  RunCases<Config>({
      {"mapping value in a plain scalar", "port: 8080\nhost: a: b\n", nullptr,
       "yaml: line 2: mapping values are not allowed in this context"},
      {"character that cannot start a token", "port: 1\nhost: @x\n", nullptr,
       "yaml: line 2: found character that cannot start any token"},
      {"unclosed flow sequence", "logging:\n  log_files: [a, b\nport: 1\n", nullptr,
       "yaml: line 3: did not find expected ',' or ']'"},
      {"undefined alias", "port: 1\nhost: *nowhere\n", nullptr, "yaml: unknown anchor 'nowhere' referenced"},
      {"alias before its anchor", "host: *later\nvoice: &later v\n", nullptr,
       "yaml: unknown anchor 'later' referenced"},
      {"first problem in document order", "host: *nowhere\nport: [\n", nullptr,
       "yaml: unknown anchor 'nowhere' referenced"},
      {"syntax error before an undefined alias", "port: a: b\nhost: *nowhere\n", nullptr,
       "yaml: line 1: mapping values are not allowed in this context"},
      {"version 1.2", "%YAML 1.2\n---\nport: 1\n", nullptr, "yaml: line 1: found incompatible YAML document"},
      {"version 1.2 after a comment", "# settings\n%YAML 1.2\n---\nport: 1\n", nullptr,
       "yaml: line 2: found incompatible YAML document"},
      {"version 2.0", "%YAML 2.0\n---\nport: 1\n", nullptr, "yaml: line 1: found incompatible YAML document"},
      {"duplicate anchor", "a: &x 1\nb: &x 2\n", nullptr,
       "yaml: line 2: found duplicate anchor; first occurrence (line 1), second occurrence"},
      {"bad indentation", "logging:\n  default_level: a\n stdout_level: b\n", nullptr,
       "yaml: line 3: did not find expected key"},
      {"invalid UTF-8", "host: \xff\n", nullptr, "yaml: invalid leading UTF-8 octet"},
      {"nesting too deep", "port: " + std::string(1000, '['), nullptr, "yaml: line 1: exceeded max depth of 1000"},
      {"deepest nesting allowed", "port: " + std::string(999, '[') + std::string(999, ']'), nullptr,
       TypeErrors({"line 1: cannot unmarshal !!seq into int16"})},
  });
}

// Checks that a short text cannot demand unbounded work: the decoder has to give up with an error
// of its own instead of carrying out the merges.
TEST(UnmarshalConfigTest, ExcessiveAliasing) {
  // Ten levels, each a list of ten aliases of the level below: 10^10 merges.
  std::string yaml = "l0: &l0 {port: 1}\n";
  // Each turn adds one line. For i = 1 it is "l1: &l1 {<<: [*l0, *l0, ...]}" with ten aliases, so
  // every level multiplies the work by ten.
  for (int i = 1; i <= 10; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [";
    // The separator goes before every alias but the first.
    for (int j = 0; j < 10; ++j) yaml += (j ? ", " : "") + prev;
    yaml += "]}\n";
  }
  // The keys l0 to l10 match no setting, so it is this merge into the top level that calls for the
  // expansion.
  yaml += "<<: *l10\n";
  Config got;
  const auto result = Unmarshal(yaml, got);
  // Stops the test on a success, since error() below needs a failed result.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "yaml: document contains excessive aliasing");
}

// For cases about lexicons: the dictionary and engine stay empty, matching YAML entries that give
// only a type.
Voice VoiceOf(std::string type, std::vector<std::string> lexicons = {}) {
  Voice v;
  v.Type = std::move(type);
  v.Lexicons = std::move(lexicons);
  return v;
}

// The same decoding rules applied to the voice list. An entry that is null becomes an empty voice
// and keeps its place, while an entry that is a plain scalar is a type error reported with its
// line.
TEST(UnmarshalVoicesTest, Cases) {
  RunCases<Voices>({
      {"voices in file order, extra keys ignored",
       "voices:\n  - type: english\n    dictionary: en\n    engine: /e1\n    comment: x\n"
       "  - type: german\n    dictionary: de\n    engine: /e2\n",
       [](Voices& v) { v.Voices = {{"english", "en", "/e1", {}}, {"german", "de", "/e2", {}}}; }},
      {"lexicon: one path, a list, or none",
       "voices:\n  - type: a\n    lexicon: config/a.pls\n  - type: b\n    lexicon: [x.pls, y.pls]\n"
       "  - type: c\n    lexicon: ~\n  - type: d\n    lexicon: []\n",
       [](Voices& v) {
         // A single path becomes a list of one. Null and an empty list both give no lexicons, so
         // the record does not tell c from d.
         v.Voices = {VoiceOf("a", {"config/a.pls"}), VoiceOf("b", {"x.pls", "y.pls"}), VoiceOf("c"), VoiceOf("d")};
       }},
      {"lexicon is a mapping", "voices:\n  - type: a\n    lexicon: {path: x}\n",
       [](Voices& v) { v.Voices = {VoiceOf("a")}; },
       TypeErrors({"line 3: cannot unmarshal !!map into []string"})},
      {"empty file", "", nullptr},
      {"no voices key", "other: 1\n", nullptr},
      {"null entry", "voices: [~]\n", [](Voices& v) { v.Voices = {Voice{}}; }},
      {"entry written as a plain scalar", "voices:\n  - type: a\n  - english\n  - type: b\n", nullptr,
       TypeErrors({"line 3: cannot unmarshal !!str `english` into config.Voice"})},
      {"voices is a mapping", "voices:\n  type: a\n", nullptr,
       TypeErrors({"line 2: cannot unmarshal !!map into []config.Voice"})},
      {"top level is a list", "- type: a\n", nullptr, TypeErrors({"line 1: cannot unmarshal !!seq into config.Voices"})},
  });
}

// ReadConfig ends the process on failure, so those cases run as death tests.
class ReadConfigTest : public ::testing::Test {
 protected:
  // Creates only the directory. Tests write the files they need, and some rely on voices.yaml or
  // config.yaml not being there.
  void SetUp() override { std::filesystem::create_directories(root_ / "config"); }
  // Configuration is shared by the whole process, and a successful ReadConfig fills it, so it is
  // put back to defaults for the next test. The death tests call ReadConfig in a child process and
  // leave this copy alone.
  void TearDown() override { Configuration = Container{}; }
  // Has no slash at the end; the expected messages add "/" and the file name themselves.
  std::string Dir() const { return (root_ / "config").string(); }
  // Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
  // content is on disk before ReadConfig opens it.
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / "config" / name, std::ios::binary | std::ios::trunc) << content;
  }
  // Must stay above root_: members are initialized in the order they are declared, and root_ takes
  // its path from this one.
  tts::testing::TempDir dir_;
  std::filesystem::path root_ = dir_.path();
};

// The start of a failBadly message, as a regular expression. EXPECT_EXIT accepts a match anywhere
// in standard error, so the ^ here and the $ that each test appends are what make the pattern
// cover the whole output.
constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(ReadConfigTest, ReadsBothFiles) {
  Write("voices.yaml", "voices:\n  - type: a\n  - type: b\n");
  Write("config.yaml", "port: 8080\nvoice: b\n");
  Config& conf = ReadConfig(Dir());
  // Compares addresses: the result must be the process-wide record itself and not a copy of it.
  EXPECT_EQ(&conf, &Configuration.Conf);
  EXPECT_EQ(conf.Port, 8080);
  EXPECT_EQ(conf.Voice, "b");
  // An ASSERT, because the next line indexes the second voice.
  ASSERT_EQ(Configuration.Voices.Voices.size(), 2u);
  EXPECT_EQ(Configuration.Voices.Voices[1].Type, "b");
}

TEST_F(ReadConfigTest, VoicesFailureIsReportedFirst) {
  // config.yaml cannot be read either, but it is never opened.
  std::filesystem::create_directories(root_ / "config" / "config.yaml");
  // Passes only if the child exits with status 1 and its standard error matches. Here voices.yaml
  // does not exist yet.
  EXPECT_EXIT(ReadConfig(Dir()), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "open " + Dir() + "/voices.yaml: no such file or directory\n$");

  Write("voices.yaml", "voices: [\n");
  EXPECT_EXIT(ReadConfig(Dir()), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "yaml: line 2: did not find expected node content\n$");
}

TEST_F(ReadConfigTest, SettingsFailures) {
  // A valid, empty list, so that ReadConfig gets past the voices and reaches config.yaml.
  Write("voices.yaml", "voices: []\n");
  Write("config.yaml", "port: x\nhost: h\nport: 99999\n");
  // Both bad ports appear in one message, although a valid host stands between them.
  EXPECT_EXIT(ReadConfig(Dir()), ::testing::ExitedWithCode(1),
              std::string(kStamp) +
                  "yaml: unmarshal errors:\n"
                  "  line 1: cannot unmarshal !!str `x` into int16\n"
                  "  line 3: cannot unmarshal !!int `99999` into int16\n$");

  // The regular file has to go first, since a directory cannot be created under a name that a file
  // holds.
  std::filesystem::remove(root_ / "config" / "config.yaml");
  std::filesystem::create_directories(root_ / "config" / "config.yaml");
  // The message starts with read and not open, which tells a directory in place of the file apart
  // from a missing file.
  EXPECT_EXIT(ReadConfig(Dir()), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "read " + Dir() + "/config.yaml: is a directory\n$");
  // The directory text is used as given.
  EXPECT_EXIT(ReadConfig(Dir() + "/"), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "read " + Dir() + "//config.yaml: is a directory\n$");
}

TEST_F(ReadConfigTest, UnreadableFile) {
  // Permission bits do not stop root, so the expected failure could not occur there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  Write("voices.yaml", "voices: []\n");
  Write("config.yaml", "port: 1\n");
  // Takes away all permissions, the owner's included. If chmod failed, the check below would test
  // nothing.
  ASSERT_EQ(::chmod((root_ / "config" / "config.yaml").c_str(), 0), 0);
  EXPECT_EXIT(ReadConfig(Dir()), ::testing::ExitedWithCode(1),
              std::string(kStamp) + "open " + Dir() + "/config.yaml: permission denied\n$");
}

TEST(UnknownKeyTest, WarnedWithLineAndClosestKeyWherePlausible) {
  const struct {
    const char* yaml;
    // The expected texts in file order. An empty list means that known keys must produce no
    // warning.
    std::vector<std::string> warnings;
  } cases[] = {
      {"port: 1\nhost: x\n", {}},
      {"prot: 1\n", {"f line 1: unknown key 'prot' ignored (did you mean 'port'?)"}},
      {"Port: 1\n", {"f line 1: unknown key 'Port' ignored (did you mean 'port'?)"}},
      {"vioce: a\n", {"f line 1: unknown key 'vioce' ignored (did you mean 'voice'?)"}},
      {"# c\nlogging:\n  default_levle: x\n  log_files:\n    - {filname: a}\n",
       {"f line 3: unknown key 'default_levle' ignored (did you mean 'default_level'?)",
        "f line 5: unknown key 'filname' ignored (did you mean 'filename'?)"}},
      // Too far from any key to guess, or too short to tell.
      {"colour: 1\nx: 2\nmetrics: /m\n",
       {"f line 1: unknown key 'colour' ignored", "f line 2: unknown key 'x' ignored",
        "f line 3: unknown key 'metrics' ignored"}},
      // Merged in from an anchor: the line where the key is written.
      {"base: &b\n  prot: 1\n<<: *b\n",
       {"f line 1: unknown key 'base' ignored", "f line 2: unknown key 'prot' ignored (did you mean 'port'?)"}},
  };
  for (const auto& c : cases) {
    Config got;
    std::vector<std::string> warnings;
    // The result must be a success even when there are warnings. "f" is the file name that starts
    // each text.
    ASSERT_TRUE(Unmarshal(c.yaml, got, &warnings, "f")) << c.yaml;
    // Compares the whole list, so an extra, repeated or misplaced warning fails too.
    EXPECT_EQ(warnings, c.warnings) << c.yaml;
  }
}

}  // namespace
}  // namespace tts::config
