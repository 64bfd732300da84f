// SPDX-License-Identifier: GPL-3.0-or-later
// The bundled speech engine at the end of what one WAV file can hold, with a
// build whose limit is 100000 data bytes instead of 4 GiB. A test binary of
// its own: the two builds share espeak-ng, which has one state per process.

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/engineapi/engineapi.h"
#include "testing/service.h"
#include "testing/wav_reader.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using testing::ReadWav;

constexpr uint32_t kLimit = 100000;  // as the build sets it

TEST(SpeechCutTest, AudioBeyondTheLimitIsCutAndTheFileStaysWellFormed) {
  void* handle = ::dlopen((testing::EngineDir("speech-cut") / "AcaTTS.64.so").c_str(), RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto init = reinterpret_cast<decltype(&BabTTS_Init)>(::dlsym(handle, "BabTTS_Init"));
  auto create = reinterpret_cast<decltype(&BabTTS_Create)>(::dlsym(handle, "BabTTS_Create"));
  auto open = reinterpret_cast<decltype(&BabTTS_Open)>(::dlsym(handle, "BabTTS_Open"));
  auto write = reinterpret_cast<decltype(&BabTTS_Write)>(::dlsym(handle, "BabTTS_Write"));
  ASSERT_TRUE(init && create && open && write);
  ASSERT_NE(init(), 0);
  const int id = create();
  std::string en = "en";
  ASSERT_EQ(open(id, en.data(), 4), 0);

  testing::TempDir dir;
  std::string path = (dir.path() / "cut.wav").string();
  // About four seconds of speech, twice what the limit allows: the file holds
  // what fits and says so in its sizes; the engine reports the cut.
  std::string text = "This sentence is much too long to fit into the little file that this build allows.";
  EXPECT_EQ(write(id, text.data(), path.data(), 65600), 0);
  auto f = ReadWav(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data_bytes, kLimit);
  EXPECT_EQ(fs::file_size(path), 44u + kLimit);

  // The synthesis that was stopped leaves nothing behind: the next one is
  // whole.
  std::string hi = "Hi.";
  EXPECT_EQ(write(id, hi.data(), path.data(), 65600), 1);
  f = ReadWav(path);
  ASSERT_TRUE(f);
  EXPECT_GT(f->data_bytes, 0u);
  EXPECT_LT(f->data_bytes, kLimit);
}

}  // namespace
}  // namespace tts
