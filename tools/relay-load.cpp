// relay-load: a load generator on the tunnel client. Every loop is bounded
// by a request count and by -max-time.
//   bulk    downloads of -size bytes, -c at a time, -n in all
//   small   1 KiB POSTs at concurrency -c, -n in all
//   sse     -c concurrent event streams of -events events every -interval ms
//   chat    a -turns conversation sent as dcz deltas of the previous body
//   resume  downloads broken halfway and resumed by offset
//   slow    one download of -size bytes read at -rate bytes/s until
//           -max-time (the server's memory is watched from outside)
// -transport http or https talks HTTP/1.1 to -url instead (libcurl, one
// kept-alive connection per worker): the floor and the reverse proxies.
// With -new-conn every such request opens a connection of its own, its TLS
// session resumed from a cache shared by all workers, as a tunnel over TLS
// over TCP does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <condition_variable>
#include <latch>

#include <curl/curl.h>
#include <dlfcn.h>

#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/loop/loop.h"
#include "internal/loop/timer.h"
#include "internal/transport/stream.h"
#include "relay_version.h"
#include "tools/client/chat.h"
#include "tools/client/client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  std::mutex mu;
  std::vector<double> latMs;  // per request, or per event for sse
  int64_t ok = 0, errors = 0, bytes = 0, wireUp = 0, rawUp = 0;
  void add(double ms) {
    std::lock_guard lk(mu);
    latMs.push_back(ms);
  }
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(double(v.size()) * p));
  return v[i];
}

// Delays of the upstream's events ("data: t=<ns since the epoch>"), from
// the body as it arrives in pieces.
struct EventDelays {
  std::string line;
  std::vector<double> delays;
  void Feed(std::span<const uint8_t> p) {
    for (uint8_t b : p) {
      if (b != '\n') {
        line.push_back(char(b));
        continue;
      }
      if (line.starts_with("data: t=")) {
        int64_t sent = std::stoll(line.substr(8));
        int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        delays.push_back(double(now - sent) / 1e6);
      }
      line.clear();
    }
  }
};

double since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// TLS sessions of -new-conn, shared by the worker threads.
struct SessionShare {
  CURLSH* sh = curl_share_init();
  std::mutex mu[CURL_LOCK_DATA_LAST];
  std::atomic<int64_t> handshakes{0}, resumed{0};
  // libcurl has no figure for resumption; its TLS library, loaded with it,
  // answers for the session libcurl hands out.
  using Query = int (*)(void*);
  Query sslReused = reinterpret_cast<Query>(dlsym(RTLD_DEFAULT, "SSL_session_reused"));
  Query gnutlsResumed = reinterpret_cast<Query>(dlsym(RTLD_DEFAULT, "gnutls_session_is_resumed"));
  SessionShare() {
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &SessionShare::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &SessionShare::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
  }
  ~SessionShare() { curl_share_cleanup(sh); }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* ud) {
    static_cast<SessionShare*>(ud)->mu[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* ud) {
    static_cast<SessionShare*>(ud)->mu[d].unlock();
  }
  void Count(CURL* h) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info || !info->internals)
      return;
    Query q = info->backend == CURLSSLBACKEND_OPENSSL  ? sslReused
              : info->backend == CURLSSLBACKEND_GNUTLS ? gnutlsResumed
                                                       : nullptr;
    if (!q) return;
    handshakes++;
    if (q(info->internals)) resumed++;
  }
};

// One kept-alive HTTP/1.1 connection per worker thread, or with fresh set a
// new one per request.
struct Http {
  static inline SessionShare* fresh = nullptr;
  CURL* easy = curl_easy_init();
  std::function<bool(std::span<const uint8_t>)> sink;
  int64_t got = 0;
  ~Http() { curl_easy_cleanup(easy); }
  static int prereq(void* ud, char*, char*, int, int) {
    auto* self = static_cast<Http*>(ud);
    fresh->Count(self->easy);
    return CURL_PREREQFUNC_OK;
  }
  static size_t write(char* p, size_t, size_t n, void* ud) {
    auto* self = static_cast<Http*>(ud);
    self->got += int64_t(n);
    if (self->sink && !self->sink({reinterpret_cast<uint8_t*>(p), n})) return 0;
    return n;
  }
  // True on a 2xx answer read to its end (or stopped by sink on purpose).
  bool Do(const std::string& url, const std::string* post, bool insecure, const std::string& ca,
          int64_t rate, std::function<bool(std::span<const uint8_t>)> cb, bool* stopped) {
    curl_easy_reset(easy);
    sink = std::move(cb);
    got = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Http::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
    if (!ca.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    if (rate > 0) curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t(rate));
    if (fresh) {
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(easy, CURLOPT_SHARE, fresh->sh);
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Http::prereq);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    }
    curl_slist* hdr = nullptr;
    if (post) {
      hdr = curl_slist_append(hdr, "Expect:");
      hdr = curl_slist_append(hdr, "Content-Type: application/octet-stream");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdr);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post->size()));
    }
    CURLcode rc = curl_easy_perform(easy);
    curl_slist_free_all(hdr);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (rc == CURLE_WRITE_ERROR && stopped) *stopped = true;
    return (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && stopped)) && code / 100 == 2;
  }
};

// QUIC conversations on one event loop: every request a stream of one
// connection, dialled again once it died, and no thread per request (the
// blocking client's threads starve its endpoint under thousands of
// streams). Keeps up to conc requests in flight until total have started or
// stopAt passed.
class LoopRunner {
 public:
  // Whether the exchange ended with kEnd, and its decoded body bytes.
  using Done = std::function<void(bool ok, int64_t bodyBytes, Clock::time_point t0)>;
  using Sink = std::function<void(std::span<const uint8_t>)>;
  // Index i's request and what follows it; on the loop.
  struct Work {
    base::ByteVec frame;  // the tunnel frame (its transport prefix is added)
    Sink body;            // may be null
    Done done;
  };
  using Maker = std::function<Work(int64_t i)>;

  LoopRunner(transport::DialConfig cfg, int64_t conc, int64_t total, Clock::time_point stopAt, Maker make)
      : cfg_(std::move(cfg)), conc_(conc), total_(total), stop_at_(stopAt), make_(std::move(make)) {}

  // Runs everything and returns once the last request ended.
  void Run() {
    lp_.Post([this] {
      ramp_ = std::make_unique<loop::Timer>(lp_, [this] { rampUp(); });
      rampUp();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return finished_; });
    std::latch gone(1);
    lp_.Post([&] {
      ramp_.reset();
      convs_.clear();
      client_.reset();
      gone.count_down();
    });
    gone.wait();
  }

 private:
  class Conv final : public transport::Stream::Events {
   public:
    Conv(LoopRunner& r, Work w) : r_(r), w_(std::move(w)), t0_(Clock::now()) {}
    void Start(std::unique_ptr<transport::Stream> s) {
      s_ = std::move(s);
      s_->Start(this);
      transport::SendFrame(*s_, {w_.frame});  // one frame: the high-water mark does not matter
    }
    void Fail() { finish(false); }

    void OnFrame(base::Bytes payload) override {
      auto fr = meta::ReadFrame(payload);
      if (!fr) return finish(false);
      switch (fr->type) {
        case meta::FrameType::kResumeInfo:
          return;
        case meta::FrameType::kResponse: {
          auto r = meta::DecodeResponse(fr->payload);
          if (!r) return finish(false);
          if (!head_) {
            head_ = true;
            // The load asks for no zstd downlink: anything else is broken.
            if (r->head.Encoding != meta::EncIdentity) return finish(false);
            return;
          }
          bytes_ += int64_t(r->data.size());
          if (w_.body && r->data.size()) w_.body(r->data.span());
          return;
        }
        case meta::FrameType::kEnd:
          return finish(true);
        default:
          return finish(false);
      }
    }
    void OnEnd(base::Error) override { finish(false); }
    void OnWritable() override {}
    void OnClosed(base::Status) override { finish(false); }

   private:
    // Reports, then goes (the stream with it: our side ends, the rest of
    // the answer is dropped).
    void finish(bool ok) {
      Done d = std::move(w_.done);
      LoopRunner& r = r_;
      int64_t bytes = bytes_;
      auto t0 = t0_;
      r.convs_.erase(this);  // destroys this
      if (d) d(ok, bytes, t0);
      r.startNext();
      r.checkDone();
    }

    LoopRunner& r_;
    Work w_;
    Clock::time_point t0_;
    std::unique_ptr<transport::Stream> s_;
    bool head_ = false;
    int64_t bytes_ = 0;
  };

  // The first conc requests start a batch at a time, about as fast as the
  // blocking workers' threads started: thousands of requests at one instant
  // would overrun the upstream's accept queue behind the relay.
  void rampUp() {
    static constexpr int64_t kBatch = 100;
    for (int64_t k = 0; k < kBatch && started_ < conc_; k++, started_++) startNext();
    if (started_ < conc_) ramp_->Start(std::chrono::milliseconds(5));
    checkDone();
  }

  void startNext() {
    if (next_ >= total_ || Clock::now() >= stop_at_) return;
    auto c = std::make_unique<Conv>(*this, make_(next_++));
    Conv* raw = c.get();
    convs_.emplace(raw, std::move(c));
    if (!client_ || !client_->Alive()) {
      waiting_.push_back(raw);
      dial();
      return;
    }
    open(raw);
  }

  void open(Conv* c) {
    auto s = client_->OpenStream();
    if (!s) return c->Fail();
    c->Start(std::move(*s));
  }

  void dial() {
    if (dialing_) return;
    dialing_ = true;
    client_.reset();
    transport::DialQUICOnLoop(lp_, cfg_, [this](base::Result<std::unique_ptr<transport::QuicLoopClient>> r) {
      dialing_ = false;
      auto w = std::move(waiting_);
      waiting_.clear();
      if (r) {
        client_ = std::move(*r);
        client_->SetOnConnClosed([](base::Error why) {
          fprintf(stderr, "relay-load: quic connection lost: %s\n", why.Text().c_str());
        });
      } else {
        fprintf(stderr, "relay-load: %s\n", r.error().Text().c_str());
      }
      for (Conv* c : w) {
        if (!convs_.count(c)) continue;
        if (client_ && client_->Alive())
          open(c);
        else
          c->Fail();
      }
    });
  }

  void checkDone() {
    if (!convs_.empty() || dialing_ || started_ < conc_) return;
    if (next_ < total_ && Clock::now() < stop_at_) return;
    std::lock_guard lk(mu_);
    finished_ = true;
    cv_.notify_all();
  }

  const transport::DialConfig cfg_;
  const int64_t conc_, total_;
  const Clock::time_point stop_at_;
  Maker make_;

  // Loop only.
  std::unordered_map<Conv*, std::unique_ptr<Conv>> convs_;
  std::vector<Conv*> waiting_;  // for the connection being dialled
  std::unique_ptr<transport::QuicLoopClient> client_;
  bool dialing_ = false;
  int64_t next_ = 0;
  int64_t started_ = 0;  // of the first conc
  std::unique_ptr<loop::Timer> ramp_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;

  loop::Loop lp_;  // last: stopped first
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr, kind, ca, cert, key, mode, jsonOut, url;
  bool insecure, newConn;
  int64_t n, conc, size, events, interval, turns, maxSeconds, rate, chatBase;
  base::FlagSet fs("relay-load");
  fs.String(&addr, "addr", "127.0.0.1:28443", "relay address");
  fs.String(&kind, "transport", "quic", "quic, tcp, or http/https to -url");
  fs.String(&url, "url", "http://127.0.0.1:3431", "http/https: base URL");
  fs.Int64(&rate, "rate", 1000000, "slow: bytes per second read");
  fs.String(&ca, "ca", "", "CA file");
  fs.Bool(&insecure, "insecure", false, "skip certificate verification");
  fs.Bool(&newConn, "new-conn", false,
          "http/https: a new connection per request, TLS sessions resumed from one cache");
  fs.String(&cert, "cert", "", "client certificate (PEM), for a relay with -client-ca");
  fs.String(&key, "key", "", "the private key of -cert (PEM)");
  fs.String(&mode, "mode", "small", "bulk, small, sse, chat, resume or slow");
  fs.Int64(&n, "n", 100, "requests in all");
  fs.Int64(&conc, "c", 1, "concurrency");
  fs.Int64(&size, "size", 1 << 20, "bulk/resume: response size in bytes");
  fs.Int64(&events, "events", 100, "sse: events per stream");
  fs.Int64(&interval, "interval", 50, "sse: milliseconds between events");
  fs.Int64(&turns, "turns", 50, "chat: turns");
  fs.Int64(&chatBase, "chat-base", 0, "chat: bytes of earlier conversation before the first turn");
  fs.Int64(&maxSeconds, "max-time", 300, "stop starting new work after this many seconds");
  fs.Func("cc", transport::QuicCongestionControl(), "QUIC congestion control: cubic, bbr, bbr2 or reno", transport::SetQuicCongestionControl);
  fs.String(&jsonOut, "json", "", "also write the figures as JSON to this file");
  std::string thenAddr;
  fs.String(&thenAddr, "then-addr", "",
            "small: send each key again to this relay and time only that replay; resume: "
            "resume there (a cluster's other node, or -addr itself to compare)");
  bool showVersion = false;
  fs.Bool(&showVersion, "version", false, "print the version and exit");
  fs.Parse(argc, argv);
  if (showVersion) {
    printf("relay-load %s\n", RELAY_VERSION_TEXT);
    return 0;
  }

  std::unique_ptr<SessionShare> share;
  if (kind == "http" || kind == "https") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (newConn) {
      share = std::make_unique<SessionShare>();
      Http::fresh = share.get();
    }
  }
  transport::DialConfig dc;
  dc.Addr = addr;
  dc.CAFile = ca;
  dc.Insecure = insecure || ca.empty();
  dc.ServerName = "localhost";
  dc.CertFile = cert;
  dc.KeyFile = key;
  client::Dialer dialer(kind, dc);
  transport::DialConfig dc2 = dc;
  if (!thenAddr.empty()) dc2.Addr = thenAddr;
  client::Dialer dialer2(kind, dc2);
  Figures f;
  auto start = Clock::now();
  auto stopAt = start + std::chrono::seconds(maxSeconds);
  std::atomic<int64_t> next{0};

  auto request = [&](client::Call call, const client::Handlers& cb,
                     client::Exchange* out) {
    auto payload = client::BuildRequest(call);
    auto c = dialer.Open();
    if (!payload || !c) return false;
    *out = client::Run(**c, meta::FrameType::kRequest, *payload, cb);
    return out->outcome == client::Exchange::kEnd;
  };

  const bool http = kind == "http" || kind == "https";
  // One request by either road; *bodyBytes counts the decoded body, cb
  // sees it; a cb that stops on purpose sets *stopped.
  using Sink = std::function<bool(std::span<const uint8_t>)>;
  auto fetch = [&](const client::Call& call, Sink cb, int64_t limit, int64_t* bodyBytes,
                   bool* stopped) {
    if (http) {
      thread_local Http h;
      std::string body(call.body.begin(), call.body.end());
      bool ok = h.Do(url + call.path, call.method == "POST" ? &body : nullptr,
                     insecure || ca.empty(), ca, limit, std::move(cb), stopped);
      *bodyBytes = h.got;
      return ok;
    }
    client::Exchange x;
    client::Handlers hd;
    hd.body = cb ? cb : [](std::span<const uint8_t>) { return true; };
    bool ok = request(call, hd, &x);
    *bodyBytes = x.bodyBytes;
    if (x.outcome == client::Exchange::kStopped && stopped) {
      *stopped = true;
      ok = x.hasHead;
    }
    return ok;
  };

  // The request of every mode but chat: the same for the workers and the loop.
  auto callFor = [&] {
    client::Call call;
    call.idemKey = client::RandomKey();
    if (mode == "small") {
      call.method = "POST";
      call.path = "/echo";
      call.body.assign(1024, 'a');
    } else if (mode == "sse") {
      call.path = "/sse?n=" + std::to_string(events) + "&ms=" + std::to_string(interval);
    } else {
      call.path = "/bytes?n=" + std::to_string(size);
    }
    return call;
  };

  auto worker = [&] {
    while (Clock::now() < stopAt) {
      int64_t i = next++;
      if (i >= (mode == "sse" ? conc : n)) return;
      client::Call call = callFor();
      client::Exchange x;
      auto t0 = Clock::now();
      if (mode == "bulk") {
        int64_t got = 0;
        bool ok = fetch(call, nullptr, 0, &got, nullptr);
        std::lock_guard lk(f.mu);
        ok && got == size ? f.ok++ : f.errors++;
        f.bytes += got;
        f.latMs.push_back(since(t0));
      } else if (mode == "slow") {
        int64_t got = 0, seen = 0;
        bool stopped = false;
        Sink cb = [&](std::span<const uint8_t> p) {
          seen += int64_t(p.size());
          if (Clock::now() >= stopAt) return false;
          if (!http) {  // curl paces itself; the tunnel reader sleeps
            auto due = t0 + std::chrono::microseconds(seen * 1000000 / std::max<int64_t>(rate, 1));
            std::this_thread::sleep_until(std::min(due, stopAt));
          }
          return true;
        };
        bool ok = fetch(call, cb, rate, &got, &stopped);
        std::lock_guard lk(f.mu);
        ok ? f.ok++ : f.errors++;
        f.bytes += seen;
        f.latMs.push_back(since(t0));
      } else if (mode == "small") {
        int64_t got = 0;
        bool ok = fetch(call, nullptr, 0, &got, nullptr);
        if (ok && !thenAddr.empty() && !http) {
          auto payload = client::BuildRequest(call);
          auto c = dialer2.Open();
          t0 = Clock::now();
          ok = payload && c &&
               client::Run(**c, meta::FrameType::kRequest, *payload).outcome ==
                   client::Exchange::kEnd;
        }
        std::lock_guard lk(f.mu);
        ok ? f.ok++ : f.errors++;
        f.latMs.push_back(since(t0));
      } else if (mode == "sse") {
        EventDelays seen;
        Sink cb = [&](std::span<const uint8_t> p) {
          seen.Feed(p);
          return true;
        };
        int64_t got = 0;
        bool ok = fetch(call, cb, 0, &got, nullptr);
        std::lock_guard lk(f.mu);
        ok && int64_t(seen.delays.size()) == events ? f.ok++ : f.errors++;
        f.latMs.insert(f.latMs.end(), seen.delays.begin(), seen.delays.end());
      } else if (mode == "resume") {
        auto payload = client::BuildRequest(call);
        auto c = dialer.Open();
        int64_t got = 0;
        bool ok = false;
        if (payload && c) {
          // Read about half, then drop the conversation and resume.
          transport::WriteFrame(**c, meta::WrapFrame(meta::FrameType::kRequest, *payload));
          bool head = false;
          while (got < size / 2) {
            auto m = (*c)->Recv();
            if (!m) break;
            auto fr = meta::ReadFrame(*m);
            if (!fr || fr->type != meta::FrameType::kResponse) break;
            auto r = meta::DecodeResponse(fr->payload);
            if (!r) break;
            if (!head) head = true;
            else got += int64_t(r->data.size());
          }
          (*c)->Close();
          c->reset();
          auto c2 = thenAddr.empty() ? dialer.Open() : dialer2.Open();
          if (c2) {
            x = client::Run(**c2, meta::FrameType::kResume,
                            client::ResumePayload(call.idemKey, got, "", false));
            ok = x.outcome == client::Exchange::kEnd && got + int64_t(x.body.size()) == size;
          }
        }
        std::lock_guard lk(f.mu);
        ok ? f.ok++ : f.errors++;
        f.bytes += got + int64_t(x.body.size());
        f.latMs.push_back(since(t0));
      } else {
        return;
      }
    }
  };

  if (mode == "chat") {
    // Each turn appends about 2 KiB of new text to the conversation so far.
    std::string convo = client::ChatHistory(chatBase);
    base::ByteVec prev;
    for (int64_t t = 0; t < turns && Clock::now() < stopAt; t++) {
      client::AppendChatTurn(convo, t);
      client::Call call = client::ChatCall(convo, prev);
      auto payload = client::BuildRequest(call);
      client::Exchange x;
      auto t0 = Clock::now();
      if (http) {  // plain HTTP has no deltas: the raw body goes up
        int64_t got = 0;
        bool ok = fetch(call, nullptr, 0, &got, nullptr);
        f.latMs.push_back(since(t0));
        ok ? f.ok++ : f.errors++;
        f.rawUp += int64_t(call.body.size());
        f.wireUp += int64_t(call.body.size());
        prev = call.body;
        continue;
      }
      bool ok = request(call, {}, &x);
      if (x.outcome == client::Exchange::kResend) {  // the base was found nowhere
        call.encoding = meta::EncZstd;
        payload = client::BuildRequest(call);
        ok = request(call, {}, &x);
      }
      f.latMs.push_back(since(t0));
      ok ? f.ok++ : f.errors++;
      f.rawUp += int64_t(call.body.size());
      if (payload) f.wireUp += int64_t(payload->size());
      prev = call.body;
    }
  } else if (kind == "quic" && (mode == "bulk" || mode == "sse" || (mode == "small" && thenAddr.empty()))) {
    // Same requests and figures as the workers below, on one loop.
    auto make = [&](int64_t) {
      client::Call call = callFor();
      LoopRunner::Work w;
      if (mode == "bulk") {
        w.done = [&](bool ok, int64_t got, Clock::time_point t0) {
          std::lock_guard lk(f.mu);
          ok && got == size ? f.ok++ : f.errors++;
          f.bytes += got;
          f.latMs.push_back(since(t0));
        };
      } else if (mode == "small") {
        w.done = [&](bool ok, int64_t, Clock::time_point t0) {
          std::lock_guard lk(f.mu);
          ok ? f.ok++ : f.errors++;
          f.latMs.push_back(since(t0));
        };
      } else {
        auto seen = std::make_shared<EventDelays>();
        w.body = [seen](std::span<const uint8_t> p) { seen->Feed(p); };
        w.done = [&, seen](bool ok, int64_t, Clock::time_point) {
          std::lock_guard lk(f.mu);
          ok && int64_t(seen->delays.size()) == events ? f.ok++ : f.errors++;
          f.latMs.insert(f.latMs.end(), seen->delays.begin(), seen->delays.end());
        };
      }
      auto payload = client::BuildRequest(call);
      if (payload) w.frame = meta::WrapFrame(meta::FrameType::kRequest, *payload);
      if (!payload) {  // fails at once: an empty stream gets no End
        auto d = std::move(w.done);
        w.done = [d](bool, int64_t b, Clock::time_point t0) { d(false, b, t0); };
      }
      return w;
    };
    // Thousands of requests that arrive at once hold a relay's loop for
    // seconds on a busy machine: the load measures that, rather than giving
    // the connection up after the interactive client's 3 s.
    transport::DialConfig ldc = dc;
    ldc.ProbeTimeout = std::chrono::seconds(30);
    LoopRunner run(ldc, conc, mode == "sse" ? conc : n, stopAt, make);
    run.Run();
  } else {
    std::vector<std::thread> ts;
    for (int64_t i = 0; i < conc; i++) ts.emplace_back(worker);
    for (auto& t : ts) t.join();
  }

  double secs = since(start) / 1000;
  double mbps = double(f.bytes) / 1e6 / secs;
  printf("mode=%s transport=%s ok=%lld errors=%lld time=%.2fs\n", mode.c_str(), kind.c_str(),
         (long long)f.ok, (long long)f.errors, secs);
  printf("latency_ms p50=%.3f p99=%.3f max=%.3f (%zu samples)\n", pct(f.latMs, 0.5),
         pct(f.latMs, 0.99), pct(f.latMs, 1.0), f.latMs.size());
  if (f.bytes) printf("throughput=%.1f MB/s\n", mbps);
  if (share && share->handshakes)
    printf("tls handshakes=%lld resumed=%lld\n", (long long)share->handshakes.load(),
           (long long)share->resumed.load());
  if (f.rawUp)
    printf("upload raw=%lld wire=%lld ratio=%.4f\n", (long long)f.rawUp, (long long)f.wireUp,
           double(f.wireUp) / double(f.rawUp));
  if (!jsonOut.empty()) {
    base::JsonWriter w(2);
    w.BeginObject();
    w.Key("mode"); w.String(mode);
    w.Key("transport"); w.String(kind);
    w.Key("ok"); w.Int(f.ok);
    w.Key("errors"); w.Int(f.errors);
    w.Key("seconds"); w.Float(secs);
    w.Key("p50_ms"); w.Float(pct(f.latMs, 0.5));
    w.Key("p99_ms"); w.Float(pct(f.latMs, 0.99));
    w.Key("max_ms"); w.Float(pct(f.latMs, 1.0));
    w.Key("mb_per_s"); w.Float(mbps);
    w.Key("up_raw"); w.Int(f.rawUp);
    w.Key("up_wire"); w.Int(f.wireUp);
    if (share) {
      w.Key("tls_handshakes"); w.Int(share->handshakes.load());
      w.Key("tls_resumed"); w.Int(share->resumed.load());
    }
    if (mode == "chat") {  // per turn, in order: the first goes whole
      w.Key("turn_ms");
      w.BeginArray();
      for (double ms : f.latMs) w.Float(ms);
      w.EndArray();
    }
    w.EndObject();
    std::ofstream(jsonOut) << w.str() << "\n";
  }
  return f.errors ? 1 : 0;
}
