// The upstream HTTP client: one process-wide pool of libcurl handles (each
// keeps its live connection between exchanges), no proxy, no decoding, no
// headers of curl's own, redirects followed up to 10, one deadline per
// exchange.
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

// Receives one exchange. OnHead comes once, for the final response only.
class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  virtual void OnHead(int64_t status, meta::Headers canonical) = 0;
  // false stops the exchange; Do then returns the sink's own error.
  virtual bool OnBody(std::span<const uint8_t> p) = 0;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  // Runs one exchange; an error before OnHead is a send failure, after it
  // a body read failure.
  base::Status Do(const UpstreamRequest& req, UpstreamSink& sink);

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
