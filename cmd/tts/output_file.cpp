#include "cmd/tts/output_file.h"

namespace tts {

tl::expected<files::NewFile, types::Error> createPendingFile(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  return files::NewFile::Create(dir, {.prefix = ".tts-", .suffix = extension, .mode = 0666});
}

}  // namespace tts
