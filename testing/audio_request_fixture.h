// SPDX-License-Identifier: MIT
// The fixture of the end-to-end audio request tests: the real binary on
// loopback, the test engine, and sox (the real one, behind a recording
// wrapper placed first on PATH).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/files/files.h"
#include "testing/service.h"

namespace tts::audiotest {

namespace fs = std::filesystem;
using testing::HttpResponse;
using testing::ReadFile;

inline std::string RealSox() { return files::FindProgram("sox").value_or("/usr/bin/sox"); }

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Audio {
  std::string type = "";
  std::string message = "hello world";
  std::optional<std::string> path = std::nullopt;
  bool jingle = false;
  int64_t rate = 0;
  uint64_t depth = 0;
  double gain = 0;
  std::string format = "";
  std::string voice = "";  // left out when empty

  std::string Json() const {
    nlohmann::json c = {{"type", type}, {"message", message}};
    if (path) c["path"] = *path;
    if (jingle) c["jingle"] = true;
    if (rate != 0) c["rate"] = rate;
    if (depth != 0) c["depth"] = depth;
    if (gain != 0) c["gain"] = gain;
    if (!format.empty()) c["format"] = format;
    if (!voice.empty()) c["voice"] = voice;
    return nlohmann::json{{"CreateAudio", c}}.dump();
  }
};

// One service per test, with its scratch directory, output directory, the
// engine's call log and a sox wrapper that records every call: its
// arguments ("args" file, one line per call), the number of scratch files
// present while it runs and the time it started ("calls" log, shared with
// the engine), and a copy of what it wrote ("copy").
class AudioRequestTest : public ::testing::Test {
 protected:
  AudioRequestTest()
      : scratch_(root_.path() / "scratch"),
        out_(root_.path() / "out"),
        bin_(root_.path() / "bin"),
        calls_(root_.path() / "calls"),
        args_(root_.path() / "args"),
        copy_(root_.path() / "copy"),
        spool_(root_.path() / "spool") {
    fs::create_directories(scratch_);
    fs::create_directories(spool_);
    fs::create_directories(out_);
    fs::create_directories(bin_);
    testing::WriteFile(bin_ / "sox", "#!/bin/sh\n"
                                     "for a in \"$@\"; do printf '<%s>' \"$a\"; done >> '" + args_.string() + "'\n"
                                     "echo >> '" + args_.string() + "'\n"
                                     "echo \"sox $(ls '" + scratch_.string() + "' | wc -l) $(date +%s%N)\" >> '" +
                                     calls_.string() + "'\n"
                                     "'" + RealSox() + "' \"$@\"\n"
                                     "status=$?\n"
                                     "for a in \"$@\"; do last=$a; done\n"
                                     "cp -- \"$last\" '" + copy_.string() + "' 2>/dev/null\n"
                                     "exit $status\n");
    fs::permissions(bin_ / "sox", fs::perms::owner_all);
  }

  // Starts the service; env adds to (or, for PATH, replaces) the defaults.
  void Start(std::map<std::string, std::string> env = {}, const std::string& extra_config = "") {
    port_ = testing::FreePort();
    testing::ServiceOptions options;
    options.config_yaml = testing::ConfigYaml(port_, "tmpdir: " + scratch_.string() + "\n" +
                                                         "chainmonitoring:\n  spool_directory: " +
                                                         spool_.string() + "\n" + extra_config);
    options.voices_yaml = voices_yaml_.value_or(testing::VoicesYaml(testing::EngineDir("test")));
    options.args = command_line_;
    options.env = {{"PATH", bin_.string() + ":/usr/bin:/bin"}, {"TTS_TEST_ENGINE_LOG", calls_.string()}};
    for (auto& [k, v] : env) options.env[k] = v;
    service_.emplace(std::move(options));
    ASSERT_TRUE(testing::WaitForPort(port_)) << service_->Stdout() << service_->Stderr();
  }

  HttpResponse Post(const Audio& audio, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return PostRaw(audio.Json(), headers);
  }
  HttpResponse PostRaw(const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto res = testing::Http(port_, "POST", "/v1/getaudio", body, headers, std::chrono::seconds(20));
    EXPECT_TRUE(res) << "no answer to " << body;
    return res.value_or(HttpResponse{});
  }

  bool ScratchEmpty() const { return fs::is_empty(scratch_); }
  std::vector<std::string> SoxArgs() const { return Lines(ReadFile(args_)); }
  int EngineWrites() const {
    const auto lines = Lines(ReadFile(calls_));
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return l.rfind("BabTTS_Write ", 0) == 0; }));
  }
  // "<scratch>/<number>.wav" as a pattern.
  std::string ScratchPattern() const { return Escape(scratch_.string()) + "/[0-9]+\\.wav"; }
  // The temporary name sox writes a "file" result under: in the target's
  // directory (resolved), with the target's extension.
  static std::string TempPattern(const fs::path& dir, const std::string& extension) {
    return Escape(fs::canonical(dir).string()) + "/\\.tts-[0-9a-f]{16}" + Escape(extension);
  }
  static std::string Escape(const std::string& text) {
    return std::regex_replace(text, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
  }

  testing::TempDir root_;
  fs::path scratch_, out_, bin_, calls_, args_, copy_, spool_;
  int port_ = 0;
  std::optional<std::string> voices_yaml_;  // set: replaces the one test engine voice
  std::vector<std::string> command_line_;   // after the program name
  std::optional<testing::Service> service_;
};


}  // namespace tts::audiotest
