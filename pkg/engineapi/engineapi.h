// SPDX-License-Identifier: MIT
// Package engineapi: the C interface of a speech engine library, the six
// functions every engine exports under these names and the service looks up
// with dlsym, the optional ones an engine may add, and the flags the service
// passes them. An engine includes this header and defines each function with
// TTS_ENGINE_FUNCTION, so that a definition whose types differ from the
// declaration here fails to compile; the binding (pkg/acapella) takes the
// functions' types from here.
#pragma once

// C linkage and default visibility: the library exports the plain name.
#define TTS_ENGINE_FUNCTION extern "C" __attribute__((visibility("default")))

// Initialises the engine library; 0 on failure.
TTS_ENGINE_FUNCTION int BabTTS_Init();
// A new engine instance's number.
TTS_ENGINE_FUNCTION int BabTTS_Create();
// Opens a dictionary (a voice) on the instance with the given mode flags;
// 0 on success.
TTS_ENGINE_FUNCTION int BabTTS_Open(int id, char* dictionary, long mode);
// How many dictionaries the instance has loaded.
TTS_ENGINE_FUNCTION int BabTTS_DictGetNumLoaded(int id);
// Speaks text into an audio file at path, as flags say; 0 on failure.
TTS_ENGINE_FUNCTION int BabTTS_Write(int id, char* text, char* path, int flags);
// Ends the instance.
TTS_ENGINE_FUNCTION int BabTTS_Close(int id);

// Optional: an engine without them is used without what they offer.

// The phoneme alphabets the engine takes in SSML <phoneme> elements,
// separated by spaces ("x-espeak"); null or empty: none. The text stays valid
// while the library is loaded. Without it the service gives the engine no
// phonemes from its lexicons.
TTS_ENGINE_FUNCTION const char* TTS_PhonemeAlphabets();
// Whether the engine reads SSML messages; 0: it speaks every text as plain
// text, so the service gives it the text of an SSML message (tags removed,
// breaks as silence). Without it the engine is taken to read SSML.
TTS_ENGINE_FUNCTION int TTS_TakesSsml();

// The sample rate in Hz of the audio the instance id writes, once it has a
// dictionary open; 0 when unknown. Without it the rate is unknown.
TTS_ENGINE_FUNCTION int TTS_SampleRate(int id);

// Asks the engine to stop every later synthesis of the instance whose audio
// passes ms milliseconds: BabTTS_Write then returns 0 early, leaving the
// audio made so far (a little more than ms of it) in its WAV file. Returns 1
// when the engine will stop there, 0 when it will not. Without it (or with
// 0) the service watches the file the engine writes and stops at the
// limit's size.
TTS_ENGINE_FUNCTION int TTS_MaxAudioLength(int id, long ms);

namespace tts::engineapi {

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

}  // namespace tts::engineapi
