#include "cmd/tts/startup.h"

#include <algorithm>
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
  MutexLock lock(service.m);
  service.connection = acapella::NewConnection();
  if (auto started = service.connection.StartEngine(std::move(con)); !started) {
    logging::Fatalf("{}", started.error().text);
  }
}

void restServer(Service& service) {
  const auto& conf = config::Configuration.Conf;
  const std::string address = fmt::format("{}:{}", conf.Host, conf.Port);
  logging::Infof("TTS {} HTTP Server is started on {}", service.version, address);
  {
    MutexLock lock(service.m);
    service.stats.started = std::chrono::system_clock::now();
  }
  const types::Error error = serveHttp(address, [&service](AudioResponder& w, types::AudioPayload a) {
    processCall(service, w, std::move(a));
  });
  logging::Fatalf("{}", error.text);
}

int runService(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "tts";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  OptionsOutcome parsed = parseOptions(program, args);
  if (parsed.exit_status >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_status;
  }

  // Lives as long as the process: serving does not return.
  Service service;
  config::Config& conf = config::ReadConfig("config");
  logging::InitLogger(conf.LoggingConfig);
  service.tmpLocation = conf.TmpLocation;
  conf.Chainmonitoring();
  if (!parsed.options.voice.empty()) config::Configuration.Conf.Voice = parsed.options.voice;
  service.version = readVersion("");
  makeConnection(service, config::Configuration);
  setUpRequests(service, config::Configuration);
  chainMonitoringUpdater(service, config::Configuration, 59);
  restServer(service);
}

}  // namespace tts
