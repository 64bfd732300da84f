// The Debian package as installed: unpacked with dpkg-deb into a temporary
// root, its paths moved below that root, the installed binary started from
// its installed working directory and asked for spoken audio. The package
// itself is made by the test package_build (cpack), which ctest runs first.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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
                           "etc/tts/config.yaml", "etc/tts/voices.yaml", "usr/share/tts/version.txt",
                           "usr/share/tts/artifacts/ZQ-JINGLE.wav", "lib/systemd/system/tts.service",
                           "lib/systemd/system/tts@.service"}) {
    EXPECT_TRUE(fs::is_regular_file(root_ / path)) << path;
  }
  // The working directory holds only links, which stay inside the root.
  for (const auto& [link, target] : {std::pair{"config", "etc/tts"},
                                     std::pair{"artifacts", "usr/share/tts/artifacts"},
                                     std::pair{"version.txt", "usr/share/tts/version.txt"}}) {
    const fs::path path = root_ / "var/lib/tts" / link;
    EXPECT_TRUE(fs::is_symlink(path)) << link;
    EXPECT_EQ(fs::canonical(path), fs::canonical(root_ / target)) << link;
  }
  EXPECT_EQ(ReadFile(root_ / "usr/share/tts/version.txt"), ReadFile(fs::path(TTS_SOURCE_DIR) / "version.txt"));
}

TEST_F(PackageTest, DeclaresDependenciesConffilesAndCreatesTheUser) {
  const CommandRun depends = RunCommand({"dpkg-deb", "-f", deb_.string(), "Depends"}, tmp_.path());
  ASSERT_EQ(depends.status, 0) << depends.output;
  for (const char* package : {"sox", "libespeak-ng1", "libyaml-0-2", "libxml2", "libfmt9", "libstdc++6", "libc6"}) {
    EXPECT_NE(depends.output.find(package), std::string::npos) << package << " missing in: " << depends.output;
  }
  const fs::path control = tmp_.path() / "control";
  const CommandRun extract = RunCommand({"dpkg-deb", "-e", deb_.string(), control.string()}, tmp_.path());
  ASSERT_EQ(extract.status, 0) << extract.output;
  const std::string conffiles = ReadFile(control / "conffiles");
  EXPECT_NE(conffiles.find("/etc/tts/config.yaml"), std::string::npos) << conffiles;
  EXPECT_NE(conffiles.find("/etc/tts/voices.yaml"), std::string::npos) << conffiles;
  const std::string postinst = ReadFile(control / "postinst");
  EXPECT_NE(postinst.find("useradd --system"), std::string::npos);
  EXPECT_EQ(::access((control / "postinst").c_str(), X_OK), 0);
  const CommandRun syntax = RunCommand({"sh", "-n", (control / "postinst").string()}, tmp_.path());
  EXPECT_EQ(syntax.status, 0) << syntax.output;
}

// The unit of the package (working directory /var/lib/tts) and an instance
// of the template made with tts-instance (/var/lib/tts/<name>), each on its
// own port with its own log file.
TEST_F(PackageTest, InstalledServiceAndInstanceSpeak) {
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
      {root_ / "var/lib/tts", root_ / "etc/tts", main_port, root_ / "var/log/tts/tts.log", root_ / "run/tts"},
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

// systemd's own check of the installed units, in the unpacked root with the
// host's unit files beside them (targets the units name).
TEST_F(PackageTest, UnitsPassSystemdAnalyzeVerify) {
  const CommandRun version = RunCommand({"systemd-analyze", "--version"}, tmp_.path());
  if (version.status != 0) GTEST_SKIP() << "systemd-analyze not found: the units are not verified here";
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
}

}  // namespace
