// SPDX-License-Identifier: MIT
#include "cmd/tts/startup.h"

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
#include "cmd/tts/stats_updater.h"
#include "cmd/tts/subprocess.h"
#include "pkg/config/config.h"
#include "pkg/logging/logging.h"

namespace tts {

std::string readVersion(const std::string& f) {
  auto content = config::readFile(f.empty() ? "version.txt" : f);
  if (!content) return "";
  std::string text = std::move(*content);
  std::erase(text, '\n');
  return text;
}

void makeConnection(Service& service, config::Container con) {
  sync::MutexLock lock(service.m);
  service.connection = acapella::NewConnection();
  if (auto started = service.connection.StartEngine(std::move(con)); !started) {
    logging::Fatalf("{}", started.error().text);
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
  o.shutdown_timeout = std::chrono::seconds(conf.ShutdownTimeout);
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
  {
    // The voice the engine runs, which may be a fallback for the one asked.
    sync::MutexLock lock(service.m);
    if (service.connection.Loaded()) options.voice = service.connection.SelectedVoice().Type;
  }
  const auto drain_limit = std::chrono::duration_cast<std::chrono::seconds>(options.shutdown_timeout);
  if (!options.metrics_path.empty()) {
    options.metrics = [info = fmt::format(
                           "# HELP tts_build_info The version of the service (version.txt).\n"
                           "# TYPE tts_build_info gauge\n"
                           "tts_build_info{{version=\"{}\"}} 1\n",
                           PrometheusLabelValue(service.version))] { return info + counts.Text(); };
  }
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
          sync::MutexLock lock(service.m);
          service.stats.badCalls += 1;
        } else {
          processCall(service, w, std::move(a));
        }
        counts.Copy(service);
      },
      std::move(options));
  if (!served) logging::Fatalf("{}", served.error().text);

  // Stopped: the worker has ended, so the engine is free.
  sync::MutexLock lock(service.m);
  service.connection.CloseEngine();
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

  // Lives as long as the process: threads that are not joined (the
  // statistics updater) use it until the process ends.
  static Service& service = *new Service;
  config::Config& conf = config::ReadConfig("config");
  logging::InitLogger(conf.LoggingConfig);
  conf.Chainmonitoring();
  if (!parsed.options.voice.empty()) config::Configuration.Conf.Voice = parsed.options.voice;
  service.version = readVersion("");
  makeConnection(service, config::Configuration);
  setUpRequests(service, config::Configuration);
  chainMonitoringUpdater(service, kStatsUpdateIntervalInSec);
  restServer(service);

  // The monitoring writer and the statistics updater end with the stop
  // signal; the process does not wait for them.
  chainmonitoring::ChainMonitoring::GetInstance().Stop();
  logging::Infof("TTS service stopped");
  return 0;
}

}  // namespace tts
