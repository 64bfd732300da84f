// SPDX-License-Identifier: MIT
#include "cmd/tts/http/ui.h"

#include <nlohmann/json.hpp>

#include "cmd/tts/http/ui_documents.h"

namespace tts {
namespace {

// The page and its documents change only with the binary; "no-cache" has a
// browser ask again each time, so an upgrade is seen at once.
constexpr std::string_view kCacheControl = "no-cache";

}  // namespace

std::string uiInfo(std::string_view ui_path, std::string_view version, std::string_view voice,
                   size_t max_message_length) {
  nlohmann::json info = {
      {"version", version},
      {"voice", voice},
      {"openapi", std::string(ui_path) + "/openapi.yaml"},
  };
  if (max_message_length > 0) info["max_message_length"] = max_message_length;
  // Texts that are not UTF-8 (a version file is only bytes) get U+FFFD.
  return info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string uiAnswer(RouteKind kind, unsigned version, bool keep_alive, bool head, std::string_view info) {
  // JSON and YAML are UTF-8 by definition: their types take no charset.
  if (kind == RouteKind::kUiPage) {
    return formatAnswer(version, keep_alive, head, 200,
                        {{"Content-Type", "text/html; charset=utf-8"},
                         {"Cache-Control", kCacheControl},
                         {"Content-Security-Policy", uiPagePolicy()},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Referrer-Policy", "no-referrer"}},
                        uiPage());
  }
  if (kind == RouteKind::kUiInfo) {
    return formatAnswer(version, keep_alive, head, 200,
                        {{"Content-Type", "application/json"},
                         {"Cache-Control", kCacheControl},
                         {"X-Content-Type-Options", "nosniff"}},
                        info);
  }
  return formatAnswer(version, keep_alive, head, 200,
                      {{"Content-Type", "application/yaml"},
                       {"Cache-Control", kCacheControl},
                       {"X-Content-Type-Options", "nosniff"}},
                      openApiDocument());
}

}  // namespace tts
