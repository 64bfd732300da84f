// SPDX-License-Identifier: MIT
#include "pkg/acapella/acapella.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "pkg/acapella/bridges.h"
#include "pkg/acapella/text_copy.h"
#include "pkg/logging/logging.h"

namespace tts::acapella {

namespace {

// The low 32 bits of the instance number, as the engine takes it.
int EngineInt(int64_t engine_id) { return static_cast<int>(engine_id); }

const config::Voice& SelectedVoice(const Connection& c) {
  return c.Config.Voices.Voices.at(static_cast<size_t>(c.Selected));
}

}  // namespace

Connection NewConnection() { return Connection{}; }

tl::expected<void, types::Error> Connection::StartEngine(config::Container conf) {
  Config = std::move(conf);
  // Every stage after the voice choice needs a selected entry.
  if (Config.Voices.Voices.empty()) return tl::unexpected(types::Error("no voices configured"));
  selectVoice();
  logging::Infof("Starting TTS service (as {})", SelectedVoice(*this).Type);
  if (auto loaded = initialize(); !loaded) return loaded;
  if (!setInit()) return tl::unexpected(types::Error("failed to Initialize TTS Engine"));
  createEngine();
  if (!setVoice()) return tl::unexpected(types::Error("cannot load Dictionary"));
  if (!countLoaded()) return tl::unexpected(types::Error("dictionary not loaded"));
  return {};
}

void Connection::selectVoice() {
  const std::string& wanted = Config.Conf.Voice;
  const auto& voices = Config.Voices.Voices;
  Selected = 0;
  // No early exit: the last matching entry wins.
  for (size_t i = 0; i < voices.size(); ++i) {
    if (voices[i].Type == wanted) Selected = static_cast<int64_t>(i);
  }
}

tl::expected<void, types::Error> Connection::initialize() {
  const std::string path = fmt::format("{}/{}", SelectedVoice(*this).EnginePath, kLibraryName);
  TextCopy c_path(path);
  ::dlerror();  // forget any earlier loader error
  Handle = ::dlopen(c_path.get(), RTLD_LAZY);
  if (Handle != nullptr) return {};
  const char* reason = ::dlerror();
  return tl::unexpected(
      types::Error(fmt::format("could not dlload library {} ({})", reason ? reason : "", path)));
}

void* Connection::getFunction(std::string_view f) {
  TextCopy name(f);
  // A null handle would make dlsym search the whole process; there is no
  // engine to call then.
  void* address = Handle != nullptr ? ::dlsym(Handle, name.get()) : nullptr;
  if (address == nullptr) logging::Fatalf("Failed to find symbol {} in the TTS library", f);
  return address;
}

bool Connection::setInit() {
  auto init = reinterpret_cast<voidfunc>(getFunction("BabTTS_Init"));
  return Bridge2(init) != 0;
}

void Connection::createEngine() {
  auto create = reinterpret_cast<voidfunc>(getFunction("BabTTS_Create"));
  EngineID = Bridge2(create);
}

bool Connection::setVoice() {
  const std::string& dictionary = SelectedVoice(*this).Voice;
  logging::Infof("Opening dictionary {}", dictionary);
  auto open = reinterpret_cast<dictfunc>(getFunction("BabTTS_Open"));
  TextCopy c_dictionary(dictionary);
  return Bridge4(open, EngineInt(EngineID), c_dictionary.get(), babttsusedefdict) == 0;
}

bool Connection::countLoaded() {
  auto count = reinterpret_cast<loadedfunc>(getFunction("BabTTS_DictGetNumLoaded"));
  return Bridge5(count, EngineInt(EngineID)) != 0;
}

bool Connection::GenerateFile(std::string_view message, std::string_view path) {
  auto write = reinterpret_cast<genfunc>(getFunction("BabTTS_Write"));
  // Released in reverse order: the path first, then the message.
  TextCopy c_message(message);
  TextCopy c_path(path);
  return Bridge6(write, EngineInt(EngineID), c_message.get(), c_path.get(), kWriteFlags) != 0;
}

void Connection::CloseEngine() {
  auto close = reinterpret_cast<intfunc>(getFunction("BabTTS_Close"));
  EngineID = Bridge3(close, EngineInt(EngineID));
}

}  // namespace tts::acapella
