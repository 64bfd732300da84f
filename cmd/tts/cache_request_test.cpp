// SPDX-License-Identifier: MIT
// The audio cache on the real binary, with the test engine and real sox:
// what is a hit, what is a miss, what is never stored, and that a cache
// that is off or broken changes nothing for clients.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/audio_request_fixture.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using audiotest::Audio;
using audiotest::AudioRequestTest;
using testing::HttpResponse;
using testing::ReadFile;

class CacheRequestTest : public AudioRequestTest {
 protected:
  CacheRequestTest() : cache_(root_.path() / "cache") {}

  void StartCached(std::map<std::string, std::string> env = {}, int size_limit_in_mb = 64) {
    Start(std::move(env), "cache:\n  directory: " + cache_.string() + "\n  size_limit_in_mb: " +
                              std::to_string(size_limit_in_mb) + "\n");
  }
  std::vector<fs::path> CachedAudio() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(cache_)) {
      if (e.path().extension() == ".wav") files.push_back(e.path());
    }
    return files;
  }
  int Hits() const {
    const std::string out = service_->Stdout();
    int n = 0;
    for (size_t at = out.find("served from the cache"); at != std::string::npos;
         at = out.find("served from the cache", at + 1)) {
      ++n;
    }
    return n;
  }

  fs::path cache_;
};

TEST_F(CacheRequestTest, ARepeatedRequestCallsTheEngineOnce) {
  Start({}, "metrics_path: /metrics\ncache:\n  directory: " + cache_.string() + "\n");
  const Audio download{.type = "download", .message = "platform four", .jingle = true, .rate = 16000};
  const HttpResponse first = Post(download);
  ASSERT_EQ(first.status, 200);
  const HttpResponse second = Post(download);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(EngineWrites(), 1);
  EXPECT_EQ(Hits(), 1);
  // A hit goes through the same responder: same headers, ranges apply.
  for (const char* name : {"Content-Disposition", "Content-Type", "Accept-Ranges", "Content-Length"}) {
    EXPECT_EQ(second.Header(name), first.Header(name)) << name;
  }
  const HttpResponse range = Post(download, {{"Range", "bytes=0-43"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, first.body.substr(0, 44));

  // A "file" request for the same audio shares the entry, also over an
  // earlier file.
  const fs::path path = out_ / "platform.wav";
  testing::WriteFile(path, "earlier content");
  Audio file = download;
  file.type = "file";
  file.path = path.string();
  EXPECT_EQ(Post(file).status, 200);
  EXPECT_EQ(ReadFile(path), first.body);
  EXPECT_EQ(EngineWrites(), 1);
  EXPECT_EQ(Hits(), 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);
  EXPECT_TRUE(ScratchEmpty());

  // The metrics page counts the same.
  const auto metrics = testing::Http(port_, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  for (const char* line : {"\ntts_cache_hits_total 3\n", "\ntts_cache_misses_total 1\n",
                           "\ntts_audio_requests_total{outcome=\"good\"} 4\n", "\ntts_engine_duration_seconds_count 1\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << " in\n" << metrics->body;
  }
}

TEST_F(CacheRequestTest, EveryPartOfTheKeyMakesAMiss) {
  // A copy of the test engine that can be touched, and two voices on it.
  const fs::path engine = root_.path() / "engine";
  fs::create_directories(engine);
  fs::copy_file(testing::EngineDir("test") / "AcaTTS.64.so", engine / "AcaTTS.64.so");
  voices_yaml_ = "voices:\n  - type: english\n    dictionary: en\n    engine: " + engine.string() +
                 "\n  - type: german\n    dictionary: de\n    engine: " + engine.string() + "\n";
  StartCached();

  const Audio base{.type = "download", .message = "doors closing"};
  ASSERT_EQ(Post(base).status, 200);
  int writes = 1;
  struct Case {
    const char* name;
    Audio audio;
  } cases[] = {
      {"message", {.type = "download", .message = "doors opening"}},
      {"jingle", {.type = "download", .message = "doors closing", .jingle = true}},
      {"rate", {.type = "download", .message = "doors closing", .rate = 8000}},
      {"depth", {.type = "download", .message = "doors closing", .depth = 8}},
      {"gain", {.type = "download", .message = "doors closing", .gain = -3}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Post(c.audio).status, 200) << c.name;
    EXPECT_EQ(EngineWrites(), ++writes) << c.name;
    ASSERT_EQ(Post(c.audio).status, 200) << c.name;
    EXPECT_EQ(EngineWrites(), writes) << c.name << ": the second is a hit";
  }

  // The same jingle content written anew is another file.
  const fs::path jingle = service_->dir() / "artifacts" / "ZQ-JINGLE.wav";
  const std::string content = ReadFile(jingle);
  fs::remove(jingle);
  testing::WriteFile(jingle, content);
  ASSERT_EQ(Post(cases[1].audio).status, 200);
  EXPECT_EQ(EngineWrites(), ++writes) << "replaced jingle";

  // The entries outlive the service; another voice or engine file does not
  // share them.
  Start({}, "cache:\n  directory: " + cache_.string() + "\n");
  ASSERT_EQ(Post(base).status, 200);
  EXPECT_EQ(EngineWrites(), writes) << "after a restart";
  command_line_ = {"-v", "german"};
  Start({}, "cache:\n  directory: " + cache_.string() + "\n");
  ASSERT_EQ(Post(base).status, 200);
  EXPECT_EQ(EngineWrites(), ++writes) << "other voice";
  command_line_ = {};
  const auto later = fs::last_write_time(engine / "AcaTTS.64.so") + std::chrono::seconds(5);
  fs::last_write_time(engine / "AcaTTS.64.so", later);
  Start({}, "cache:\n  directory: " + cache_.string() + "\n");
  ASSERT_EQ(Post(base).status, 200);
  EXPECT_EQ(EngineWrites(), ++writes) << "engine file changed";
}

TEST_F(CacheRequestTest, FailuresAndDamagedEntriesAreNeverServed) {
  // The recording wrapper, made to fail while a flag file exists.
  const fs::path fail = root_.path() / "fail";
  const std::string wrapper = ReadFile(bin_ / "sox");
  testing::WriteFile(bin_ / "sox", "#!/bin/sh\n[ -e '" + fail.string() + "' ] && exit 1\n" +
                                       wrapper.substr(wrapper.find('\n') + 1));
  StartCached();
  const Audio download{.type = "download", .message = "mind the gap"};
  testing::WriteFile(fail, "");
  EXPECT_EQ(Post(download).status, 500);
  fs::remove(fail);
  const HttpResponse good = Post(download);
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(EngineWrites(), 2) << "the failure was not stored";

  // A truncated entry is a miss, and replaced.
  const auto entries = CachedAudio();
  ASSERT_EQ(entries.size(), 1u);
  fs::resize_file(entries[0], fs::file_size(entries[0]) / 2);
  const HttpResponse again = Post(download);
  EXPECT_EQ(again.body, good.body);
  EXPECT_EQ(EngineWrites(), 3);
  EXPECT_EQ(Post(download).body, good.body);
  EXPECT_EQ(EngineWrites(), 3);
}

TEST_F(CacheRequestTest, TheSizeBoundEvictsTheLeastRecentlyUsed) {
  // About 400 KB of audio per entry: two fit in 1 MiB, three do not.
  StartCached({{"TTS_TEST_ENGINE_WAV_MS", "9000"}}, 1);
  auto get = [&](const char* message) { return Post({.type = "download", .message = message}).status; };
  ASSERT_EQ(get("a"), 200);
  ASSERT_EQ(get("b"), 200);
  ASSERT_EQ(get("a"), 200);  // a hit: "b" is now the least recently used
  ASSERT_EQ(get("c"), 200);
  EXPECT_EQ(EngineWrites(), 3);
  EXPECT_EQ(CachedAudio().size(), 2u);
  ASSERT_EQ(get("a"), 200);
  EXPECT_EQ(EngineWrites(), 3) << "a stayed";
  ASSERT_EQ(get("b"), 200);
  EXPECT_EQ(EngineWrites(), 4) << "b went";
  uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(cache_)) total += e.is_regular_file() ? e.file_size() : 0;
  EXPECT_LE(total, 1u << 20);
}

TEST_F(CacheRequestTest, CacheOffTouchesNoCacheDirectory) {
  Start();
  const Audio download{.type = "download", .message = "plain request"};
  EXPECT_EQ(Post(download).status, 200);
  EXPECT_EQ(Post(download).status, 200);
  EXPECT_EQ(EngineWrites(), 2);
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_EQ(service_->Stdout().find("cache"), std::string::npos) << service_->Stdout();
}

TEST_F(CacheRequestTest, AnUnusableCacheNeverFailsARequest) {
  // A directory that cannot be made: one warning, no cache.
  testing::WriteFile(root_.path() / "plain-file", "x");
  cache_ = root_.path() / "plain-file" / "cache";
  StartCached();
  EXPECT_EQ(Post({.type = "download"}).status, 200);
  EXPECT_NE(service_->Stdout().find("level=warning msg=\"audio cache off"), std::string::npos) << service_->Stdout();

  // A cache that breaks while the service runs: one warning, then debug.
  cache_ = root_.path() / "cache";
  StartCached();
  fs::remove_all(cache_);
  testing::WriteFile(cache_, "not a directory any more");
  for (const char* message : {"one", "two", "three"}) {
    const HttpResponse res = Post({.type = "file", .message = message, .path = (out_ / "a.wav").string()});
    EXPECT_EQ(res.status, 200) << message;
  }
  EXPECT_EQ(ReadFile(out_ / "a.wav").substr(0, 4), "RIFF");
  const std::string out = service_->Stdout();
  const std::string warning = "level=warning msg=\"failed to store audio in the cache\"";
  ASSERT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning, out.find(warning) + 1), std::string::npos) << out;
  EXPECT_NE(out.find("level=debug msg=\"failed to store audio in the cache\""), std::string::npos) << out;
}

}  // namespace
}  // namespace tts
