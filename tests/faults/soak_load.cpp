// soak-load: the soak's upstream and clients in one process. The upstream
// serves bodies derived from their path, so every byte a client gets back,
// whole, resumed or replayed, is checked against what it must be.
//   soak-load -addr HOST:PORT -ca CERT -upstream-port P [-seconds N] [-workers N]
// Exits 1 when any body came back corrupted.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/codec/hash.h"
#include "tests/faults/bodies.h"
#include "tools/client/client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using faults::BodyFor;

// /e/<n>/<seed>: n events with ids 1..n.
std::string eventsFor(int n, uint64_t seed) {
  // Must match the upstream's /e handler byte for byte: event i carries BodyFor(40, seed + i), so
  // with seed 10 event 3's data is BodyFor(40, 13).
  std::string s;
  for (int i = 1; i <= n; i++)
    s += "id: " + std::to_string(i) + "\ndata: " + BodyFor(40, seed + uint64_t(i)) + "\n\n";
  return s;
}

// Shared by every worker thread, so each tally is atomic; main prints them once all workers have
// joined.
struct Counts {
  std::atomic<long> ok{0}, corrupt{0}, errors{0}, resumes{0}, replays{0}, events{0};
};

// One per thread, each with its own dialer and generator; only the counts and the log mutex are
// shared between workers.
struct Worker {
  std::string kind;
  client::Dialer dialer;
  std::mt19937_64 rng;
  Counts& n;
  std::mutex& logMu;

  // Holding logMu keeps lines from different threads from interleaving on stderr.
  void report(const std::string& what, const std::string& why) {
    std::lock_guard lk(logMu);
    fprintf(stderr, "soak: %s %s: %s\n", kind.c_str(), what.c_str(), why.c_str());
  }

  // A mismatch is reported with both sizes, which shows whether bytes were lost, added or only
  // altered.
  void check(const std::string& what, const std::string& got, const std::string& want) {
    if (got == want) {
      n.ok++;
    } else {
      n.corrupt++;
      report(what, "corrupted body (" + std::to_string(got.size()) + " of " +
                       std::to_string(want.size()) + " bytes)");
    }
  }

  // Reads until limit body bytes arrived (or the end), then drops the
  // connection: the server must detach the entry.
  std::string partial(const client::Call& call, size_t limit) {
    // The handler returns false once limit is reached, but the chunk that crosses it is kept
    // whole, so got can end up longer than limit.
    std::string got;
    auto c = dialer.Open();
    if (!c) return got;
    auto payload = client::BuildRequest(call);
    client::Handlers h;
    h.body = [&](std::span<const uint8_t> b) {
      got.append(reinterpret_cast<const char*>(b.data()), b.size());
      return got.size() < limit;
    };
    (void)client::Run(**c, meta::FrameType::kRequest, *payload, h);
    (void)(*c)->Close();
    c->reset();
    dialer.Reset();
    return got;
  }

  // Carries the dial error in brokenBy, which the callers print when they report a failure.
  static client::Exchange dialFailed(const base::Error& e) {
    client::Exchange x;
    x.brokenBy = "dial: " + e.Text();
    return x;
  }

  // from counts body bytes already held; id names the last event already held, and is empty when
  // resuming by offset.
  client::Exchange resume(const codec::Hash& key, int64_t from, const std::string& id) {
    auto c = dialer.Open();
    if (!c) return dialFailed(c.error());
    return client::Run(**c, meta::FrameType::kResume, client::ResumePayload(key, from, id, false));
  }

  client::Exchange send(const client::Call& call) {
    auto c = dialer.Open();
    if (!c) return dialFailed(c.error());
    auto payload = client::BuildRequest(call);
    return client::Run(**c, meta::FrameType::kRequest, *payload);
  }

  // Each call runs one of four scenarios chosen at random; the seed fixes the body, so the
  // expected bytes are always recomputable.
  void once() {
    uint64_t seed = rng();
    client::Call call;
    call.idemKey = client::RandomKey();
    call.acceptZstd = rng() % 2;
    switch (rng() % 4) {
      case 0: {  // whole body
        // Length between 1 byte and 1 MiB.
        size_t len = 1 + rng() % (1 << 20);
        call.path = "/b/" + std::to_string(len) + "/" + std::to_string(seed);
        auto x = send(call);
        if (x.outcome != client::Exchange::kEnd) return n.errors++, report(call.path, x.brokenBy + x.error);
        check(call.path, std::string(x.body.begin(), x.body.end()), BodyFor(len, seed));
        // A second ask for the same key replays the stored entry.
        if (rng() % 4 == 0) {
          // The same idempotency key is reused, so this second send must return the same bytes.
          auto y = send(call);
          n.replays++;
          check(call.path + " replay", std::string(y.body.begin(), y.body.end()), BodyFor(len, seed));
        }
        break;
      }
      case 1: {  // broken off, then resumed by offset
        // Between 200000 bytes and 200000 + 2 MiB - 1, so that half the body spans many upstream
        // pieces.
        size_t len = 200000 + rng() % (2 << 20);
        call.path = "/b/" + std::to_string(len) + "/" + std::to_string(seed);
        call.acceptZstd = false;  // offsets count body bytes either way; keep plain
        std::string got = partial(call, 1 + rng() % (len / 2));
        // The resume starts at the bytes actually received, not at the limit, because partial may
        // overshoot.
        auto x = resume(call.idemKey, int64_t(got.size()), "");
        n.resumes++;
        if (x.outcome != client::Exchange::kEnd) return n.errors++, report(call.path + " resume", x.brokenBy + x.error);
        got.append(x.body.begin(), x.body.end());
        check(call.path + " resumed", got, BodyFor(len, seed));
        break;
      }
      case 2: {  // event stream broken off, resumed by event id
        // 20 to 219 events.
        int events = 20 + int(rng() % 200);
        call.path = "/e/" + std::to_string(events) + "/" + std::to_string(seed);
        call.acceptZstd = false;
        std::string want = eventsFor(events, seed);
        std::string got = partial(call, 1 + rng() % (want.size() / 2));
        // The last whole event received names where to go on.
        size_t end = got.rfind("\n\n");
        std::string id;
        if (end != std::string::npos) {
          size_t idAt = got.rfind("id: ", end);
          id = got.substr(idAt + 4, got.find('\n', idAt) - idAt - 4);
          got.resize(end + 2);
        } else {
          // No whole event arrived, so the resume asks for the stream from its start.
          got.clear();
        }
        // With an id, the check below only passes if the server sends exactly the events after
        // that id.
        auto x = id.empty() ? resume(call.idemKey, 0, "") : resume(call.idemKey, 0, id);
        n.resumes++;
        if (x.outcome != client::Exchange::kEnd) return n.errors++, report(call.path + " resume", x.brokenBy + x.error);
        got.append(x.body.begin(), x.body.end());
        // Counts events asked for, whether or not the check passes.
        n.events += events;
        check(call.path + " resumed by id", got, want);
        break;
      }
      default: {  // small POSTs, many of them
        // The request body is ignored by the upstream; the reply depends only on the path.
        call.method = "POST";
        call.path = "/b/" + std::to_string(1 + rng() % 4096) + "/" + std::to_string(seed);
        call.body = base::ByteVec(100 + rng() % 2000, 'p');
        auto x = send(call);
        if (x.outcome != client::Exchange::kEnd) return n.errors++, report(call.path, x.brokenBy + x.error);
        // substr(3) skips "/b/" and stoul stops at the next '/': "/b/512/99" gives 512.
        size_t len = std::stoul(call.path.substr(3));
        check(call.path, std::string(x.body.begin(), x.body.end()), BodyFor(len, seed));
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string addr, ca;
  int upPort = 0, workers = 8;
  double seconds = 60;
  // Flags are read in pairs; unknown flags and a trailing lone flag are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "-addr") addr = v;
    else if (a == "-ca") ca = v;
    else if (a == "-upstream-port") upPort = std::stoi(v);
    else if (a == "-seconds") seconds = std::stod(v);
    else if (a == "-workers") workers = std::stoi(v);
  }
  // Exit 2 for a usage or setup error keeps it apart from exit 1, which means corruption.
  if (addr.empty() || ca.empty() || upPort == 0) {
    fprintf(stderr, "usage: soak-load -addr HOST:PORT -ca CERT -upstream-port P [-seconds N] [-workers N]\n");
    return 2;
  }

  httplib::Server up;
  // 64 pool threads let many slow, paused streams be served at the same time.
  up.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Regex group 1 is the length (or event count) and group 2 is the seed.
  auto parse = [](const httplib::Request& r, size_t& n, uint64_t& seed) {
    n = std::stoull(r.matches[1].str());
    seed = std::stoull(r.matches[2].str());
  };
  auto whole = [&](const httplib::Request& r, httplib::Response& w) {
    size_t n;
    uint64_t seed;
    parse(r, n, seed);
    // The shared_ptr keeps the body alive in the provider after the handler returns.
    auto body = std::make_shared<std::string>(BodyFor(n, seed));
    // Streamed in pieces, with pauses, so clients leave while it grows.
    w.set_content_provider(body->size(), "application/octet-stream",
                           [body](size_t off, size_t len, httplib::DataSink& sink) {
                             // At most 64 KiB per call, and a 5 ms pause at each 256 KiB boundary,
                             // so with full pieces every fourth piece waits.
                             size_t k = std::min<size_t>(len, 65536);
                             if (off % (256 << 10) == 0) std::this_thread::sleep_for(5ms);
                             return sink.write(body->data() + off, k);
                           });
  };
  // GET and POST share one handler.
  up.Get(R"(/b/(\d+)/(\d+))", whole);
  up.Post(R"(/b/(\d+)/(\d+))", whole);
  up.Get(R"(/e/(\d+)/(\d+))", [&](const httplib::Request& r, httplib::Response& w) {
    size_t n;
    uint64_t seed;
    parse(r, n, seed);
    // Chunked with no length; a failed write means the client left, so the stream stops.
    w.set_chunked_content_provider("text/event-stream", [n, seed](size_t, httplib::DataSink& sink) {
      for (size_t i = 1; i <= n; i++) {
        std::string ev = "id: " + std::to_string(i) + "\ndata: " + BodyFor(40, seed + i) + "\n\n";
        if (!sink.write(ev.data(), ev.size())) return false;
        if (i % 10 == 0) std::this_thread::sleep_for(2ms);
      }
      sink.done();
      return true;
    });
  });
  // Binding before any worker starts lets a port clash end the run at once; serving then runs on
  // its own thread.
  if (!up.bind_to_port("127.0.0.1", upPort)) {
    fprintf(stderr, "soak: cannot bind upstream port %d\n", upPort);
    return 2;
  }
  std::thread upTh([&] { up.listen_after_bind(); });

  transport::DialConfig dc;
  dc.Addr = addr;
  dc.CAFile = ca;
  // The name the server's certificate is checked against.
  dc.ServerName = "localhost";
  Counts counts;
  std::mutex logMu;
  // A fractional second count is allowed: 1.5 gives a deadline 1.5 s away.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
  std::vector<std::thread> ths;
  for (int i = 0; i < workers; i++) {
    ths.emplace_back([&, i] {
      // Even-numbered workers use quic and odd-numbered ones tcp; each generator seed comes from
      // the worker index (worker 2 gets 15839).
      Worker w{i % 2 ? "tcp" : "quic", client::Dialer(i % 2 ? "tcp" : "quic", dc),
               std::mt19937_64(uint64_t(i) * 7919 + 1), counts, logMu};
      while (Clock::now() < deadline) w.once();
    });
  }
  for (auto& t : ths) t.join();
  // The upstream is stopped only after every worker has joined, so no request is cut short by it.
  up.stop();
  upTh.join();
  printf("ok=%ld corrupt=%ld errors=%ld resumes=%ld replays=%ld events=%ld\n", counts.ok.load(),
         counts.corrupt.load(), counts.errors.load(), counts.resumes.load(), counts.replays.load(),
         counts.events.load());
  // Failed exchanges are counted and printed but do not fail the run; only corruption does.
  return counts.corrupt == 0 ? 0 : 1;
}
