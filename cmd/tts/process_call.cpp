#include "cmd/tts/process_call.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <variant>

#include "cmd/tts/recode.h"
#include "cmd/tts/response_writer.h"
#include "cmd/tts/scratch_file.h"
#include "cmd/tts/service.h"
#include "cmd/tts/static_file.h"
#include "pkg/logging/logging.h"

namespace tts {
namespace {

constexpr int kFileChecks = 101;
constexpr auto kFileCheckPause = std::chrono::milliseconds(5);

// A status-only answer with an empty body.
bool sendStatus(ResponseWriter& w, const Request& r, http::status status) {
  http::response<http::string_body> res{status, r.version()};
  res.content_length(0);
  return w.Send(std::move(res));
}

// A request that could not be completed: logged, counted as a bad call and
// answered 500. The caller holds m.
void failCall(ResponseWriter& w, const Request& r, std::string_view message, const types::Error& e) {
  logging::StandardLogger().Log(logging::Level::kError, message, {{"error", e.text}});
  stats.badCalls += 1;
  sendStatus(w, r, http::status::internal_server_error);
}

}  // namespace

bool waitForFile(const std::string& f) {
  for (int check = 0; check < kFileChecks; ++check) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(kFileCheckPause);
  }
  return false;
}

void processCall(ResponseWriter& w, const Request& r, types::AudioPayload a) {
  // Declared first, released last: after both scratch files are gone.
  std::scoped_lock lock(m);
  types::CreateAudio& c = a.CreateAudio;

  if ((c.Path.empty() && c.Type == "file") || c.Message.empty()) {
    stats.badCalls += 1;
    sendStatus(w, r, http::status::bad_request);
    return;
  }

  // The result file is declared after the speech file, so it is removed first.
  const std::string dir = scratchDirectory(tmpLocation);
  auto speech = ScratchFile::Create(dir);
  if (!speech) {
    failCall(w, r, "failed to create scratch file", speech.error());
    return;
  }
  auto result = ScratchFile::Create(dir);
  if (!result) {
    failCall(w, r, "failed to create scratch file", result.error());
    return;
  }

  const bool download = c.Type == "download";
  if (download) c.Path = result->path();
  logging::Debugf("Type is {}", c.Type);
  logging::Debugf("Recode path set to {}", c.Path);

  // The engine's own result says little: whether a usable file came out is
  // settled by the file check and by sox.
  (void)connection.GenerateFile(c.Message, speech->path());
  if (!waitForFile(speech->path())) {
    stats.badCalls += 1;
    sendStatus(w, r, http::status::bad_request);
    return;
  }

  if (auto recoded = recode(kJinglePath, a, speech->path()); !recoded) {
    failCall(w, r, "recoding failed", recoded.error());
    return;
  }

  if (!download) {
    stats.lastCall = c.Message;
    stats.goodCalls += 1;
    sendStatus(w, r, http::status::ok);
    return;
  }

  auto response = fileResponse(r, result->path(), "attachment; filename=\"sound.wav\"", "application/octet-stream");
  if (!response) {
    failCall(w, r, "failed to send the result file", response.error());
    return;
  }
  // A client that goes away or stops reading mid-transfer still counts as a
  // good call: the audio was made.
  stats.lastCall = c.Message;
  stats.goodCalls += 1;
  std::visit([&w](auto&& res) { w.Send(std::move(res)); }, std::move(*response));
}

}  // namespace tts
