#include "cmd/tts/startup.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cmd/tts/http_server.h"
#include "cmd/tts/options.h"
#include "cmd/tts/service.h"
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

void makeConnection(config::Container con) {
  connection = acapella::NewConnection();
  if (auto started = connection.StartEngine(std::move(con)); !started) {
    logging::Fatalf("{}", started.error().text);
  }
}

int Main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "tts";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  OptionsOutcome parsed = ParseOptions(program, args);
  if (parsed.exit_status >= 0) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_status;
  }

  config::Config& conf = config::ReadConfig("config");
  logging::InitLogger(conf.LoggingConfig);
  tmpLocation = conf.TmpLocation;
  conf.Chainmonitoring();
  if (!parsed.options.voice.empty()) config::Configuration.Conf.Voice = parsed.options.voice;
  version = readVersion("");
  makeConnection(config::Configuration);
  chainMonitoringUpdater(config::Configuration, 59);
  restServer();
  connection.CloseEngine();
  return 0;
}

}  // namespace tts
