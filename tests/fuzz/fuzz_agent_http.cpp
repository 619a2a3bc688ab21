// relay-agent's HTTP/1.1 request reader (tools/agent/http.cpp), fed through
// a SOCK_SEQPACKET socketpair: every record is one recv, so the input
// chooses where the reads cut the stream without touching the reader.
// Input: a byte picking the body limit, a byte picking the cut size (0: one
// read), then the stream. Requests are read until one fails; each request
// read must be well formed and survive being written back and read again.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/http/http.h"
#include "tests/fuzz/check.h"
#include "tools/agent/http.h"

namespace {

constexpr size_t kMaxRecords = 64;
constexpr size_t kMaxRecord = 60 * 1024;  // below the reader's 64 KiB recv

struct Pair {
  int rd = -1, wr = -1;
  Pair() {
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0);
    rd = sv[0];
    wr = sv[1];
    // Room for every record at once: the writer never waits for the reader.
    int big = 4 << 20;
    if (setsockopt(wr, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
      (void)setsockopt(wr, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    fcntl(wr, F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    close(rd);
    close(wr);
  }
  // Sends s in records of piece bytes, then ends the stream. What the
  // socket cannot take is left out (the reader sees an early end).
  void Feed(std::string_view s, size_t piece) {
    if (piece == 0) piece = kMaxRecord;
    piece = std::max(piece, (s.size() + kMaxRecords - 1) / kMaxRecords);
    piece = std::min(piece, kMaxRecord);
    while (!s.empty()) {
      size_t n = std::min(piece, s.size());
      if (send(wr, s.data(), n, MSG_NOSIGNAL) != ssize_t(n)) break;
      s.remove_prefix(n);
    }
    shutdown(wr, SHUT_WR);
  }
};

bool trimmed(std::string_view v) {
  return v.empty() || (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' &&
                       v.back() != '\t');
}

void checkRequest(const agent::HttpRequest& r, size_t maxBody) {
  FUZZ_CHECK(http::IsToken(r.method));
  FUZZ_CHECK(!r.target.empty() && r.target[0] == '/');
  for (unsigned char c : r.target) FUZZ_CHECK(c > 0x20 && c != 0x7f);
  FUZZ_CHECK(r.minor == 0 || r.minor == 1);
  FUZZ_CHECK(r.headers.size() <= 200);
  FUZZ_CHECK(r.body.size() <= maxBody);
  bool chunked = false;
  for (const auto& [k, v] : r.headers) {
    FUZZ_CHECK(http::IsToken(k));
    FUZZ_CHECK(trimmed(v));
    for (char c : v) FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
    if (agent::EqualFold(k, "transfer-encoding")) chunked = true;
  }
  if (!chunked) {
    // Every listed length is the same one; the first says it.
    std::string cl = r.Get("content-length");
    cl = cl.substr(0, cl.find(','));
    FUZZ_CHECK(r.body.size() == size_t(std::strtoll(cl.c_str(), nullptr, 10)));
  }

  // What goes on the tunnel: a subsequence, without the hop-by-hop names.
  auto e2e = agent::EndToEnd(r.headers);
  size_t j = 0;
  for (const auto& kv : e2e) {
    while (j < r.headers.size() && r.headers[j] != kv) j++;
    FUZZ_CHECK(j < r.headers.size());
    j++;
    for (const char* n : {"connection", "transfer-encoding", "host", "expect", "content-length",
                          "keep-alive", "te", "upgrade"})
      FUZZ_CHECK(!agent::EqualFold(kv.first, n));
  }
}

// The request written back in the plainest framing.
std::string rewrite(const agent::HttpRequest& r, size_t* headerCount, size_t* headerBytes) {
  std::string s = r.method + " " + r.target + (r.minor ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  *headerCount = 0;
  *headerBytes = 0;
  for (const auto& [k, v] : r.headers) {
    if (agent::EqualFold(k, "transfer-encoding") || agent::EqualFold(k, "content-length"))
      continue;
    s += k + ":" + v + "\r\n";
    ++*headerCount;
    *headerBytes += k.size() + 1 + v.size();
  }
  std::string cl = "Content-Length:" + std::to_string(r.body.size());
  s += cl + "\r\n\r\n";
  ++*headerCount;
  *headerBytes += cl.size();
  s.append(r.body.begin(), r.body.end());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxRecords * kMaxRecord) return 0;
  static const size_t kBodies[] = {0, 16, 4096, 1 << 20};
  const size_t maxBody = kBodies[data[0] & 3];
  const size_t piece = data[1];
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  Pair p;
  p.Feed(stream, piece);
  agent::HttpConn c(p.rd);
  for (int i = 0; i < 16; i++) {
    agent::HttpRequest req;
    std::string why;
    auto rc = c.ReadRequest(&req, &why, maxBody);
    if (rc != agent::HttpConn::Read::kOk) {
      FUZZ_CHECK(rc == agent::HttpConn::Read::kClosed || !why.empty());
      break;
    }
    checkRequest(req, maxBody);

    size_t n = 0, bytes = 0;
    std::string again = rewrite(req, &n, &bytes);
    if (n > 200 || bytes > 250 * 1024) continue;
    Pair q;
    q.Feed(again, 0);
    agent::HttpConn c2(q.rd);
    agent::HttpRequest back;
    FUZZ_CHECK(c2.ReadRequest(&back, &why, maxBody) == agent::HttpConn::Read::kOk);
    FUZZ_CHECK(back.method == req.method && back.target == req.target &&
               back.minor == req.minor && back.body == req.body);
    FUZZ_CHECK(back.headers.size() == n);
  }
  return 0;
}
