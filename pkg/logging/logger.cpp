// SPDX-License-Identifier: MIT
#include "pkg/logging/logger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "pkg/files/files.h"
#include "pkg/logging/logging.h"
#include "pkg/logging/text_formatter.h"
#include "pkg/types/types.h"

namespace tts::logging {

// Carries a message from the level gate through the hooks to the main output. The configuration
// sits in a State that is replaced, not edited: each setter copies it under mu_, changes the copy
// and swaps the pointer. Log holds mu_ only to copy that pointer, so hooks, formatter and output
// run unlocked on a snapshot that stays alive even if a setter runs meanwhile.
std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[kLevelCount] = {"panic", "fatal", "error", "warning",
                                                           "info",  "debug", "trace"};
  const int i = static_cast<int>(level);
  // A value cast from outside the enum, such as 7, gives "unknown" instead of reading past the
  // table.
  return i >= 0 && i < kLevelCount ? kNames[i] : "unknown";
}

tl::expected<void, std::string> FdOutput::Write(std::string_view line) {
  if (auto written = files::WriteAll(fd_, line); !written) return tl::make_unexpected(written.error().text);
  return {};
}

Logger::Logger() : level_(static_cast<int>(Level::kInfo)) {
  auto state = std::make_shared<State>();
  state->output = std::make_shared<FdOutput>(STDERR_FILENO);
  state->journal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  state->formatter = std::make_shared<TextFormatter>(TextFormatter::Options{.startup_form = true});
  state_ = std::move(state);
}

void Logger::SetOutput(std::shared_ptr<Output> output) {
  sync::MutexLock lock(mu_);
  auto next = std::make_shared<State>(*state_);
  next->output = std::move(output);
  // Holds even when the new output writes to standard error again: its lines get no priority
  // prefix.
  next->journal = false;
  state_ = std::move(next);
}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  sync::MutexLock lock(mu_);
  auto next = std::make_shared<State>(*state_);
  next->formatter = std::move(formatter);
  state_ = std::move(next);
}

std::shared_ptr<const Formatter> Logger::GetFormatter() const {
  sync::MutexLock lock(mu_);
  return state_->formatter;
}

// The hook must not be null, and its Levels runs while mu_ is held. A level listed twice puts the
// hook in that list twice, so it fires twice per message.
void Logger::AddHook(std::shared_ptr<Hook> hook) {
  sync::MutexLock lock(mu_);
  auto next = std::make_shared<State>(*state_);
  for (Level level : hook->Levels()) {
    const int i = static_cast<int>(level);
    if (i >= 0 && i < kLevelCount) next->hooks[i].push_back(hook);
  }
  state_ = std::move(next);
}

void Logger::Log(Level level, std::string_view message, const Fields& fields) {
  if (!Admits(level)) {
    // With the gate at panic (0), a fatal message (1) is dropped here, yet the process still has
    // to end.
    if (level == Level::kFatal) ExitFatal();
    return;
  }
  // The entry borrows message and fields from the caller, so a hook that keeps them beyond Fire
  // must copy them.
  const Entry entry{std::chrono::system_clock::now(), level, message, &fields};

  std::shared_ptr<const State> state;
  {
    sync::MutexLock lock(mu_);
    state = state_;
  }
  for (const auto& hook : state->hooks[static_cast<int>(level)]) {
    if (auto fired = hook->Fire(entry); !fired) {
      (void)files::WriteAll(STDERR_FILENO, fmt::format("Failed to fire hook: {}\n", fired.error()));
      // The first failing hook keeps the later ones from seeing this message; the main output
      // still gets it.
      break;
    }
  }
  if (state->output && state->formatter) {
    if (auto line = state->formatter->Format(entry)) {
      if (state->journal) line->insert(0, JournalPrefix(level));
      (void)state->output->Write(*line);
    }
  }

  // Comes last, so that the hooks and the output have had the line before the process ends.
  if (level == Level::kFatal) ExitFatal();
  if (level == Level::kPanic) std::abort();
}

Logger& StandardLogger() {
  // Never destroyed: other threads may log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

void ExitFatal() { ::_exit(1); }

}  // namespace tts::logging
