// SPDX-License-Identifier: MIT
// The engine's C function types and the bridges that call them: one plain
// function per call shape, which calls its first argument with the rest and
// returns the result. Bridges keep no state and test nothing.
#pragma once

extern "C" {
using voidfunc = int (*)();                       // called with no arguments
using intfunc = int (*)(int);
using dictfunc = int (*)(int, char*, long);
using genfunc = int (*)(int, char*, char*, int);
using loadedfunc = intfunc;
}

namespace tts::acapella {

int Bridge2(voidfunc f);
int Bridge3(intfunc f, int i);
int Bridge4(dictfunc f, int id, char* dic, long flag);
// The 32-bit result, sign-extended.
long Bridge5(loadedfunc f, int id);
// The 32-bit result, sign-extended.
long Bridge6(genfunc f, int id, char* text, char* path, int bits);

}  // namespace tts::acapella
