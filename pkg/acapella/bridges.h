// SPDX-License-Identifier: MIT
// The bridges that call the engine's C functions: one plain function per
// call shape, which calls its first argument with the rest and returns the
// result. The function types are those of the engine interface
// (pkg/engineapi), so a change there reaches every call. Bridges keep no
// state and test nothing.
#pragma once

#include "pkg/engineapi/engineapi.h"

namespace tts::acapella {

using voidfunc = decltype(&BabTTS_Init);  // called with no arguments; BabTTS_Create too
using intfunc = decltype(&BabTTS_Close);
using dictfunc = decltype(&BabTTS_Open);
using genfunc = decltype(&BabTTS_Write);
using loadedfunc = decltype(&BabTTS_DictGetNumLoaded);
using textfunc = decltype(&TTS_PhonemeAlphabets);
using limitfunc = decltype(&TTS_MaxAudioLength);
using flagfunc = decltype(&TTS_TakesSsml);
using ratefunc = decltype(&TTS_SampleRate);

int Bridge2(voidfunc f);
int Bridge3(intfunc f, int i);
int Bridge4(dictfunc f, int id, char* dic, long flag);
// The 32-bit result, sign-extended.
long Bridge5(loadedfunc f, int id);
// The 32-bit result, sign-extended.
long Bridge6(genfunc f, int id, char* text, char* path, int bits);
const char* Bridge7(textfunc f);
int Bridge8(limitfunc f, int id, long ms);
int Bridge9(flagfunc f);
int Bridge10(ratefunc f, int id);

}  // namespace tts::acapella
