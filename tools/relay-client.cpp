// relay-client: sends one request (or resume) through the tunnel and writes
// the response body to stdout or a file, the head and status to stderr.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "internal/base/flags.h"
#include "internal/codec/dcz.h"
#include "relay_version.h"
#include "tools/client/client.h"

namespace {

// "-" reads all of stdin; returns false only when the file cannot be opened.
bool readFile(const std::string& path, base::ByteVec* out) {
  if (path == "-") {
    out->assign(std::istreambuf_iterator<char>(std::cin), {});
    return true;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

// Returns 1, so that callers can write return die(...).
int die(const std::string& msg) {
  fprintf(stderr, "relay-client: %s\n", msg.c_str());
  return 1;
}

// One line on stderr while the body arrives, redrawn in place a few times a
// second; only on a terminal, so that logs and pipes see nothing of it.
class progressMeter {
 public:
  explicit progressMeter(bool on) : on_(on) {}

  // The response head's Content-Length, when it gives one.
  void Head(std::string_view headers) {
    // Goes through LF-separated lines, skipping those without a colon, and compares names
    // case-insensitively; the last Content-Length seen wins. strtoll skips the space after the
    // colon.
    headSeen_ = true;
    while (!headers.empty()) {
      auto nl = headers.find('\n');
      std::string_view line = headers.substr(0, nl);
      headers = nl == std::string_view::npos ? "" : headers.substr(nl + 1);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      for (char& c : name) c = char(tolower(uint8_t(c)));
      if (name != "content-length") continue;
      std::string v(line.substr(colon + 1));
      total_ = std::strtoll(v.c_str(), nullptr, 10);
    }
  }
  // Bytes the body holds before this conversation: a resume starts there.
  void Resumed(int64_t at) {
    // The rate then counts only this conversation's bytes. Example: resumed at 1 MiB and now at 3
    // MiB after 2 s gives (3 − 1) / 2 = 1 MiB/s.
    resumedAt_ = at;
    startAt_ = at;
    start_ = Clock::now();
  }
  void Bytes(int64_t at) {
    at_ = at;
    // At most one redraw per 200 ms; drawn_ starts at the clock's epoch, so the first call draws.
    if (on_ && Clock::now() - drawn_ >= std::chrono::milliseconds(200)) draw();
  }
  // Ends the line (drawn once at least, however quick the answer) before
  // other text goes to stderr.
  void Break() {
    // Nothing was drawn and nothing arrived, so no line is opened.
    if (!on_ || (!shown_ && !headSeen_ && at_ == 0)) return;
    draw();
    fputc('\n', stderr);
    shown_ = headSeen_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Divides by 1024 up to TiB: whole bytes below 1 KiB, one decimal above. Example: 1536 gives
  // "1.5 KiB".
  static std::string human(double n) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (n >= 1024 && u < 4) n /= 1024, u++;
    char b[32];
    snprintf(b, sizeof b, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
    return b;
  }
  void draw() {
    drawn_ = Clock::now();
    double secs = std::chrono::duration<double>(drawn_ - start_).count();
    std::string line = resumedAt_ > 0 ? "resumed at " + human(double(resumedAt_)) + ": " : "";
    line += human(double(at_));
    if (total_ >= 0) {
      line += " of " + human(double(total_));
      // The total_ > 0 test keeps a Content-Length of 0 from dividing by zero.
      if (total_ > 0) line += " (" + std::to_string(at_ * 100 / total_) + "%)";
    }
    if (secs > 0) line += ", " + human(double(at_ - startAt_) / secs) + "/s";
    // The carriage return goes back to the line start, and ESC [K erases what was left of the
    // longer old line.
    fprintf(stderr, "\r%s\x1b[K", line.c_str());
    fflush(stderr);
    shown_ = true;
  }

  bool on_;
  bool shown_ = false, headSeen_ = false;
  int64_t total_ = -1, at_ = 0, resumedAt_ = 0, startAt_ = 0;
  Clock::time_point start_ = Clock::now(), drawn_{};
};

// Returns 2 for a misused flag, apart from die's 1 for a failed run.
int usageError(const std::string& msg, const base::FlagSet& fs) {
  fprintf(stderr, "relay-client: %s\n\n%s", msg.c_str(), fs.Usage().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr, transportKind, caFile, certFile, certKeyFile, method, path, dataFile, enc,
      baseFile, keyText, out, eventID, serverName;
  std::vector<std::string> headers;
  bool insecure, hash, acceptZstd, resume, showVersion, silent;
  int64_t from, reconnect;
  base::Duration dialTimeout, idleTimeout;
  base::FlagSet fs("relay-client");
  fs.String(&addr, "addr", "127.0.0.1:28443", "relay address host:port");
  fs.String(&transportKind, "transport", "quic", "quic or tcp");
  fs.String(&caFile, "ca", "", "CA file to verify the relay's certificate");
  fs.Bool(&insecure, "insecure", false, "skip certificate verification");
  // -key already names the idempotency key.
  fs.String(&certFile, "cert", "", "client certificate (PEM) for a relay that requires one");
  fs.String(&certKeyFile, "cert-key", "", "the private key of -cert (PEM)");
  fs.String(&serverName, "server-name", "", "name to verify (default: the host of -addr)");
  // Both names write into the same variable, so whichever is given takes effect.
  fs.String(&serverName, "servername", "", "the same as -server-name");
  fs.Dur(&dialTimeout, "dial-timeout", std::chrono::seconds(5),
         "longest wait for a tunnel connection (0: no limit)");
  fs.Dur(&idleTimeout, "idle-timeout", std::chrono::seconds(120),
         "QUIC: close the connection after this long without traffic");
  fs.String(&method, "X", "GET", "HTTP method");
  fs.String(&path, "path", "/", "path and query");
  fs.List(&headers, "H", "request header \"Name: value\" (repeatable)");
  fs.String(&dataFile, "data", "", "request body file, - for stdin");
  fs.String(&enc, "enc", "identity", "body encoding: identity, zstd or dcz");
  fs.String(&baseFile, "base", "", "base file for -enc dcz");
  fs.Bool(&hash, "hash", false, "send the body's result hash");
  fs.String(&keyText, "key", "", "idempotency key: 64 hex digits, or random");
  fs.Bool(&acceptZstd, "accept-zstd", false, "accept a zstd-compressed downlink");
  fs.String(&out, "o", "", "write the body to this file instead of stdout");
  fs.Bool(&resume, "resume", false, "resume the response named by -key");
  fs.Int64(&from, "from", 0, "resume: body offset");
  fs.String(&eventID, "event-id", "", "resume: last event id seen");
  fs.Int64(&reconnect, "reconnect", 0, "resume by itself up to this many times after a break");
  fs.Func("cc", transport::QuicCongestionControl(), "QUIC congestion control: cubic, bbr, bbr2 or reno", transport::SetQuicCongestionControl);
  fs.Bool(&silent, "silent", false, "no progress meter on stderr (shown only on a terminal)");
  fs.Bool(&showVersion, "version", false, "print the version and exit");
  fs.Parse(argc, argv);
  if (showVersion) {
    printf("relay-client %s\n", RELAY_VERSION_TEXT);
    return 0;
  }
  if (transportKind != "quic" && transportKind != "tcp")
    return usageError("-transport must be quic or tcp, not \"" + transportKind + "\"", fs);
  // The two must be given together or not at all.
  if (certFile.empty() != certKeyFile.empty())
    return usageError("-cert and -cert-key go together", fs);

  client::Call call;
  call.method = method;
  call.path = path;
  call.acceptZstd = acceptZstd;
  call.resultHash = hash;
  for (const auto& h : headers) {
    auto colon = h.find(':');
    if (colon == std::string::npos) return die("bad header: " + h);
    std::string v = h.substr(colon + 1);
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    call.headers.emplace_back(h.substr(0, colon), v);
  }
  if (!dataFile.empty() && !readFile(dataFile, &call.body)) return die("cannot read " + dataFile);
  // The numbers follow Call's encoding field: 0 identity, 2 zstd, 3 dcz.
  if (enc == "identity") call.encoding = 0;
  else if (enc == "zstd") call.encoding = 2;
  else if (enc == "dcz") {
    call.encoding = 3;
    if (!readFile(baseFile, &call.base)) return die("dcz needs -base");
  } else return die("unknown encoding " + enc);
  // -reconnect without -key gets a random key, because a retry after a break resumes by key, and
  // with a zero key the kBroken case gives up at once.
  if (keyText == "random" || (keyText.empty() && reconnect > 0)) {
    call.idemKey = client::RandomKey();
  } else if (!keyText.empty()) {
    base::ByteVec k;
    // The hex must decode to exactly 32 bytes.
    if (!base::Unhex(keyText, &k) || k.size() != 32) return die("-key needs 64 hex digits");
    call.idemKey = codec::Hash::From(k.data());
  }
  if (resume && call.idemKey.IsZero()) return die("-resume needs -key");
  // Printed so that a broken run can be picked up later with -resume -key.
  if (!call.idemKey.IsZero()) fprintf(stderr, "key: %s\n", call.idemKey.String().c_str());

  FILE* sink = stdout;
  if (!out.empty() && !(sink = fopen(out.c_str(), "wb"))) return die("cannot open " + out);

  transport::DialConfig dc;
  dc.Addr = addr;
  dc.CAFile = caFile;
  dc.Insecure = insecure;
  dc.ServerName = serverName;
  dc.CertFile = certFile;
  dc.KeyFile = certKeyFile;
  dc.IdleTimeout = idleTimeout;
  if (!certFile.empty()) {
    // Loaded now, so that a wrong file is named as such, not as a relay out
    // of reach.
    transport::DialConfig probe = dc;
    probe.Insecure = true;
    if (auto d = transport::TcpDialer::New(probe); !d) return die(d.error().Text());
  }
  auto dialer = std::make_shared<client::Dialer>(transportKind, dc);
  // A dial left running in its thread must not see the process's statics
  // torn down under it.
  bool abandoned = false;
  // When a dial was left running, std::_Exit skips static destructors and atexit handlers, so
  // every output stream is flushed by hand first.
  auto finish = [&](int rc) {
    if (!abandoned) return rc;
    fflush(nullptr);
    std::_Exit(rc);
  };

  // Body bytes written across all conversations of this run. A resume point is (resume ? from : 0)
  // + delivered. Example: -resume -from 1000 with 500 bytes written before a break resumes at
  // 1500.
  int64_t delivered = 0;
  progressMeter meter(!silent && isatty(STDERR_FILENO));
  client::Handlers onBody;
  onBody.head = [&](const meta::Response& r) {
    meter.Head(r.headers.str());
    return true;
  };
  onBody.body = [&](std::span<const uint8_t> p) {
    fwrite(p.data(), 1, p.size(), sink);
    fflush(sink);
    delivered += int64_t(p.size());
    meter.Bytes((resume ? from : 0) + delivered);
    return true;
  };
  bool printedHead = false;
  // Once a conversation carried the request, a retry resumes it; before
  // that (no connection yet) the request itself goes again.
  bool sent = false;
  for (int64_t attempt = 0;; attempt++) {
    bool dialled = true;
    // With dialTimeout at 0 or below the open is unbounded, and dialled is not used.
    auto conn = dialTimeout.count() <= 0
                    ? dialer->Open()
                    : client::OpenWithin(dialer, dialTimeout, &dialled, &abandoned);
    client::Exchange x;
    if (!conn) {
      x.brokenBy = conn.error().Text();
    } else if (resume || sent) {
      sent = true;
      meter.Resumed((resume ? from : 0) + delivered);
      auto payload = client::ResumePayload(call.idemKey, (resume ? from : 0) + delivered,
                                           resume && delivered == 0 ? eventID : "", acceptZstd);
      x = client::Run(**conn, meta::FrameType::kResume, payload, onBody);
      meter.Break();
      if (x.hasInfo)
        fprintf(stderr, "resume: status %lld written %lld complete %d%s%s\n",
                (long long)x.info.Status, (long long)x.info.Written, int(x.info.Complete),
                x.info.Error.empty() ? "" : " error: ", x.info.Error.c_str());
    } else {
      auto payload = client::BuildRequest(call);
      // A request that cannot be built is not a break: the run ends without retrying.
      if (!payload) return finish(die(payload.error().Text()));
      sent = true;
      x = client::Run(**conn, meta::FrameType::kRequest, *payload, onBody);
    }
    meter.Break();
    // The head is printed once, even when several conversations return one.
    if (x.hasHead && !printedHead) {
      fprintf(stderr, "status: %lld\n%s", (long long)x.status, x.headers.c_str());
      printedHead = true;
    }
    switch (x.outcome) {
      case client::Exchange::kEnd:
        return finish(0);
      case client::Exchange::kError:
        return finish(die("error: " + x.error));
      case client::Exchange::kResend:
        return finish(
            die("the relay no longer holds this response or its base: send the whole request "
                "again, without -resume or against no base"));
      case client::Exchange::kStopped:  // the body handler never stops
        return finish(die("stopped"));
      case client::Exchange::kBroken:
        // Gives up when the retries are spent or there is no key to resume by. Example: -reconnect
        // 2 allows attempts 0, 1 and 2, so at most three conversations.
        if (attempt >= reconnect || call.idemKey.IsZero())
          return finish(
              die((conn ? "conversation broken: " : "cannot reach the relay: ") + x.brokenBy));
        if (sent)
          fprintf(stderr, "broken (%s); resuming at %lld\n", x.brokenBy.c_str(),
                  (long long)((resume ? from : 0) + delivered));
        else
          fprintf(stderr, "cannot reach the relay (%s); trying again\n", x.brokenBy.c_str());
        // The wait grows linearly between tries: 200 ms, then 400 ms, then 600 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
    }
  }
}
