// Package acapella: loads the speech engine library and drives the one
// engine connection that all requests share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "pkg/config/config.h"
#include "pkg/types/types.h"

namespace tts::acapella {

// The engine connection. Not thread-safe: the service calls it under its
// service lock, one operation at a time.
class Connection {
 public:
  void* Handle = nullptr;     // dlopen handle; never closed
  int64_t EngineID = 0;       // engine instance number
  config::Container Config;   // copy taken by StartEngine
  int64_t Selected = 0;       // index of the voice in use

  // Selects the voice, loads the library and brings the engine up. Returns
  // the error text of the first stage that fails.
  tl::expected<void, types::Error> StartEngine(config::Container conf);

  // Has the engine write the WAV audio of message to path; returns whether
  // the engine reported success. A missing BabTTS_Write ends the process.
  bool GenerateFile(std::string_view message, std::string_view path);

  // Closes the engine instance; EngineID takes BabTTS_Close's result.
  void CloseEngine();
};

// A connection with every member zero.
Connection NewConnection();

}  // namespace tts::acapella
