// The recoding step: sox joins the jingle and the speech and writes the
// result with the requested rate, depth and normalisation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pkg/types/types.h"

namespace tts {

// The argument list for sox, without the program name: the jingle j (when
// asked for), the speech file t, "-r RATE", "-b DEPTH", "--norm=GAIN" (when
// not zero) and the output path (also when empty). A relative file name that
// starts with "-" gets "./" in front, so sox never takes it for an option.
std::vector<std::string> recodeArguments(std::string_view j, const types::AudioPayload& a, std::string_view t);

// "Recoding file[ARG ARG ...]": the arguments unquoted, separated by spaces.
std::string recodeDebugLine(const std::vector<std::string>& args);

// Builds the argument list, logs its debug line, runs "sox" (found through
// PATH) and waits for it without a time-out. Returns the argument list when
// sox ended with status 0; otherwise why it could not be started or its
// status. Thread-safe; the service calls it under its lock.
tl::expected<std::vector<std::string>, types::Error> recode(std::string_view j, const types::AudioPayload& a,
                                                            std::string_view t);

}  // namespace tts
