// SPDX-License-Identifier: MIT
// The in-process recoder against the real sox program: for every row of a
// table of requests, the same argument list run both ways gives the same
// bytes.
#include "cmd/tts/builtin_recoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/tts/audio_job.h"
#include "cmd/tts/recode.h"
#include "cmd/tts/subprocess.h"
#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// libsox is initialised once a process.
BuiltinRecoder& Recoder() {
  static std::unique_ptr<BuiltinRecoder> recoder = [] {
    auto started = BuiltinRecoder::Start();
    if (!started) std::abort();
    (*started)->SetRepeatable(true);
    return std::move(*started);
  }();
  return *recoder;
}

void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A mono 16-bit 22050 Hz WAV, as the engine writes, of n samples: tones
// that come and go with a little noise, peaking well below full scale, so
// that normalising, resampling and dithering all have work.
std::string SpeechWav(size_t n) {
  std::string wav = "RIFF";
  PutLe(wav, 36 + 2 * n, 4);
  wav += "WAVEfmt ";
  PutLe(wav, 16, 4);
  PutLe(wav, 1, 2);
  PutLe(wav, 1, 2);
  PutLe(wav, 22050, 4);
  PutLe(wav, 44100, 4);
  PutLe(wav, 2, 2);
  PutLe(wav, 16, 2);
  wav += "data";
  PutLe(wav, 2 * n, 4);
  uint32_t noise = 12345;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 22050;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    noise = noise * 1664525u + 1013904223u;
    const double v = envelope * (6000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 1870 * t)) +
                     static_cast<double>(static_cast<int32_t>(noise) >> 20);
    PutLe(wav, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v))), 2);
  }
  return wav;
}

class BuiltinRecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recoder();
    jingle_ = (testing::SourceDir() / kJinglePath).string();
  }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // The job a request with these members makes (as request processing
  // makes it), reading speech and writing into the test's directory.
  RecodeJob Job(bool jingle, int64_t rate, uint64_t depth, double gain, AudioFormat format,
                const std::string& speech) const {
    types::CreateAudio c;
    c.Jingle = jingle;
    c.Rate = rate;
    c.Depth = depth;
    c.Gain = gain;
    RecodeJob job = audioJobOf(c, format, EncoderSettings{40, 32}).recode;
    if (job.jingle) job.jingle = jingle_;
    job.speech = speech;
    job.output = Path(fmt::format("out{}", formatInfo(format).extension));
    job.stage = Path("stage.wav");
    return job;
  }

  // What the program and the library write for args, with the program in
  // its repeatable mode ("-R": the random generator's fixed seed).
  void Compare(const Args& args, const std::string& output, const std::string& row) {
    Args program = args;
    program.insert(program.begin(), "-R");
    auto ran = runProgram("sox", program, {});
    ASSERT_TRUE(ran && *ran == 0) << row;
    const std::string want = testing::ReadFile(output);
    fs::remove(output);
    if (auto declined = Recoder().Declines(args); declined && *declined == "Ogg Vorbis output") {
      return;  // the program writes these: libsox's writer keeps memory it never frees
    }
    ASSERT_FALSE(Recoder().Declines(args)) << row << ": " << *Recoder().Declines(args);
    auto built = Recoder().Run(args);
    ASSERT_TRUE(built) << row << ": " << built.error().text;
    const std::string got = testing::ReadFile(output);
    fs::remove(output);
    if (got != want) {
      size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
      ADD_FAILURE() << row << ": the bytes differ from offset " << at << " (sox wrote " << want.size()
                    << " bytes, the library " << got.size() << ")";
    }
  }

  testing::TempDir dir_;
  std::string jingle_;
};

// The table: every format with the rates, depths and gains a request can
// ask for, with and without the jingle, for speech of the lengths that
// matter (none, one sample, a buffer of libsox's and one more, a sentence).
TEST_F(BuiltinRecoderTest, WritesTheBytesTheSoxProgramWrites) {
  const AudioFormat formats[] = {AudioFormat::kNone, AudioFormat::kWav,  AudioFormat::kMp3,
                                 AudioFormat::kOpus, AudioFormat::kOgg,  AudioFormat::kFlac,
                                 AudioFormat::kUlaw, AudioFormat::kAlaw, AudioFormat::kPcm};
  const int64_t rates[] = {0, 8000, 16000, 22050, 44100, 48000};
  const uint64_t depths[] = {0, 8, 16, 24, 32};
  const double gains[] = {0, -3, -20};
  struct Length {
    size_t samples;
    bool full;  // every row, or the corners of the table
  };
  const Length lengths[] = {{0, false}, {1, false}, {8192, false}, {8193, true}, {3 * 22050, true}};
  for (const Length& length : lengths) {
    const std::string speech = Path(fmt::format("speech{}.wav", length.samples));
    testing::WriteFile(speech, SpeechWav(length.samples));
    for (AudioFormat format : formats) {
      for (bool jingle : {false, true}) {
        for (int64_t rate : rates) {
          for (uint64_t depth : depths) {
            // A depth the format ignores makes the same job as none.
            if (depth != 0 && !formatCarriesDepth(format, depth)) continue;
            for (double gain : gains) {
              if (!length.full && (rate % 16000 != 0 || depth == 16 || depth == 24 || gain == -20)) continue;
              const RecodeJob job = Job(jingle, rate, depth, gain, format, speech);
              const std::string row =
                  fmt::format("{} samples, format \"{}\", jingle {}, rate {}, depth {}, gain {}", length.samples,
                              formatInfo(format).name, jingle, rate, depth, gain);
              Compare(recodeArguments(job), needsEncoder(format) ? job.stage : job.output, row);
              if (HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

// The cases the program keeps: the reason names each.
TEST_F(BuiltinRecoderTest, DeclinesWhatOnlyTheProgramReadsThatWay) {
  const struct {
    Args args;
    const char* why;
  } cases[] = {
      {{"in.wav", "out.wav"}, nullptr},
      {{"in.wav", "-r", "8000", "-b", "8", "--norm=-3.000000", "-t", "wav", "out.wav"}, nullptr},
      {{"in*.wav", "out.wav"}, "a file name sox expands as a pattern"},
      {{"in.wav", "{a,b}.wav"}, "a file name sox expands as a pattern"},
      {{"list.m3u", "out.wav"}, "a playlist among the files"},
      {{"in.wav", "rate"}, "an effect name among the files"},
      {{"in.wav", "-r", "-8000", "out.wav"}, "a rate that is not a positive number"},
      {{"in.wav", "-b", "18446744073709551615", "out.wav"}, "a depth not from 1 to 32"},
      {{"in.wav", ""}, "an empty file name"},
      {{"in.wav", "-V", "out.wav"}, "an option the in-process recoder does not take"},
      {{"-r", "8000", "in.wav", "out.wav"}, "options of an input file"},
  };
  for (const auto& c : cases) {
    const auto why = Recoder().Declines(c.args);
    if (c.why == nullptr) {
      EXPECT_FALSE(why) << fmt::format("{}", fmt::join(c.args, " ")) << ": " << why.value_or("");
    } else {
      EXPECT_EQ(why.value_or("(taken)"), c.why) << fmt::format("{}", fmt::join(c.args, " "));
    }
  }
  ::setenv("SOX_OPTS", "-V3", 1);
  EXPECT_EQ(Recoder().Declines({"in.wav", "out.wav"}).value_or("(taken)"), "SOX_OPTS is set");
  ::unsetenv("SOX_OPTS");
}

// A failed run leaves no output behind: one that it began is removed, as
// the program removes its own.
TEST_F(BuiltinRecoderTest, FailuresLeaveNoOutput) {
  const std::string speech = Path("speech.wav");
  testing::WriteFile(speech, SpeechWav(10 * 22050));
  const std::string out = Path("out.wav");
  const struct {
    const char* name;
    Args args;
    BuiltinLimits limits;
    const char* error;
  } cases[] = {
      {"missing input", {Path("none.wav"), out}, {}, "sox could not read "},
      {"not audio", {Path("bad.wav"), out}, {}, "sox could not read "},
      {"output too large", {speech, "-r", "48000", out}, {.output_size_limit = 100000}, "sox output exceeded 100000 bytes"},
      {"time limit", {speech, "-r", "48000", "--norm=-1.000000", out}, {.timeout = std::chrono::milliseconds(1)},
       "sox timed out after 0.001 s"},
      {"unwritable output", {speech, Path("no/such/dir/out.wav")}, {}, "sox could not write "},
  };
  testing::WriteFile(Path("bad.wav"), "RIFF but not really");
  for (const auto& c : cases) {
    auto failed = Recoder().Run(c.args, c.limits);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().text.starts_with(c.error)) << c.name << ": " << failed.error().text;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

// Runs from two threads (two voices at once) give what runs one by one do.
TEST_F(BuiltinRecoderTest, ConcurrentRunsGiveTheirOwnBytes) {
  const std::string speech = Path("speech.wav");
  testing::WriteFile(speech, SpeechWav(22050));
  const Args one = {speech, "-r", "8000", "--norm=-3.000000", Path("one.wav")};
  const Args two = {jingle_, speech, "-r", "48000", "-t", "mp3", "-C", "40.5", Path("two.mp3")};
  ASSERT_TRUE(Recoder().Run(one));
  ASSERT_TRUE(Recoder().Run(two));
  const std::string want_one = testing::ReadFile(Path("one.wav"));
  const std::string want_two = testing::ReadFile(Path("two.mp3"));
  std::vector<std::thread> threads;
  bool same[2] = {true, true};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const Args& args = t == 0 ? one : two;
        if (!Recoder().Run(args) || testing::ReadFile(args.back()) != (t == 0 ? want_one : want_two)) same[t] = false;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(same[0]);
  EXPECT_TRUE(same[1]);
}

}  // namespace
}  // namespace tts
