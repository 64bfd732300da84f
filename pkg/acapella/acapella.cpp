// SPDX-License-Identifier: MIT
#include "pkg/acapella/acapella.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "pkg/acapella/bridges.h"
#include "pkg/acapella/text_copy.h"
#include "pkg/engineapi/engineapi.h"
#include "pkg/logging/logging.h"

// The engine function name, looked up in the loaded library and typed as
// the engine interface declares it.
#define ENGINE_LOOKUP(name) reinterpret_cast<decltype(&name)>(getFunction(#name))
// The same for an optional engine function: null when the library lacks it.
#define OPTIONAL_ENGINE_LOOKUP(name) reinterpret_cast<decltype(&name)>(findFunction(#name))

namespace tts::acapella {

namespace {

// The low 32 bits of the instance number, as the engine takes it.
int EngineInt(int64_t engine_id) { return static_cast<int>(engine_id); }

}  // namespace

Connection NewConnection() { return Connection{}; }

const config::Voice& Connection::SelectedVoice() const {
  return config_.Voices.Voices.at(static_cast<size_t>(selected_));
}

tl::expected<void, types::Error> Connection::StartEngine(config::Container conf) {
  config_ = std::move(conf);
  // Every stage after the voice choice needs a selected entry.
  if (config_.Voices.Voices.empty()) return tl::unexpected(types::Error("no voices configured"));
  selectVoice();
  logging::Infof("Starting TTS service (as {})", SelectedVoice().Type);
  return startSelected(false);
}

tl::expected<void, types::Error> Connection::StartVoice(config::Container conf, size_t index) {
  config_ = std::move(conf);
  if (index >= config_.Voices.Voices.size()) return tl::unexpected(types::Error("no such voice"));
  selected_ = static_cast<int64_t>(index);
  return startSelected(true);
}

tl::expected<void, types::Error> Connection::startSelected(bool own_copy) {
  if (auto loaded = initialize(own_copy); !loaded) return loaded;
  if (!setInit()) return tl::unexpected(types::Error("failed to Initialize TTS Engine"));
  createEngine();
  if (!setVoice()) return tl::unexpected(types::Error("cannot load Dictionary"));
  if (!countLoaded()) return tl::unexpected(types::Error("dictionary not loaded"));
  return {};
}

void Connection::selectVoice() {
  const std::string& wanted = config_.Conf.Voice;
  const auto& voices = config_.Voices.Voices;
  selected_ = 0;
  bool found = false;
  // No early exit: the last matching entry wins.
  for (size_t i = 0; i < voices.size(); ++i) {
    if (voices[i].Type == wanted) {
      selected_ = static_cast<int64_t>(i);
      found = true;
    }
  }
  if (!found) {
    logging::Warnf("No voice '{}' in the voice list: using the first one, '{}'", wanted, voices.front().Type);
  }
}

tl::expected<void, types::Error> Connection::initialize(bool own_copy) {
  const std::string path = fmt::format("{}/{}", SelectedVoice().EnginePath, kLibraryName);
  // The loader would wait on a FIFO and read a device without end.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return tl::unexpected(types::Error(fmt::format("could not dlload library not a regular file ({})", path)));
  }
  TextCopy c_path(path);
  ::dlerror();  // forget any earlier loader error
  void* loaded = own_copy ? ::dlopen(c_path.get(), RTLD_LAZY | RTLD_NOLOAD) : nullptr;
  if (loaded != nullptr) {
    // Another voice uses this library: a copy of its own, in a namespace of
    // its own, or else (no namespace left) the shared one.
    handle_ = ::dlmopen(LM_ID_NEWLM, c_path.get(), RTLD_LAZY);
    if (handle_ != nullptr) {
      ::dlclose(loaded);
      return {};
    }
    const char* reason = ::dlerror();
    logging::Warnf("voice {} shares the engine library {} with another voice, one call at a time: {}",
                   SelectedVoice().Type, path, reason ? reason : "");
    handle_ = loaded;
    return {};
  }
  handle_ = ::dlopen(c_path.get(), RTLD_LAZY);
  if (handle_ != nullptr) return {};
  const char* reason = ::dlerror();
  return tl::unexpected(
      types::Error(fmt::format("could not dlload library {} ({})", reason ? reason : "", path)));
}

void* Connection::findFunction(std::string_view f) {
  // A null handle would make dlsym search the whole process; there is no
  // engine to call then.
  if (handle_ == nullptr) return nullptr;
  TextCopy name(f);
  return ::dlsym(handle_, name.get());
}

void* Connection::getFunction(std::string_view f) {
  void* address = findFunction(f);
  if (address == nullptr) logging::Fatalf("Failed to find symbol {} in the TTS library", f);
  return address;
}

bool Connection::setInit() { return Bridge2(ENGINE_LOOKUP(BabTTS_Init)) != 0; }

void Connection::createEngine() { engine_id_ = Bridge2(ENGINE_LOOKUP(BabTTS_Create)); }

bool Connection::setVoice() {
  const std::string& dictionary = SelectedVoice().Voice;
  logging::Infof("Opening dictionary {}", dictionary);
  auto open = ENGINE_LOOKUP(BabTTS_Open);
  TextCopy c_dictionary(dictionary);
  return Bridge4(open, EngineInt(engine_id_), c_dictionary.get(), engineapi::babttsusedefdict) == 0;
}

bool Connection::countLoaded() {
  return Bridge5(ENGINE_LOOKUP(BabTTS_DictGetNumLoaded), EngineInt(engine_id_)) != 0;
}

bool Connection::GenerateFile(std::string_view message, std::string_view path) {
  auto write = ENGINE_LOOKUP(BabTTS_Write);
  // Released in reverse order: the path first, then the message.
  TextCopy c_message(message);
  TextCopy c_path(path);
  return Bridge6(write, EngineInt(engine_id_), c_message.get(), c_path.get(), engineapi::kWriteFlags) != 0;
}

void Connection::CloseEngine() { engine_id_ = Bridge3(ENGINE_LOOKUP(BabTTS_Close), EngineInt(engine_id_)); }

bool Connection::TakesSsml() {
  if (handle_ == nullptr) return false;
  auto f = OPTIONAL_ENGINE_LOOKUP(TTS_TakesSsml);
  return f == nullptr || Bridge9(f) != 0;
}

int Connection::SampleRate() {
  auto f = OPTIONAL_ENGINE_LOOKUP(TTS_SampleRate);
  if (f == nullptr) return 0;
  return std::max(0, Bridge10(f, EngineInt(engine_id_)));
}

std::vector<std::string> Connection::PhonemeAlphabets() {
  auto f = OPTIONAL_ENGINE_LOOKUP(TTS_PhonemeAlphabets);
  if (f == nullptr) return {};
  const char* list = Bridge7(f);
  std::vector<std::string> alphabets;
  std::string_view rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    const size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) alphabets.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return alphabets;
}

bool Connection::SetMaxAudioLength(std::chrono::milliseconds limit) {
  auto f = OPTIONAL_ENGINE_LOOKUP(TTS_MaxAudioLength);
  return f != nullptr && Bridge8(f, EngineInt(engine_id_), static_cast<long>(limit.count())) != 0;
}

}  // namespace tts::acapella
