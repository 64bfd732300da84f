// SPDX-License-Identifier: MIT
// The service's real answers against its OpenAPI description
// (docs/openapi.yaml): for a table of requests to the built binary, the
// status must be documented for that path and method, a body must come with
// a documented content type (and a response documented without content
// must have none), and every header the description requires must be there,
// with the value it fixes, if any.
#include <yaml.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/service.h"

namespace tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpResponse;

// A libyaml node as JSON: mappings become objects (keys as text), plain
// true and false booleans, every other scalar text. Enough for reading the
// description's structure.
json toJson(yaml_document_t* doc, yaml_node_t* node) {
  switch (node->type) {
    case YAML_SCALAR_NODE: {
      const std::string text(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
      // Only an unquoted true or false turns into a boolean, so a quoted "true" stays text.
      // Numbers stay text as well, which is why a status key reads as "200" whether or not the
      // YAML quotes it.
      if (node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE && (text == "true" || text == "false")) {
        return text == "true";
      }
      return text;
    }
    case YAML_SEQUENCE_NODE: {
      json out = json::array();
      // The items are node numbers within the document, not pointers, so each is looked up before
      // the recursion. The loop stops at top, the end of the used part; the allocated part may
      // reach further.
      for (yaml_node_item_t* i = node->data.sequence.items.start; i < node->data.sequence.items.top; ++i) {
        out.push_back(toJson(doc, yaml_document_get_node(doc, *i)));
      }
      return out;
    }
    case YAML_MAPPING_NODE: {
      json out = json::object();
      for (yaml_node_pair_t* p = node->data.mapping.pairs.start; p < node->data.mapping.pairs.top; ++p) {
        const json key = toJson(doc, yaml_document_get_node(doc, p->key));
        // Object keys must be text, so a key that is not a string is written out as JSON: a plain
        // true becomes "true". If a key occurs twice, the later value replaces the earlier one.
        out[key.is_string() ? key.get<std::string>() : key.dump()] =
            toJson(doc, yaml_document_get_node(doc, p->value));
      }
      return out;
    }
    default:
      return nullptr;
  }
}

// Reads the first document of the file. A syntax error or an empty file yields a null value rather
// than an exception, and loaded() then reports false.
json loadYaml(const fs::path& path) {
  const std::string text = testing::ReadFile(path);
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  // libyaml keeps a pointer to this input and does not copy it, so text has to live until the
  // parser is done.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_document_t doc;
  json out;
  // The document is deleted only after a successful load; when a load fails, libyaml releases what
  // it had built. An empty stream loads successfully but has no root node, so the root is tested
  // separately.
  if (yaml_parser_load(&parser, &doc)) {
    if (yaml_node_t* root = yaml_document_get_root_node(&doc)) out = toJson(&doc, root);
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return out;
}

// The description, with local references ("#/components/...") followed.
class Description {
 public:
  Description() : doc_(loadYaml(testing::SourceDir() / "docs" / "openapi.yaml")) {}

  // Each test asserts this first, because Response() indexes "paths" on a const value, where
  // nlohmann::json does not allow a missing key.
  bool loaded() const { return doc_.is_object() && doc_.contains("paths"); }

  // Follows references until a node without "$ref" is reached. The result refers either to the
  // node passed in or into doc_, so it must not outlive whichever one it came from.
  const json& Resolve(const json& node) const {
    if (!node.is_object() || !node.contains("$ref")) return node;
    const std::string ref = node["$ref"];
    // Dropping the "#" leaves a JSON pointer: "#/components/headers/X" becomes
    // "/components/headers/X". at() throws if the target does not exist, so a dangling reference
    // fails the test.
    return Resolve(doc_.at(json::json_pointer(ref.substr(1))));
  }

  // The response documented for status on method and path; null when none.
  const json* Response(const std::string& path, std::string method, int status) const {
    // OpenAPI writes its methods in lower case, so "POST" is looked up as "post". The cast to
    // unsigned char is needed because std::tolower is undefined for negative values.
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const json& paths = doc_["paths"];
    // The path is compared as plain text with no template matching, so a caller passes
    // "/v1/audio/{rest}" literally. Both keys are tested before they are indexed, since a const
    // lookup cannot insert a missing one.
    if (!paths.contains(path) || !paths[path].contains(method)) return nullptr;
    const json& responses = paths[path][method]["responses"];
    const std::string code = std::to_string(status);
    if (!responses.contains(code)) return nullptr;
    // The pointer leads into doc_, so it stays valid as long as this Description does.
    return &Resolve(responses[code]);
  }

 private:
  json doc_;
};

// Reduces a Content-Type to its bare type in lower case: "audio/L16;rate=24000" becomes
// "audio/l16". Without a semicolon, find() returns npos and substr() keeps the whole text.
std::string mediaType(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

// Checks one answer against the description; what failed names the request.
void expectDocumented(const Description& d, const std::string& what, const std::string& path,
                      const std::string& method, const HttpResponse& res) {
  SCOPED_TRACE(what + " -> " + std::to_string(res.status));
  const json* response = d.Response(path, method, res.status);
  // A fatal assertion leaves only this function, so the calling test goes on to its next request.
  ASSERT_NE(response, nullptr) << "status " << res.status << " is not documented for " << method << " " << path;

  // A missing "content" and an empty one are treated alike: both mean that the response must have
  // no body.
  const json content = response->value("content", json::object());
  const std::optional<std::string> type = res.Header("Content-Type");
  if (content.empty()) {
    EXPECT_TRUE(res.body.empty()) << "undocumented body: " << res.body.substr(0, 200);
  } else if (!res.body.empty() || (method == "HEAD" && type)) {
    // HEAD answers carry no body, so for them the type is compared whenever the header is present;
    // other methods get here only with a body.
    ASSERT_TRUE(type) << "a body without Content-Type";
    bool listed = false;
    // Both sides lose their parameters first, so a different rate or codec parameter does not
    // count as a mismatch.
    for (const auto& [documented, unused] : content.items()) listed = listed || mediaType(documented) == mediaType(*type);
    EXPECT_TRUE(listed) << "Content-Type " << *type << " is not documented: " << content.dump();
  }

  const json headers = response->value("headers", json::object());
  for (const auto& [name, node] : headers.items()) {
    const json& header = d.Resolve(node);
    // Optional headers are skipped even when the answer has them. The default applies when
    // "required" is absent; a quoted "true" would still be text here, and value() would throw on
    // it.
    if (!header.value("required", false)) continue;
    const std::optional<std::string> value = res.Header(name);
    EXPECT_TRUE(value) << "required header " << name << " missing";
    // A missing header has already been reported without ending the function, so value is tested
    // again before it is dereferenced. A number under "const" arrives as text from toJson and
    // compares directly with the header.
    if (value && header.contains("schema") && header["schema"].contains("const")) {
      EXPECT_EQ(*value, header["schema"]["const"].get<std::string>()) << name;
    }
  }
}

// Builds a getaudio request by pasting text together, without escaping, so the arguments must
// already be valid inside JSON. extra starts with its own comma: Audio("download", "hi",
// R"(,"depth":65)") gives {"CreateAudio":{"type":"download","message":"hi","depth":65}}.
std::string Audio(std::string_view type, std::string_view message, std::string_view extra = "") {
  return R"({"CreateAudio":{"type":")" + std::string(type) + R"(","message":")" + std::string(message) + "\"" +
         std::string(extra) + "}}";
}

// Runs one service per test in its own temporary directory. The description is parsed again for
// each test, while the service exists only once Start() has been called.
class OpenApiTest : public ::testing::Test {
 protected:
  // extra_config follows an indented block in the configuration, so its lines must start at the
  // left margin to count as top-level settings.
  void Start(const std::string& extra_config, std::map<std::string, std::string> env = {}) {
    for (const char* dir : {"scratch", "spool", "out"}) fs::create_directories(root_.path() / dir);
    // The port is picked before the configuration is built because the configuration contains it.
    port_ = testing::FreePort();
    testing::ServiceOptions options;
    options.config_yaml = testing::ConfigYaml(
        port_, "tmpdir: " + (root_.path() / "scratch").string() + "\nchainmonitoring:\n  spool_directory: " +
                   (root_.path() / "spool").string() + "\n" + extra_config);
    options.voices_yaml = testing::VoicesYaml(testing::EngineDir("test"));
    options.env = std::move(env);
    service_.emplace(std::move(options));
    // Waits until the port answers; otherwise a test's first request could arrive before the
    // service listens.
    ASSERT_TRUE(testing::WaitForPort(port_)) << service_->Stdout() << service_->Stderr();
  }

  Description doc_;
  testing::TempDir root_;
  int port_ = 0;
  // Declared after root_, so it is destroyed first, while the directories named in its
  // configuration still exist.
  std::optional<testing::Service> service_;
};

TEST_F(OpenApiTest, AnswersMatchTheDescription) {
  ASSERT_TRUE(doc_.loaded());
  Start("ui_path: /ui\nmetrics_path: /metrics\n");
  const std::string out = (root_.path() / "out" / "hello.wav").string();
  // target is what goes over the wire and path is the key in the description. They differ for
  // queries, for the doubled slash that gets a 301, and for "/v1/audio/voices", which is described
  // as "/v1/audio/{rest}".
  const struct {
    const char* method;
    std::string target;
    const char* path;  // as the description names it
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // the answer the request must get
  } cases[] = {
      {"GET", "/", "/", "", {}, 200},
      {"HEAD", "/", "/", "", {}, 200},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello"), {}, 200},
      {"PUT", "/v1/getaudio", "/v1/getaudio", Audio("file", "hello", R"(,"path":")" + out + "\""), {}, 200},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello"), {{"Range", "bytes=0-43"}}, 206},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello"), {{"Range", "bytes=0-3,8-11"}}, 206},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello"), {{"Range", "bytes=99999999-"}}, 416},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello"), {{"Range", "bytes=5-1"}}, 416},
      {"PUT", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello"), {{"If-Match", "\"x\""}}, 412},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", ""), {}, 400},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("file", "no path"), {}, 400},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hi", R"(,"rate":500000)"), {}, 400},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hi", R"(,"rate":-8000)"), {}, 400},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hi", R"(,"depth":65)"), {}, 400},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("mp3", "no path"), {}, 400},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hi", R"(,"format":"mp4")"), {}, 400},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello", R"(,"format":"mp3")"), {}, 200},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello", R"(,"format":"pcm")"), {}, 200},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello", R"(,"format":"flac")"),
       {{"Range", "bytes=0-3"}}, 206},
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello"), {{"Accept", "audio/ogg"}}, 200},
      {"POST", "//v1/getaudio?x=1", "/v1/getaudio", Audio("download", "hello"), {}, 301},
      {"GET", "/v1/getaudio", "/v1/getaudio", "", {}, 405},
      {"GET", "/metrics", "/metrics", "", {}, 200},
      {"HEAD", "/metrics", "/metrics", "", {}, 200},
      {"POST", "/metrics", "/metrics", "", {}, 405},
      {"GET", "/ui", "/ui", "", {}, 200},
      {"HEAD", "/ui", "/ui", "", {}, 200},
      {"POST", "/ui", "/ui", "x", {}, 405},
      {"GET", "/ui/info.json", "/ui/info.json", "", {}, 200},
      {"GET", "/ui/openapi.yaml", "/ui/openapi.yaml", "", {}, 200},
      {"POST", "/v1/audio/speech", "/v1/audio/speech", R"({"model":"tts-1","input":"hello","voice":"alloy"})", {}, 200},
      {"POST", "/v1/audio/speech", "/v1/audio/speech", R"({"input":"hello","response_format":"pcm"})",
       {{"Range", "bytes=0-3"}}, 206},
      {"POST", "/v1/audio/speech", "/v1/audio/speech", R"({"input":"hello","speed":5})", {}, 400},
      {"GET", "/v1/audio/speech?input=hello&response_format=flac", "/v1/audio/speech", "", {}, 200},
      {"HEAD", "/v1/audio/speech?input=hello&response_format=opus", "/v1/audio/speech", "", {}, 200},
      {"GET", "/v1/audio/speech?voice=nova", "/v1/audio/speech", "", {}, 400},
      {"DELETE", "/v1/audio/speech", "/v1/audio/speech", "", {}, 405},
      {"GET", "/v1/audio/voices", "/v1/audio/{rest}", "", {}, 404},
      {"GET", "/v1/models", "/v1/models", "", {}, 200},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + c.target + " " + c.body.substr(0, 80);
    auto res = testing::Http(port_, c.method, c.target, c.body, c.headers, 20s);
    ASSERT_TRUE(res) << what << "\n" << service_->Stdout() << service_->Stderr();
    // Checked apart from the description: a documented but wrong status, such as 400 in place of
    // 200, would pass expectDocumented.
    EXPECT_EQ(res->status, c.status) << what;
    expectDocumented(doc_, what, c.path, c.method, *res);
  }

  // A body over the limit is refused on its header alone.
  auto too_large = testing::RawHttp(port_,
                                    "POST /v1/getaudio HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n"
                                    "Connection: close\r\n\r\n");
  // The request announces 70000000 bytes but sends none after the blank line, so a service that
  // waited for the body would not answer.
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  expectDocumented(doc_, "POST /v1/getaudio with 70 MB", "/v1/getaudio", "POST", *too_large);

  // The page's documents are the ones this test reads.
  auto info = testing::Http(port_, "GET", "/ui/info.json");
  ASSERT_TRUE(info);
  // Compares whole objects: the order of members does not matter, but an additional or missing one
  // fails.
  EXPECT_EQ(json::parse(info->body), (json{{"version", "test-1.0"},
                                          {"voice", "english"},
                                          {"openapi", "/ui/openapi.yaml"},
                                          {"max_message_length", 100000}}));
  auto description = testing::Http(port_, "GET", "/ui/openapi.yaml");
  ASSERT_TRUE(description);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both documents in full.
  EXPECT_TRUE(description->body == testing::ReadFile(testing::SourceDir() / "docs" / "openapi.yaml"))
      << "the description served differs from docs/openapi.yaml";
}

// The optional pages answer 404 when they are not set; a full queue answers
// 503 with Retry-After.
TEST_F(OpenApiTest, NotFoundAndBusyMatchTheDescription) {
  ASSERT_TRUE(doc_.loaded());
  // Leaves out ui_path and metrics_path, which the first test sets, so the pages requested below
  // are switched off.
  Start("max_queued_requests: 1\n", {{"TTS_TEST_ENGINE_DELAY_MS", "1500"}});
  for (const char* path : {"/ui", "/ui/info.json", "/metrics"}) {
    auto res = testing::Http(port_, "GET", path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    expectDocumented(doc_, std::string("GET ") + path, path, "GET", *res);
  }

  auto send = [this](std::string message) {
    return testing::HttpAsync(port_, "POST", "/v1/getaudio", Audio("download", message), 30s);
  };
  auto in_progress = send("one");
  // The first request must have left the queue before the second is sent. With room for only one,
  // the second could otherwise be refused itself.
  ASSERT_TRUE(service_->WaitForStdoutCount("Recode path set to", 1));  // taken by the worker
  auto queued = send("two");
  // The count is 2 because the first request logged this line too. Once it appears twice, the
  // second request has arrived and the next one should find the queue full.
  ASSERT_TRUE(service_->WaitForStdoutCount("Received call of type download", 2));
  auto busy = testing::Http(port_, "POST", "/v1/getaudio", Audio("download", "three"), {}, 20s);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  expectDocumented(doc_, "POST /v1/getaudio on a full queue", "/v1/getaudio", "POST", *busy);
  // The speech endpoint is held to the same limit, so it is tried while the same two requests
  // still occupy the service.
  auto speech_busy = testing::Http(port_, "POST", "/v1/audio/speech", R"({"input":"four"})", {}, 20s);
  ASSERT_TRUE(speech_busy);
  EXPECT_EQ(speech_busy->status, 503);
  expectDocumented(doc_, "POST /v1/audio/speech on a full queue", "/v1/audio/speech", "POST", *speech_busy);
  // The refusals must not disturb the requests accepted earlier, so both still have to end in 200.
  // Pointers let get() act on the original objects instead of copies.
  for (auto* answer : {&in_progress, &queued}) {
    auto res = answer->get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

// With keys set, a request without one is answered 401 as described.
TEST_F(OpenApiTest, UnauthorizedMatchesTheDescription) {
  ASSERT_TRUE(doc_.loaded());
  const fs::path keys = root_.path() / "keys";
  // Written before Start(), because the configuration passed there already names this file.
  testing::WriteFile(keys, "sk-1\n");
  Start("api_keys_file: " + keys.string() + "\n");
  const struct {
    const char* method;
    const char* target;
    const char* path;
    std::string body;
  } cases[] = {
      {"POST", "/v1/getaudio", "/v1/getaudio", Audio("download", "hello")},
      {"GET", "/v1/voices", "/v1/voices", ""},
      {"POST", "/v1/audio/speech", "/v1/audio/speech", R"({"input":"hello"})"},
      {"GET", "/v1/audio/speech?input=hello", "/v1/audio/speech", ""},
      {"GET", "/v1/models", "/v1/models", ""},
  };
  for (const auto& c : cases) {
    auto res = testing::Http(port_, c.method, c.target, c.body);
    ASSERT_TRUE(res) << c.target;
    // The same getaudio request without a key gets 200 in the first test, so the refusal here
    // comes from the configured keys.
    EXPECT_EQ(res->status, 401) << c.target;
    expectDocumented(doc_, std::string(c.method) + " " + c.target, c.path, c.method, *res);
  }
}

}  // namespace
}  // namespace tts
