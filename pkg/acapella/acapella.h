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

// Flag and mode arguments of the engine functions. The service passes only
// babttsusedefdict (the mode of BabTTS_Open) and babttsfileWav | babttstagSapi
// (the flags of BabTTS_Write, 65600).
inline constexpr long babttsusedefdict = 4;
inline constexpr long babttssync = 0;
inline constexpr long babttsasync = 1073741824;
inline constexpr long babttstext = 0;
inline constexpr long babttsfile = 1;
inline constexpr long babttstxtAnsi = 0;
inline constexpr long babttstxtOem = 2;
inline constexpr long babttstxtUc2 = 4;
inline constexpr long babttstxtUtf9 = 8;  // sic: the engine's own name
inline constexpr long babttstxtMacroman = 16;
inline constexpr long babttstagNo = 0;
inline constexpr long babttstagSapi = 64;
inline constexpr long babttsfileRaw = 32768;
inline constexpr long babttsfileWav = 65536;
inline constexpr long babttsfileAu = 131072;
inline constexpr long babttsfileVox = 262144;
inline constexpr long babttsfileAiff = 524288;
inline constexpr long babttsfileExtaudiofileobj = 1048576;
inline constexpr long babttsfileCallback = 2097152;
inline constexpr long babttsreadDefault = 0;
inline constexpr long babttsreadText = 4194304;
inline constexpr long babttsreadWord = 8388608;
inline constexpr long babttsreadLetter = 16777216;

// The flags word of every BabTTS_Write call.
inline constexpr int kWriteFlags =
    static_cast<int>(babttsfileWav | babttstagSapi | babttssync | babttstxtAnsi | babttsreadDefault);

// The engine library's file name inside a voice's engine directory.
inline constexpr std::string_view kLibraryName = "AcaTTS.64.so";

// The engine connection. Not thread-safe: the service calls it under its
// service lock, one operation at a time.
class Connection {
 public:
  void* Handle = nullptr;     // dlopen handle; never closed
  int64_t EngineID = 0;       // engine instance number
  config::Container Config;   // copy taken by StartEngine
  int64_t Selected = 0;       // index of the voice in use

  // Selects the voice, loads the library and brings the engine up. Returns
  // the error text of the first stage that fails; nothing that earlier
  // stages did is undone. An empty voice list is an error too.
  tl::expected<void, types::Error> StartEngine(config::Container conf);

  // Has the engine write the WAV audio of message to path; returns whether
  // the engine reported success. A missing BabTTS_Write ends the process.
  bool GenerateFile(std::string_view message, std::string_view path);

  // Closes the engine instance; EngineID takes BabTTS_Close's result.
  void CloseEngine();

  // The stages of StartEngine, in the order it runs them. Each engine stage
  // looks its function up afresh and ends the process when it is missing.

  // Sets Selected to the last entry whose Type equals the configured voice
  // exactly, or 0 when none does.
  void selectVoice();
  // Loads "<engine dir>/AcaTTS.64.so" of the selected voice into Handle.
  // Error: "could not dlload library <loader error> (<path>)".
  tl::expected<void, types::Error> initialize();
  // BabTTS_Init; true unless it returns 0.
  bool setInit();
  // BabTTS_Create; its result becomes EngineID, whatever it is.
  void createEngine();
  // BabTTS_Open with the selected voice's dictionary; true when it returns 0.
  bool setVoice();
  // BabTTS_DictGetNumLoaded; true unless it returns 0.
  bool countLoaded();

  // The address of the engine function f in the loaded library. Never
  // returns null: a missing function (or no library) is a fatal log
  // "Failed to find symbol <f> in the TTS library", exit status 1.
  void* getFunction(std::string_view f);
};

// A connection with every member zero.
Connection NewConnection();

}  // namespace tts::acapella
