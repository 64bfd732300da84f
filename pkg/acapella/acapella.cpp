// SPDX-License-Identifier: MIT
#include "pkg/acapella/acapella.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "pkg/acapella/bridges.h"
#include "pkg/acapella/text_copy.h"
#include "pkg/engineapi/engineapi.h"
#include "pkg/logging/logging.h"

// The engine function name, looked up in the loaded library and typed as
// the engine interface declares it.
#define ENGINE_LOOKUP(name) reinterpret_cast<decltype(&name)>(getFunction(#name))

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
  if (auto loaded = initialize(); !loaded) return loaded;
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
  // No early exit: the last matching entry wins.
  for (size_t i = 0; i < voices.size(); ++i) {
    if (voices[i].Type == wanted) selected_ = static_cast<int64_t>(i);
  }
}

tl::expected<void, types::Error> Connection::initialize() {
  const std::string path = fmt::format("{}/{}", SelectedVoice().EnginePath, kLibraryName);
  TextCopy c_path(path);
  ::dlerror();  // forget any earlier loader error
  handle_ = ::dlopen(c_path.get(), RTLD_LAZY);
  if (handle_ != nullptr) return {};
  const char* reason = ::dlerror();
  return tl::unexpected(
      types::Error(fmt::format("could not dlload library {} ({})", reason ? reason : "", path)));
}

void* Connection::getFunction(std::string_view f) {
  TextCopy name(f);
  // A null handle would make dlsym search the whole process; there is no
  // engine to call then.
  void* address = handle_ != nullptr ? ::dlsym(handle_, name.get()) : nullptr;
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

}  // namespace tts::acapella
