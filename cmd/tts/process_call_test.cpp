// processCall in-process: the answers and the call counters, with a fake
// response writer, the test engine and sox (real or fake). What a client
// sees on the wire is covered on the real binary in audio_request_test.cpp.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tts/process_call.h"
#include "cmd/tts/response_writer.h"
#include "cmd/tts/service.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;

// Whether another thread finds the service lock taken right now.
bool LockTakenElsewhere() {
  bool taken = false;
  std::thread([&taken] {
    std::unique_lock lock(m, std::try_to_lock);
    taken = !lock.owns_lock();
  }).join();
  return taken;
}

// Records what processCall sends, and whether it held the service lock
// while sending.
class FakeWriter : public ResponseWriter {
 public:
  bool Send(http::response<http::string_body> response) override {
    locked.push_back(LockTakenElsewhere());
    statuses.push_back(response.result_int());
    bodies.push_back(response.body());
    return delivered;
  }
  bool Send(http::response<http::file_body> response) override {
    locked.push_back(LockTakenElsewhere());
    statuses.push_back(response.result_int());
    bodies.push_back("<file of " + std::to_string(response.body().size()) + " bytes>");
    return delivered;
  }

  bool delivered = true;  // false: the client went away
  std::vector<bool> locked;
  std::vector<unsigned> statuses;
  std::vector<std::string> bodies;
};

types::AudioPayload Payload(std::string type, std::string message, std::string path) {
  types::AudioPayload a;
  a.CreateAudio.Type = std::move(type);
  a.CreateAudio.Message = std::move(message);
  a.CreateAudio.Path = std::move(path);
  return a;
}

class ProcessCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_location_ = tmpLocation;
    tmpLocation = dir_.path().string();
    std::scoped_lock lock(m);
    saved_stats_ = stats;
  }
  void TearDown() override {
    tmpLocation = saved_location_;
    std::scoped_lock lock(m);
    stats = saved_stats_;
  }

  bool ScratchDirEmpty() const { return fs::is_empty(dir_.path()); }

  testing::TempDir dir_;
  std::string saved_location_;
  Stats saved_stats_;
  Request request_{http::verb::post, "/v1/getaudio", 11};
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
  };
  double bad = stats.badCalls;
  for (const auto& c : cases) {
    FakeWriter w;
    processCall(w, request_, c.a);
    EXPECT_EQ(w.statuses, std::vector<unsigned>{400}) << c.name;
    EXPECT_EQ(w.bodies, std::vector<std::string>{""}) << c.name;
    EXPECT_EQ(w.locked, std::vector<bool>{true}) << c.name;
    EXPECT_EQ(stats.badCalls, ++bad) << c.name;
    EXPECT_EQ(stats.goodCalls, saved_stats_.goodCalls) << c.name;
    EXPECT_TRUE(ScratchDirEmpty()) << c.name;
  }
  // The lock is free again.
  std::unique_lock lock(m, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(ProcessCallTest, ScratchFileFailureAnswers500AndKeepsServing) {
  tmpLocation = (dir_.path() / "missing").string();
  for (int i = 1; i <= 2; ++i) {
    FakeWriter w;
    processCall(w, request_, Payload("download", "hello", ""));
    EXPECT_EQ(w.statuses, std::vector<unsigned>{500});
    EXPECT_EQ(stats.badCalls, saved_stats_.badCalls + i);
    EXPECT_EQ(stats.lastCall, saved_stats_.lastCall);
  }
  std::unique_lock lock(m, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

// The whole road in-process: the test engine behind the one connection, sox
// found through PATH.
class ProcessCallEngineTest : public ProcessCallTest {
 protected:
  static void SetUpTestSuite() {
    config::Container conf;
    conf.Conf.Voice = "english";
    config::Voice voice;
    voice.Type = "english";
    voice.Voice = "en";
    voice.EnginePath = testing::EngineDir("test").string();
    conf.Voices.Voices.push_back(voice);
    auto started = connection.StartEngine(conf);
    ASSERT_TRUE(started) << started.error().text;
  }

  void SetUp() override {
    ProcessCallTest::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::unsetenv("TTS_TEST_ENGINE_WRITE_MODE");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("TTS_TEST_ENGINE_WRITE_MODE");
    ProcessCallTest::TearDown();
  }

  // Puts a sox that runs body first on PATH.
  void FakeSox(const std::string& body) {
    const fs::path sox = bin_.path() / "sox";
    testing::WriteFile(sox, "#!/bin/sh\n" + body);
    fs::permissions(sox, fs::perms::owner_all);
    ::setenv("PATH", (bin_.path().string() + ":" + saved_path_).c_str(), 1);
  }

  void ExpectLockFree() {
    std::unique_lock lock(m, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
  }

  testing::TempDir bin_;
  testing::TempDir out_;
  std::string saved_path_;
};

TEST_F(ProcessCallEngineTest, GoodFileCallIsCounted) {
  const std::string out = (out_.path() / "out.wav").string();
  FakeWriter w;
  processCall(w, request_, Payload("file", "hello there", out));
  EXPECT_EQ(w.statuses, std::vector<unsigned>{200});
  EXPECT_EQ(w.bodies, std::vector<std::string>{""});
  EXPECT_EQ(w.locked, std::vector<bool>{true});
  EXPECT_EQ(stats.goodCalls, saved_stats_.goodCalls + 1);
  EXPECT_EQ(stats.badCalls, saved_stats_.badCalls);
  EXPECT_EQ(stats.lastCall, "hello there");
  EXPECT_EQ(testing::ReadFile(out).substr(0, 4), "RIFF");
  EXPECT_TRUE(ScratchDirEmpty());
  ExpectLockFree();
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
  double bad = stats.badCalls;
  for (const auto& c : cases) {
    if (c.sox) FakeSox(c.sox);
    else ::setenv("PATH", saved_path_.c_str(), 1);
    ::setenv("TTS_TEST_ENGINE_WRITE_MODE", c.write_mode, 1);
    for (const char* type : {"file", "download"}) {
      FakeWriter w;
      processCall(w, request_, Payload(type, "hello", (out_.path() / "o.wav").string()));
      EXPECT_EQ(w.statuses, std::vector<unsigned>{500}) << c.name << " " << type;
      EXPECT_EQ(w.bodies, std::vector<std::string>{""}) << c.name << " " << type;
      EXPECT_EQ(stats.badCalls, ++bad) << c.name << " " << type;
      EXPECT_EQ(stats.goodCalls, saved_stats_.goodCalls) << c.name << " " << type;
      EXPECT_EQ(stats.lastCall, saved_stats_.lastCall) << c.name << " " << type;
      EXPECT_TRUE(ScratchDirEmpty()) << c.name << " " << type;
    }
  }
  ExpectLockFree();
}

TEST_F(ProcessCallEngineTest, SpeechFileRemovedByTheEngineIs400) {
  ::setenv("TTS_TEST_ENGINE_WRITE_MODE", "remove", 1);
  FakeWriter w;
  processCall(w, request_, Payload("download", "hello", ""));
  EXPECT_EQ(w.statuses, std::vector<unsigned>{400});
  EXPECT_EQ(stats.badCalls, saved_stats_.badCalls + 1);
  EXPECT_TRUE(ScratchDirEmpty());
  ExpectLockFree();
}

TEST_F(ProcessCallEngineTest, DownloadToAClientThatWentAwayStillCounts) {
  FakeWriter w;
  w.delivered = false;
  processCall(w, request_, Payload("download", "bye", "/must/not/be/written.wav"));
  ASSERT_EQ(w.statuses, std::vector<unsigned>{200});
  EXPECT_NE(w.bodies[0], "<file of 0 bytes>");
  EXPECT_EQ(w.locked, std::vector<bool>{true});  // the download too runs under the lock
  EXPECT_EQ(stats.goodCalls, saved_stats_.goodCalls + 1);
  EXPECT_EQ(stats.lastCall, "bye");
  EXPECT_TRUE(ScratchDirEmpty());
  ExpectLockFree();
}

TEST(WaitForFileTest, PresentAtOnceMissingAfterAboutHalfASecond) {
  testing::TempDir dir;
  const std::string present = (dir.path() / "a.wav").string();
  testing::WriteFile(present, "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitForFile(present));
  // Well below the 505 ms of a miss, and loose enough for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForFile((dir.path() / "b.wav").string()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(505));
}

}  // namespace
}  // namespace tts
