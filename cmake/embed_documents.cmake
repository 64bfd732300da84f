# SPDX-License-Identifier: MIT
# Builds the documents the HTTP layer serves from its own binary into a C++
# source file (see cmd/tts/http/ui_documents.h):
#   cmake -DPAGE=index.html -DOPENAPI=openapi.yaml -DOUTPUT=ui_documents.cpp -P embed_documents.cmake
# The page's Content-Security-Policy is made here too: it admits the page's
# one inline <style> and one inline <script> by the SHA-256 of their text, so
# no other inline code (an injected one) would run.

# Base64 (RFC 4648, padded) of the bytes written as hex digits in `hex`.
function(base64_of_hex hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hex_length)
  set(result "")
  set(i 0)
  while(i LESS hex_length)
    math(EXPR left "${hex_length} - ${i}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${i} ${take} group)
    # Pad the group to three bytes; the padding's characters become "=".
    set(chars 4)
    if(take EQUAL 2)
      string(APPEND group "0000")
      set(chars 2)
    elseif(take EQUAL 4)
      string(APPEND group "00")
      set(chars 3)
    endif()
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      if(chars GREATER 0)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 char)
        string(APPEND result "${char}")
        math(EXPR chars "${chars} - 1")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The CSP source "'sha256-...'" of the text of the one <tag> element of html.
function(inline_hash html tag out)
  string(FIND "${html}" "<${tag}>" open)
  string(FIND "${html}" "<${tag}>" last_open REVERSE)
  string(FIND "${html}" "</${tag}>" close)
  if(open EQUAL -1 OR close LESS open OR NOT last_open EQUAL open)
    message(FATAL_ERROR "${PAGE}: the page needs exactly one <${tag}> element, written without attributes")
  endif()
  string(LENGTH "<${tag}>" tag_length)
  math(EXPR start "${open} + ${tag_length}")
  math(EXPR length "${close} - ${start}")
  string(SUBSTRING "${html}" ${start} ${length} text)
  string(SHA256 digest "${text}")
  base64_of_hex("${digest}" encoded)
  set(${out} "'sha256-${encoded}'" PARENT_SCOPE)
endfunction()

# A C++ array initializer of the bytes of file.
function(byte_list file out)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

file(READ "${PAGE}" page)
inline_hash("${page}" style style_hash)
inline_hash("${page}" script script_hash)
# Only the page's own origin: its inline style and script by hash, requests
# (info.json, audio) to the same origin, and the audio it received played
# and saved from the blob: URL it made of it.
set(policy "default-src 'self'; script-src ${script_hash}; style-src ${style_hash}; img-src 'self' data:; media-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'")

byte_list("${PAGE}" page_bytes)
byte_list("${OPENAPI}" openapi_bytes)
file(WRITE "${OUTPUT}.tmp" "// Made by cmake/embed_documents.cmake from ${PAGE} and ${OPENAPI}.
#include \"cmd/tts/http/ui_documents.h\"

namespace tts {
namespace {

const unsigned char kPage[] = {${page_bytes}};
const unsigned char kOpenApi[] = {${openapi_bytes}};

}  // namespace

std::string_view uiPage() { return {reinterpret_cast<const char*>(kPage), sizeof kPage}; }
std::string_view uiPagePolicy() { return \"${policy}\"; }
std::string_view openApiDocument() { return {reinterpret_cast<const char*>(kOpenApi), sizeof kOpenApi}; }

}  // namespace tts
")
# Touched only when changed, so an unchanged page recompiles nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
