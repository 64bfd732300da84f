// SPDX-License-Identifier: MIT
// The speech of an SSML message for an engine that reads no SSML: the
// engine speaks the message's text piece by piece (lexicon::PlainPieces),
// and the pieces' audio is joined into one WAV file with each break's
// silence between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/acapella/acapella.h"
#include "pkg/lexicon/lexicon.h"
#include "pkg/types/types.h"

namespace tts {

// Why speakPieces made no file: the engine made no usable audio of a piece
// (the request's fault, as a message the engine cannot say), or the joined
// file could not be made (the service's).
struct PiecesError {
  bool engine = false;  // the engine's audio; else writing the file
  types::Error error;
};

// Has engine speak pieces into one 16-bit mono WAV file at path (which
// exists and is replaced): each piece with text into its own scratch file
// in dir, removed again, then its samples; each pause as silence at the
// pieces' rate, less the quiet the voice already makes at the ends of the
// pieces around it (so the gap heard is the pause, or the voice's own where
// that is longer). The rate is the first spoken piece's, else engine's
// SampleRate, else fallback_rate. The error says which piece's audio the
// engine did not make or made unlike the others (another rate), or what
// could not be written.
// Not thread-safe: the engine is called; the caller holds its lock.
tl::expected<void, PiecesError> speakPieces(acapella::Connection& engine, const std::vector<lexicon::PlainPiece>& pieces,
                                          const std::string& dir, const std::string& path,
                                          uint32_t fallback_rate = 16000);

}  // namespace tts
