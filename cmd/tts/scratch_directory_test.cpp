// SPDX-License-Identifier: MIT
// The scratch directory at start-up, on the real binary with the test
// engine and the real sox: made when missing, reported when unusable, and
// swept of what a killed run left, never of what a running instance uses.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpResponse;

// Starts the real service on scratch directories in prepared states and judges it by its log
// lines, its HTTP answers and what is left on disk. Start writes the configuration and waits for
// the port. DownloadAsync and WaitForEntries together catch a request while its scratch files
// exist, which the tests with a killed or a running instance need before they go on. The
// directories lie under the fixture's own temporary root.
const std::string kDownload = R"({"CreateAudio":{"type":"download","message":"hello"}})";
const std::string kAlive = "<h1>TTS Service is Alive</h1>";

class ScratchDirectoryTest : public ::testing::Test {
 protected:
  // A service whose config.yaml has extra (its tmpdir line, if any).
  std::unique_ptr<testing::Service> Start(const std::string& extra, int& port,
                                          std::map<std::string, std::string> env = {}) {
    port = testing::FreePort();
    testing::ServiceOptions options;
    // extra comes after the indented spool_directory line, so it must start without indentation:
    // that ends the chainmonitoring mapping and makes tmpdir a top-level key.
    options.config_yaml = testing::ConfigYaml(port, "chainmonitoring:\n  spool_directory: " + root_.path().string() +
                                                        "\n" + extra);
    options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
    options.env = std::move(env);
    auto service = std::make_unique<testing::Service>(std::move(options));
    // EXPECT, not ASSERT: the fatal macros need a function that returns void. If the port never
    // opens, the caller still gets the service and fails further on.
    EXPECT_TRUE(testing::WaitForPort(port)) << service->Stdout() << service->Stderr();
    return service;
  }

  std::future<std::optional<HttpResponse>> DownloadAsync(int port) {
    // std::launch::async sends the request at once; a deferred call would wait for get(). The
    // future's destructor blocks until the request ends, so a test that never calls get() still
    // waits for it on leaving. The 30 s outlast the engine delays of 3 and 5 s used below.
    return std::async(std::launch::async, [port] { return testing::Http(port, "POST", "/v1/getaudio", kDownload, {}, 30s); });
  }

  static std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  // Waits until dir holds n entries.
  static bool WaitForEntries(const fs::path& dir, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Ends at n or more entries, so callers that need an exact count check it afterwards.
    while (Names(dir).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static void Liveness(int port) {
    const auto live = testing::Http(port, "GET", "/");
    // A failure here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(live);
    EXPECT_EQ(live->status, 200);
    EXPECT_EQ(live->body, kAlive);
  }

  testing::TempDir root_;
  // Initialized from root_, so it must stay declared after it. This is only a path: tests that use
  // the directory create it themselves.
  fs::path scratch_ = root_.path() / "scratch";
};

TEST_F(ScratchDirectoryTest, AKilledRunsScratchFilesAreRemovedAtTheNextStart) {
  fs::create_directories(scratch_);
  int port = 0;
  // The 5 s engine delay keeps the request in flight, with both of its files on disk, until the
  // kill.
  auto first = Start("tmpdir: " + scratch_.string() + "\n", port, {{"TTS_TEST_ENGINE_DELAY_MS", "5000"}});
  auto pending = DownloadAsync(port);
  ASSERT_TRUE(WaitForEntries(scratch_, 2));  // the request's speech and result files
  // SIGKILL cannot be caught, so no destructor runs to remove the files. Wait reports it the way a
  // shell does: 128 + 9 = 137.
  first->Kill(SIGKILL);
  ASSERT_EQ(first->Wait(5s), 128 + SIGKILL);
  const std::set<std::string> left = Names(scratch_);
  ASSERT_EQ(left.size(), 2u);
  // What the service never makes stays: other names, and scratch names that
  // are no regular file.
  testing::WriteFile(scratch_ / "notes.txt", "mine");
  // Ends in .wav, but the letter keeps the name from being decimal. The two entries after it have
  // proper decimal names and differ in type: a directory, and a symlink whose target does not
  // exist.
  testing::WriteFile(scratch_ / "12a.wav", "mine");
  fs::create_directory(scratch_ / "77.wav");
  fs::create_symlink(root_.path() / "elsewhere", scratch_ / "78.wav");

  auto second = Start("tmpdir: " + scratch_.string() + "\n", port);
  EXPECT_TRUE(second->WaitForStdout("Removed 2 scratch files left by an earlier run from " + scratch_.string()))
      << second->Stdout();
  // Compared before the next request, whose own scratch files would otherwise appear in the
  // listing.
  EXPECT_EQ(Names(scratch_), (std::set<std::string>{"notes.txt", "12a.wav", "77.wav", "78.wav"}));
  const auto res = testing::Http(port, "POST", "/v1/getaudio", kDownload);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ScratchDirectoryTest, AStartingInstanceLeavesARunningOnesFilesAlone) {
  fs::create_directories(scratch_);
  int running_port = 0;
  auto running = Start("tmpdir: " + scratch_.string() + "\n", running_port, {{"TTS_TEST_ENGINE_DELAY_MS", "3000"}});
  // A file a killed run left an hour ago, beside the running request's.
  testing::WriteFile(scratch_ / "4242.wav", "old");
  // utimes takes the access time first, then the modification time. Both are set back 3600 s, so
  // the file counts as old although it was written just now.
  const timeval hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes((scratch_ / "4242.wav").c_str(), hour_ago), 0);
  auto pending = DownloadAsync(running_port);
  // Three entries: 4242.wav and the two files of the running request.
  ASSERT_TRUE(WaitForEntries(scratch_, 3));
  const std::set<std::string> in_use = [&] {
    auto names = Names(scratch_);
    names.erase("4242.wav");
    return names;
  }();
  ASSERT_EQ(in_use.size(), 2u);

  int port = 0;
  // Must start within the running engine's 3 s delay, while the request still holds its two files;
  // otherwise there would be nothing younger to keep.
  auto starting = Start("tmpdir: " + scratch_.string() + "\n", port);
  EXPECT_TRUE(starting->WaitForStdout("Removed 1 scratch files left by an earlier run from " + scratch_.string() +
                                      "; kept 2 younger ones that another running instance may be using"))
      << starting->Stdout();
  // The running request finishes with its own files, and leaves none.
  const auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.substr(0, 4), "RIFF");
  // The message is built only on failure, when the set has a first name to show; on success
  // begin() is not dereferenced.
  EXPECT_TRUE(fs::is_empty(scratch_)) << *Names(scratch_).begin();
}

TEST_F(ScratchDirectoryTest, SharedDirectoriesAreNotSwept) {
  fs::create_directories(scratch_);
  // Without tmpdir: the system's temporary directory ($TMPDIR); and a
  // configured directory that others may write into.
  const struct {
    std::string name;
    std::string config;
    fs::perms mode;
  } cases[] = {
      {"system temporary directory", "", fs::perms::owner_all},
      {"sticky and world-writable", "tmpdir: " + scratch_.string() + "\n", fs::perms::all | fs::perms::sticky_bit},
  };
  // In the first case the directory's mode is 0700, so only the missing tmpdir line can protect
  // the file. In the second tmpdir is configured, and the mode has to do it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the mode explicitly, since the umask would have stripped the write bits for others at
    // creation.
    fs::permissions(scratch_, c.mode);
    testing::WriteFile(scratch_ / "1234.wav", "someone else's");
    int port = 0;
    auto service = Start(c.config, port, {{"TMPDIR", scratch_.string()}});
    const auto res = testing::Http(port, "POST", "/v1/getaudio", kDownload);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The request has been answered by now and its own files are gone, so the foreign file must be
    // the sole entry.
    EXPECT_EQ(Names(scratch_), (std::set<std::string>{"1234.wav"}));
    EXPECT_EQ(service->Stdout().find("scratch files left by an earlier run"), std::string::npos) << service->Stdout();
  }
}

TEST_F(ScratchDirectoryTest, AMissingScratchDirectoryIsCreated) {
  // Three levels are missing, so the parents a and b have to be made as well.
  const fs::path missing = root_.path() / "a" / "b" / "scratch";
  int port = 0;
  auto service = Start("tmpdir: " + missing.string() + "\n", port);
  EXPECT_TRUE(service->WaitForStdout("Created the scratch directory " + missing.string())) << service->Stdout();
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits, so the mode must be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto res = testing::Http(port, "POST", "/v1/getaudio", kDownload);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << service->Stdout();
  EXPECT_EQ(res->body.substr(0, 4), "RIFF");
  Liveness(port);
}

TEST_F(ScratchDirectoryTest, AnUnusableScratchDirectoryIsReportedAndTheServiceStillStarts) {
  const fs::path file = root_.path() / "file";
  testing::WriteFile(file, "not a directory");
  // In the first case a parent is a regular file, so making the directory fails. In the second the
  // path itself exists, and the failure comes only when a file is created in it; that expected
  // text stops after the slash because a random name follows.
  const struct {
    std::string name;
    fs::path tmpdir;
    std::string error;
  } cases[] = {
      {"cannot be created", file / "scratch",
       "scratch directory " + (file / "scratch").string() + " cannot be created: not a directory"},
      {"cannot be written", file,
       "scratch directory " + file.string() + " cannot be written: create " + file.string() + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    auto service = Start("tmpdir: " + c.tmpdir.string() + "\n", port);
    EXPECT_TRUE(service->WaitForStdout(c.error)) << service->Stdout();
    EXPECT_NE(service->Stdout().find("level=error"), std::string::npos) << service->Stdout();
    Liveness(port);
    // Requests fail until the directory can be used.
    const auto res = testing::Http(port, "POST", "/v1/getaudio", kDownload);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_TRUE(service->Running());
  }
}

}  // namespace
}  // namespace tts
