// SPDX-License-Identifier: MIT
// The configuration failures as an operator sees them: the real binary in a
// fresh working directory.
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "testing/service.h"

namespace tts::config {
namespace {

using tts::testing::Service;
using tts::testing::ServiceOptions;

std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local));
}

// Runs the service until it ends; checks exit status 1, an empty standard
// output, and a standard error of exactly "<local date time> <text>\n".
void ExpectFailure(ServiceOptions options, const std::string& text) {
  const std::string before = LocalStamp();
  Service service(std::move(options));
  ASSERT_EQ(service.Wait(), 1) << service.Stderr();
  const std::string after = LocalStamp();

  EXPECT_EQ(service.Stdout(), "");
  const std::string err = service.Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, std::regex(R"(([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) ([\s\S]*))")))
      << err;
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);
  EXPECT_EQ(m[2].str(), text + "\n");
}

TEST(ConfigServiceTest, PortOutOfRange) {
  ServiceOptions options;
  options.voices_yaml = "voices:\n  - type: english\n    dictionary: en\n    engine: /nowhere\n";
  options.config_yaml = "host: 127.0.0.1\nvoice: english\nport: 40000\n";
  ExpectFailure(options, "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!int `40000` into int16");
}

TEST(ConfigServiceTest, MissingVoicesIsReportedBeforeBrokenSettings) {
  ServiceOptions options;
  options.config_yaml = "port: [\n";
  ExpectFailure(options, "open config/voices.yaml: no such file or directory");
}

TEST(ConfigServiceTest, SyntaxError) {
  ServiceOptions options;
  options.voices_yaml = "voices:\n  - type: english\n  - english: [x\n";
  options.config_yaml = "port: 1\n";
  ExpectFailure(options, "yaml: line 4: did not find expected ',' or ']'");
}

}  // namespace
}  // namespace tts::config
