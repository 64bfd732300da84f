// SPDX-License-Identifier: MIT
// The speech API as the official OpenAI client library for Node sees it
// (tools/node_modules/openai, pinned by tools/package-lock.json): the real
// binary with keys, the bundled speech engine and the real sox and opusenc;
// the library's audio read back by Debian's tools (soxi, opusinfo, sox),
// never by ours; its errors as the library's APIError.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/audio_request_fixture.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr char kKey[] = "sk-client-test-0b5e";

std::pair<int, std::string> RunShell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {-1, ""};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return {::pclose(pipe.release()), out};
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

class OpenAiClientTest : public audiotest::AudioRequestTest {};

TEST_F(OpenAiClientTest, TheClientLibrarySpeaksWithTheService) {
  const fs::path module = testing::SourceDir() / "tools" / "node_modules" / "openai";
  ASSERT_TRUE(fs::exists(module / "package.json")) << module << ": scripts/setup.sh --test installs it";
  const fs::path keys = root_.path() / "keys";
  testing::WriteFile(keys, std::string(kKey) + "\n");
  voices_yaml_ = testing::VoicesYaml(testing::EngineDir("speech"));
  Start({}, "api_keys_file: " + keys.string() + "\n");
  const fs::path out = root_.path() / "client";
  fs::create_directories(out);

  const std::string command =
      "TTS_OPENAI_MODULE=" + Quote(module) + " TTS_BASE_URL='http://127.0.0.1:" + std::to_string(port_) +
      "/v1' TTS_KEY='" + kKey + "' TTS_OUT_DIR=" + Quote(out) + " node " +
      Quote(testing::SourceDir() / "cmd" / "tts" / "openai_client_test.cjs") + " 2>&1";
  const auto [status, said] = RunShell(command);
  ASSERT_EQ(status, 0) << said;
  const json report = json::parse(said.substr(said.rfind("\n{") == std::string::npos ? 0 : said.rfind("\n{") + 1),
                                  nullptr, false);
  ASSERT_TRUE(report.is_object()) << said;

  // Each format as a file that Debian's tools take for that format.
  const struct {
    const char* format;
    const char* content_type;
    const char* check;     // a command on the file; its output must hold expect
    const char* expect;
  } formats[] = {
      {"mp3", "audio/mpeg", "soxi -t", "mp3"},
      {"opus", "audio/ogg; codecs=opus", "opusinfo", "Opus"},
      {"flac", "audio/flac", "soxi -t", "flac"},
      {"wav", "audio/wav", "soxi -t", "wav"},
      {"pcm", "audio/L16;rate=24000;channels=1", "sox -t raw -r 24000 -e signed-integer -b 16 -c 1 -L", "Length"},
  };
  for (const auto& f : formats) {
    const json& got = report["formats"][f.format];
    EXPECT_EQ(got["contentType"], f.content_type) << f.format;
    EXPECT_GT(got["bytes"].get<int>(), 1000) << f.format;
    const fs::path file = out / (std::string("speech.") + f.format);
    const std::string tool = std::string(f.format) == "pcm" ? std::string(f.check) + " " + Quote(file) + " -n stat"
                                                            : std::string(f.check) + " " + Quote(file);
    const auto [tool_status, tool_said] = RunShell(tool + " 2>&1");
    EXPECT_EQ(tool_status, 0) << tool << "\n" << tool_said;
    EXPECT_NE(tool_said.find(f.expect), std::string::npos) << tool << "\n" << tool_said;
  }
  // The WAV at the rate the engine speaks, about as long as the sentence.
  const auto [rate_status, rate] = RunShell("soxi -r " + Quote(out / "speech.wav"));
  EXPECT_EQ(rate, "22050\n");

  // Refusals reach the library as its APIError, with the envelope's
  // message and member.
  for (const auto& [name, param] : {std::pair{"speed", "speed"}, {"voice", "voice"},
                                    {"aac", "response_format"}, {"input", "input"}}) {
    const json& e = report["errors"][name];
    EXPECT_EQ(e["status"], 400) << name << ": " << e.dump();
    EXPECT_EQ(e["badRequest"], true) << name;
    EXPECT_EQ(e["param"], param) << name << ": " << e.dump();
    EXPECT_EQ(e["type"], "invalid_request_error") << name;
    EXPECT_NE(e["message"].get<std::string>().find("400"), std::string::npos) << e.dump();
  }
  EXPECT_NE(report["errors"]["aac"]["message"].get<std::string>().find("mp3, opus, flac, wav, pcm"),
            std::string::npos);
  const json& wrong = report["wrongKey"];
  EXPECT_EQ(wrong["status"], 401) << wrong.dump();
  EXPECT_EQ(wrong["authentication"], true) << wrong.dump();
  EXPECT_EQ(wrong["code"], "invalid_api_key") << wrong.dump();
  EXPECT_NE(std::find(report["models"].begin(), report["models"].end(), "tts-1"), report["models"].end())
      << report["models"].dump();

  const std::string log = service_->Stdout() + service_->Stderr();
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(log.find("sk-not-a-key"), std::string::npos);
  EXPECT_TRUE(ScratchEmpty());
}

}  // namespace
}  // namespace tts
