// SPDX-License-Identifier: MIT
// Package acapella: loads the speech engine libraries and drives the engine
// connection of each voice served.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/config/config.h"
#include "pkg/types/types.h"

namespace tts::acapella {

// The engine library's file name inside a voice's engine directory.
inline constexpr std::string_view kLibraryName = "AcaTTS.64.so";

// An engine connection. Not thread-safe: the service calls it under its
// voice's engine lock, one operation at a time, and never two connections
// with the same Library() at once.
class Connection {
 public:
  // Selects the voice, loads the library and brings the engine up. Returns
  // the error text of the first stage that fails; nothing that earlier
  // stages did is undone. An empty voice list is an error too. The voice
  // in use is the last entry whose Type equals the configured voice exactly,
  // or the first when none does.
  tl::expected<void, types::Error> StartEngine(config::Container conf);

  // Brings the engine up for the voice list entry at index, as StartEngine
  // does for the one it selects, without its first log line. When the
  // voice's engine library is loaded in the process already (for another
  // voice), a separate copy of it is loaded in a new namespace of the
  // dynamic loader, with copies of the libraries it uses, so that the two
  // keep apart whatever global state the library has and may speak at the
  // same time; when the loader cannot make one (it has a handful of
  // namespaces), the copy loaded already is shared, with one warning.
  tl::expected<void, types::Error> StartVoice(config::Container conf, size_t index);

  // Has the engine write the WAV audio of message to path; returns whether
  // the engine reported success. A missing BabTTS_Write ends the process.
  bool GenerateFile(std::string_view message, std::string_view path);

  // Closes the engine instance; EngineID takes BabTTS_Close's result.
  void CloseEngine();

  // The phoneme alphabets the loaded engine takes (TTS_PhonemeAlphabets, an
  // optional engine function); empty when the engine lacks the function or
  // no library is loaded.
  std::vector<std::string> PhonemeAlphabets();

  // Whether the loaded engine reads SSML (TTS_TakesSsml, an optional engine
  // function): true unless the function is there and returns 0; false when
  // no library is loaded.
  bool TakesSsml();

  // The sample rate in Hz of the instance's audio (TTS_SampleRate, an
  // optional engine function); 0 when unknown: the engine lacks the
  // function, gives no rate, or no library is loaded.
  int SampleRate();

  // Asks the engine to stop each synthesis whose audio passes limit
  // (TTS_MaxAudioLength, an optional engine function); true when it will,
  // false when it lacks the function, declines, or no library is loaded.
  bool SetMaxAudioLength(std::chrono::milliseconds limit);

  // The loaded copy of the engine library: connections with the same one
  // share its global state, so calls into them must not overlap. Null
  // before the library is loaded.
  const void* Library() const { return handle_; }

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
  // The stages from the library's loading on, for the selected voice;
  // own_copy as initialize takes it.
  tl::expected<void, types::Error> startSelected(bool own_copy);
  // Loads "<engine dir>/AcaTTS.64.so" of the selected voice into handle_;
  // with own_copy, a copy of its own when the library is loaded already
  // (see StartVoice). Error: "could not dlload library <loader error>
  // (<path>)".
  tl::expected<void, types::Error> initialize(bool own_copy);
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
  // The address of the optional engine function f; null when the library
  // lacks it or none is loaded.
  void* findFunction(std::string_view f);

  void* handle_ = nullptr;    // dlopen handle; never closed
  int64_t engine_id_ = 0;     // engine instance number
  config::Container config_;  // copy taken by StartEngine
  int64_t selected_ = 0;      // index of the voice in use
};

// A connection with every member zero.
Connection NewConnection();

}  // namespace tts::acapella
