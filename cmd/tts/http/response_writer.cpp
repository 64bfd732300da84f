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
  // insert adds a line for each field, so a name that occurs twice in fields is sent twice.
  for (const auto& [name, value] : fields) res.insert(name, value);
  return w_.Send(std::move(res));
}

tl::expected<std::unique_ptr<FileAnswer>, types::Error> RequestResponder::OpenFile(const std::string& path,
                                                                                  std::string_view disposition,
                                                                                  std::string_view content_type) {
  std::string_view etag;
  for (const auto& [name, value] : file_fields_) {
    // The name must have exactly this spelling. Of several, the last one counts, as it does with
    // set below; with none, fileResponse gets an empty view.
    if (name == "ETag") etag = value;
  }
  auto response = fileResponse(r_, path, disposition, content_type, etag);
  if (!response) return tl::make_unexpected(response.error());
  // set replaces a field of the same name that fileResponse put in the head, so the caller's value
  // wins.
  for (const auto& [name, value] : file_fields_) response->head.set(name, value);
  if (r_.method() == http::verb::head) {
    // The head says what a GET would carry; nothing of the file follows.
    response->body = WireAnswer();
  }
  return std::make_unique<OpenedFile>(std::move(*response));
}

bool RequestResponder::SendFile(std::unique_ptr<FileAnswer> answer) {
  // The cast of a null pointer gives null, so an empty answer is refused here as well.
  auto* opened = dynamic_cast<OpenedFile*>(answer.get());
  if (opened == nullptr) return false;  // not made by OpenFile
  // Head and body are moved out, and the emptied object is destroyed on return, so an opened file
  // can be sent only once.
  return w_.Send(std::move(opened->response.head), std::move(opened->response.body));
}

bool RequestResponder::SendBody(int status, const HeaderFields& fields, std::string_view content_type,
                                std::string body) {
  http::response<http::empty_body> head;
  head.version(r_.version());
  head.result(static_cast<unsigned>(status));
  head.set(http::field::content_type, std::string(content_type));
  for (const auto& [name, value] : fields) head.insert(name, value);
  // The size has to be read before body is moved away below. For HEAD it still names the length a
  // GET would carry, although no part is added.
  head.content_length(body.size());
  WireAnswer answer;
  if (r_.method() != http::verb::head) answer.parts.push_back({std::move(body)});
  return w_.Send(std::move(head), std::move(answer));
}

void RequestResponder::AddFileFields(HeaderFields fields) {
  // Fields pile up over several calls and reach only the files opened afterwards, since OpenFile
  // copies them into the head.
  for (auto& field : fields) file_fields_.push_back(std::move(field));
}

std::string RequestResponder::Accept() const {
  std::string joined;
  // Repeated "Accept" lines are joined into one list in their order: "audio/wav" and "audio/mpeg"
  // give "audio/wav,audio/mpeg". Without the field the result is empty.
  for (auto [it, end] = r_.equal_range(http::field::accept); it != end; ++it) {
    if (!joined.empty()) joined += ',';
    joined.append(it->value().data(), it->value().size());
  }
  return joined;
}

}  // namespace tts
