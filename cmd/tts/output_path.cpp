// SPDX-License-Identifier: MIT
#include "cmd/tts/output_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "pkg/files/files.h"

namespace tts {
namespace {

namespace fs = std::filesystem;

// path with symbolic links resolved as far as it exists, and cleaned (no
// trailing "/"); "" when even that fails.
std::string resolveLoosely(const std::string& path) {
  // The path is made absolute first: a relative one of which nothing exists yet could otherwise
  // stay relative and never equal the absolute paths that Resolve compares.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? std::string() : files::CleanPath(resolved.string());
}

// realpath allocates the result itself when given no buffer, hence the free. Unlike resolveLoosely
// this fails unless the whole path exists.
tl::expected<std::string, types::Error> resolveExisting(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return tl::make_unexpected(types::Error(fmt::format("{}: {}", path, types::SystemErrorText(errno))));
  return std::string(resolved.get());
}

// Whether path is dir or lies below it (both resolved).
bool within(std::string_view path, std::string_view dir) {
  // "/" already ends in the slash that the next line looks for after dir. That slash keeps "/a/bc"
  // from counting as below "/a/b".
  if (dir == "/") return true;
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Expects a resolved, absolute path, so there is a slash to find: "/a/b" gives "/a", and "/a"
// gives "/".
std::string_view parentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// With the working directory "/srv/tts", the directories "/srv/tts", "/srv" and "/" are shared.
// The temporary directory counts only itself, not its parents.
bool isShared(const std::string& dir) {
  const std::string cwd = resolveLoosely(".");
  const std::string tmp = resolveLoosely(files::TempDirectory());
  return (!cwd.empty() && within(cwd, dir)) || dir == tmp;
}

types::Error refused(const std::string& path, std::string_view why) {
  return types::Error(fmt::format("{}: {}", path, why));
}

}  // namespace

void OutputPaths::ProtectFile(const std::string& path) {
  if (std::string resolved = resolveLoosely(path); !resolved.empty()) files_.push_back(std::move(resolved));
}

void OutputPaths::ProtectDirectory(const std::string& dir, NameFilter own) {
  std::string resolved = resolveLoosely(dir);
  if (resolved.empty()) return;
  // Resolve reads an empty filter as "everything below", so the filter is kept only where other
  // programs put files too.
  if (!own || !isShared(resolved)) own = nullptr;
  directories_.push_back({std::move(resolved), std::move(own)});
}

tl::expected<void, types::Error> OutputPaths::SetRoot(const std::string& root) {
  auto resolved = resolveExisting(root);
  if (!resolved) return tl::make_unexpected(resolved.error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return tl::make_unexpected(refused(root, "not a directory"));
  }
  // Set last: after an error the earlier root still holds, at first the empty one that allows any
  // place.
  root_ = std::move(*resolved);
  return {};
}

tl::expected<std::string, types::Error> OutputPaths::Resolve(const std::string& path) const {
  if (path.empty()) return tl::make_unexpected(types::Error("no path"));
  std::string resolved;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // lstat shows the link itself. With stat alone a dangling link would give ENOENT and pass for
    // a new name. When stat succeeds, st describes the link's target, which the next check then
    // judges.
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
      return tl::make_unexpected(refused(path, "a symbolic link that leads nowhere"));
    }
    if (!S_ISREG(st.st_mode)) return tl::make_unexpected(refused(path, "not a regular file"));
    auto real = resolveExisting(path);
    if (!real) return tl::make_unexpected(real.error());
    resolved = std::move(*real);
  } else if (errno == ENOENT) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return tl::make_unexpected(refused(path, "not a file name"));
    // realpath cannot resolve a name that is not there yet, so only the directory goes through it
    // and the name is appended as it is.
    auto real = resolveExisting(dir);
    if (!real) return tl::make_unexpected(real.error());
    // Joining with "/" as the directory would give "//name", which equals no protected path.
    resolved = *real == "/" ? "/" + name : *real + "/" + name;
  } else {
    // Errors such as EACCES do not tell whether the name is free, so the path is not treated as a
    // new one.
    return tl::make_unexpected(refused(path, types::SystemErrorText(errno)));
  }

  // From here on the resolved path is judged, so ".." parts and links count by where they lead;
  // the messages still show the path as the client gave it.
  if (!root_.empty() && (resolved == root_ || !within(resolved, root_))) {
    return tl::make_unexpected(refused(path, "outside the output root"));
  }
  for (const std::string& file : files_) {
    if (resolved == file) return tl::make_unexpected(refused(path, "one of the service's own files"));
  }
  for (const Directory& dir : directories_) {
    // With a filter, only a name directly in the directory is put to it: if "/tmp" has one,
    // "/tmp/x" is asked about and "/tmp/sub/x" is not.
    const bool own = dir.own ? parentOf(resolved) == dir.path && dir.own(resolved.substr(resolved.rfind('/') + 1))
                             : within(resolved, dir.path);
    if (own) return tl::make_unexpected(refused(path, "in one of the service's own directories"));
  }
  return resolved;
}

}  // namespace tts
