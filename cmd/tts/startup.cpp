// SPDX-License-Identifier: MIT
#include "cmd/tts/startup.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/tts/http/http.h"
#include "cmd/tts/options.h"
#include "cmd/tts/process_call.h"
#include "cmd/tts/request_setup.h"
#include "cmd/tts/speech_api.h"
#include "cmd/tts/stats_updater.h"
#include "cmd/tts/subprocess.h"
#include "pkg/config/config.h"
#include "pkg/logging/logging.h"

namespace tts {

std::string readVersion(const std::string& f) {
  const std::string path = f.empty() ? "version.txt" : f;
  auto content = config::readFile(path);
  if (!content) {
    // A version file that is missing, unreadable or a directory is no
    // version; something there that is no file to read (a FIFO, a device)
    // or far too large is a mistake to name.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 &&
        (S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) > config::kMaxStartupFileBytes
                             : !S_ISDIR(st.st_mode))) {
      logging::Fatalf("{}", content.error().text);
    }
    return "";
  }
  std::string text = std::move(*content);
  std::erase(text, '\n');
  return text;
}

namespace {

// Asks the started engine what the voice list reports of it.
void describeEngine(Voice& voice) {
  sync::MutexLock lock(voice.engineLock());
  voice.takes_ssml = voice.connection.TakesSsml();
  voice.sample_rate = voice.connection.SampleRate();
  voice.speech_rate = voice.sample_rate;
  voice.phoneme_alphabets = voice.connection.PhonemeAlphabets();
  if (!voice.takes_ssml) logging::Infof("Voice {} takes no SSML: SSML messages are spoken as their text", voice.type());
}

}  // namespace

void startVoices(Service& service, const config::Container& con) {
  acapella::Connection connection = acapella::NewConnection();
  if (auto started = connection.StartEngine(con); !started) logging::Fatalf("{}", started.error().text);
  const auto default_index = static_cast<size_t>(connection.Selected());
  const config::Voice default_entry = connection.SelectedVoice();
  describeEngine(service.voices.Add(default_entry, default_index, std::move(connection)));
  if (con.Conf.ServeVoices.empty()) return;

  auto indices = servedVoiceIndices(con.Voices.Voices, con.Conf.ServeVoices, default_index);
  if (!indices) logging::Fatalf("{}", indices.error().text);
  for (const size_t index : *indices) {
    const config::Voice& entry = con.Voices.Voices[index];
    acapella::Connection voice_connection = acapella::NewConnection();
    if (auto started = voice_connection.StartVoice(con, index); !started) {
      logging::Fatalf("voice {}: {}", entry.Type, started.error().text);
    }
    describeEngine(service.voices.Add(entry, index, std::move(voice_connection)));
  }
  for (const auto& voice : service.voices.all()) {
    const config::Voice& entry = voice->entry();
    logging::Infof("Serving voice {} (dictionary {}, engine {}{})", entry.Type, entry.Voice, entry.EnginePath,
                   voice.get() == &service.voices.Default() ? ", the default" : "");
  }
}

namespace {

// The call counters as the metrics page shows them: copied after each call
// on the worker thread, read on an I/O thread without the service lock
// (which a call holds for its whole length).
struct CountsSeen {
  std::atomic<double> good{0};
  std::atomic<double> bad{0};

  void Copy(Service& service) {
    sync::MutexLock lock(service.m);
    good = service.stats.goodCalls;
    bad = service.stats.badCalls;
  }
  std::string Text() const {
    return fmt::format(
        "# HELP tts_calls_good_total Audio requests counted as good calls.\n"
        "# TYPE tts_calls_good_total counter\ntts_calls_good_total {}\n"
        "# HELP tts_calls_bad_total Audio requests counted as bad calls.\n"
        "# TYPE tts_calls_bad_total counter\ntts_calls_bad_total {}\n",
        good.load(), bad.load());
  }
};

// The settings of the server in conf.
ServeOptions serveOptions(const config::Config& conf) {
  ServeOptions o;
  o.header_timeout = std::chrono::seconds(conf.HeaderTimeout);
  o.max_connections = static_cast<size_t>(conf.MaxConnections);
  o.max_queued_requests = static_cast<size_t>(conf.MaxQueuedRequests);
  o.max_message_length = static_cast<size_t>(conf.MaxMessageLength);
  o.max_logged_message_length = static_cast<size_t>(conf.MaxLoggedMessageLength);
  o.shutdown_timeout = std::chrono::seconds(conf.ShutdownTimeout);
  o.min_send_rate = static_cast<uint64_t>(conf.MinSendRate) * 1024;
  o.send_buffer = static_cast<size_t>(conf.SendBuffer) * 1024;
  o.allowed_origins = conf.AllowedOrigins;
  o.metrics_path = conf.MetricsPath;
  o.ui_path = conf.UiPath;
  return o;
}

}  // namespace

void restServer(Service& service) {
  const auto& conf = config::Configuration.Conf;
  const std::string address = fmt::format("{}:{}", conf.Host, conf.Port);
  logging::Infof("TTS {} HTTP Server is started on {}", service.version, address);
  {
    sync::MutexLock lock(service.m);
    service.stats.started = std::chrono::system_clock::now();
  }

  static CountsSeen counts;  // read by I/O threads until the process ends
  ServeOptions options = serveOptions(conf);
  options.version = service.version;
  // The default voice, which may be a fallback for the one asked.
  if (!service.voices.empty()) options.voice = service.voices.Default().type();
  // A lane per loaded copy of an engine library: its voices' requests wait
  // only for each other.
  for (const auto& lane : service.voices.lanes()) options.lanes.push_back(lane->name);
  options.lane_of = [&service](const types::AudioPayload& a) -> size_t {
    // A voice that is not served is refused at once, in the default's lane.
    const Voice* voice = requestVoice(service, a);
    if (voice == nullptr && !service.voices.empty()) voice = &service.voices.Default();
    return voice != nullptr ? voice->lane().index : 0;
  };
  options.voices_json = voicesDocument(service.voices);
  if (service.apiKeys) {
    options.accept_key = [&service](std::string_view key) { return service.apiKeys->Accepts(key); };
  }
  const auto drain_limit = std::chrono::duration_cast<std::chrono::seconds>(options.shutdown_timeout);
  if (!options.metrics_path.empty()) {
    options.metrics = [info = fmt::format(
                           "# HELP tts_build_info The version of the service (version.txt).\n"
                           "# TYPE tts_build_info gauge\n"
                           "tts_build_info{{version=\"{}\"}} 1\n",
                           PrometheusLabelValue(service.version)),
                       &service, cache = conf.Cache.has_value()] {
      return info + counts.Text() + voiceMetricsText(service.voices) + service.metrics.Text(cache);
    };
  }
  // The start line shows the address as configured; this one where
  // clients find the service.
  options.listening = [random_port = conf.Port == 0](std::string_view address) {
    logging::Infof("Listening on {}", address);
    if (random_port) {
      logging::Warnf("No port set in the configuration: listening on a port the system chose, {}",
                     address.substr(address.rfind(':') + 1));
    }
  };
  // sd_notify does nothing without NOTIFY_SOCKET.
  options.ready = [] { ::sd_notify(0, "READY=1"); };
  // WatchdogSec= of the unit: "WATCHDOG=1" while the I/O loops turn, twice
  // or more per period, so that systemd restarts a wedged service.
  if (uint64_t usec = 0; ::sd_watchdog_enabled(0, &usec) > 0) {
    options.watchdog_interval = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
    options.watchdog = [] { ::sd_notify(0, "WATCHDOG=1"); };
  }
  options.stopping = [drain_limit](std::string_view signal) {
    ::sd_notify(0, "STOPPING=1");
    logging::Infof("Stopping on {}: finishing the audio requests taken, for up to {} s", signal, drain_limit.count());
  };
  // A sox still running at the drain limit is killed; the request then
  // fails as any request whose sox failed.
  options.drain_limit_passed = killSubprocesses;
  options.abort = killSubprocesses;

  auto served = serveHttp(
      address,
      [&service](AudioResponder& w, types::AudioPayload a) {
        if (!w.ClientConnected()) {
          // The client hung up while the request waited: no engine, no sox.
          logging::Infof("Skipped call of type {}: the client has gone away", a.CreateAudio.Type);
          service.metrics.Count(CallMetrics::kClientGone);
          sync::MutexLock lock(service.m);
          service.stats.badCalls += 1;
        } else {
          processCall(service, w, std::move(a));
        }
        counts.Copy(service);
      },
      std::move(options));
  if (!served) logging::Fatalf("{}", served.error().text);

  // Stopped: the workers have ended, so the engines are free.
  for (const auto& voice : service.voices.all()) {
    sync::MutexLock lock(voice->engineLock());
    voice->connection.CloseEngine();
  }
}

int runService(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "tts";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  OptionsOutcome parsed = parseOptions(program, args);
  if (parsed.exit_status >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_status;
  }

  // Before any thread starts, so that every thread has them blocked and
  // the server takes them from one thread.
  blockStopSignals();
  auto stop_guard = endOnStopSignal();

  // Lives as long as the process: threads that are not joined (the
  // statistics updater) use it until the process ends.
  static Service& service = *new Service;
  config::Config& conf = config::ReadConfig("config");
  logging::InitLogger(conf.LoggingConfig);
  for (const std::string& warning : config::ReadWarnings()) logging::Warnf("{}", warning);
  conf.Chainmonitoring();
  if (!parsed.options.voice.empty()) config::Configuration.Conf.Voice = parsed.options.voice;
  service.version = readVersion("");
  startVoices(service, config::Configuration);
  setUpRequests(service, config::Configuration);
  setUpSpeechApi(service, config::Configuration.Conf.SpeechApiVoices, config::Configuration.Conf.ApiKeysFile);
  chainMonitoringUpdater(service, kStatsUpdateIntervalInSec);
  stop_guard.reset();  // the server takes the stop signals from here on
  restServer(service);

  // The monitoring writer and the statistics updater end with the stop
  // signal; the process does not wait for them.
  chainmonitoring::ChainMonitoring::GetInstance().Stop();
  logging::Infof("TTS service stopped");
  return 0;
}

}  // namespace tts
