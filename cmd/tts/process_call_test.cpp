// SPDX-License-Identifier: MIT
// processCall in-process: the answers and the call counters, with a fake
// responder, the test engine and sox (real or fake). What a client
// sees on the wire is covered on the real binary in audio_request_test.cpp.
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
  bool taken = false;
  std::thread([&taken, &m] {
    std::unique_lock lock(m, std::try_to_lock);
    taken = !lock.owns_lock();
  }).join();
  return taken;
}

// Records what processCall sends, and whether it held the service lock
// while sending. A file is answered as a whole, with status 200.
class FakeWriter : public AudioResponder {
 public:
  explicit FakeWriter(sync::Mutex& m) : m_(m) {}

  bool SendStatus(int status, const HeaderFields&) override {
    locked.push_back(LockTakenElsewhere(m_));
    statuses.push_back(static_cast<unsigned>(status));
    bodies.push_back("");
    return delivered;
  }
  tl::expected<bool, types::Error> SendFile(const std::string& path, std::string_view, std::string_view) override {
    locked.push_back(LockTakenElsewhere(m_));
    statuses.push_back(200);
    bodies.push_back("<file of " + std::to_string(fs::file_size(path)) + " bytes>");
    return delivered;
  }

  bool delivered = true;  // false: the client went away
  std::vector<bool> locked;
  std::vector<unsigned> statuses;
  std::vector<std::string> bodies;

 private:
  sync::Mutex& m_;
};

types::AudioPayload Payload(std::string type, std::string message, std::string path,
                            const std::function<void(types::CreateAudio&)>& change = nullptr) {
  types::AudioPayload a;
  a.CreateAudio.Type = std::move(type);
  a.CreateAudio.Message = std::move(message);
  a.CreateAudio.Path = std::move(path);
  if (change) change(a.CreateAudio);
  return a;
}

class ProcessCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.options = requestOptions(config::Config{});
    service_.options.tmpLocation = dir_.path().string();
    saved_stats_ = service_.stats;
  }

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
  };
  double bad = service_.stats.badCalls;
  for (const auto& c : cases) {
    FakeWriter w(service_.m);
    processCall(service_, w, c.a);
    EXPECT_EQ(w.statuses, std::vector<unsigned>{400}) << c.name;
    EXPECT_EQ(w.bodies, std::vector<std::string>{""}) << c.name;
    EXPECT_EQ(w.locked, std::vector<bool>{true}) << c.name;
    EXPECT_EQ(service_.stats.badCalls, ++bad) << c.name;
    EXPECT_EQ(service_.stats.goodCalls, saved_stats_.goodCalls) << c.name;
    EXPECT_TRUE(ScratchDirEmpty()) << c.name;
  }
  // The lock is free again.
  std::unique_lock lock(service_.m, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST_F(ProcessCallTest, ScratchFileFailureAnswers500AndKeepsServing) {
  service_.options.tmpLocation = (dir_.path() / "missing").string();
  for (int i = 1; i <= 2; ++i) {
    FakeWriter w(service_.m);
    processCall(service_, w, Payload("download", "hello", ""));
    EXPECT_EQ(w.statuses, std::vector<unsigned>{500});
    EXPECT_EQ(service_.stats.badCalls, saved_stats_.badCalls + i);
    EXPECT_EQ(service_.stats.lastCall, saved_stats_.lastCall);
  }
  std::unique_lock lock(service_.m, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

// The whole road in-process: the test engine behind the one connection, sox
// found through PATH.
class ProcessCallEngineTest : public ProcessCallTest {
 protected:
  void SetUp() override {
    ProcessCallTest::SetUp();
    config::Container conf;
    conf.Conf.Voice = "english";
    config::Voice voice;
    voice.Type = "english";
    voice.Voice = "en";
    voice.EnginePath = testing::EngineDir("test").string();
    conf.Voices.Voices.push_back(voice);
    auto started = service_.connection.StartEngine(conf);
    ASSERT_TRUE(started) << started.error().text;
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::unsetenv("TTS_TEST_ENGINE_WRITE_MODE");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("TTS_TEST_ENGINE_WRITE_MODE");
  }

  // Puts a sox that runs body first on PATH.
  void FakeSox(const std::string& body) {
    const fs::path sox = bin_.path() / "sox";
    testing::WriteFile(sox, "#!/bin/sh\n" + body);
    fs::permissions(sox, fs::perms::owner_all);
    ::setenv("PATH", (bin_.path().string() + ":" + saved_path_).c_str(), 1);
  }

  void ExpectLockFree() {
    std::unique_lock lock(service_.m, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
  }

  testing::TempDir bin_;
  testing::TempDir out_;
  std::string saved_path_;
};

TEST_F(ProcessCallEngineTest, GoodFileCallIsCounted) {
  const std::string out = (out_.path() / "out.wav").string();
  FakeWriter w(service_.m);
  processCall(service_, w, Payload("file", "hello there", out));
  EXPECT_EQ(w.statuses, std::vector<unsigned>{200});
  EXPECT_EQ(w.bodies, std::vector<std::string>{""});
  EXPECT_EQ(w.locked, std::vector<bool>{true});
  EXPECT_EQ(service_.stats.goodCalls, saved_stats_.goodCalls + 1);
  EXPECT_EQ(service_.stats.badCalls, saved_stats_.badCalls);
  EXPECT_EQ(service_.stats.lastCall, "hello there");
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
  double bad = service_.stats.badCalls;
  for (const auto& c : cases) {
    if (c.sox) FakeSox(c.sox);
    else ::setenv("PATH", saved_path_.c_str(), 1);
    ::setenv("TTS_TEST_ENGINE_WRITE_MODE", c.write_mode, 1);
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
  processCall(service_, w, Payload("download", "bye", "/must/not/be/written.wav"));
  ASSERT_EQ(w.statuses, std::vector<unsigned>{200});
  EXPECT_NE(w.bodies[0], "<file of 0 bytes>");
  EXPECT_EQ(w.locked, std::vector<bool>{true});  // the download too runs under the lock
  EXPECT_EQ(service_.stats.goodCalls, saved_stats_.goodCalls + 1);
  EXPECT_EQ(service_.stats.lastCall, "bye");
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
