// SPDX-License-Identifier: MIT
// The journal of "file" results in flight. A "file" result is written under
// a temporary name beside its target (createPendingFile); a process killed
// meanwhile would leave that file there for good, out of the scratch
// sweep's reach. So each request that writes one first makes a journal
// entry in the scratch directory, "<decimal>.pending", and writes the
// temporary path into it before the file is made; the entry goes when the
// request ends. The next start removes what the entries left behind name.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "pkg/files/files.h"
#include "pkg/types/types.h"

namespace tts {

// Whether name is a journal entry's: "<decimal>.pending".
bool isJournalName(std::string_view name);

// A new, empty journal entry in dir (mode 0600 less the umask), which the
// returned object removes when it goes. The error names the path.
tl::expected<files::NewFile, types::Error> createJournalEntry(std::string_view dir);

// Makes entry name path (replacing what it named before). The error names
// the entry.
tl::expected<void, types::Error> journalPath(const files::NewFile& entry, const std::string& path);

// Removes what the journal entry name, in the directory open at dir_fd,
// names, then the entry itself; true when the named file was there and was
// removed. Only a regular file of this user whose name createPendingFile
// gives is removed, and no symbolic link is followed at the end of its path.
// An entry that is not a regular file of this user, or larger than a path
// can be, is left alone (false).
bool removeJournaled(int dir_fd, const std::string& name);

}  // namespace tts
