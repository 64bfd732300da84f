// SPDX-License-Identifier: MIT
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

// The engine library's file name inside a voice's engine directory.
inline constexpr std::string_view kLibraryName = "AcaTTS.64.so";

// The engine connection. Not thread-safe: the service calls it under its
// service lock, one operation at a time.
class Connection {
 public:
  // Selects the voice, loads the library and brings the engine up. Returns
  // the error text of the first stage that fails; nothing that earlier
  // stages did is undone. An empty voice list is an error too. The voice
  // in use is the last entry whose Type equals the configured voice exactly,
  // or the first when none does.
  tl::expected<void, types::Error> StartEngine(config::Container conf);

  // Has the engine write the WAV audio of message to path; returns whether
  // the engine reported success. A missing BabTTS_Write ends the process.
  bool GenerateFile(std::string_view message, std::string_view path);

  // Closes the engine instance; EngineID takes BabTTS_Close's result.
  void CloseEngine();

  // The voice list entry in use, once StartEngine has selected it (it must
  // have been called with a voice list that is not empty).
  const config::Voice& SelectedVoice() const;
  // Its index in the voice list; 0 before StartEngine.
  int64_t Selected() const { return selected_; }
  // The engine instance number: BabTTS_Create's result, then BabTTS_Close's.
  int64_t EngineID() const { return engine_id_; }
  // Whether the engine library is loaded (it is never unloaded).
  bool Loaded() const { return handle_ != nullptr; }

 private:
  friend struct ConnectionTestPeer;

  // The stages of StartEngine, in the order it runs them. Each engine stage
  // looks its function up afresh and ends the process when it is missing.

  // Sets selected_ to the last entry whose Type equals the configured voice
  // exactly, or 0 when none does.
  void selectVoice();
  // Loads "<engine dir>/AcaTTS.64.so" of the selected voice into handle_.
  // Error: "could not dlload library <loader error> (<path>)".
  tl::expected<void, types::Error> initialize();
  // BabTTS_Init; true unless it returns 0.
  bool setInit();
  // BabTTS_Create; its result becomes engine_id_, whatever it is.
  void createEngine();
  // BabTTS_Open with the selected voice's dictionary; true when it returns 0.
  bool setVoice();
  // BabTTS_DictGetNumLoaded; true unless it returns 0.
  bool countLoaded();

  // The address of the engine function f in the loaded library. Never
  // returns null: a missing function (or no library) is a fatal log
  // "Failed to find symbol <f> in the TTS library", exit status 1.
  void* getFunction(std::string_view f);

  void* handle_ = nullptr;    // dlopen handle; never closed
  int64_t engine_id_ = 0;     // engine instance number
  config::Container config_;  // copy taken by StartEngine
  int64_t selected_ = 0;      // index of the voice in use
};

// A connection with every member zero.
Connection NewConnection();

}  // namespace tts::acapella
