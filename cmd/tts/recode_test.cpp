#include "cmd/tts/recode.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

types::AudioPayload Payload(bool jingle, int64_t rate, uint64_t depth, double gain, std::string path) {
  types::AudioPayload a;
  a.CreateAudio.Jingle = jingle;
  a.CreateAudio.Rate = rate;
  a.CreateAudio.Depth = depth;
  a.CreateAudio.Gain = gain;
  a.CreateAudio.Path = std::move(path);
  return a;
}

TEST(RecodeArgumentsTest, Table) {
  const std::string j = "artifacts/ZQ-JINGLE.wav";
  const std::string t = "/tmp/123.wav";
  struct Case {
    const char* name;
    types::AudioPayload a;
    Args want;
  } cases[] = {
      {"plain", Payload(false, 0, 0, 0, "out.wav"), {t, "out.wav"}},
      {"jingle", Payload(true, 0, 0, 0, "out.wav"), {j, t, "out.wav"}},
      {"rate", Payload(false, 8000, 0, 0, "out.wav"), {t, "-r", "8000", "out.wav"}},
      {"negative rate", Payload(false, -8000, 0, 0, "o"), {t, "-r", "-8000", "o"}},
      {"depth", Payload(false, 0, 16, 0, "o"), {t, "-b", "16", "o"}},
      {"huge depth", Payload(false, 0, UINT64_MAX, 0, "o"), {t, "-b", "18446744073709551615", "o"}},
      {"negative gain", Payload(false, 0, 0, -3, "o"), {t, "--norm=-3.000000", "o"}},
      {"fraction gain", Payload(false, 0, 0, 0.25, "o"), {t, "--norm=0.250000", "o"}},
      {"gain rounds", Payload(false, 0, 0, 1.0000006, "o"), {t, "--norm=1.000001", "o"}},
      {"negative zero gain", Payload(false, 0, 0, -0.0, "o"), {t, "o"}},
      {"everything", Payload(true, 8000, 8, 1.5, "o"), {j, t, "-r", "8000", "-b", "8", "--norm=1.500000", "o"}},
      {"empty output", Payload(false, 0, 0, 0, ""), {t, ""}},
      {"spaces stay one argument", Payload(false, 0, 0, 0, "my dir/out file.wav"), {t, "my dir/out file.wav"}},
      {"dash path is not an option", Payload(false, 0, 0, 0, "-q"), {t, "./-q"}},
      {"double dash path", Payload(false, 0, 0, 0, "--help"), {t, "./--help"}},
      {"dash inside is kept", Payload(false, 0, 0, 0, "a-b.wav"), {t, "a-b.wav"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recodeArguments(j, c.a, t), c.want) << c.name;
  }
}

TEST(RecodeArgumentsTest, DebugLine) {
  const Args args = recodeArguments("artifacts/ZQ-JINGLE.wav", Payload(true, 8000, 8, 1.5, "/out dir/x.wav"),
                                    "/tmp/42.wav");
  EXPECT_EQ(recodeDebugLine(args),
            "Recoding file[artifacts/ZQ-JINGLE.wav /tmp/42.wav -r 8000 -b 8 --norm=1.500000 /out dir/x.wav]");
  EXPECT_EQ(recodeDebugLine({"/tmp/1.wav", ""}), "Recoding file[/tmp/1.wav ]");
}

// Runs recode against a fake sox placed first on PATH.
class RecodeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void FakeSox(const std::string& body) {
    const fs::path sox = dir_.path() / "sox";
    testing::WriteFile(sox, "#!/bin/sh\n" + body);
    fs::permissions(sox, fs::perms::owner_all);
  }

  testing::TempDir dir_;
  std::string old_path_;
};

TEST_F(RecodeRunTest, PassesEveryArgumentSeparately) {
  const fs::path log = dir_.path() / "args";
  FakeSox("for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > '" + log.string() + "'\n");
  auto args = recode("j.wav", Payload(true, 0, 0, 0, "out put.wav"), "in.wav");
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(testing::ReadFile(log), "<j.wav>\n<in.wav>\n<out put.wav>\n");
}

TEST_F(RecodeRunTest, FailureOfSoxIsReported) {
  FakeSox("exit 2\n");
  auto failed = recode("j.wav", Payload(false, 0, 0, 0, "o.wav"), "in.wav");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "sox ended with status 2");
}

TEST_F(RecodeRunTest, MissingSoxIsReported) {
  ::setenv("PATH", dir_.path().string().c_str(), 1);  // holds no sox
  auto failed = recode("j.wav", Payload(false, 0, 0, 0, "o.wav"), "in.wav");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "start sox: no such file or directory");
}

}  // namespace
}  // namespace tts
