// SPDX-License-Identifier: MIT
#include "cmd/tts/builtin_recoder.h"

#include <sox.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/logging/logging.h"

namespace tts {
namespace {

// libsox is process-wide: initialised once, and not again after sox_quit.
std::atomic<bool> started{false};

// libsox's failures and warnings (the program's default verbosity) go to
// the debug log; the program writes them to its standard error.
void logMessage(unsigned level, const char* source, const char* format, va_list ap) {
  (void)source;
  if (!logging::StandardLogger().Admits(logging::Level::kDebug)) return;
  char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, format, ap);
#pragma GCC diagnostic pop
  logging::Debugf("sox {}: {}", level <= 1 ? "FAIL" : "WARN", text);
}

sox_bool permitOverwrite(const char*) { return sox_true; }

// One run: what the input combiner, the output effect and the flow's
// callback share.
struct Flow {
  std::vector<sox_format_t*> inputs;
  size_t current = 0;  // the input being read
  unsigned channels = 1;  // of the combined signal
  sox_format_t* output = nullptr;
  uint64_t output_limit = 0;  // 0: none
  std::chrono::steady_clock::time_point deadline{};  // epoch: none

  bool read_failed = false;
  bool write_failed = false;
  bool over_limit = false;
  bool timed_out = false;
};

Flow& flowOf(sox_effect_t* effp) { return **static_cast<Flow**>(effp->priv); }

int combinerStart(sox_effect_t* effp) {
  // The program sets each input's volume to 1 here: nothing to do.
  flowOf(effp).inputs[0]->sox_errno = 0;
  return SOX_SUCCESS;
}

// The inputs one after the other, read as the program reads them: as many
// whole samples as fit, the next file at the end of one.
int combinerDrain(sox_effect_t* effp, sox_sample_t* obuf, size_t* osamp) {
  Flow& flow = flowOf(effp);
  size_t olen = 0;
  while (flow.current < flow.inputs.size()) {
    sox_format_t* ft = flow.inputs[flow.current];
    const size_t wide = *osamp / flow.channels;
    olen = sox_read(ft, obuf, wide * ft->signal.channels) / ft->signal.channels;
    if (olen == 0 && ft->sox_errno != 0) flow.read_failed = true;
    if (olen == 0) {
      if (++flow.current < flow.inputs.size()) {
        flow.inputs[flow.current]->sox_errno = 0;
        continue;
      }
    }
    break;
  }
  olen *= effp->in_signal.channels;
  *osamp = olen;
  return olen != 0 ? SOX_SUCCESS : SOX_EOF;
}

// The headroom the output's own rounding needs, as the program leaves it.
int outputStart(sox_effect_t* effp) {
  const unsigned precision = effp->out_signal.precision;
  if (effp->in_signal.mult != nullptr && effp->in_signal.precision > precision && precision >= 1 &&
      precision <= 31) {
    const double step = static_cast<int32_t>(uint32_t{1} << (31 - precision));
    *effp->in_signal.mult *= 1 - step * (1. / SOX_SAMPLE_MAX);
  }
  return SOX_SUCCESS;
}

int outputFlow(sox_effect_t* effp, const sox_sample_t* ibuf, sox_sample_t*, size_t* isamp, size_t* osamp) {
  Flow& flow = flowOf(effp);
  *osamp = 0;
  const size_t written = *isamp != 0 ? sox_write(flow.output, ibuf, *isamp) : 0;
  if (written != *isamp) {
    flow.write_failed = true;
    return SOX_EOF;
  }
  if (flow.output_limit != 0 && flow.output->tell_off > flow.output_limit) {
    flow.over_limit = true;
    return SOX_EOF;
  }
  return SOX_SUCCESS;
}

int checkFlow(sox_bool, void* data) {
  Flow& flow = *static_cast<Flow*>(data);
  if (flow.deadline != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() > flow.deadline) {
    flow.timed_out = true;
    return SOX_EOF;
  }
  return SOX_SUCCESS;
}

sox_effect_handler_t combinerHandler() {
  return {"input", nullptr, SOX_EFF_MCHAN | SOX_EFF_MODIFY, nullptr, combinerStart, nullptr,
          combinerDrain, nullptr, nullptr, sizeof(Flow*)};
}

sox_effect_handler_t outputHandler() {
  return {"output", nullptr, SOX_EFF_MCHAN | SOX_EFF_MODIFY | SOX_EFF_PREC, nullptr, outputStart, outputFlow,
          nullptr, nullptr, nullptr, sizeof(Flow*)};
}

// Closes what a run opened, the output last, as the program does; removes
// the output unless the run succeeded.
struct OpenFiles {
  std::vector<sox_format_t*> inputs;
  sox_format_t* output = nullptr;
  sox_effects_chain_t* chain = nullptr;
  bool succeeded = false;

  ~OpenFiles() {
    if (chain != nullptr) sox_delete_effects_chain(chain);
    for (sox_format_t* ft : inputs) {
      if (ft != nullptr) sox_close(ft);
    }
    if (output == nullptr) return;
    if (!succeeded) {
      struct stat st {};
      if (::stat(output->filename, &st) == 0 && S_ISREG(st.st_mode)) ::unlink(output->filename);
    }
    sox_close(output);
  }
};

// The effects the program adds to the chain, and the guard against clipping
// that the normalisation brings ("gain -h" before the first effect that is
// not a gain, "gain -r" before a gain effect that follows one).
class ChainBuilder {
 public:
  ChainBuilder(sox_effects_chain_t* chain, const sox_signalinfo_t* out) : chain_(chain), out_(out) {}

  bool Auto(const char* name, std::vector<std::string> args, sox_signalinfo_t* signal, int* guard) {
    sox_effect_t* effp = sox_create_effect(sox_find_effect(name));
    if (effp == nullptr) return false;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    if (sox_effect_options(effp, static_cast<int>(argv.size()), argv.data()) == SOX_EOF) {
      // Never added, so the chain will not free what it holds.
      effp->handler.kill(effp);
      std::free(effp->priv);
      std::free(effp);
      return false;
    }
    // The chain took a copy (and the private data); the program frees the
    // rest the same way.
    const bool ok = Add(effp, signal, guard);
    std::free(effp);
    return ok;
  }

  bool Add(sox_effect_t* effp, sox_signalinfo_t* signal, int* guard) {
    int no_guard = -1;
    if (*guard == 0 && (effp->handler.flags & SOX_EFF_GAIN) == 0) {
      if (!Auto("gain", {"-h"}, signal, &no_guard)) return false;
      ++*guard;
    } else if (*guard == 1 && (effp->handler.flags & SOX_EFF_GAIN) != 0) {
      if (!Auto("gain", {"-r"}, signal, &no_guard)) return false;
      --*guard;
    }
    return sox_add_effect(chain_, effp, signal, out_) == SOX_SUCCESS;
  }

 private:
  sox_effects_chain_t* chain_;
  const sox_signalinfo_t* out_;
};

sox_encoding_t encodingOf(SoxEncoding encoding) {
  switch (encoding) {
    case SoxEncoding::kDefault:
      return SOX_ENCODING_UNKNOWN;
    case SoxEncoding::kSignedInteger:
      return SOX_ENCODING_SIGN2;
    case SoxEncoding::kUlaw:
      return SOX_ENCODING_ULAW;
    case SoxEncoding::kAlaw:
      return SOX_ENCODING_ALAW;
  }
  return SOX_ENCODING_UNKNOWN;
}

types::Error soxError(std::string text) { return types::Error("sox " + std::move(text)); }

}  // namespace

tl::expected<std::unique_ptr<BuiltinRecoder>, types::Error> BuiltinRecoder::Start() {
  if (started.exchange(true)) return tl::make_unexpected(types::Error("libsox was initialised before"));
  sox_globals.output_message_handler = logMessage;
  if (sox_init() != SOX_SUCCESS) return tl::make_unexpected(types::Error("libsox could not be initialised"));
  if (sox_format_init() != SOX_SUCCESS) {
    sox_quit();
    return tl::make_unexpected(types::Error("libsox could not load its format libraries"));
  }
  return std::unique_ptr<BuiltinRecoder>(new BuiltinRecoder());
}

BuiltinRecoder::~BuiltinRecoder() { sox_quit(); }

std::optional<std::string> BuiltinRecoder::Declines(const std::vector<std::string>& args) const {
  // The program reads more options from this variable.
  if (const char* opts = std::getenv("SOX_OPTS"); opts != nullptr && *opts != '\0') return "SOX_OPTS is set";
  auto command = parseSoxCommand(args);
  if (!command) return command.error();
  std::vector<std::string> files = command->inputs;
  files.push_back(command->output);
  for (const std::string& file : files) {
    // The program reads a playlist's files, and ends its file list at an
    // effect's name. Both look only at the name and libsox's fixed tables,
    // so they need no lock.
    if (sox_is_playlist(file.c_str())) return std::string("a playlist among the files");
    if (sox_find_effect(file.c_str()) != nullptr) return std::string("an effect name among the files");
  }
  // libsox's Ogg Vorbis writer never frees its encoder's state (some 880
  // bytes a file): in a process that lives on, every such answer would
  // keep them. The program ends after each file.
  std::string type = command->type;
  if (type.empty()) {
    const size_t dot = command->output.rfind('.');
    if (dot != std::string::npos && command->output.find('/', dot) == std::string::npos) {
      type = command->output.substr(dot + 1);
    }
  }
  if (const sox_format_handler_t* handler = type.empty() ? nullptr : sox_find_format(type.c_str(), sox_false)) {
    for (const char* const* name = handler->names; name != nullptr && *name != nullptr; ++name) {
      if (std::string_view(*name) == "vorbis") return std::string("Ogg Vorbis output");
    }
  }
  return std::nullopt;
}

void BuiltinRecoder::SetRepeatable(bool repeatable) {
  sync::MutexLock lock(mu_);
  repeatable_ = repeatable;
}

bool BuiltinRecoder::FirstFallback(const std::string& reason) {
  sync::MutexLock lock(mu_);
  return fallbacks_.insert(reason).second;
}

tl::expected<void, types::Error> BuiltinRecoder::Run(const std::vector<std::string>& args,
                                                     const BuiltinLimits& limits) {
  const auto started_at = std::chrono::steady_clock::now();
  auto parsed = parseSoxCommand(args);
  if (!parsed) return tl::make_unexpected(types::Error("not recoded in-process: " + parsed.error()));
  sync::MutexLock lock(mu_);
  return Recode(*parsed, limits, started_at);
}

tl::expected<void, types::Error> BuiltinRecoder::Recode(const SoxCommand& command, const BuiltinLimits& limits,
                                                        std::chrono::steady_clock::time_point started_at) {
  // Seeded as the program seeds it: from the clock, or not at all with -R.
  sox_globals.repeatable = repeatable_ ? sox_true : sox_false;
  if (repeatable_) {
    sox_globals.ranqd1 = 0;
  } else {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    sox_globals.ranqd1 = static_cast<int32_t>(now.tv_sec - now.tv_usec);
  }

  OpenFiles files;
  files.inputs.assign(command.inputs.size(), nullptr);
  // Opened last to first, as the program opens them.
  for (size_t i = command.inputs.size(); i-- > 0;) {
    sox_signalinfo_t signal{};
    sox_encodinginfo_t encoding{};
    sox_init_encodinginfo(&encoding);
    files.inputs[i] = sox_open_read(command.inputs[i].c_str(), &signal, &encoding, nullptr);
    if (files.inputs[i] == nullptr) return tl::make_unexpected(soxError("could not read " + command.inputs[i]));
  }

  // The combined signal: that of the first input, with the length of all.
  uint64_t total_length = 0;
  uint64_t output_wide = 0;  // the output's length in whole samples
  bool known_length = true;
  for (sox_format_t* ft : files.inputs) {
    if (ft->signal.channels == 0) ft->signal.channels = 1;
  }
  sox_signalinfo_t combined = files.inputs[0]->signal;
  for (sox_format_t* ft : files.inputs) {
    if (ft->signal.rate != combined.rate) return tl::make_unexpected(soxError("inputs differ in sample rate"));
    if (ft->signal.channels != combined.channels) {
      return tl::make_unexpected(soxError("inputs differ in channels"));
    }
    if (total_length != SOX_UNKNOWN_LEN && ft->signal.length != 0) {
      total_length += ft->signal.length;
    } else {
      total_length = SOX_UNKNOWN_LEN;
    }
    known_length = known_length && ft->signal.length != SOX_UNSPEC;
    output_wide += ft->signal.length / ft->signal.channels;
  }
  combined.length = total_length;

  // The output's encoding: the options', else the first input's where the
  // output's type takes it.
  const sox_encodinginfo_t combined_encoding = files.inputs[0]->encoding;
  const char* type = command.type.empty() ? nullptr : command.type.c_str();
  sox_encodinginfo_t out_encoding{};
  sox_init_encodinginfo(&out_encoding);
  out_encoding.encoding = encodingOf(command.encoding);
  out_encoding.bits_per_sample = static_cast<unsigned>(command.bits);
  out_encoding.compression = command.compression;
  if (command.little_endian) out_encoding.reverse_bytes = sox_option_no;
  {
    sox_encodinginfo_t wanted = out_encoding;
    if (wanted.encoding == SOX_ENCODING_UNKNOWN) wanted.encoding = combined_encoding.encoding;
    if (wanted.bits_per_sample == 0) wanted.bits_per_sample = combined_encoding.bits_per_sample;
    if (sox_format_supports_encoding(command.output.c_str(), type, &wanted)) out_encoding = wanted;
  }

  sox_signalinfo_t out_signal{};
  out_signal.rate = command.rate != 0 ? command.rate : combined.rate;
  out_signal.channels = combined.channels;
  out_signal.precision = combined.precision;
  if (!known_length) output_wide = 0;
  out_signal.length =
      static_cast<uint64_t>(static_cast<double>(output_wide * out_signal.channels) * out_signal.rate / combined.rate + .5);

  // The first input's out-of-band data and comments go along, or the
  // program's own comment when it has none.
  sox_oob_t oob = files.inputs[0]->oob;
  oob.comments = sox_copy_comments(files.inputs[0]->oob.comments);
  if (oob.comments == nullptr) sox_append_comment(&oob.comments, "Processed by SoX");
  const double factor = out_signal.rate / combined.rate;
  for (sox_loopinfo_t& loop : oob.loops) {
    loop.start = static_cast<uint64_t>(static_cast<double>(loop.start) * factor);
    loop.length = static_cast<uint64_t>(static_cast<double>(loop.length) * factor);
  }
  files.output = sox_open_write(command.output.c_str(), &out_signal, &out_encoding, type, &oob, permitOverwrite);
  sox_delete_comments(&oob.comments);
  if (files.output == nullptr) return tl::make_unexpected(soxError("could not write " + command.output));

  Flow flow;
  flow.inputs = files.inputs;
  flow.channels = combined.channels;
  flow.output = files.output;
  flow.output_limit = limits.output_size_limit;
  if (limits.timeout.count() > 0) flow.deadline = started_at + limits.timeout;
  Flow* flow_ptr = &flow;

  files.chain = sox_create_effects_chain(&combined_encoding, &files.output->encoding);
  const sox_signalinfo_t& out = files.output->signal;
  ChainBuilder chain(files.chain, &out);
  sox_signalinfo_t signal = combined;
  const auto failed_chain = [] { return tl::make_unexpected(soxError("could not build its effects")); };
  {
    const sox_effect_handler_t handler = combinerHandler();
    sox_effect_t* effp = sox_create_effect(&handler);
    *static_cast<Flow**>(effp->priv) = flow_ptr;
    const bool added = sox_add_effect(files.chain, effp, &signal, &out) == SOX_SUCCESS;
    std::free(effp);
    if (!added) return failed_chain();
  }
  const bool normalise = !command.norm_level.empty();
  int guard = normalise ? 0 : -1;
  if (signal.channels < out.channels && signal.rate != out.rate && !chain.Auto("rate", {}, &signal, &guard)) {
    return failed_chain();
  }
  if (signal.channels != out.channels && !chain.Auto("channels", {}, &signal, &guard)) return failed_chain();
  if (signal.rate != out.rate && !chain.Auto("rate", {}, &signal, &guard)) return failed_chain();
  if (normalise) {
    int no_guard = -1;
    if (!chain.Auto("gain", {"-nh", command.norm_level}, &signal, &no_guard)) return failed_chain();
    guard = 1;
  }
  if (signal.precision > out.precision && out.precision < 24 && !chain.Auto("dither", {}, &signal, &guard)) {
    return failed_chain();
  }
  {
    const sox_effect_handler_t handler = outputHandler();
    sox_effect_t* effp = sox_create_effect(&handler);
    *static_cast<Flow**>(effp->priv) = flow_ptr;
    const bool added = sox_add_effect(files.chain, effp, &signal, &out) == SOX_SUCCESS;
    std::free(effp);
    if (!added) return failed_chain();
  }

  const int status = sox_flow_effects(files.chain, checkFlow, &flow);
  if (flow.timed_out) {
    return tl::make_unexpected(soxError(fmt::format("timed out after {:g} s", limits.timeout.count() / 1000.0)));
  }
  if (flow.over_limit) {
    return tl::make_unexpected(soxError(fmt::format("output exceeded {} bytes", limits.output_size_limit)));
  }
  if (flow.read_failed) return tl::make_unexpected(soxError("could not read its input to the end"));
  if (flow.write_failed) return tl::make_unexpected(soxError("could not write " + command.output));
  if (status != SOX_SUCCESS) return tl::make_unexpected(soxError("effects failed"));
  files.succeeded = true;
  return {};
}

}  // namespace tts
