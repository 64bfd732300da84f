// SPDX-License-Identifier: MIT
#include "pkg/acapella/acapella.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/acapella/bridges.h"
#include "pkg/logging/logging.h"
#include "testing/library_copies.h"
#include "testing/service.h"

namespace tts::acapella {

// What the tests reach behind the connection's operations.
struct ConnectionTestPeer {
  // Writes the 64-bit member directly, so that a test can use an instance number wider than the
  // int the engine functions take.
  static void SetEngineID(Connection& c, int64_t id) { c.engine_id_ = id; }
  // A name the library lacks ends the process in getFunction, so such a lookup belongs inside
  // EXPECT_EXIT.
  static void* GetFunction(Connection& c, std::string_view f) { return c.getFunction(f); }
};

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// dictionary becomes Voice, the text handed to BabTTS_Open. engine is the directory to which the
// connection appends a slash and the library's file name. type is what the configured voice is
// compared with.
config::Voice MakeVoice(std::string type, std::string dictionary, std::string engine) {
  config::Voice v;
  v.Type = std::move(type);
  v.Voice = std::move(dictionary);
  v.EnginePath = std::move(engine);
  return v;
}

// Collects the text of every message logged, one per line.
class CaptureHook : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override {
    // Covers the levels by casting 0 to kLevelCount - 1, so that the Info lines of a start reach
    // Fire as well as warnings.
    std::vector<logging::Level> all;
    for (int i = 0; i < logging::kLevelCount; ++i) all.push_back(static_cast<logging::Level>(i));
    return all;
  }
  tl::expected<void, std::string> Fire(const logging::Entry& entry) override {
    std::scoped_lock lock(mu_);
    // The line feed lets a test match the end of a message too: "Opening dictionary en\n" does not
    // match a start with "en-cap".
    text_ += std::string(entry.message) + "\n";
    return {};
  }
  std::string Take() {
    std::scoped_lock lock(mu_);
    // Leaves the buffer empty under the same lock, so a message is handed out once and the next
    // Take starts from here.
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

// The static initialiser adds the hook once per process, on the first call. Adding one for each
// test would pile up hooks on the shared standard logger.
CaptureHook& Messages() {
  static CaptureHook* hook = [] {
    auto h = std::make_shared<CaptureHook>();
    logging::StandardLogger().AddHook(h);
    return h.get();  // the logger keeps it alive
  }();
  return *hook;
}

// Runs the engine connection against the test engine, with its call log in
// a fresh directory and every engine setting back at its default.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the setenv below: LOG is among the names cleared, so the other order would
    // drop the log path again.
    ClearSettings();
    ::setenv("TTS_TEST_ENGINE_LOG", log_.c_str(), 1);
  }
  // The environment belongs to the whole process, so a setting left behind would change the
  // engine's answers in later tests.
  void TearDown() override { ClearSettings(); }

  static void ClearSettings() {
    // Names without their TTS_TEST_ENGINE_ prefix. A setting that a test passes to Set must be
    // listed here, or it outlives that test.
    for (const char* name : {"INIT", "CREATE", "OPEN", "COUNT", "WRITE_RESULT", "WRITE_MODE", "CLOSE",
                             "DELAY_MS", "WAV_MS", "LOG"}) {
      ::unsetenv((std::string("TTS_TEST_ENGINE_") + name).c_str());
    }
  }

  // Replaces an earlier value, and can be used after the engine has started: WriteAndCloseResults
  // changes the write result between calls on one connection.
  static void Set(const std::string& name, const std::string& value) {
    ::setenv(("TTS_TEST_ENGINE_" + name).c_str(), value.c_str(), 1);
  }

  // An empty voices argument stands for one english voice on the test engine, so this helper
  // cannot make a container with an empty list. EmptyVoiceListIsAnError builds its own for that
  // reason.
  config::Container Conf(std::string voice, std::vector<config::Voice> voices = {}) {
    config::Container c;
    c.Conf.Voice = std::move(voice);
    if (voices.empty()) voices = {MakeVoice("english", "en", testing::EngineDir("test").string())};
    c.Voices.Voices = std::move(voices);
    return c;
  }

  // The engine calls made so far, one per line; forgets them.
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadFile(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Removing the log makes the next Calls return just the calls made after this one. A log that
    // was never written is no error here, since fs::remove merely returns false for a missing
    // file.
    fs::remove(log_);
    return lines;
  }

  // StartEngine, with the messages it logged put into log_text.
  tl::expected<void, types::Error> Start(Connection& c, config::Container conf, std::string* log_text) {
    // Drops what was logged before this start, so that log_text holds the messages of this
    // StartEngine alone.
    Messages().Take();
    auto result = c.StartEngine(std::move(conf));
    *log_text = Messages().Take();
    return result;
  }

  // Must stay declared before log_, whose initialiser uses it: members are initialised in
  // declaration order.
  testing::TempDir dir_;
  fs::path log_ = dir_.path() / "calls.log";
};

TEST_F(ConnectionTest, StartsAndPassesExactArgumentsToTheEngine) {
  Connection c = NewConnection();
  std::string log_text;
  ASSERT_TRUE(Start(c, Conf("english"), &log_text));
  EXPECT_TRUE(c.Loaded());
  EXPECT_EQ(c.EngineID(), 42);
  EXPECT_EQ(c.Selected(), 0);
  EXPECT_THAT(log_text, HasSubstr("Starting TTS service (as english)\n"));
  EXPECT_THAT(log_text, HasSubstr("Opening dictionary en\n"));
  // The order is that of startSelected: init, create, open, count. The 42 returned by
  // BabTTS_Create is passed on to the later calls, and the 4 is the babttsusedefdict argument.
  EXPECT_THAT(Calls(), ElementsAre("BabTTS_Init -> 1", "BabTTS_Create -> 42", "BabTTS_Open 42 \"en\" 4 -> 0",
                                   "BabTTS_DictGetNumLoaded 42 -> 1"));

  // Texts reach the engine byte for byte, up to a NUL; an empty text too.
  const fs::path wav = dir_.path() / "out.wav";
  // The explicit length keeps the bytes after the NUL in the string: 16 bytes before it, the NUL
  // itself and the 6 of "hidden" make 23. Without it the constructor would stop at the NUL and the
  // cut-off would go untested.
  EXPECT_TRUE(c.GenerateFile(std::string("Grüße \"x\"\nnext\0hidden", 23), wav.string()));
  EXPECT_TRUE(c.GenerateFile("", wav.string()));
  EXPECT_THAT(Calls(), ElementsAre("BabTTS_Write 42 \"Gr\\xc3\\xbc\\xc3\\x9fe \\\"x\\\"\\nnext\" \"" +
                                       wav.string() + "\" 65600 -> 1",
                                   "BabTTS_Write 42 \"\" \"" + wav.string() + "\" 65600 -> 1"));
  EXPECT_THAT(testing::ReadFile(wav), StartsWith("RIFF"));

  c.CloseEngine();
  // CloseEngine stores the result of BabTTS_Close as the instance number, here 0.
  EXPECT_EQ(c.EngineID(), 0);
  EXPECT_TRUE(c.Loaded());  // the library stays loaded
  EXPECT_THAT(Calls(), ElementsAre("BabTTS_Close 42 -> 0"));
}

// A voice started beside another of the same library gets a copy of the
// library of its own (its global state apart), which speaks with the voice's
// dictionary; the optional functions answer for it.
TEST_F(ConnectionTest, AVoiceBesideAnotherOfItsLibraryGetsACopyOfItsOwn) {
  // Where the loader cannot make a copy, StartVoice falls back to the shared handle and the
  // Library() comparison below would fail.
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  const std::string engine = testing::EngineDir("test").string();
  const config::Container conf =
      Conf("english", {MakeVoice("english", "en", engine), MakeVoice("german", "de", engine)});
  Connection english = NewConnection();
  std::string log_text;
  // Has to precede StartVoice: a separate copy is made only when RTLD_NOLOAD finds the library
  // already in the process.
  ASSERT_TRUE(Start(english, conf, &log_text));
  Connection german = NewConnection();
  ASSERT_TRUE(german.StartVoice(conf, 1));
  EXPECT_NE(german.Library(), english.Library());
  EXPECT_EQ(german.SelectedVoice().Type, "german");
  // Both connections write to one log, so the calls of the english start are in it too and only
  // the german open is looked for.
  EXPECT_THAT(Calls(), ::testing::Contains("BabTTS_Open 42 \"de\" 4 -> 0"));
  EXPECT_TRUE(german.TakesSsml());
  EXPECT_EQ(german.SampleRate(), 22050);
  const fs::path wav = dir_.path() / "de.wav";
  EXPECT_TRUE(german.GenerateFile("hallo", wav.string()));
  EXPECT_THAT(testing::ReadFile(wav), StartsWith("RIFF"));

  Connection none = NewConnection();
  // With two voices the valid indexes are 0 and 1. The index is checked before any library is
  // loaded.
  EXPECT_EQ(none.StartVoice(conf, 2).error().text, "no such voice");
}

TEST_F(ConnectionTest, EachFailingStageStopsTheStartWithItsError) {
  struct Case {
    std::string setting, value, error;
    std::vector<std::string> calls;  // the engine functions called, in order
  } cases[] = {
      {"INIT", "0", "failed to Initialize TTS Engine", {"BabTTS_Init"}},
      {"OPEN", "1", "cannot load Dictionary", {"BabTTS_Init", "BabTTS_Create", "BabTTS_Open"}},
      {"OPEN", "-1", "cannot load Dictionary", {"BabTTS_Init", "BabTTS_Create", "BabTTS_Open"}},
      {"COUNT",
       "0",
       "dictionary not loaded",
       {"BabTTS_Init", "BabTTS_Create", "BabTTS_Open", "BabTTS_DictGetNumLoaded"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting + "=" + k.value);
    Set(k.setting, k.value);
    Connection c = NewConnection();
    std::string log_text;
    auto started = Start(c, Conf("english"), &log_text);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, k.error);
    std::vector<std::string> called;
    // Keeps the function name alone: "BabTTS_Open 42 ..." becomes "BabTTS_Open".
    for (const std::string& line : Calls()) called.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(called, k.calls);
    // setVoice logs this line just before the third engine call, so it appears exactly in the
    // cases that get as far as BabTTS_Open.
    EXPECT_EQ(log_text.find("Opening dictionary en") != std::string::npos, k.calls.size() >= 3);
    ::unsetenv(("TTS_TEST_ENGINE_" + k.setting).c_str());
  }
}

TEST_F(ConnectionTest, OddButAcceptedEngineResults) {
  // Any instance number goes on to BabTTS_Open; any non-zero count is loaded.
  struct Case {
    // The last case is the smallest int, which must survive both the widening to the 64-bit member
    // and the cast back for BabTTS_Open.
    std::string create, count;
    int64_t engine_id;
  } cases[] = {{"0", "1", 0}, {"-5", "1", -5}, {"7", "-1", 7}, {"-2147483648", "2", -2147483648LL}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.create + " " + k.count);
    Set("CREATE", k.create);
    Set("COUNT", k.count);
    Connection c = NewConnection();
    std::string log_text;
    ASSERT_TRUE(Start(c, Conf("english"), &log_text));
    EXPECT_EQ(c.EngineID(), k.engine_id);
    const std::vector<std::string> calls = Calls();
    // Fatal on failure, because calls[2] below would otherwise read past the end.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], "BabTTS_Open " + k.create + " \"en\" 4 -> 0");
  }
}

TEST_F(ConnectionTest, WriteAndCloseResults) {
  Connection c = NewConnection();
  std::string log_text;
  ASSERT_TRUE(Start(c, Conf("english"), &log_text));
  Calls();
  const std::string path = (dir_.path() / "x.wav").string();
  // GenerateFile compares the result with 0, so negative values count as success as well.
  for (const auto& [value, want] : std::vector<std::pair<std::string, bool>>{
           {"0", false}, {"1", true}, {"-1", true}, {"4096", true}}) {
    Set("WRITE_RESULT", value);
    EXPECT_EQ(c.GenerateFile("hi", path), want) << value;
  }
  // The engine takes the low 32 bits of the instance number.
  ConnectionTestPeer::SetEngineID(c, (int64_t{1} << 32) + 9);
  Set("CLOSE", "-3");
  c.CloseEngine();
  EXPECT_EQ(c.EngineID(), -3);
  // The number set above is 4294967305, whose low 32 bits are 9; the result -3 keeps its sign in
  // the 64-bit member.
  EXPECT_EQ(Calls().back(), "BabTTS_Close 9 -> -3");
}

TEST_F(ConnectionTest, VoiceChoice) {
  const std::string engine = testing::EngineDir("test").string();
  // The two german entries differ in their dictionary, which shows which one won. The entry with
  // an empty Type makes an empty configured voice a real match at index 5, not the fallback to 0.
  const std::vector<config::Voice> voices = {
      MakeVoice("english", "en", engine),  MakeVoice("german", "de-1", engine),
      MakeVoice("german", "de-2", engine), MakeVoice("English", "en-cap", engine),
      MakeVoice("english ", "en-blank", engine), MakeVoice("", "empty", engine),
  };
  struct Case {
    std::string configured;
    int64_t selected;
  } cases[] = {
      {"english", 0},  {"german", 2},   // the last match wins
      {"English", 3},  {"ENGLISH", 0},  // case-sensitive; no match selects entry 0
      {"english ", 4}, {"", 5},  {"french", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("voice '" + k.configured + "'");
    Connection c = NewConnection();
    std::string log_text;
    ASSERT_TRUE(Start(c, Conf(k.configured, voices), &log_text));
    EXPECT_EQ(c.Selected(), k.selected);
    const config::Voice& v = voices[static_cast<size_t>(k.selected)];
    EXPECT_THAT(log_text, HasSubstr("Starting TTS service (as " + v.Type + ")\n"));
    EXPECT_THAT(log_text, HasSubstr("Opening dictionary " + v.Voice + "\n"));
    EXPECT_EQ(Calls().at(2), "BabTTS_Open 42 \"" + v.Voice + "\" 4 -> 0");
  }
}

TEST_F(ConnectionTest, EmptyVoiceListIsAnError) {
  Connection c = NewConnection();
  config::Container conf;
  conf.Conf.Voice = "english";
  std::string log_text;
  auto started = Start(c, conf, &log_text);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "no voices configured");
  // The list is checked before the library is loaded, so neither a handle nor an engine call may
  // exist.
  EXPECT_FALSE(c.Loaded());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ConnectionTest, LibraryPaths) {
  const fs::path missing = dir_.path() / "missing";
  fs::create_directories(dir_.path() / "bad");
  // A regular file gets past the file type check in initialize, so the error comes from dlopen
  // itself.
  testing::WriteFile(dir_.path() / "bad" / "AcaTTS.64.so", "not a library\n");
  fs::create_directories(dir_.path() / "rel");
  fs::copy_file(testing::EngineDir("test") / "AcaTTS.64.so", dir_.path() / "rel" / "AcaTTS.64.so");

  struct Case {
    std::string engine;
    bool loads;
    // The directory and file name are joined with a slash and not normalised, so a trailing slash
    // shows up as two and an empty directory gives "/AcaTTS.64.so".
    std::string path;  // in the error's parentheses
  } cases[] = {
      {testing::EngineDir("test").string() + "/", true, ""},  // two slashes still load
      {missing.string(), false, missing.string() + "/AcaTTS.64.so"},
      {missing.string() + "/", false, missing.string() + "//AcaTTS.64.so"},
      {"", false, "/AcaTTS.64.so"},
      {"rel", true, ""},  // resolved against the working directory
      {"rel/", true, ""},
      {"nowhere", false, "nowhere/AcaTTS.64.so"},
      {(dir_.path() / "bad").string(), false, (dir_.path() / "bad").string() + "/AcaTTS.64.so"},
  };
  const fs::path cwd = fs::current_path();
  // Changes the directory for the whole process, so it has to be put back after the loop. The
  // checks in between are EXPECTs, which do not leave the test early.
  fs::current_path(dir_.path());
  for (const Case& k : cases) {
    SCOPED_TRACE("engine '" + k.engine + "'");
    Connection c = NewConnection();
    std::string log_text;
    auto started = Start(c, Conf("v", {MakeVoice("v", "en", k.engine)}), &log_text);
    EXPECT_EQ(bool(started), k.loads);
    if (k.loads) {
      // Empties the log after a successful start; otherwise the next failing case would find these
      // calls in its check for none.
      Calls();
      continue;
    }
    EXPECT_FALSE(c.Loaded());
    const std::string& text = started.error().text;
    // The loader's own message begins with the path, so the path occurs twice in the error: here
    // and in the closing parentheses.
    EXPECT_THAT(text, StartsWith("could not dlload library " + k.path + ": "));
    EXPECT_THAT(text, EndsWith(" (" + k.path + ")"));
    EXPECT_TRUE(Calls().empty());
  }
  fs::current_path(cwd);
}

TEST_F(ConnectionTest, MissingEngineFunctionIsFatal) {
  // In this style the child process runs the test again from its beginning, so the start below
  // must succeed there too before the fatal call is reached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Connection c = NewConnection();
  std::string log_text;
  // Starting works without BabTTS_Write because each function is looked up only when it is about
  // to be called.
  ASSERT_TRUE(Start(c, Conf("v", {MakeVoice("v", "en", testing::EngineDir("test-nowrite").string())}),
                    &log_text));
  const std::string path = (dir_.path() / "x.wav").string();
  EXPECT_EXIT(c.GenerateFile("hello", path), ::testing::ExitedWithCode(1),
              "Failed to find symbol BabTTS_Write in the TTS library");
  EXPECT_EXIT(ConnectionTestPeer::GetFunction(c, "BabTTS_Nothing"), ::testing::ExitedWithCode(1),
              "Failed to find symbol BabTTS_Nothing in the TTS library");

  // No library loaded: nothing to call.
  Connection zero = NewConnection();
  // findFunction returns null for a null handle without asking dlsym, which would search the whole
  // process instead.
  EXPECT_EXIT(zero.GenerateFile("hello", path), ::testing::ExitedWithCode(1),
              "Failed to find symbol BabTTS_Write in the TTS library");
}

int MinusOne(int) { return -1; }
int Echo(int i) { return i; }
// Adds up all four arguments, so one that is lost or altered on the way changes the sum: 10 + 1 +
// 2 + 100 = 113 below.
int Write(int id, char* text, char* path, int bits) { return id + text[0] + path[0] + bits; }

TEST(BridgeTest, PassArgumentsAndSignExtend) {
  EXPECT_EQ(Bridge3(Echo, -7), -7);
  // A negative int has to arrive as the same negative long; widened without its sign it would be
  // 4294967295.
  EXPECT_EQ(Bridge5(MinusOne, 0), -1L);
  // Written as a subtraction because 2147483648 does not fit an int, which would make the literal
  // a long.
  EXPECT_EQ(Bridge5(Echo, -2147483647 - 1), -2147483648L);
  char a[] = "\x01", b[] = "\x02";
  EXPECT_EQ(Bridge6(Write, 10, a, b, 100), 113L);
  EXPECT_EQ(engineapi::kWriteFlags, 65600);
}

}  // namespace
}  // namespace tts::acapella
