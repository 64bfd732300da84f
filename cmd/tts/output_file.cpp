// SPDX-License-Identifier: MIT
#include "cmd/tts/output_file.h"

namespace tts {
namespace {

// Makes and recognises the temporary names under which results are written, and reads the
// permission bits they may get. The prefix is shared by createPendingFile and isPendingFileName;
// the digit count must agree with what files::NewFile::Create puts after it, or the files made
// here would not be recognised.
constexpr std::string_view kPendingPrefix = ".tts-";
constexpr size_t kPendingDigits = 16;

}  // namespace

bool isPendingFileName(std::string_view name) {
  if (!name.starts_with(kPendingPrefix)) return false;
  name.remove_prefix(kPendingPrefix.size());
  if (name.size() < kPendingDigits) return false;
  for (size_t i = 0; i < kPendingDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view extension = name.substr(kPendingDigits);
  return extension.empty() || (extension[0] == '.' && extension.find('/') == std::string_view::npos);
}

tl::expected<files::NewFile, types::Error> createPendingFile(const std::string& target, std::optional<mode_t> mode,
                                                             const files::BeforeCreate& before_create) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  auto file = files::NewFile::Create(dir, {.prefix = kPendingPrefix, .suffix = extension, .mode = 0666}, before_create);
  // The mode is set after creation because the umask takes bits away from the one a file is
  // created with.
  if (file && mode) {
    if (auto set = file->SetMode(*mode); !set) return tl::make_unexpected(set.error());
  }
  return file;
}

std::optional<mode_t> ParseFileMode(std::string_view text) {
  // Four digits cannot overflow mode. "644" gives 6*64 + 4*8 + 4 = 420; "1000" gives 512, above
  // 0777 (511), and is refused.
  if (text.empty() || text.size() > 4) return std::nullopt;
  mode_t mode = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  if (mode > 0777) return std::nullopt;
  return mode;
}

}  // namespace tts
