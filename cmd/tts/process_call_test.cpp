// processCall in-process, for the ways out that never reach the engine. The
// whole road, with the engine and sox, is covered on the real binary in
// audio_request_test.cpp.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tts/process_call.h"
#include "cmd/tts/response_writer.h"
#include "cmd/tts/service.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;

// Records what processCall sends.
class FakeWriter : public ResponseWriter {
 public:
  bool Send(http::response<http::string_body> response) override {
    statuses.push_back(response.result_int());
    bodies.push_back(response.body());
    return true;
  }
  bool Send(http::response<http::file_body> response) override {
    statuses.push_back(response.result_int());
    bodies.push_back("<file>");
    return true;
  }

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

TEST(WaitForFileTest, PresentAtOnceMissingAfterAboutHalfASecond) {
  testing::TempDir dir;
  const std::string present = (dir.path() / "a.wav").string();
  testing::WriteFile(present, "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitForFile(present));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForFile((dir.path() / "b.wav").string()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(505));
}

}  // namespace
}  // namespace tts
