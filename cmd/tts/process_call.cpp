#include "cmd/tts/process_call.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "cmd/tts/recode.h"
#include "cmd/tts/scratch_file.h"
#include "pkg/logging/logging.h"

namespace tts {
namespace {

constexpr int kFileChecks = 101;
constexpr auto kFileCheckPause = std::chrono::milliseconds(5);

// A request that could not be completed: logged, counted as a bad call and
// answered 500.
void failCall(Service& service, AudioResponder& w, std::string_view message, const types::Error& e)
    TTS_REQUIRES(service.m) {
  logging::StandardLogger().Log(logging::Level::kError, message, {{"error", e.text}});
  service.stats.badCalls += 1;
  w.SendStatus(500, {});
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

void processCall(Service& service, AudioResponder& w, types::AudioPayload a) {
  // Declared first, released last: after both scratch files are gone.
  MutexLock lock(service.m);
  types::CreateAudio& c = a.CreateAudio;

  if ((c.Path.empty() && c.Type == "file") || c.Message.empty()) {
    service.stats.badCalls += 1;
    w.SendStatus(400, {});
    return;
  }

  // The result file is declared after the speech file, so it is removed first.
  const std::string dir = scratchDirectory(service.tmpLocation);
  auto speech = ScratchFile::Create(dir);
  if (!speech) {
    failCall(service, w, "failed to create scratch file", speech.error());
    return;
  }
  auto result = ScratchFile::Create(dir);
  if (!result) {
    failCall(service, w, "failed to create scratch file", result.error());
    return;
  }

  const bool download = c.Type == "download";
  if (download) c.Path = result->path();
  logging::Debugf("Type is {}", c.Type);
  logging::Debugf("Recode path set to {}", c.Path);

  // The engine's own result says little: whether a usable file came out is
  // settled by the file check and by sox.
  (void)service.connection.GenerateFile(c.Message, speech->path());
  if (!waitForFile(speech->path())) {
    service.stats.badCalls += 1;
    w.SendStatus(400, {});
    return;
  }

  if (auto recoded = recode(kJinglePath, a, speech->path()); !recoded) {
    failCall(service, w, "recoding failed", recoded.error());
    return;
  }

  if (!download) {
    service.stats.lastCall = c.Message;
    service.stats.goodCalls += 1;
    w.SendStatus(200, {});
    return;
  }

  // A client that goes away or stops reading mid-transfer still counts as a
  // good call: the audio was made.
  auto sent = w.SendFile(result->path(), "attachment; filename=\"sound.wav\"", "application/octet-stream");
  if (!sent) {
    failCall(service, w, "failed to send the result file", sent.error());
    return;
  }
  service.stats.lastCall = c.Message;
  service.stats.goodCalls += 1;
}

}  // namespace tts
