// SPDX-License-Identifier: MIT
#include "pkg/types/types.h"

#include <unistd.h>

#include <cstring>

namespace tts::types {

// Moves ownership of a descriptor without leaking or closing it twice, and turns an errno value
// into text; a negative descriptor means nothing is owned, so no close happens.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SystemErrorText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // the GNU variant
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace tts::types
