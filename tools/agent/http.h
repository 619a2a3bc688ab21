// The application side of relay-agent: HTTP/1.1 on one blocking socket.
// HttpConn reads requests (Content-Length or chunked bodies, keep-alive,
// pipelining) and ResponseWriter writes one response as it is produced,
// sending every piece at once so event streams stay live.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"

namespace agent {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // origin form: path and query
  int minor = 1;       // HTTP/1.minor
  HeaderList headers;  // as received, in order, values trimmed
  base::ByteVec body;
  bool keepAlive = true;

  // First value of a header, matched without case; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

bool EqualFold(std::string_view a, std::string_view b);

// The request headers that belong on the tunnel: everything but the
// hop-by-hop ones, the names listed in Connection, Host and Expect.
HeaderList EndToEnd(const HeaderList& h);

// Why the agent must not answer req ("" when it may): a web page in a local
// browser must not reach the upstream through it, by a name rebound to
// loopback (Host names another site) or by a cross-site request (Origin).
// Host must name listen (host:port) or localhost, at listen's port when it
// carries one; Origin, when sent, the same over http.
std::string LocalOnly(const HttpRequest& req, std::string_view listen);

class HttpConn {
 public:
  // Takes no ownership of fd.
  explicit HttpConn(int fd) : fd_(fd) {}

  enum class Read { kOk, kClosed, kBad, kTooLarge, kUnsupported };
  // Reads the next request whole. kClosed: the peer ended the connection
  // (or went idle) between requests. On kBad/kTooLarge/kUnsupported *why
  // says what, and the connection must be closed after answering.
  Read ReadRequest(HttpRequest* req, std::string* why, size_t maxBody);

  // All of s or false.
  bool WriteAll(std::string_view s);
  int fd() const { return fd_; }

 private:
  bool fill();
  // One line without its CRLF (or bare LF); false on EOF or past limit.
  bool readLine(std::string* line, size_t limit, bool* tooLong);
  bool readExact(size_t n, base::ByteVec* out);

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// One response. Body framing: Content-Length when the upstream announced
// one, else chunked for HTTP/1.1, else the end of the connection.
class ResponseWriter {
 public:
  ResponseWriter(HttpConn& c, const HttpRequest& req) : conn_(c), req_(req) {}

  // headers: the upstream's, hop-by-hop ones are dropped here.
  bool Head(int status, const HeaderList& headers);
  bool Body(std::span<const uint8_t> p);
  // Completes the body; false when the response could not be completed
  // (the connection must then be closed).
  bool End();
  // A short text response (agent errors such as 502).
  bool Simple(int status, std::string_view text);
  // The response cannot be completed: the connection must be closed, which
  // tells the application that the body is cut short.
  void Abort() {
    failed_ = true;
    reusable_ = false;
  }

  bool headSent() const { return headSent_; }
  // Whether the connection may carry another request.
  bool reusable() const { return reusable_; }

 private:
  HttpConn& conn_;
  const HttpRequest& req_;
  bool headSent_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  int64_t length_ = -1;  // announced Content-Length
  int64_t sent_ = 0;
  bool reusable_ = false;
  bool failed_ = false;
};

const char* ReasonPhrase(int status);

}  // namespace agent
