// SPDX-License-Identifier: MIT
// Scratch files of one audio request: created new and exclusively in the
// scratch directory, removed again when their owner goes away.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "pkg/files/files.h"
#include "pkg/types/types.h"

namespace tts {

// The directory for scratch files: location when it is not empty, else the
// system's temporary directory ($TMPDIR when set and not empty, else "/tmp").
std::string scratchDirectory(std::string_view location);

// An empty file "<dir>/<random decimal>.wav" (the "/" left out when dir ends
// with one) with permission bits 0600, less the process's umask; the
// returned object removes it when it goes, ignoring a failure. Only its path
// is used: no descriptor is kept open. A name that exists already is drawn
// again, up to 10000 attempts; any other failure ends the attempt with an
// error naming the path and the system's message.
tl::expected<files::NewFile, types::Error> createScratchFile(std::string_view dir);

}  // namespace tts
