#include "pkg/types/types.h"

#include <cstring>

namespace tts::types {

std::string SystemErrorText(int err) {
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);  // the GNU variant
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace tts::types
