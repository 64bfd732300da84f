// SPDX-License-Identifier: MIT
// Writing a client's file as a whole: the content goes to a temporary name
// in the target's directory and is renamed over the target only when it is
// complete, so a reader never sees a partial file and a failure leaves
// whatever was at the target untouched.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "pkg/files/files.h"
#include "pkg/types/types.h"

namespace tts {

// A new, empty file beside target, open for writing, that the returned
// object removes when it goes unless RenameOver(target) put it in place:
// "<target's directory>/.tts-<random hex><extension>", where the extension
// is the target's own (from the last "." of its name on, unless the name
// starts there), so that whoever writes it by name (sox) sees the target's
// file type. Permission bits mode when given (exactly, whatever the umask),
// else 0666 less the umask, as a program creating the target itself would
// give. An error when the directory cannot take the file ("create PATH:
// <system message>", "chmod PATH: ...").
// before_create, when given, is called with the temporary path before the
// file is made there (see files::BeforeCreate).
tl::expected<files::NewFile, types::Error> createPendingFile(const std::string& target,
                                                             std::optional<mode_t> mode = std::nullopt,
                                                             const files::BeforeCreate& before_create = {});

// Whether name (without a directory) is one that createPendingFile gives:
// ".tts-", 16 lower-case hexadecimal digits, then an extension or nothing.
bool isPendingFileName(std::string_view name);

// The permission bits written as octal text ("0644", "644"): nullopt unless
// it is one to four octal digits with nothing above 0777 (no set-id or
// sticky bit on a result file).
std::optional<mode_t> ParseFileMode(std::string_view text);

}  // namespace tts
