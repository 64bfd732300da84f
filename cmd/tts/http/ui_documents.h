// SPDX-License-Identifier: MIT
// The documents built into the binary from the repository's files (by
// cmake/embed_documents.cmake): the page to try the service in a browser
// (cmd/tts/http/ui/index.html) and the OpenAPI description of the HTTP
// interface (docs/openapi.yaml).
#pragma once

#include <string_view>

namespace tts {

std::string_view uiPage();
// The page's Content-Security-Policy: only its own origin, and of inline
// code only the page's own style and script, named by their SHA-256.
std::string_view uiPagePolicy();
std::string_view openApiDocument();

}  // namespace tts
