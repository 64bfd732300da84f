// SPDX-License-Identifier: MIT
// A service that serves a second voice of one engine library loads a copy
// of the library in a link-map namespace of its own (dlmopen), which
// AddressSanitizer's runtime cannot follow: under it such a service stops
// at the second voice. Tests that need one are skipped in that build (they
// run in every other).
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define TTS_SKIP_WITHOUT_LIBRARY_COPIES() \
  GTEST_SKIP() << "AddressSanitizer cannot follow a library copy into a namespace of its own (dlmopen)"
#else
#define TTS_SKIP_WITHOUT_LIBRARY_COPIES() static_cast<void>(0)
#endif
