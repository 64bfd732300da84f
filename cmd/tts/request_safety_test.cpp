// SPDX-License-Identifier: MIT
// What one request cannot do to the service, on the real binary: leave
// scratch files behind its answer, ask for runaway audio, hang the worker,
// or write over the service's own files or outside the output root.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/audio_request_fixture.h"
#include "testing/child_process.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audiotest::Audio;
using audiotest::AudioRequestTest;
using testing::HttpResponse;
using testing::ReadFile;

// Each test starts the service with its own settings, posts audio requests and compares the answer
// with what is left on disk. Refusals are checked by status, by the engine's write count and by
// the directories, which together show that the request was turned down before any speech was
// made. Accepted requests in the same test prove that the limits are not too strict. FakeSox swaps
// the program that the service runs for recoding, and may do so while the service is up.
class RequestSafetyTest : public AudioRequestTest {
 protected:
  // Replaces the recording sox wrapper with a script.
  void FakeSox(const std::string& body) {
    // The loop leaves the last argument in $last, so a body can write to the output path without
    // parsing the options before it.
    testing::WriteFile(bin_ / "sox", "#!/bin/sh\nfor a in \"$@\"; do last=$a; done\n" + body);
    fs::permissions(bin_ / "sox", fs::perms::owner_all);
  }
  // Posts audio on a kept-alive connection and looks at the scratch
  // directory the moment the answer's header is in (the answers here have
  // no body); the status, and whether the directory was empty then.
  std::pair<int, bool> PostAndLookAtOnce(const Audio& audio) {
    const std::string body = audio.Json();
    const std::string request = "POST /v1/getaudio HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const types::UniqueFd fd = testing::ConnectLoopback(port_);
    // MSG_NOSIGNAL turns a connection closed by the service into an error return instead of a
    // SIGPIPE that would end the test program. Each failure in this method gives status 0 and
    // false, so both of the caller's checks fail.
    if (fd.get() < 0 || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return {0, false};
    std::string raw;
    char buf[4096];
    // The header may arrive in several pieces. The connection stays open after the answer, so the
    // blank line marks the end, not the end of the stream.
    while (raw.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return {0, false};
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) return {0, false};
      raw.append(buf, static_cast<size_t>(n));
    }
    // Looked at before the answer is parsed, to leave the service as little extra time as
    // possible.
    const bool empty = ScratchEmpty();
    const auto res = testing::ParseResponse(raw);
    return {res ? res->status : 0, empty};
  }
  // Counts the entries directly in dir; a symbolic link or a directory counts as one.
  size_t Entries(const fs::path& dir) const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

TEST_F(RequestSafetyTest, AnswersWithoutBodyLeaveAfterTheScratchFiles) {
  // The scratch directory is looked at the moment the answer is in: the
  // request's clean-up must already have run.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Audio audio;
    int status;
  } cases[] = {
      {"file 200", {}, {.type = "file", .path = (out_ / "a.wav").string()}, 200},
      {"speech file missing 400", {{"TTS_TEST_ENGINE_WRITE_MODE", "remove"}}, {.type = "file", .path = (out_ / "b.wav").string()}, 400},
      {"sox fails 500", {}, {.type = "file", .path = (out_ / "c.nosuchformat").string()}, 500},
  };
  for (const auto& c : cases) {
    Start(c.env);
    // Repeated because a clean-up that ran just after the answer would be a race, which a single
    // try could miss.
    for (int i = 0; i < 5; ++i) {
      const auto [status, empty] = PostAndLookAtOnce(c.audio);
      EXPECT_EQ(status, c.status) << c.name;
      EXPECT_TRUE(empty) << c.name << ", run " << i;
    }
  }
}

TEST_F(RequestSafetyTest, RunawayValuesAreRefusedBeforeAnyWork) {
  Start({}, "max_message_length: 40\n");
  const std::string path = (out_ / "x.wav").string();
  struct Case {
    const char* name;
    Audio audio;
  } cases[] = {
      {"largest rate", {.type = "file", .path = path, .rate = INT64_MAX}},
      {"rate 10^9", {.type = "download", .rate = 1'000'000'000}},
      {"rate just above 384 kHz", {.type = "download", .rate = 384001}},
      {"negative rate", {.type = "download", .rate = -8000}},
      {"negative rate beyond 384 kHz", {.type = "download", .rate = -384001}},
      {"smallest rate", {.type = "download", .rate = INT64_MIN}},
      {"depth above 64", {.type = "download", .depth = 65}},
      {"largest depth", {.type = "download", .depth = UINT64_MAX}},
      {"gain -10000", {.type = "file", .path = path, .gain = -10000}},
      {"gain just above 1000", {.type = "download", .gain = 1000.5}},
      {"message one byte too long", {.type = "download", .message = std::string(41, 'a')}},
  };
  for (const auto& c : cases) {
    // All the cases go to one running service, so each also shows that the refusals before it did
    // no lasting harm.
    const HttpResponse res = Post(c.audio);
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(res.body, "") << c.name;
    EXPECT_TRUE(ScratchEmpty()) << c.name;
  }
  // Neither the engine nor sox ran for any of the cases, so the values were turned down ahead of
  // both.
  EXPECT_EQ(EngineWrites(), 0);
  EXPECT_TRUE(SoxArgs().empty());
  EXPECT_FALSE(fs::exists(path));

  // The limits themselves are still audio.
  EXPECT_EQ(Post({.type = "download", .message = std::string(40, 'a'), .gain = -1000}).status, 200);
  EXPECT_EQ(Post({.type = "download", .rate = 384000}).status, 200);
  // One write for each of the two accepted requests. It also shows that the counter works, so the
  // 0 above means something.
  EXPECT_EQ(EngineWrites(), 2);
}

TEST_F(RequestSafetyTest, FailedOrStoppedSoxLeavesTheEarlierFileUntouched) {
  const fs::path pids = root_.path() / "pids";
  const fs::path keep = out_ / "keep.wav";
  struct Case {
    const char* name;
    std::string sox;
  } cases[] = {
      {"sox writes a bit and fails", "printf partial > \"$last\"\nexit 1\n"},
      {"sox writes a bit and hangs", "echo $$ >> '" + pids.string() + "'\nprintf partial > \"$last\"\nexec sleep 60\n"},
  };
  // The service starts with a script that does nothing; the loop then replaces it for each case
  // while the service keeps running.
  FakeSox("");
  Start({}, "recode_timeout_in_sec: 1\n");
  for (const auto& c : cases) {
    FakeSox(c.sox);
    // Written anew for each case, so that one case's outcome cannot hide in the next.
    testing::WriteFile(keep, "earlier");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Post({.type = "file", .path = keep.string()}).status, 500) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    // The script did write "partial" to its last argument, so sox must have been given another
    // path than the one requested.
    EXPECT_EQ(ReadFile(keep), "earlier") << c.name;
    // The one entry is keep.wav itself.
    EXPECT_EQ(Entries(out_), 1u) << c.name << ": the temporary file is gone too";
    EXPECT_TRUE(ScratchEmpty()) << c.name;
  }
  // The hung sox was killed, not left behind.
  const auto hung = testing::PidsFromFile(pids.string(), 1, 5s);
  // Only the second script records an id, and its exec keeps that id for the sleep.
  ASSERT_EQ(hung.size(), 1u);
  EXPECT_TRUE(testing::EndsWithin(hung[0], 5s));
  EXPECT_TRUE(service_->Running());
}

TEST_F(RequestSafetyTest, HungEngineEndsTheProcessWithoutScratchFiles) {
  // The engine would stall for 30 s against a limit of 1 s. Unlike a hung sox, which costs one
  // request a 500, a hung engine ends the whole process with status 1.
  Start({{"TTS_TEST_ENGINE_DELAY_MS", "30000"}}, "engine_timeout_in_sec: 1\n");
  // The answer never comes: the process ends under it.
  (void)testing::Http(port_, "POST", "/v1/getaudio", Audio{.type = "file", .path = (out_ / "a.wav").string()}.Json(),
                      {}, 15s);
  EXPECT_EQ(service_->Wait(15s), 1);
  EXPECT_NE(service_->Stdout().find("engine made no progress for 1 s"), std::string::npos) << service_->Stdout();
  EXPECT_TRUE(ScratchEmpty());
  EXPECT_EQ(Entries(out_), 0u);
}

TEST_F(RequestSafetyTest, TheServicesOwnFilesAndOddPathsAreRefused) {
  const fs::path jingle_link = out_ / "jingle-link.wav";
  const fs::path fifo = out_ / "fifo.wav";
  // Opening a FIFO for writing blocks until somebody reads from it, so a service that accepted
  // this path could hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(out_ / "dir.wav");
  Start();
  const fs::path work = service_->dir();
  // Links into the working directory can be made only after Start, because the directory is known
  // from the running service.
  fs::create_symlink(work / "artifacts" / "ZQ-JINGLE.wav", jingle_link);
  fs::create_symlink(out_ / "nowhere.wav", out_ / "dangling.wav");
  // Read before the requests, to be compared byte for byte afterwards.
  const std::string jingle = ReadFile(work / "artifacts" / "ZQ-JINGLE.wav");
  const std::string config = ReadFile(work / "config" / "config.yaml");

  // The same kinds of place are named in different ways: relative, absolute, through ".." and
  // through a link. Some names do not exist yet, such as config/new.wav, so a check for existing
  // files alone would let them pass.
  for (const std::string& path : {
           std::string("artifacts/ZQ-JINGLE.wav"),
           (work / "artifacts" / "ZQ-JINGLE.wav").string(),
           std::string("config/config.yaml"),
           std::string("config/new.wav"),
           std::string("version.txt"),
           std::string("./artifacts/../version.txt"),
           jingle_link.string(),
           (testing::EngineDir("test") / "AcaTTS.64.so").string(),
           (testing::EngineDir("test") / "new.wav").string(),
           (scratch_ / "x.wav").string(),
           (spool_ / "tts.txt").string(),
           fifo.string(),
           (out_ / "dir.wav").string(),
           (out_ / "dangling.wav").string(),
           (out_ / "missing" / "a.wav").string(),
           out_.string() + "/",
       }) {
    const HttpResponse res = Post({.type = "file", .path = path});
    EXPECT_EQ(res.status, 400) << path;
  }
  EXPECT_EQ(ReadFile(work / "artifacts" / "ZQ-JINGLE.wav"), jingle);
  EXPECT_EQ(ReadFile(work / "config" / "config.yaml"), config);
  EXPECT_FALSE(fs::exists(work / "config" / "new.wav"));
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(out_ / "nowhere.wav"));
  EXPECT_EQ(EngineWrites(), 0);
  EXPECT_TRUE(ScratchEmpty());
}

// The cache directory is protected before start-up makes it; named with a
// trailing "/", it is protected all the same.
TEST_F(RequestSafetyTest, ADirectoryNamedWithATrailingSlashIsProtected) {
  const fs::path cache = root_.path() / "cache";
  Start({}, "cache:\n  directory: " + cache.string() + "/\n");
  // Start-up has made the directory by now, so the 400 below cannot come from a missing parent
  // directory.
  ASSERT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(Post({.type = "file", .path = (cache / "x.wav").string()}).status, 400);
  EXPECT_FALSE(fs::exists(cache / "x.wav"));
  EXPECT_EQ(EngineWrites(), 0);
}

TEST_F(RequestSafetyTest, FileResultIsRenamedIntoPlaceWithSoxsMode) {
  Start();
  // An earlier file with other permission bits is replaced by a new one
  // with the bits sox would have given; a link is written through.
  const fs::path earlier = out_ / "earlier.wav";
  testing::WriteFile(earlier, "earlier");
  // 0600, which differs from what a new file gets under a common umask, so bits carried over from
  // the earlier file would be noticed.
  fs::permissions(earlier, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(earlier, out_ / "link.wav");
  ASSERT_EQ(Post({.type = "file", .path = (out_ / "link.wav").string()}).status, 200);
  EXPECT_TRUE(fs::is_symlink(out_ / "link.wav"));
  EXPECT_EQ(ReadFile(earlier).substr(0, 4), "RIFF");

  // umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(earlier.c_str(), &st), 0);
  // With a umask of 022 this is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // earlier.wav and the link, so no temporary file stayed behind.
  EXPECT_EQ(Entries(out_), 2u);
}

// output_file_mode gives "file" results exactly its bits, whatever the
// umask, whether spoken anew or placed from the cache; a mode that is not
// octal, or has bits above 0777, stops the start.
TEST_F(RequestSafetyTest, OutputFileModeSetsTheBitsOfFileResults) {
  // Under 027 an ordinary new file would get 0640, so the 0644 expected below cannot come about by
  // chance. The service is started with this umask, and the test's own is restored right after.
  const mode_t mask = ::umask(027);
  Start({}, "output_file_mode: 0644\ncache:\n  directory: " + (out_ / "cache").string() + "\n");
  ::umask(mask);
  // The two requests differ in nothing but the path, so the second can be answered with the audio
  // of the first.
  for (const char* name : {"spoken.wav", "cached.wav"}) {
    ASSERT_EQ(Post({.type = "file", .path = (out_ / name).string()}).status, 200) << name;
    struct stat st {};
    ASSERT_EQ(::stat((out_ / name).c_str(), &st), 0) << name;
    // The wider mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, which must
    // stay off.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    EXPECT_EQ(ReadFile(out_ / name).substr(0, 4), "RIFF") << name;
  }
  EXPECT_EQ(EngineWrites(), 1);  // the second one came from the cache

  // The quoted "00644" is expected to fail as well, although its value is 0644.
  for (const char* mode : {"\"0999\"", "8", "rw-r--r--", "\"04755\"", "\"00644\""}) {
    // The fixture's service is still running, so each refused mode gets a service object and a
    // port of its own.
    testing::ServiceOptions options;
    options.config_yaml = testing::ConfigYaml(testing::FreePort(), std::string("output_file_mode: ") + mode + "\n");
    options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
    testing::Service service(std::move(options));
    EXPECT_EQ(service.Wait(10s), 1) << mode;
    EXPECT_NE((service.Stdout() + service.Stderr()).find("output_file_mode"), std::string::npos) << mode;
  }
}

TEST_F(RequestSafetyTest, OutputRootKeepsPathsInside) {
  const fs::path root = out_ / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(out_ / "elsewhere");
  // Two ways out of the root: a link to a directory, used as part of a path, and a link that
  // stands for the file itself.
  fs::create_symlink(out_ / "elsewhere", root / "escape");
  fs::create_symlink(out_ / "elsewhere" / "f.wav", root / "escape.wav");
  Start({}, "output_root: " + root.string() + "\n");

  EXPECT_EQ(Post({.type = "file", .path = (root / "sub" / "in.wav").string()}).status, 200);
  // Contains ".." but resolves to root/up.wav. What counts is where the path ends up, not how it
  // is written.
  EXPECT_EQ(Post({.type = "file", .path = (root / "sub" / ".." / "up.wav").string()}).status, 200);
  for (const std::string& path : {
           (root / ".." / "out.wav").string(),
           (root / "sub" / ".." / ".." / "out.wav").string(),
           (root / "escape" / "f.wav").string(),
           (root / "escape.wav").string(),
           std::string("relative.wav"),  // the working directory lies outside
       }) {
    EXPECT_EQ(Post({.type = "file", .path = path}).status, 400) << path;
  }
  EXPECT_TRUE(fs::exists(root / "sub" / "in.wav"));
  EXPECT_TRUE(fs::exists(root / "up.wav"));
  // Nothing passed through either link.
  EXPECT_TRUE(fs::is_empty(out_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(out_ / "out.wav"));
  // Just the two accepted requests reached the engine.
  EXPECT_EQ(EngineWrites(), 2);
}

}  // namespace
}  // namespace tts
