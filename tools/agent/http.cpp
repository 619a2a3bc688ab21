/*
 * Reads HTTP/1.x requests from a socket into HttpRequest with bounds on line, header and body
 * sizes, and checks that a request is addressed to this local agent. It removes hop-by-hop headers
 * before forwarding and writes answers framed by Content-Length or chunked coding. HttpConn
 * buffers input in buf_, with pos_ marking the first unread byte. ResponseWriter expects Head,
 * then any number of Body calls, then End; after a failed write, failed_ makes later calls return
 * false and the connection is not reused.
 */
#include "tools/agent/http.h"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "internal/http/http.h"

namespace agent {
namespace {

// Above 64 KiB, so a request line holding a path of the full allowed size plus the method and
// version still fits.
constexpr size_t kMaxLine = 70 * 1024;  // the tunnel allows 64 KiB paths
constexpr size_t kMaxHeaderBytes = 256 * 1024;
constexpr size_t kMaxHeaders = 200;

// Strips only spaces and tabs, the whitespace allowed around header values and list elements.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists word.
bool listHas(std::string_view v, std::string_view word) {
  while (!v.empty()) {
    size_t c = v.find(',');
    // Elements are trimmed and compared case-insensitively. Example: "keep-alive, Close" lists
    // "close".
    if (EqualFold(trim(v.substr(0, c)), word)) return true;
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
  return false;
}

bool parseDecimal(std::string_view s, int64_t* out) {
  // Eighteen digits stay below 10^18, so v * 10 + digit cannot overflow int64. Signs and inner
  // spaces are rejected.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// A fixed set of names. The names a Connection header lists are removed separately in EndToEnd.
bool isHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "connection", "keep-alive", "proxy-connection",   "transfer-encoding",  "te",
      "trailer",    "upgrade",    "proxy-authenticate", "proxy-authorization"};
  for (auto n : kNames)
    if (EqualFold(name, n)) return true;
  return false;
}

}  // namespace

// Folds only ASCII A–Z; every other byte must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Returns the first match. An absent header and an empty value both give "", so Has is needed to
// tell them apart.
std::string HttpRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

// host[:port] or [v6][:port], the host lower-cased without brackets; false
// when malformed.
bool splitAuthority(std::string_view a, std::string* host, std::string* port) {
  // Bracketed form: the host is what lies between the brackets, and after ']' only nothing or
  // ":port" is allowed.
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    *host = lower(a.substr(1, close - 1));
    a = a.substr(close + 1);
    if (a.empty()) return true;
    if (!a.starts_with(':')) return false;
    *port = a.substr(1);
    return true;
  }
  // Unbracketed form allows one colon at most, so a bare IPv6 address is malformed. The port is
  // not checked to be numeric, and ":8080" yields an empty host.
  auto colon = a.find(':');
  *host = lower(a.substr(0, colon));
  if (colon != std::string_view::npos) {
    *port = a.substr(colon + 1);
    if (port->find(':') != std::string::npos) return false;
  }
  return true;
}

// inet_pton returns 1 only for a valid address; 16 bytes hold an IPv6 address.
bool ipLiteral(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

std::string LocalOnly(const HttpRequest& req, std::string_view listen) {
  std::string lhost, lport;
  // The result is ignored: whatever host and port could be split are used as they are.
  splitAuthority(listen, &lhost, &lport);
  const bool wildcard = lhost.empty() || lhost == "0.0.0.0" || lhost == "::";
  auto ours = [&](std::string_view authority) {
    std::string host, port;
    if (authority.empty() || !splitAuthority(authority, &host, &port)) return false;
    // A Host without a port is accepted, whatever port the listener has.
    if (!port.empty() && port != lport) return false;
    // A wildcard listener answers on every address it has; a literal address
    // cannot be rebound, only a name can.
    return host == "localhost" || host == lhost || (wildcard && ipLiteral(host));
  };
  if (!req.Has("host")) {
    if (req.minor == 0) return "";  // HTTP/1.0 may go without
    return "forbidden: no Host";
  }
  if (!ours(req.Get("host"))) return "forbidden: Host " + req.Get("host") + " is not this agent";
  if (!req.Has("origin")) return "";
  std::string origin = req.Get("origin");
  constexpr std::string_view kHttp = "http://";
  if (origin.size() > kHttp.size() && EqualFold(origin.substr(0, kHttp.size()), kHttp) &&
      ours(std::string_view(origin).substr(kHttp.size())))
    return "";
  return "forbidden: cross-site request from " + origin;
}

bool HttpRequest::Has(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

// Drops the fixed hop-by-hop names, Host, Expect and Content-Length, plus every name listed in any
// Connection header. Example: "Connection: close, X-Trace" also removes X-Trace.
HeaderList EndToEnd(const HeaderList& h) {
  std::vector<std::string> listed;  // extra hop-by-hop names named by Connection
  for (const auto& [k, v] : h) {
    if (!EqualFold(k, "connection")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t c = rest.find(',');
      auto w = trim(rest.substr(0, c));
      if (!w.empty()) listed.emplace_back(w);
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  HeaderList out;
  for (const auto& kv : h) {
    const auto& k = kv.first;
    if (isHopByHop(k) || EqualFold(k, "host") || EqualFold(k, "expect") ||
        EqualFold(k, "content-length"))
      continue;
    bool drop = false;
    for (const auto& l : listed)
      if (EqualFold(k, l)) drop = true;
    if (!drop) out.push_back(kv);
  }
  return out;
}

bool HttpConn::fill() {
  // The consumed prefix is erased only once it is at least half the buffer, so each byte is moved
  // a bounded number of times.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[64 * 1024];
  for (;;) {
    // One recv per call, up to 64 KiB; fill returns once anything arrives.
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, size_t(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;  // EOF, error or the idle time-out
  }
}

bool HttpConn::readLine(std::string* line, size_t limit, bool* tooLong) {
  *tooLong = false;
  // The scan restarts where it left off, so each byte is searched for LF once.
  size_t scanned = 0;  // relative to pos_: fill() may move the buffer
  for (;;) {
    size_t lf = buf_.find('\n', pos_ + scanned);
    if (lf != std::string::npos) {
      size_t end = lf;
      // A bare LF also ends a line. The end > pos_ check keeps a CR that belongs to this line.
      if (end > pos_ && buf_[end - 1] == '\r') end--;
      line->assign(buf_, pos_, end - pos_);
      pos_ = lf + 1;
      return true;
    }
    scanned = buf_.size() - pos_;
    // Only bytes buffered without any LF count toward the limit.
    if (scanned > limit) {
      *tooLong = true;
      return false;
    }
    if (!fill()) return false;
  }
}

bool HttpConn::readExact(size_t n, base::ByteVec* out) {
  // Drains what is buffered, then refills until n bytes are taken. On failure out keeps the bytes
  // already appended.
  while (buf_.size() - pos_ < n) {
    size_t have = buf_.size() - pos_;
    out->insert(out->end(), buf_.begin() + long(pos_), buf_.end());
    n -= have;
    buf_.clear();
    pos_ = 0;
    if (!fill()) return false;
  }
  out->insert(out->end(), buf_.begin() + long(pos_), buf_.begin() + long(pos_ + n));
  pos_ += n;
  return true;
}

HttpConn::Read HttpConn::ReadRequest(HttpRequest* req, std::string* why, size_t maxBody) {
  *req = HttpRequest{};
  std::string line;
  bool tooLong = false;
  // Tolerate empty lines before a request, as clients may send after a body.
  for (int i = 0;; i++) {
    if (!readLine(&line, kMaxLine, &tooLong)) {
      if (tooLong) {
        *why = "request line too long";
        return Read::kTooLarge;
      }
      return Read::kClosed;
    }
    if (!line.empty()) break;
    // Up to nine empty lines in a row are skipped; the tenth ends the connection.
    if (i > 8) return Read::kClosed;
  }
  // Exactly two spaces are required: "GET /a HTTP/1.1" passes, "GET /a b HTTP/1.1" does not.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
    *why = "malformed request line";
    return Read::kBad;
  }
  req->method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);
  if (!http::IsToken(req->method)) {
    *why = "bad method";
    return Read::kBad;
  }
  if (version == "HTTP/1.1") {
    req->minor = 1;
  } else if (version == "HTTP/1.0") {
    req->minor = 0;
  } else {
    *why = "unsupported HTTP version";
    return Read::kUnsupported;
  }
  // Absolute form: keep only path and query, the relay picks the host.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') {
    *why = "request target must be a path";
    return Read::kBad;
  }
  // Rejects control bytes, space and DEL; bytes at 0x80 and above are let through.
  for (unsigned char c : target)
    if (c < 0x21 || c == 0x7f) {
      *why = "bad request target";
      return Read::kBad;
    }
  req->target = std::move(target);

  size_t total = 0;
  for (;;) {
    if (!readLine(&line, kMaxLine, &tooLong)) {
      if (tooLong) {
        *why = "header line too long";
        return Read::kTooLarge;
      }
      *why = "connection ended inside the header";
      return Read::kClosed;
    }
    if (line.empty()) break;
    total += line.size();
    // Checked before the line is added, so at most kMaxHeaders headers are kept; total counts
    // lines without their CRLF.
    if (total > kMaxHeaderBytes || req->headers.size() >= kMaxHeaders) {
      *why = "header too large";
      return Read::kTooLarge;
    }
    size_t colon = line.find(':');
    // A name with a trailing space or a line starting with whitespace has a non-token name and is
    // refused.
    if (colon == std::string::npos || !http::IsToken(std::string_view(line).substr(0, colon))) {
      *why = "malformed header line";  // also rejects obsolete line folding
      return Read::kBad;
    }
    auto value = trim(std::string_view(line).substr(colon + 1));
    // readLine strips only a final CR, so one inside the value is still possible and is checked
    // here.
    for (char c : value)
      if (c == '\r' || c == '\0' || c == '\n') {
        *why = "bad header value";
        return Read::kBad;
      }
    req->headers.emplace_back(line.substr(0, colon), std::string(value));
  }

  std::string conn;
  for (const auto& [k, v] : req->headers)
    if (EqualFold(k, "connection")) conn += v + ",";
  // All Connection values are joined into one list. HTTP/1.1 stays open unless "close" is listed;
  // HTTP/1.0 only when "keep-alive" is.
  req->keepAlive = req->minor == 1 ? !listHas(conn, "close") : listHas(conn, "keep-alive");

  bool chunked = false;
  int64_t length = 0;
  bool haveLength = false;
  for (const auto& [k, v] : req->headers) {
    if (EqualFold(k, "transfer-encoding")) {
      // Only a single "chunked" coding is accepted; a second Transfer-Encoding header is refused.
      if (!EqualFold(trim(v), "chunked") || chunked) {
        *why = "unsupported transfer encoding";
        return Read::kUnsupported;
      }
      chunked = true;
    } else if (EqualFold(k, "content-length")) {
      std::string_view rest = v;
      while (true) {
        size_t c = rest.find(',');
        int64_t n = 0;
        // A list such as "5, 5" is accepted when every value agrees, across headers too; "5, 6" is
        // bad.
        if (!parseDecimal(trim(rest.substr(0, c)), &n) || (haveLength && n != length)) {
          *why = "bad content length";
          return Read::kBad;
        }
        length = n;
        haveLength = true;
        if (c == std::string_view::npos) break;
        rest.remove_prefix(c + 1);
      }
    }
  }
  // With both present the body is read as chunked and the length is ignored.
  if (chunked && haveLength) req->keepAlive = false;  // ambiguous framing: no reuse
  // A chunked body is checked chunk by chunk below instead.
  if (!chunked && length > int64_t(maxBody)) {
    *why = "request body too large";
    return Read::kTooLarge;
  }
  bool expectsBody = chunked || length > 0;
  // Sent before the body is read, only for HTTP/1.1 with a body expected and 100-continue listed.
  if (expectsBody && req->minor == 1 && listHas(req->Get("expect"), "100-continue") &&
      !WriteAll("HTTP/1.1 100 Continue\r\n\r\n"))
    return Read::kClosed;

  if (!chunked) {
    if (length > 0 && !readExact(size_t(length), &req->body)) {
      *why = "connection ended inside the body";
      return Read::kClosed;
    }
    return Read::kOk;
  }
  for (;;) {
    if (!readLine(&line, 1024, &tooLong)) {
      *why = tooLong ? "chunk size line too long" : "connection ended inside the body";
      return tooLong ? Read::kBad : Read::kClosed;
    }
    // Chunk extensions after ';' are ignored.
    auto sz = trim(std::string_view(line).substr(0, line.find(';')));
    // At most 15 hex digits keep n below 2^60, so n * 16 cannot overflow and the sum with the body
    // size stays in range.
    if (sz.empty() || sz.size() > 15) {
      *why = "bad chunk size";
      return Read::kBad;
    }
    uint64_t n = 0;
    for (char c : sz) {
      int d = (c >= '0' && c <= '9')                     ? c - '0'
              : ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') ? (c | 0x20) - 'a' + 10
                                                         : -1;
      if (d < 0) {
        *why = "bad chunk size";
        return Read::kBad;
      }
      n = n * 16 + uint64_t(d);
    }
    if (n == 0) break;
    if (req->body.size() + n > maxBody) {
      *why = "request body too large";
      return Read::kTooLarge;
    }
    if (!readExact(size_t(n), &req->body) || !readLine(&line, 16, &tooLong)) {
      *why = "connection ended inside the body";
      return Read::kClosed;
    }
    // The chunk data must be followed directly by an empty line.
    if (!line.empty()) {
      *why = "missing chunk terminator";
      return Read::kBad;
    }
  }
  // Trailers are read and dropped: they do not fit the tunnel's request.
  for (size_t i = 0;; i++) {
    // Trailer lines are bounded by kMaxHeaders; a closed connection here counts as a bad request,
    // not as closed.
    if (!readLine(&line, kMaxLine, &tooLong) || i > kMaxHeaders) {
      *why = "bad trailer";
      return Read::kBad;
    }
    if (line.empty()) break;
  }
  return Read::kOk;
}

bool HttpConn::WriteAll(std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE. Partial sends are
    // resumed; a zero return counts as failure.
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

namespace {

// Sends the whole iovec array with as few sendmsg calls as possible and edits the caller's array.
// Example: lengths 5, 100, 2 and 50 bytes sent: the first entry is skipped, leaving 45 to advance
// the second, which becomes 55 long.
bool writeVec(int fd, iovec* iov, int cnt) {
  while (cnt > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = size_t(cnt);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t left = size_t(n);
    while (cnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      iov++;
      cnt--;
    }
    if (cnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

bool ResponseWriter::Head(int status, const HeaderList& headers) {
  headSent_ = true;
  // No body for HEAD, 1xx, 204 and 304. The status line repeats the request's minor version.
  bodyAllowed_ = !EqualFold(req_.method, "HEAD") && status >= 200 && status != 204 && status != 304;
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", req_.minor, status, ReasonPhrase(status));
  std::string announced;
  for (const auto& [k, v0] : headers) {
    std::string_view v = v0;
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    // A trailing CR is stripped first; headers with a non-token name or CR, LF or NUL left in the
    // value are dropped silently.
    if (!http::IsToken(k) || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      continue;
    if (isHopByHop(k)) continue;
    if (EqualFold(k, "content-length")) {
      // The given Content-Length is not copied; it is parsed and written again below from the
      // number.
      announced = std::string(trim(v));
      continue;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  int64_t n = -1;
  // An unparsable length is treated as unknown, which gives chunked coding for HTTP/1.1.
  bool lengthKnown = !announced.empty() && parseDecimal(announced, &n);
  if (bodyAllowed_) {
    if (lengthKnown) {
      length_ = n;
      out += fmt::format("Content-Length: {}\r\n", n);
    } else if (req_.minor == 1) {
      chunked_ = true;
      out += "Transfer-Encoding: chunked\r\n";
    }
  } else if (lengthKnown && status != 204) {
    out += fmt::format("Content-Length: {}\r\n", n);  // a HEAD answer tells the length
  }
  // Reuse needs keep-alive from the client and a body whose end the client can find.
  reusable_ = req_.keepAlive && (!bodyAllowed_ || chunked_ || length_ >= 0);
  if (!reusable_) {
    out += "Connection: close\r\n";
  } else if (req_.minor == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  // headSent_ is set even when the write fails.
  if (!conn_.WriteAll(out)) failed_ = true;
  return !failed_;
}

bool ResponseWriter::Body(std::span<const uint8_t> p) {
  if (failed_) return false;
  // A body for a bodyless answer is dropped and reported as written.
  if (!bodyAllowed_ || p.empty()) return true;
  if (length_ >= 0) {
    // Bytes past the declared length are cut off, not sent.
    if (sent_ + int64_t(p.size()) > length_) p = p.first(size_t(length_ - sent_));
    if (p.empty()) return true;
  }
  char sz[24];
  iovec iov[3];
  int cnt = 0;
  if (chunked_) {
    // Lowercase hex size: 300 bytes give "12c\r\n". Size, data and CRLF go out in one writeVec
    // call.
    int n = std::snprintf(sz, sizeof sz, "%zx\r\n", p.size());
    iov[cnt++] = {sz, size_t(n)};
  }
  iov[cnt++] = {const_cast<uint8_t*>(p.data()), p.size()};
  if (chunked_) iov[cnt++] = {const_cast<char*>("\r\n"), 2};
  if (!writeVec(conn_.fd(), iov, cnt)) {
    failed_ = true;
    reusable_ = false;
    return false;
  }
  sent_ += int64_t(p.size());
  return true;
}

bool ResponseWriter::End() {
  if (failed_) return false;
  if (chunked_ && bodyAllowed_ && !conn_.WriteAll("0\r\n\r\n")) failed_ = true;
  // A body shorter than the declared length makes End fail and rules out reuse.
  if (length_ >= 0 && bodyAllowed_ && sent_ != length_) failed_ = true;
  if (failed_) reusable_ = false;
  return !failed_;
}

bool ResponseWriter::Simple(int status, std::string_view text) {
  // The newline counts toward Content-Length: "forbidden" is sent as 10 bytes.
  std::string body(text);
  body += "\n";
  HeaderList h = {{"Content-Type", "text/plain; charset=utf-8"},
                  {"Content-Length", std::to_string(body.size())}};
  return Head(status, h) && Body(base::AsBytes(body)) && End();
}

const char* ReasonPhrase(int status) {
  // Known codes get their phrase; others get one by class, such as "Client Error" for 418.
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status < 300   ? "OK"
             : status < 400 ? "Redirect"
             : status < 500 ? "Client Error"
                            : "Server Error";
  }
}

}  // namespace agent
