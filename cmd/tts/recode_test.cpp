// SPDX-License-Identifier: MIT
#include "cmd/tts/recode.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A job with the jingle j (when asked for) and the speech file t.
RecodeJob Job(bool jingle, int64_t rate, uint64_t depth, double gain, std::string output,
              const std::string& j = "artifacts/ZQ-JINGLE.wav", const std::string& t = "/tmp/123.wav") {
  // Members not set here keep their defaults: no format, tempo 1, not repeatable. The expected
  // lists therefore hold no option for them. j matters only when jingle is true.
  RecodeJob job;
  if (jingle) job.jingle = j;
  job.speech = t;
  job.output = std::move(output);
  job.rate = rate;
  job.depth = depth;
  job.gain = gain;
  return job;
}

// The jingle and speech files of the runs below.
RecodeJob RunJob(bool jingle, std::string output) {
  // With rate, depth and gain all 0, sox gets nothing but file names. The fake scripts run on
  // these jobs do not open the inputs, so j.wav and in.wav need not exist.
  return Job(jingle, 0, 0, 0, std::move(output), "j.wav", "in.wav");
}

TEST(RecodeArgumentsTest, Table) {
  const std::string j = "artifacts/ZQ-JINGLE.wav";
  // Has to equal the default of Job's last parameter, since the cases take their speech file from
  // there.
  const std::string t = "/tmp/123.wav";
  struct Case {
    const char* name;
    RecodeJob job;
    Args want;
  } cases[] = {
      {"plain", Job(false, 0, 0, 0, "out.wav"), {t, "out.wav"}},
      {"jingle", Job(true, 0, 0, 0, "out.wav"), {j, t, "out.wav"}},
      {"rate", Job(false, 8000, 0, 0, "out.wav"), {t, "-r", "8000", "out.wav"}},
      {"negative rate", Job(false, -8000, 0, 0, "o"), {t, "-r", "-8000", "o"}},
      {"depth", Job(false, 0, 16, 0, "o"), {t, "-b", "16", "o"}},
      {"huge depth", Job(false, 0, UINT64_MAX, 0, "o"), {t, "-b", "18446744073709551615", "o"}},
      {"negative gain", Job(false, 0, 0, -3, "o"), {t, "--norm=-3.000000", "o"}},
      {"fraction gain", Job(false, 0, 0, 0.25, "o"), {t, "--norm=0.250000", "o"}},
      {"gain rounds", Job(false, 0, 0, 1.0000006, "o"), {t, "--norm=1.000001", "o"}},
      {"negative zero gain", Job(false, 0, 0, -0.0, "o"), {t, "o"}},
      {"everything", Job(true, 8000, 8, 1.5, "o"), {j, t, "-r", "8000", "-b", "8", "--norm=1.500000", "o"}},
      {"empty output", Job(false, 0, 0, 0, ""), {t, ""}},
      {"spaces stay one argument", Job(false, 0, 0, 0, "my dir/out file.wav"), {t, "my dir/out file.wav"}},
      {"dash path is not an option", Job(false, 0, 0, 0, "-q"), {t, "./-q"}},
      {"double dash path", Job(false, 0, 0, 0, "--help"), {t, "./--help"}},
      {"dash inside is kept", Job(false, 0, 0, 0, "a-b.wav"), {t, "a-b.wav"}},
  };
  for (const auto& c : cases) {
    // Compares whole lists, so the order of the arguments is checked along with their presence.
    EXPECT_EQ(recodeArguments(c.job), c.want) << c.name;
  }
}

// Each format's options come after the request's, just before the output;
// Ogg Opus goes through a 16-bit WAV stage that opusenc encodes.
TEST(RecodeArgumentsTest, Formats) {
  const std::string t = "/tmp/123.wav";
  const struct {
    AudioFormat format;
    Args want;
  } cases[] = {
      {AudioFormat::kNone, {t, "-r", "8000", "o.mp3"}},
      {AudioFormat::kWav, {t, "-r", "8000", "-t", "wav", "o.mp3"}},
      {AudioFormat::kMp3, {t, "-r", "8000", "-t", "mp3", "-C", "40.5", "o.mp3"}},
      {AudioFormat::kOpus, {t, "-r", "8000", "-t", "wav", "-e", "signed-integer", "-b", "16", "/tmp/9.wav"}},
      {AudioFormat::kOgg, {t, "-r", "8000", "-t", "vorbis", "o.mp3"}},
      {AudioFormat::kFlac, {t, "-r", "8000", "-t", "flac", "o.mp3"}},
      {AudioFormat::kUlaw, {t, "-r", "8000", "-t", "wav", "-e", "u-law", "o.mp3"}},
      {AudioFormat::kAlaw, {t, "-r", "8000", "-t", "wav", "-e", "a-law", "o.mp3"}},
      {AudioFormat::kPcm, {t, "-r", "8000", "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "o.mp3"}},
  };
  for (const auto& c : cases) {
    // The output is named o.mp3 for every format, which shows that the options follow job.format
    // and not the file name.
    RecodeJob job = Job(false, 8000, 0, 0, "o.mp3");
    job.format = c.format;
    // The MP3 bit rate comes first, then the Opus one. The 40 returns as "40.5" in the MP3 case.
    job.encoder = {40, 32};
    job.stage = "/tmp/9.wav";
    EXPECT_EQ(recodeArguments(job), c.want) << formatInfo(c.format).name;
    EXPECT_EQ(encoderArguments(job).empty(), c.format != AudioFormat::kOpus) << formatInfo(c.format).name;
  }
  // An output that starts with "-" shows that opusenc's operands get "./" as well. The bit rates
  // differ, so a list built from the MP3 one would fail.
  RecodeJob opus = Job(false, 0, 0, 0, "-out.opus");
  opus.format = AudioFormat::kOpus;
  opus.encoder = {40, 24};
  opus.stage = "/tmp/9.wav";
  EXPECT_EQ(encoderArguments(opus), (Args{"--quiet", "--bitrate", "24", "--comp", "5", "--cvbr", "/tmp/9.wav", "./-out.opus"}));
}

TEST(RecodeOutputLimitTest, Table) {
  // Small enough that the formula, not the floor, decides most of the results below.
  const uint64_t floor = 1000;
  const auto limit = [floor](uint64_t input, int64_t rate, uint64_t depth) {
    return recodeOutputLimit(input, Job(false, rate, depth, 0, "o"), floor);
  };
  EXPECT_EQ(limit(0, 0, 0), floor);
  // 4 * 100 = 400 lies below the floor, so the floor wins.
  EXPECT_EQ(limit(100, 0, 0), floor);
  EXPECT_EQ(limit(1000, 0, 0), 4000u);
  EXPECT_EQ(limit(1000, 8000, 8), 4000u);
  EXPECT_EQ(limit(1000, 4000, 0), 4000u) << "lower rates never shrink the limit";
  // 48000 / 8000 = 6, times 4 * 1000. The negative rate on the next line counts by its magnitude.
  EXPECT_EQ(limit(1000, 48000, 0), 24000u);
  EXPECT_EQ(limit(1000, -48000, 0), 24000u);
  EXPECT_EQ(limit(1000, 44100, 0), 24000u) << "rounded up";
  EXPECT_EQ(limit(1000, 0, 32), 16000u);
  // Both factors together: 4000 * 6 for the rate * 3 for the depth.
  EXPECT_EQ(limit(1000, 48000, 24), 72000u);
  // Runaway values are counted as 1 MHz and 64 bits, and nothing overflows.
  EXPECT_EQ(limit(1000, INT64_MIN, UINT64_MAX), 4000u * 125 * 8);
  // Four times half the maximum already overflows, and the later factors 6 and 2 leave the
  // saturated value as it is.
  EXPECT_EQ(limit(UINT64_MAX / 2, 48000, 16), UINT64_MAX);
  EXPECT_EQ(recodeOutputLimit(0, RecodeJob{}), kRecodeOutputFloor);
}

TEST(RecodeArgumentsTest, DebugLine) {
  const Args args =
      recodeArguments(Job(true, 8000, 8, 1.5, "/out dir/x.wav", "artifacts/ZQ-JINGLE.wav", "/tmp/42.wav"));
  EXPECT_EQ(recodeDebugLine(args),
            "Recoding file[artifacts/ZQ-JINGLE.wav /tmp/42.wav -r 8000 -b 8 --norm=1.500000 /out dir/x.wav]");
  // An empty argument still gets its separator, hence the space before the bracket. The line is
  // for reading; it cannot be split back into arguments.
  EXPECT_EQ(recodeDebugLine({"/tmp/1.wav", ""}), "Recoding file[/tmp/1.wav ]");
}

// Runs recode against a fake sox placed first on PATH.
class RecodeRunTest : public ::testing::Test {
 protected:
  // The old PATH stays behind the fake's directory, because the scripts still need programs such
  // as sleep and head. The environment belongs to the whole process, so TearDown has to put it
  // back for later tests.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // May be called again within a test to swap the script. The permissions make the file
  // executable, without which it could not be started as a program.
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
  // Each argument is printed on a line of its own in angle brackets, so a name split at its space
  // would show up as two lines.
  FakeSox("for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > '" + log.string() + "'\n");
  auto args = recode(RunJob(true, "out put.wav"));
  ASSERT_TRUE(args) << args.error().text;
  EXPECT_EQ(testing::ReadFile(log), "<j.wav>\n<in.wav>\n<out put.wav>\n");
}

TEST_F(RecodeRunTest, FailureOfSoxIsReported) {
  FakeSox("exit 2\n");
  auto failed = recode(RunJob(false, "o.wav"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "sox ended with status 2");
}

TEST_F(RecodeRunTest, MissingSoxIsReported) {
  ::setenv("PATH", dir_.path().string().c_str(), 1);  // holds no sox
  auto failed = recode(RunJob(false, "o.wav"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "start sox: no such file or directory");
}

TEST_F(RecodeRunTest, HangingSoxIsKilledAtTheTimeLimit) {
  testing::AdoptOrphans();
  const std::string pids = (dir_.path() / "pids").string();
  // Records two process ids, the script's own and that of a background child. Both have to end,
  // which shows that the time limit reaches more than the process that was started.
  FakeSox("echo $$ > '" + pids + "'\nsleep 60 & echo $! >> '" + pids + "'\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  auto failed = recode(RunJob(false, "o.wav"), {.timeout = std::chrono::milliseconds(500)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "sox timed out after 0.5 s");
  // Far below the 60 s of the sleep, so recode cannot have waited for the script to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  const auto both = testing::PidsFromFile(pids, 2, std::chrono::seconds(1));
  ASSERT_EQ(both.size(), 2u);
  for (pid_t pid : both) EXPECT_TRUE(testing::EndsWithin(pid, std::chrono::seconds(2))) << pid;
}

TEST_F(RecodeRunTest, RunawayOutputStopsAtTheSizeLimit) {
  // The output path is sox's last argument.
  FakeSox("for out; do :; done\nwhile :; do echo 0123456789abcdef; done > \"$out\"\n");
  const fs::path in = dir_.path() / "in.wav";
  testing::WriteFile(in, std::string(1000, 'x'));
  const fs::path out = dir_.path() / "out.wav";
  // The limit comes to 4 * 1000 input bytes * 2 for 16000 Hz = 8000, above the floor of 1000. The
  // generous timeout keeps the size limit the one that strikes.
  RecodeLimits limits{.timeout = std::chrono::seconds(30), .limit_output = true, .output_floor = 1000};
  auto failed = recode(Job(false, 16000, 0, 0, out.string(), "j.wav", in.string()), limits);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "sox output exceeded 8000 bytes");
  // The file is filled right up to the limit before the next write fails.
  EXPECT_EQ(fs::file_size(out), 8000u);

  // Without limits nothing changes: a sox that writes a bounded amount is fine.
  FakeSox("for out; do :; done\nhead -c 100000 /dev/zero > \"$out\"\n");
  // Default limits set no size limit. Had one applied with the floor used above, it would have
  // been 4000 bytes, far less than the 100000 written.
  auto ok = recode(Job(false, 0, 0, 0, out.string(), "j.wav", in.string()));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(fs::file_size(out), 100000u);
}

TEST_F(RecodeRunTest, SoxDiesWithTheService) {
  testing::AdoptOrphans();
  const std::string pids = (dir_.path() / "pids").string();
  // exec keeps the process id, so the recorded number is that of the sleep itself.
  FakeSox("echo $$ > '" + pids + "'\nexec sleep 60\n");
  // A stand-in for the service: it runs recode and is killed meanwhile.
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  // The child leaves through _exit, so it does not run on into the rest of the test program should
  // recode return.
  if (service == 0) {
    (void)recode(RunJob(false, "o.wav"));
    ::_exit(0);
  }
  // Waits for the id before killing: killed earlier, the child might not have started sox yet and
  // the test would show nothing.
  const auto sox = testing::PidsFromFile(pids, 1, std::chrono::seconds(5));
  ::kill(service, SIGKILL);
  ASSERT_EQ(::waitpid(service, nullptr, 0), service);
  // Checked after waitpid, so the child is reaped even when no id was recorded.
  ASSERT_EQ(sox.size(), 1u);
  EXPECT_TRUE(testing::EndsWithin(sox[0], std::chrono::seconds(2)));
}

}  // namespace
}  // namespace tts
