// SPDX-License-Identifier: MIT
// libFuzzer target for the text and JSON log line formats. The input gives,
// through FuzzedDataProvider, a level and a time (from its end), a message
// and then field names and values. Besides crashes and sanitizer reports it
// checks that
// - both formats write exactly one line,
// - a text value reads back, by the quoting rules of the format, as the
//   bytes it was made from,
// - a JSON line is one valid JSON object with one member per key, and valid
//   UTF-8 texts come back unchanged.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "pkg/logging/json_formatter.h"
#include "pkg/logging/text_formatter.h"
#include "pkg/logging/utf8.h"

namespace {

using tts::logging::Fields;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the format writes lower-case digits only
}

// Reads a text value back: as it is, or from between quotes with the escapes
// \" \\ \a \b \f \n \r \t \v \xHH (one byte) \uHHHH \UHHHHHHHH (one rune).
bool ReadTextValue(std::string_view in, std::string& out) {
  out.clear();
  if (in.empty() || in[0] != '"') {
    out = in;
    return in.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._/@^+") == std::string_view::npos;
  }
  if (in.size() < 2 || in.back() != '"') return false;
  in = in.substr(1, in.size() - 2);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '"') return false;
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (++i == in.size()) return false;
    const char e = in[i];
    const char* simple = "\"\\abfnrtv";
    const char* value = "\"\\\a\b\f\n\r\t\v";
    if (const char* at = std::strchr(simple, e); at != nullptr && e != '\0') {
      out += value[at - simple];
      continue;
    }
    const int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= in.size()) return false;
    uint32_t r = 0;
    for (int k = 1; k <= digits; ++k) {
      const int h = Hex(in[i + k]);
      if (h < 0) return false;
      r = r * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(r);
    } else {
      tts::logging::AppendRune(out, r);
    }
  }
  return true;
}

bool ValidUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto level = static_cast<tts::logging::Level>(in.ConsumeIntegralInRange<int>(0, 6));
  // 1970 to about 2190.
  const auto time = std::chrono::system_clock::time_point(
      std::chrono::seconds(in.ConsumeIntegralInRange<int64_t>(0, int64_t{7} << 30)));
  const bool service_keys = in.ConsumeBool();
  const std::string message = in.ConsumeRandomLengthString(4096);
  Fields fields;
  while (in.remaining_bytes() > 0) {
    std::string name = in.ConsumeRandomLengthString(64);
    fields[std::move(name)] = in.ConsumeRandomLengthString(1024);
  }
  const tts::logging::Entry entry{time, level, message, &fields};

  // Text: names come from the code and are written as they are.
  const auto text = tts::logging::TextFormatter().Format(entry);
  Require(text.has_value(), "the text format never fails");
  bool plain_names = true;
  for (const auto& [name, value] : fields) plain_names &= name.find('\n') == std::string::npos;
  if (plain_names) Require(text->find('\n') == text->size() - 1, "a text line is one line");
  std::string quoted;
  std::string back;
  std::vector<const std::string*> values = {&message};
  for (const auto& [name, value] : fields) values.push_back(&value);
  for (const std::string* v : values) {
    quoted.clear();
    tts::logging::AppendTextValue(quoted, *v);
    Require(quoted.find('\n') == std::string::npos, "a text value has no line feed");
    Require(ReadTextValue(quoted, back), "a text value is well formed");
    Require(back == *v, "a text value reads back as its bytes");
  }

  // JSON.
  tts::logging::JsonFormatter::Options options;
  if (service_keys) options = {"@timestamp", "message"};
  const auto json = tts::logging::JsonFormatter(options).Format(entry);
  Require(json.has_value(), "the JSON format never fails");
  Require(json->find('\n') == json->size() - 1, "a JSON line is one line");
  size_t keys = 0;  // counted as read: parse keeps only one of equal names
  const auto parsed = nlohmann::json::parse(
      *json,
      [&keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) ++keys;
        return true;
      },
      false);
  Require(!parsed.is_discarded() && parsed.is_object(), "a JSON line is an object");
  // Names come from the code; ill-formed ones would all read U+FFFD.
  bool utf8_names = true;
  for (const auto& [name, value] : fields) utf8_names &= ValidUtf8(name);
  // A field named like a fixed key is written as "fields.<name>", replacing
  // any field of that name.
  std::set<std::string> names;
  for (const auto& [name, value] : fields) {
    const bool fixed = name == options.time_key || name == "level" || name == options.message_key;
    names.insert(fixed ? "fields." + name : name);
  }
  if (utf8_names) Require(keys == 3 + names.size() && parsed.size() == keys, "one member per name");
  if (ValidUtf8(message)) Require(parsed[options.message_key] == message, "the message comes back");
  return 0;
}
