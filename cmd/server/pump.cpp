#include "cmd/server/pump.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>

#include "cmd/server/metrics.h"
#include "cmd/server/relay.h"
#include "internal/cluster/cluster.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/http/http.h"

namespace relay {

namespace {

// Idle upstream connections: at most 200 in all and 50 per host, counted
// across the loops' clients, whatever their number.
constexpr long kMaxIdle = 200;
constexpr long kMaxIdlePerHost = 50;

// Receives the upstream exchange into the entry, on an upstream loop.
class pumpSink : public upstream::Sink {
 public:
  pumpSink(std::shared_ptr<spool::Entry> e, bool acceptZstd, base::Bytes body, Metrics* m)
      : entry(std::move(e)), body(std::move(body)), metrics(m), acceptZstd_(acceptZstd) {}

  void OnHead(int64_t status, http::Headers canonical) override {
    if (metrics && !headSeen) metrics->UpstreamHead(Clock::now() - started);
    headSeen = true;
    if (acceptZstd_) entry->EnableCompression();
    entry->SetHead(status, base::Bytes::Own(meta::EncodeHeaders(canonical)));
    if (status >= 400) entry->MarkUncacheable();
  }

  bool OnBody(std::span<const uint8_t> p) override {
    if (auto st = entry->Append(p); !st) {
      appendErr = st.error();
      return false;
    }
    return true;
  }

  std::shared_ptr<spool::Entry> entry;
  base::Bytes body;  // the rebuilt request body: a base once the exchange succeeds
  bool headSeen = false;
  base::OptError appendErr;
  Metrics* metrics;
  const Clock::time_point started = Clock::now();

 private:
  bool acceptZstd_;
};

// An operator must see an upstream outage without a client to tell, but a
// dead upstream fails every request: each cause (the text after the URL,
// numbers aside, since curl's texts carry timings) is written at most once
// a minute.
void logUpstreamFailure(const base::Error& err) {
  static base::Mutex mu;
  static std::map<std::string, Clock::time_point, std::less<>> last GUARDED_BY(mu);
  std::string_view text = err.Text();
  std::string_view why = text;
  if (auto at = text.find("\": "); at != std::string_view::npos) why = text.substr(at + 3);
  std::string cause;
  for (char ch : why)
    if (!isdigit(uint8_t(ch))) cause += ch;
    else if (cause.empty() || cause.back() != '#') cause += '#';
  auto now = Clock::now();
  {
    base::MutexLock lk(mu);
    auto it = last.find(cause);
    if (it != last.end() && now - it->second < std::chrono::minutes(1)) return;
    if (it == last.end()) {
      if (last.size() >= 256) last.clear();  // causes that carry a varying detail
      it = last.emplace(std::move(cause), now).first;
    }
    it->second = now;
  }
  base::Logf("上游请求失败：{}（同一原因每分钟最多记录一次）", text);
}

void finishPump(const server& s, pumpSink& sink, const upstream::Result& res) {
  if (sink.metrics) sink.metrics->UpstreamDone(Clock::now() - sink.started);
  spool::Entry& e = *sink.entry;
  if (sink.appendErr) {
    e.Finish(sink.appendErr);
    return;
  }
  if (res.err) {
    logUpstreamFailure(*res.err);
    if (!sink.headSeen) e.MarkUncacheable();
    e.Finish(res.err);
    // The upstream never saw this request: the next one with its key must
    // try again rather than replay an outage. Holders of e keep the error.
    if (res.nothingSent) s.spool->Forget(sink.entry);
    return;
  }
  if (!sink.headSeen) {
    e.MarkUncacheable();
    e.Finish(base::Error("upstream: response without a head"));
    return;
  }
  e.Finish(std::nullopt);
  if (e.Uncacheable()) return;
  codec::Hash base = s.store->Put(sink.body);
  if (s.cluster) s.cluster->Holds(base);
}

}  // namespace

Upstreams::Upstreams(loop::Group& g)
    : group_(g), live_(std::make_unique<std::atomic<int64_t>[]>(g.Size())) {
  clients_.resize(group_.Size());
  upstream::Options o;
  o.maxIdle = kMaxIdle;
  o.maxIdlePerHost = kMaxIdlePerHost;
  o.pool = std::make_shared<upstream::IdlePool>(kMaxIdle, kMaxIdlePerHost);
  // Each client belongs to its loop's thread from birth.
  for (size_t i = 0; i < group_.Size(); i++) {
    std::promise<void> made;
    group_.At(i).Post([this, i, o, &made] {
      clients_[i] = std::make_unique<upstream::Client>(group_.At(i), o);
      made.set_value();
    });
    made.get_future().wait();
  }
}

Upstreams::~Upstreams() {
  for (size_t i = 0; i < group_.Size(); i++) {
    std::promise<void> gone;
    group_.At(i).Post([this, i, &gone] {
      clients_[i].reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }
}

void Upstreams::Start(loop::Loop& prefer, upstream::Request req,
                      std::unique_ptr<upstream::Sink> sink,
                      std::move_only_function<void(upstream::Result)> done) {
  // The exchange stays on the conversation's loop unless another loop runs
  // clearly fewer: the thousands of streams of one QUIC connection all live
  // on one loop, and their exchanges then spread over the others.
  constexpr int64_t kSlack = 8;
  size_t pick = 0;
  for (size_t i = 0; i < group_.Size(); i++)
    if (&group_.At(i) == &prefer) pick = i;
  for (size_t i = 0; i < group_.Size(); i++)
    if (live_[i].load(std::memory_order_relaxed) + kSlack <
        live_[pick].load(std::memory_order_relaxed))
      pick = i;
  live_[pick].fetch_add(1, std::memory_order_relaxed);
  loop::Loop& on = group_.At(pick);
  upstream::Client* c = clients_[pick].get();
  auto run = [c, req = std::move(req), sink = std::move(sink), done = std::move(done),
              live = &live_[pick]]() mutable {
    upstream::Sink* raw = sink.get();
    // The sink lives until done has run.
    c->Start(std::move(req), raw,
             [sink = std::move(sink), done = std::move(done), live](upstream::Result r) mutable {
               live->fetch_sub(1, std::memory_order_relaxed);
               done(std::move(r));
             });
  };
  if (on.InLoop())
    run();
  else
    on.Post(std::move(run));
}

void startPump(const server& s, loop::Loop& on, std::shared_ptr<spool::Entry> e,
               const meta::RequestHead& h, base::Bytes headerBlock, base::Bytes body) {
  // Detached from the conversation: only the deadline bounds it.
  auto deadline = std::chrono::steady_clock::now() + s.config.upstreamTimeout;
  http::Headers in = meta::DecodeHeaders(headerBlock);
  if (std::string why = checkRequest(h, in); !why.empty()) {
    e->Finish(base::Error(why));
    return;
  }
  std::string_view up = s.config.upstream;
  if (up.ends_with('/')) up.remove_suffix(1);
  upstream::Request r;
  r.method = h.Method;
  r.url = std::string(up) + h.Path;
  r.body = body;
  r.deadline = deadline;
  if (!httpURL(up)) {
    e->Finish(base::Error(
        fmt::format("{} \"{}\": unsupported protocol scheme", http::OpWord(h.Method), r.url)));
    return;
  }

  // Names that differ only in case merge into one header with all values.
  std::vector<std::pair<std::string, std::vector<std::string>>> merged;
  for (const auto& [name, values] : in) {
    std::string lower(name);
    for (char& ch : lower) ch = char(tolower(uint8_t(ch)));
    if (http::IsHopByHop(lower) || lower == "accept-encoding") continue;
    std::string canon = http::CanonicalHeaderKey(name);
    auto it = std::find_if(merged.begin(), merged.end(), [&](auto& m) { return m.first == canon; });
    if (it == merged.end()) it = merged.insert(merged.end(), {canon, {}});
    it->second.insert(it->second.end(), values.begin(), values.end());
  }
  r.headers.emplace_back("Host", s.config.upHost);
  for (auto& [name, values] : merged)
    for (auto& v : values) r.headers.emplace_back(name, v);

  auto sink =
      std::make_unique<pumpSink>(std::move(e), h.AcceptDownZstd, std::move(body), s.metrics);
  pumpSink* ps = sink.get();
  drain().pumps.fetch_add(1);
  s.up->Start(on, std::move(r), std::move(sink), [&s, ps](upstream::Result res) {
    finishPump(s, *ps, res);
    drain().pumps.fetch_sub(1);
  });
}

}  // namespace relay
