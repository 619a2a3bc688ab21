/*
 * Plain string helpers for HTTP names: a token check built from a per-character test, method and
 * header-name case rewriting that depend on it, and a fixed lookup of connection-specific header
 * names.
 */
#include "internal/http/http.h"

#include <cctype>
#include <cstdint>

namespace http {

namespace {

// Only ASCII letters and digits pass the range tests, so a byte of 0x80 or above is never a token
// character.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

std::string OpWord(std::string_view method) {
  std::string s(method);
  // The loop starts at 1, so the first character is kept as given: "GET" gives "Get", while "get"
  // stays "get".
  for (size_t i = 1; i < s.size(); i++) s[i] = char(tolower(uint8_t(s[i])));
  return s;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // A name with a space, or an empty name, comes back unchanged.
  if (!IsToken(name)) return std::string(name);
  std::string s(name);
  bool upper = true;
  for (char& c : s) {
    c = upper ? char(toupper(uint8_t(c))) : char(tolower(uint8_t(c)));
    // The flag is set from the character just written, so "content-TYPE" gives "Content-Type".
    upper = c == '-';
  }
  return s;
}

bool IsHopByHop(std::string_view lower) {
  static constexpr std::string_view kNames[] = {
      "te",         "host",       "trailer",        "upgrade",           "connection",
      "keep-alive", "content-length", "transfer-encoding", "proxy-authenticate",
      "proxy-authorization"};
  // Matching is exact, so "Host" is not found; the caller must lower-case first.
  for (auto n : kNames)
    if (n == lower) return true;
  return false;
}

}  // namespace http
