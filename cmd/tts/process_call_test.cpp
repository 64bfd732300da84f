// SPDX-License-Identifier: MIT
// processCall in-process: the answers and the call counters, with a fake
// responder, the test engine and sox (real or fake). What a client
// sees on the wire is covered on the real binary in audio_request_test.cpp.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tts/process_call.h"
#include "cmd/tts/request_setup.h"
#include "cmd/tts/service.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;

// Whether another thread finds the service lock taken right now.
bool LockTakenElsewhere(sync::Mutex& m) {
  // The probe runs on a thread of its own because the caller may be the very thread that holds m,
  // and a thread cannot dependably try a mutex it already owns. The join comes before taken is
  // read, so the result is complete and the captured references stay valid.
  bool taken = false;
  std::thread([&taken, &m] {
    // The guard gives the mutex back as the lambda ends, so a successful probe leaves m as it
    // found it.
    std::unique_lock lock(m, std::try_to_lock);
    taken = !lock.owns_lock();
  }).join();
  return taken;
}

// Records what processCall sends, and whether the service lock was held
// while it was handed over (it never is: the lock is held only for moments). A file is answered as a whole, with status 200,
// from the descriptor OpenFile opened.
class FakeWriter : public AudioResponder {
 public:
  explicit FakeWriter(sync::Mutex& m) : m_(m) {}

  // Pushes one entry to each of the three vectors, an empty body included, so the same index in
  // locked, statuses and bodies describes one answer. The headers are dropped, so the tests do not
  // see the reason text.
  bool SendStatus(int status, const HeaderFields&) override {
    locked.push_back(LockTakenElsewhere(m_));
    statuses.push_back(static_cast<unsigned>(status));
    bodies.push_back("");
    return delivered;
  }
  // Records nothing: a failed open goes back to processCall as an error, and it can still answer
  // with a status.
  tl::expected<std::unique_ptr<FileAnswer>, types::Error> OpenFile(const std::string& path, std::string_view,
                                                                  std::string_view) override {
    auto answer = std::make_unique<OpenedFile>();
    answer->fd = types::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (answer->fd.get() < 0) return tl::make_unexpected(types::Error("open " + path));
    return answer;
  }
  // The cast in here relies on the answer having come from this class's OpenFile. The descriptor
  // stays open until the answer is destroyed on return, so on_file runs while it is still held.
  bool SendFile(std::unique_ptr<FileAnswer> answer) override {
    locked.push_back(LockTakenElsewhere(m_));
    statuses.push_back(200);
    // Zeroed first, so a failed fstat shows up as a file of 0 bytes, which the download test
    // rejects.
    struct stat st {};
    ::fstat(static_cast<OpenedFile&>(*answer).fd.get(), &st);
    bodies.push_back("<file of " + std::to_string(st.st_size) + " bytes>");
    if (on_file) on_file();
    return delivered;
  }

  bool delivered = true;  // false: the client went away
  std::function<void()> on_file;  // runs as a file is handed over
  std::vector<bool> locked;
  std::vector<unsigned> statuses;
  std::vector<std::string> bodies;

 private:
  struct OpenedFile : FileAnswer {
    types::UniqueFd fd;
  };
  sync::Mutex& m_;
};

types::AudioPayload Payload(std::string type, std::string message, std::string path,
                            const std::function<void(types::CreateAudio&)>& change = nullptr) {
  types::AudioPayload a;
  a.CreateAudio.Type = std::move(type);
  a.CreateAudio.Message = std::move(message);
  a.CreateAudio.Path = std::move(path);
  // Runs last, so a change can also replace the type, message or path set above. The default
  // nullptr makes an empty function, which tests false.
  if (change) change(a.CreateAudio);
  return a;
}

// Builds a service with a single voice, "english", and a scratch directory of its own. SetUp calls
// the virtual Connection, so a derived fixture swaps in a running engine without repeating the
// setup.
class ProcessCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.options = requestOptions(config::Config{});
    // Scratch files land in dir_, which is what lets ScratchDirEmpty notice one left behind.
    // Results meant to stay must go elsewhere.
    service_.options.tmpLocation = dir_.path().string();
    config::Voice voice;
    voice.Type = "english";
    voice.Voice = "en";
    voice.EnginePath = testing::EngineDir("test").string();
    service_.voices.Add(voice, 0, Connection(voice));
    // A snapshot to compare against, so the tests check changes in the counters and need not know
    // their starting values.
    saved_stats_ = service_.stats;
  }

  // The connection of the one voice: none started (no request here reaches
  // the engine).
  virtual acapella::Connection Connection(const config::Voice&) { return acapella::NewConnection(); }

  bool ScratchDirEmpty() const { return fs::is_empty(dir_.path()); }

  testing::TempDir dir_;
  Service service_;
  Stats saved_stats_;
};

TEST_F(ProcessCallTest, InvalidRequestsAnswer400WithoutScratchFiles) {
  struct Case {
    const char* name;
    types::AudioPayload a;
  } cases[] = {
      {"file without path", Payload("file", "hello", "")},
      {"file without message", Payload("file", "", "/x.wav")},
      {"download without message", Payload("download", "", "")},
      {"other type without message", Payload("mp3", "", "/x.wav")},
      {"empty body", Payload("", "", "")},
      {"rate beyond 384 kHz", Payload("download", "hello", "", [](auto& c) { c.Rate = 384001; })},
      {"gain beyond 1000 dB", Payload("download", "hello", "", [](auto& c) { c.Gain = -1000.01; })},
      {"gain not a number", Payload("download", "hello", "", [](auto& c) { c.Gain = std::nan(""); })},
      {"gain infinite", Payload("download", "hello", "", [](auto& c) { c.Gain = INFINITY; })},
      {"message too long", Payload("download", std::string(100001, 'a'), "")},
      {"SSML not well-formed", Payload("download", "<speak>hello", "")},
      {"voice not served", Payload("download", "hello", "", [](auto& c) { c.Voice = "german"; })},
      {"voice matched by case", Payload("download", "hello", "", [](auto& c) { c.Voice = "English"; })},
      {"unknown format", Payload("download", "hello", "", [](auto& c) { c.Format = "mp4"; })},
      {"a rate MP3 cannot take", Payload("download", "hello", "", [](auto& c) {
         // Takes both fields: 10000 is well under the 384 kHz limit, but it is not one of the
         // sample rates MP3 defines.
         c.Format = "mp3";
         c.Rate = 10000;
       })},
  };
  // Counts along with the service, which all cases share: the first case expects the starting
  // value plus 1, the fifteenth plus 15. A case that counted twice or not at all would fail here.
  double bad = service_.stats.badCalls;
  for (const auto& c : cases) {
    FakeWriter w(service_.m);
    processCall(service_, w, c.a);
    // Comparing whole vectors also proves that exactly one answer was sent; a second one would
    // make the sizes differ.
    EXPECT_EQ(w.statuses, std::vector<unsigned>{400}) << c.name;
    // An empty body is what SendStatus records, so this shows that no file was handed over.
    EXPECT_EQ(w.bodies, std::vector<std::string>{""}) << c.name;
    EXPECT_EQ(w.locked, std::vector<bool>{false}) << c.name;
    EXPECT_EQ(service_.stats.badCalls, ++bad) << c.name;
    EXPECT_EQ(service_.stats.goodCalls, saved_stats_.goodCalls) << c.name;
    EXPECT_TRUE(ScratchDirEmpty()) << c.name;
  }
  // The lock is free again.
  std::unique_lock lock(service_.m, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(ProcessCallTest, ScratchFileFailureAnswers500AndKeepsServing) {
  // The directory is never created, so making a scratch file in it fails. The second round shows
  // that the first failure left the service able to answer and count again.
  service_.options.tmpLocation = (dir_.path() / "missing").string();
  for (int i = 1; i <= 2; ++i) {
    FakeWriter w(service_.m);
    processCall(service_, w, Payload("download", "hello", ""));
    EXPECT_EQ(w.statuses, std::vector<unsigned>{500});
    EXPECT_EQ(service_.stats.badCalls, saved_stats_.badCalls + i);
    // A failed call must leave the last message alone; only the bad counter moves.
    EXPECT_EQ(service_.stats.lastCall, saved_stats_.lastCall);
  }
  std::unique_lock lock(service_.m, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

// The whole road in-process: the test engine behind the one connection, sox
// found through PATH.
class ProcessCallEngineTest : public ProcessCallTest {
 protected:
  acapella::Connection Connection(const config::Voice& voice) override {
    config::Container conf;
    conf.Conf.Voice = voice.Type;
    conf.Voices.Voices.push_back(voice);
    acapella::Connection connection = acapella::NewConnection();
    auto started = connection.StartEngine(conf);
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void. The error text is read only when the start failed.
    EXPECT_TRUE(started) << started.error().text;
    return connection;
  }
  void SetUp() override {
    ProcessCallTest::SetUp();
    const char* path = std::getenv("PATH");
    // getenv may return null, which a std::string must not be built from. The copy is also needed
    // because a later setenv may invalidate the pointer.
    saved_path_ = path ? path : "";
    ::unsetenv("TTS_TEST_ENGINE_WRITE_MODE");
  }
  // The environment belongs to the whole process, so a fake sox or a write mode left set would
  // reach the tests that follow. This also runs after a failed ASSERT.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("TTS_TEST_ENGINE_WRITE_MODE");
  }

  // Puts a sox that runs body first on PATH.
  void FakeSox(const std::string& body) {
    const fs::path sox = bin_.path() / "sox";
    testing::WriteFile(sox, "#!/bin/sh\n" + body);
    // A freshly written file normally has no execute permission, and without it the PATH search
    // would pass over this script and go on to a real sox. PATH is then rebuilt from saved_path_,
    // so repeated calls do not pile up entries.
    fs::permissions(sox, fs::perms::owner_all);
    ::setenv("PATH", (bin_.path().string() + ":" + saved_path_).c_str(), 1);
  }

  void ExpectLockFree() {
    std::unique_lock lock(service_.m, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
  }

  testing::TempDir bin_;
  // Separate from dir_, so that a finished result does not make ScratchDirEmpty fail.
  testing::TempDir out_;
  std::string saved_path_;
};

TEST_F(ProcessCallEngineTest, GoodFileCallIsCounted) {
  const std::string out = (out_.path() / "out.wav").string();
  FakeWriter w(service_.m);
  processCall(service_, w, Payload("file", "hello there", out));
  EXPECT_EQ(w.statuses, std::vector<unsigned>{200});
  EXPECT_EQ(w.bodies, std::vector<std::string>{""});
  EXPECT_EQ(w.locked, std::vector<bool>{false});
  EXPECT_EQ(service_.stats.goodCalls, saved_stats_.goodCalls + 1);
  EXPECT_EQ(service_.stats.badCalls, saved_stats_.badCalls);
  EXPECT_EQ(service_.stats.lastCall, "hello there");
  // A WAV file starts with these four bytes. An empty file yields an empty string here and fails
  // the comparison without throwing.
  EXPECT_EQ(testing::ReadFile(out).substr(0, 4), "RIFF");
  EXPECT_TRUE(ScratchDirEmpty());
  ExpectLockFree();
}

// The engine hears the lexicons' aliases; the counters keep the message.
TEST_F(ProcessCallEngineTest, LexiconsChangeOnlyWhatTheEngineHears) {
  auto lexicon = lexicon::ParseLexicon(
      "<lexicon><lexeme><grapheme>Bern</grapheme><alias>Baern</alias></lexeme></lexicon>", "names.pls");
  ASSERT_TRUE(lexicon);
  service_.voices.Default().lexicons = lexicon::Replacer::Build({*lexicon}, {}, nullptr);
  // TearDown does not clear the variable that carries this path, so the test unsets it itself
  // straight after the call.
  const fs::path heard = out_.path() / "heard";
  ::setenv("TTS_TEST_ENGINE_TEXT", heard.c_str(), 1);
  FakeWriter w(service_.m);
  processCall(service_, w, Payload("download", "to Bern", ""));
  ::unsetenv("TTS_TEST_ENGINE_TEXT");
  EXPECT_EQ(w.statuses, std::vector<unsigned>{200});
  EXPECT_EQ(testing::ReadFile(heard), "to Baern");
  EXPECT_EQ(service_.stats.lastCall, "to Bern");
  EXPECT_EQ(service_.stats.goodCalls, saved_stats_.goodCalls + 1);
}

TEST_F(ProcessCallEngineTest, FailingSoxIs500AndABadCall) {
  struct Case {
    const char* name;
    const char* sox;         // fake sox body, or nullptr for the real one
    const char* write_mode;  // what the test engine does
  } cases[] = {
      {"sox fails", "exit 1\n", "wav"},
      {"sox killed", "kill -KILL $$\n", "wav"},
      {"engine wrote nothing", nullptr, "nothing"},
  };
  double bad = service_.stats.badCalls;
  for (const auto& c : cases) {
    // The environment outlasts each round, so a case without a fake has to put the saved PATH
    // back; otherwise it would still run the script of the case before it.
    if (c.sox) FakeSox(c.sox);
    else ::setenv("PATH", saved_path_.c_str(), 1);
    ::setenv("TTS_TEST_ENGINE_WRITE_MODE", c.write_mode, 1);
    // Both result types share the failure path, so three cases give six answers and the bad
    // counter ends 6 above its start.
    for (const char* type : {"file", "download"}) {
      FakeWriter w(service_.m);
      processCall(service_, w, Payload(type, "hello", (out_.path() / "o.wav").string()));
      EXPECT_EQ(w.statuses, std::vector<unsigned>{500}) << c.name << " " << type;
      EXPECT_EQ(w.bodies, std::vector<std::string>{""}) << c.name << " " << type;
      EXPECT_EQ(service_.stats.badCalls, ++bad) << c.name << " " << type;
      EXPECT_EQ(service_.stats.goodCalls, saved_stats_.goodCalls) << c.name << " " << type;
      EXPECT_EQ(service_.stats.lastCall, saved_stats_.lastCall) << c.name << " " << type;
      EXPECT_TRUE(ScratchDirEmpty()) << c.name << " " << type;
    }
  }
  ExpectLockFree();
}

// Differs from the "nothing" mode above, which ends in a 500: here the speech file itself is gone,
// and that is answered with 400.
TEST_F(ProcessCallEngineTest, SpeechFileRemovedByTheEngineIs400) {
  ::setenv("TTS_TEST_ENGINE_WRITE_MODE", "remove", 1);
  FakeWriter w(service_.m);
  processCall(service_, w, Payload("download", "hello", ""));
  EXPECT_EQ(w.statuses, std::vector<unsigned>{400});
  EXPECT_EQ(service_.stats.badCalls, saved_stats_.badCalls + 1);
  EXPECT_TRUE(ScratchDirEmpty());
  ExpectLockFree();
}

TEST_F(ProcessCallEngineTest, DownloadToAClientThatWentAwayStillCounts) {
  FakeWriter w(service_.m);
  w.delivered = false;
  bool scratch_gone = false;
  // Looks at the directory during SendFile, because a check after processCall returns could not
  // tell whether the scratch files went before or after the handover.
  w.on_file = [&] { scratch_gone = ScratchDirEmpty(); };
  processCall(service_, w, Payload("download", "bye", "/must/not/be/written.wav"));
  // Fatal on purpose: the next line reads bodies[0], which does not exist if nothing was sent.
  ASSERT_EQ(w.statuses, std::vector<unsigned>{200});
  EXPECT_NE(w.bodies[0], "<file of 0 bytes>");
  // Handed over open, once its scratch name is gone; the connection sends
  // it on its own.
  EXPECT_EQ(w.locked, std::vector<bool>{false});
  EXPECT_TRUE(scratch_gone);
  EXPECT_EQ(service_.stats.goodCalls, saved_stats_.goodCalls + 1);
  EXPECT_EQ(service_.stats.lastCall, "bye");
  EXPECT_TRUE(ScratchDirEmpty());
  ExpectLockFree();
}

TEST(WaitForFileTest, PresentAtOnceMissingAfterAboutHalfASecond) {
  testing::TempDir dir;
  const std::string present = (dir.path() / "a.wav").string();
  // The file is empty, so this also shows that existence alone is enough and the size does not
  // matter.
  testing::WriteFile(present, "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitForFile(present));
  // Well below the 505 ms of a miss, and loose enough for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForFile((dir.path() / "b.wav").string()));
  // 101 queries with 5 ms after each, the last included, make 505 ms. Sleeps may run long but not
  // short, so only the lower bound is checked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(505));
}

}  // namespace
}  // namespace tts
