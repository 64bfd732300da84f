// SPDX-License-Identifier: MIT
#include "pkg/acapella/bridges.h"

namespace tts::acapella {

// Forwards each call through the pointer it is given, with the arguments unchanged and in order,
// so a caller must have resolved that pointer first.
int Bridge2(voidfunc f) { return f(); }

int Bridge3(intfunc f, int i) { return f(i); }

int Bridge4(dictfunc f, int id, char* dic, long flag) { return f(id, dic, flag); }

// Widening keeps the sign: -1 is still -1 as a long.
long Bridge5(loadedfunc f, int id) { return static_cast<long>(f(id)); }

long Bridge6(genfunc f, int id, char* text, char* path, int bits) {
  return static_cast<long>(f(id, text, path, bits));
}

const char* Bridge7(textfunc f) { return f(); }

int Bridge8(limitfunc f, int id, long ms) { return f(id, ms); }

int Bridge9(flagfunc f) { return f(); }

int Bridge10(ratefunc f, int id) { return f(id); }

}  // namespace tts::acapella
