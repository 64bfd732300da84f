#include "pkg/config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tts::config {

Container Configuration;

// Placeholder until the YAML decoder lands.
Config& ReadConfig(const std::string& d) {
  (void)d;
  return Configuration.Conf;
}

namespace {
// The system's description of an error number, lower-cased at the front as
// the error texts of this service are ("no such file or directory").
std::string SystemText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}
}  // namespace

tl::expected<std::string, types::Error> readFile(const std::string& f) {
  const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(types::Error("open " + f + ": " + SystemText(errno)));
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return tl::make_unexpected(types::Error("read " + f + ": " + SystemText(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

void failBadly(const types::Error& e) {
  std::fprintf(stderr, "%s\n", e.text.c_str());
  ::_exit(1);
}

}  // namespace tts::config
