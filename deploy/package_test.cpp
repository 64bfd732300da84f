// SPDX-License-Identifier: MIT
// The Debian package as installed: unpacked with dpkg-deb into a temporary
// root, its paths and links moved below that root, the installed binary
// started from its installed working directory and asked for spoken audio.
// The package itself is made by the test package_build (cpack), which ctest
// runs first. lintian and the boot under systemd are tests of their own
// (package_lintian, make systemd-test).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/library_copies.h"
#include "testing/service.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tts::testing::ReadFile;
using tts::testing::TempDir;
using tts::testing::WriteFile;

// A child process, killed (by pid) and reaped when it goes out of scope.
class Child {
 public:
  // Runs argv in dir with the extra environment, output to the file out.
  Child(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& out,
        const std::vector<std::string>& env = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text(env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status (128 + signal when killed), nullopt while it runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return pid_ > 0 ? status_ : std::optional<int>(-1);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct CommandRun {
  int status;
  std::string output;
};

// Runs a command to its end (at most a minute) and returns its output.
CommandRun RunCommand(const std::vector<std::string>& argv, const fs::path& dir,
               const std::vector<std::string>& env = {}) {
  TempDir tmp;
  Child child(argv, dir, tmp.path() / "out", env);
  const auto status = child.Wait(60s);
  return {status.value_or(-1), ReadFile(tmp.path() / "out")};
}

fs::path PackageFile() {
  fs::path newest;
  for (const auto& entry : fs::directory_iterator(TTS_PACKAGE_DIR)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("tts_") && name.ends_with(".deb") &&
        (newest.empty() || fs::last_write_time(entry) > fs::last_write_time(newest))) {
      newest = entry.path();
    }
  }
  return newest;
}

// Moves the absolute paths of an installed settings file below root.
void MoveBelow(const fs::path& file, const fs::path& root, int port) {
  std::string text = ReadFile(file);
  text = std::regex_replace(text, std::regex("(^|\n)port: [0-9]+"), "$1port: " + std::to_string(port));
  for (const char* prefix : {"/run/tts", "/var/log/tts", "/var/lib/tts", "/usr/lib/tts"}) {
    text = std::regex_replace(text, std::regex(std::string(" ") + prefix), " " + root.string() + prefix);
  }
  WriteFile(file, text);
}

// The package's links are absolute (/etc/tts, ...): points those of the
// working directory at the same paths below root.
void PointLinksBelow(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root / "var/lib/tts")) {
    if (!entry.is_symlink()) continue;
    const fs::path target = fs::read_symlink(entry.path());
    if (!target.is_absolute()) continue;
    fs::remove(entry.path());
    fs::create_symlink(root / target.relative_path(), entry.path());
  }
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deb_ = PackageFile();
    ASSERT_FALSE(deb_.empty()) << "no tts_*.deb in " << TTS_PACKAGE_DIR;
    root_ = tmp_.path() / "root";
    fs::create_directories(root_);
    const CommandRun unpack = RunCommand({"dpkg-deb", "-x", deb_.string(), root_.string()}, tmp_.path());
    ASSERT_EQ(unpack.status, 0) << unpack.output;
  }

  TempDir tmp_;
  fs::path deb_;
  fs::path root_;
};

TEST_F(PackageTest, InstallsTheServiceItsEngineSettingsAndUnits) {
  for (const char* path : {"usr/bin/tts", "usr/sbin/tts-instance", "usr/lib/tts/engines/speech/AcaTTS.64.so",
                           "usr/lib/tts/engines/flite/AcaTTS.64.so",
                           "etc/tts/config.yaml", "etc/tts/voices.yaml", "usr/share/tts/version.txt",
                           "usr/share/tts/artifacts/ZQ-JINGLE.wav", "lib/systemd/system/tts.service",
                           "lib/systemd/system/tts@.service", "usr/share/doc/tts/copyright",
                           "usr/share/doc/tts/changelog.Debian.gz", "usr/share/man/man8/tts.8.gz",
                           "usr/share/man/man8/tts-instance.8.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(root_ / path)) << path;
  }
  // The working directory holds only links, absolute ones as Debian wants
  // them between top-level directories.
  for (const auto& [link, target] : {std::pair{"config", "/etc/tts"},
                                     std::pair{"artifacts", "/usr/share/tts/artifacts"},
                                     std::pair{"version.txt", "/usr/share/tts/version.txt"}}) {
    const fs::path path = root_ / "var/lib/tts" / link;
    ASSERT_TRUE(fs::is_symlink(path)) << link;
    EXPECT_EQ(fs::read_symlink(path), target) << link;
    EXPECT_TRUE(fs::exists(root_ / fs::path(target).relative_path())) << link;
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_ / "var/lib/tts")) ++entries;
  EXPECT_EQ(entries, 3u);
  EXPECT_EQ(ReadFile(root_ / "usr/share/tts/version.txt"), ReadFile(fs::path(TTS_SOURCE_DIR) / "version.txt"));
}

TEST_F(PackageTest, DeclaresDependenciesConffilesAndCreatesTheUser) {
  const CommandRun depends = RunCommand({"dpkg-deb", "-f", deb_.string(), "Depends"}, tmp_.path());
  ASSERT_EQ(depends.status, 0) << depends.output;
  for (const char* package :
       {"sox", "libsox-fmt-mp3", "opus-tools", "adduser", "libespeak-ng1", "libyaml-0-2", "libxml2", "libfmt9", "libstdc++6", "libc6"}) {
    EXPECT_NE(depends.output.find(package), std::string::npos) << package << " missing in: " << depends.output;
  }
  const fs::path control = tmp_.path() / "control";
  const CommandRun extract = RunCommand({"dpkg-deb", "-e", deb_.string(), control.string()}, tmp_.path());
  ASSERT_EQ(extract.status, 0) << extract.output;
  const std::string conffiles = ReadFile(control / "conffiles");
  EXPECT_NE(conffiles.find("/etc/tts/config.yaml"), std::string::npos) << conffiles;
  EXPECT_NE(conffiles.find("/etc/tts/voices.yaml"), std::string::npos) << conffiles;
  // The package's version is the changelog's: version.txt and a revision.
  const CommandRun version = RunCommand({"dpkg-deb", "-f", deb_.string(), "Version"}, tmp_.path());
  std::string upstream = ReadFile(fs::path(TTS_SOURCE_DIR) / "version.txt");
  upstream.erase(upstream.find_last_not_of(" \n") + 1);
  EXPECT_TRUE(version.output.starts_with(upstream + "-")) << version.output;
  const std::string postinst = ReadFile(control / "postinst");
  EXPECT_NE(postinst.find("adduser --system"), std::string::npos);
  EXPECT_NE(postinst.find("deb-systemd-helper enable tts.service"), std::string::npos);
  EXPECT_NE(ReadFile(control / "postrm").find("deb-systemd-helper purge tts.service"), std::string::npos);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(::access((control / script).c_str(), X_OK), 0) << script;
    const CommandRun syntax = RunCommand({"sh", "-n", (control / script).string()}, tmp_.path());
    EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.output;
  }
}

// tts-instance refuses, with status 2 and nothing written, a name that is
// not a plain word or is the service's own, and a port outside what the
// service takes or already in use by the main service or another instance.
TEST_F(PackageTest, TtsInstanceRefusesBadNamesAndPorts) {
  const fs::path tool = root_ / "usr/sbin/tts-instance";
  const std::vector<std::string> env = {"TTS_ROOT=" + root_.string()};
  ASSERT_EQ(RunCommand({tool.string(), "a", "8081"}, tmp_.path(), env).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"b", "99999"}, 2, "bad port"},
      {{"b", "65535"}, 2, "bad port"},
      {{"b", "32768"}, 2, "bad port"},
      {{"b", "0"}, 2, "bad port"},
      {{"b", ""}, 2, "bad port"},
      {{"b", "80a"}, 2, "bad port"},
      {{"b", "-1"}, 2, "bad port"},
      {{"b", "8081"}, 2, "already used by /etc/tts/a/config.yaml"},
      {{"b", "08080"}, 2, "already used by /etc/tts/config.yaml"},
      {{"main", "8090"}, 2, "taken"},
      {{"spool", "8090"}, 2, "taken"},
      {{"../x", "8090"}, 2, "bad instance name"},
      {{"-h", "8090"}, 2, "bad instance name"},
      {{"", "8090"}, 2, "bad instance name"},
      {{std::string(65, 'x'), "8090"}, 2, "longer than 64"},
      {{"b"}, 2, "usage"},
      {{"a", "8081"}, 0, "instance a: port 8081"},  // again, the same: fine
      {{"b", "32767"}, 0, "instance b: port 32767"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {tool.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandRun run = RunCommand(argv, tmp_.path(), env);
    const std::string what = c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(run.status, c.status) << what << ": " << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << what << ": " << run.output;
  }
  // Only the two accepted instances were written.
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(root_ / "etc/tts")) {
    if (entry.is_directory()) written.push_back(entry.path().filename().string());
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(ReadFile(root_ / "etc/tts/b/config.yaml").find("\nport: 32767\n"), std::string::npos);
  EXPECT_NE(ReadFile(root_ / "etc/tts/b/config.yaml").find("\ntmpdir: /run/tts/b\n"), std::string::npos);
}

// The unit of the package (working directory /var/lib/tts) and an instance
// of the template made with tts-instance (/var/lib/tts/<name>), each on its
// own port with its own log file.
TEST_F(PackageTest, InstalledServiceAndInstanceSpeak) {
  TTS_SKIP_WITHOUT_LIBRARY_COPIES();
  PointLinksBelow(root_);
  const int instance_port = tts::testing::FreePort();
  const CommandRun made = RunCommand({(root_ / "usr/sbin/tts-instance").string(), "a", std::to_string(instance_port)},
                              tmp_.path(), {"TTS_ROOT=" + root_.string()});
  ASSERT_EQ(made.status, 0) << made.output;

  struct Case {
    fs::path workdir;
    fs::path config_dir;
    int port;
    fs::path log_file;
    fs::path scratch_dir;  // made by systemd for the unit
  };
  int main_port = tts::testing::FreePort();
  while (main_port == instance_port) main_port = tts::testing::FreePort();
  const Case cases[] = {
      {root_ / "var/lib/tts", root_ / "etc/tts", main_port, root_ / "var/log/tts/tts.log",
       root_ / "run/tts/main"},
      {root_ / "var/lib/tts/a", root_ / "etc/tts/a", instance_port, root_ / "var/log/tts/a/tts.log",
       root_ / "run/tts/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workdir.string());
    MoveBelow(c.config_dir / "config.yaml", root_, c.port);
    MoveBelow(c.config_dir / "voices.yaml", root_, c.port);
    fs::create_directories(c.scratch_dir);
    fs::create_directories(c.log_file.parent_path());
    fs::create_directories(c.workdir / "spool");
    fs::create_directories(c.workdir / "files");

    Child service({(root_ / "usr/bin/tts").string()}, c.workdir, tmp_.path() / "service.out");
    ASSERT_TRUE(tts::testing::WaitForPort(c.port, 20s)) << ReadFile(tmp_.path() / "service.out");
    const auto audio = tts::testing::Http(
        c.port, "POST", "/v1/getaudio",
        R"({"CreateAudio":{"type":"download","message":"Installed and speaking.","jingle":true}})",
        {{"Content-Type", "application/json"}}, 30s);
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->status, 200) << audio->body;
    ASSERT_GT(audio->body.size(), 44u);
    EXPECT_EQ(audio->body.substr(0, 4), "RIFF");
    EXPECT_EQ(audio->body.substr(8, 4), "WAVE");
    EXPECT_NE(ReadFile(c.log_file).find("Installed and speaking."), std::string::npos);
  }
}

// systemd's own checks of the installed units, in the unpacked root with the
// host's unit files beside them (targets the units name): their syntax, and
// their exposure score.
TEST_F(PackageTest, UnitsPassSystemdAnalyzeVerifyAndSecurity) {
  const CommandRun version = RunCommand({"systemd-analyze", "--version"}, tmp_.path());
  ASSERT_EQ(version.status, 0) << "systemd-analyze not found (scripts/setup.sh installs systemd)";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/lib/systemd/system", ec)) {
    const fs::path to = root_ / "lib/systemd/system" / entry.path().filename();
    if (!fs::exists(fs::symlink_status(to))) {
      fs::copy(entry.path(), to, fs::copy_options::copy_symlinks | fs::copy_options::recursive, ec);
    }
  }
  const CommandRun verify = RunCommand(
      {"systemd-analyze", "verify", "--root=" + root_.string(), "tts.service", "tts@a.service"}, tmp_.path());
  EXPECT_EQ(verify.status, 0) << verify.output;
  // Unknown or misspelt settings are only warnings: any output is a fault.
  EXPECT_EQ(verify.output, "");

  // systemd's exposure score of both units (0 best, 10 worst) stays at
  // 1.2 or better: a loosened setting fails here.
  const CommandRun security =
      RunCommand({"systemd-analyze", "security", "--offline=yes", "--threshold=12", "--no-pager",
                  "--root=" + root_.string(), "tts.service", "tts@a.service"},
                 tmp_.path());
  EXPECT_EQ(security.status, 0) << security.output;
  EXPECT_NE(security.output.find("Overall exposure level for tts@a.service"), std::string::npos)
      << security.output;
}

}  // namespace
