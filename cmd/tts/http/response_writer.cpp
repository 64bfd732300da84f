// SPDX-License-Identifier: MIT
#include "cmd/tts/http/response_writer.h"

#include <utility>
#include <variant>

#include "cmd/tts/http/static_file.h"

namespace tts {

bool RequestResponder::SendStatus(int status, const HeaderFields& fields) {
  http::response<http::string_body> res;
  res.version(r_.version());
  res.result(static_cast<unsigned>(status));
  res.content_length(0);
  for (const auto& [name, value] : fields) res.insert(name, value);
  return w_.Send(std::move(res));
}

tl::expected<bool, types::Error> RequestResponder::SendFile(const std::string& path, std::string_view disposition,
                                                            std::string_view content_type) {
  auto response = fileResponse(r_, path, disposition, content_type);
  if (!response) return tl::make_unexpected(response.error());
  return std::visit([this](auto&& res) { return w_.Send(std::move(res)); }, std::move(*response));
}

}  // namespace tts
