// SPDX-License-Identifier: MIT
#include "cmd/tts/scratch_file.h"

namespace tts {

// Chooses the scratch directory and makes the empty .wav files in it, each owned by the object
// returned.
std::string scratchDirectory(std::string_view location) {
  return location.empty() ? files::TempDirectory() : std::string(location);
}

tl::expected<files::NewFile, types::Error> createScratchFile(std::string_view dir) {
  auto file = files::NewFile::Create(
      dir, {.suffix = ".wav", .random = files::RandomName::kDecimal, .mode = 0600, .attempts = 10000});
  if (!file) return file;
  // If closing fails, the return destroys file, which removes what was just created.
  if (auto closed = file->Close(); !closed) return tl::make_unexpected(closed.error());
  return file;
}

}  // namespace tts
