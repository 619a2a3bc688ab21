// The upstream HTTP client: one process-wide pool of libcurl handles (each
// keeps its live connection between exchanges), no proxy, no decoding, no
// headers of curl's own, one deadline per exchange. Redirects are followed
// here, not by curl: exactly 301, 302, 303, 307 and 308 with a non-empty
// Location, at most 10 times; every other response is final.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/meta/frame.h"

namespace relay {

struct UpstreamRequest {
  std::string method;
  std::string url;
  // Sent exactly as given, in order (Host included).
  std::vector<std::pair<std::string, std::string>> headers;
  base::Bytes body;
  std::chrono::steady_clock::time_point deadline;
};

// Receives one exchange. OnHead comes once, for the final response only;
// OnBody only carries that response's body.
class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  virtual void OnHead(int64_t status, meta::Headers canonical) = 0;
  // false stops the exchange; Do then returns the sink's own error.
  virtual bool OnBody(std::span<const uint8_t> p) = 0;
};

// How one exchange ended.
struct UpstreamResult {
  base::OptError err;  // none: the final response arrived whole
  // The exchange failed before any byte of the request left for the
  // upstream (unreachable, unresolvable, failed handshake): the upstream
  // never saw it, so trying again may succeed.
  bool nothingSent = false;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  // Runs one exchange; an error before OnHead is a send failure, after it
  // a body read failure.
  UpstreamResult Do(const UpstreamRequest& req, UpstreamSink& sink);

 private:
  void* take();
  void give(void* h);
  std::mutex mu_;
  std::vector<void*> idle_;  // CURL* handles with their live connections
};

// An HTTP token (RFC 9110): what methods and header names must be.
bool IsToken(std::string_view s);
// "Get", "Post": the operation word of error texts.
std::string OpWord(std::string_view method);
// First letter and each letter after '-' upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace relay
