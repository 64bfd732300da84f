// SPDX-License-Identifier: MIT
#include "cmd/tts/http/response_writer.h"

#include <utility>

#include "cmd/tts/http/static_file.h"

namespace tts {
namespace {

// What OpenFile makes: the whole answer, ready to be handed over.
class OpenedFile final : public FileAnswer {
 public:
  explicit OpenedFile(FileResponse response) : response(std::move(response)) {}
  FileResponse response;
};

}  // namespace

bool RequestResponder::SendStatus(int status, const HeaderFields& fields) {
  http::response<http::string_body> res;
  res.version(r_.version());
  res.result(static_cast<unsigned>(status));
  res.content_length(0);
  for (const auto& [name, value] : fields) res.insert(name, value);
  return w_.Send(std::move(res));
}

tl::expected<std::unique_ptr<FileAnswer>, types::Error> RequestResponder::OpenFile(const std::string& path,
                                                                                  std::string_view disposition,
                                                                                  std::string_view content_type) {
  auto response = fileResponse(r_, path, disposition, content_type);
  if (!response) return tl::make_unexpected(response.error());
  return std::make_unique<OpenedFile>(std::move(*response));
}

bool RequestResponder::SendFile(std::unique_ptr<FileAnswer> answer) {
  auto* opened = dynamic_cast<OpenedFile*>(answer.get());
  if (opened == nullptr) return false;  // not made by OpenFile
  return w_.Send(std::move(opened->response.head), std::move(opened->response.body));
}

}  // namespace tts
