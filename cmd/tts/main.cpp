// SPDX-License-Identifier: MIT
#include "cmd/tts/startup.h"

// Hands both arguments to tts::runService and exits with its result.
int main(int argc, char** argv) { return tts::runService(argc, argv); }
