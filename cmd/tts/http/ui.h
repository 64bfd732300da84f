// SPDX-License-Identifier: MIT
// The page to try the service in a browser, served at the configured
// ui_path, and the two documents below it that the page reads:
//   <ui_path>               the page (HTML with its style and script inside)
//   <ui_path>/info.json     the service's version and voice, where the
//                           OpenAPI description is, and the longest message
//   <ui_path>/openapi.yaml  the OpenAPI description of the HTTP interface
// Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/tts/http/router.h"

namespace tts {

// The body of <ui_path>/info.json; max_message_length 0 (no bound) is left
// out.
std::string uiInfo(std::string_view ui_path, std::string_view version, std::string_view voice,
                   size_t max_message_length = 0);

// The answer to GET (or, with head, HEAD) of kind kUiPage, kUiInfo or
// kUiOpenApi; info is the body of info.json.
std::string uiAnswer(RouteKind kind, unsigned version, bool keep_alive, bool head, std::string_view info);

}  // namespace tts
