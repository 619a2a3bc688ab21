/*
 * Serves one conversation over a blocking transport connection, and keeps a pool of parked worker
 * threads per stack size for spawn. serve reads exactly one frame: a resume goes to handleResume,
 * and a request has its body rebuilt, checked against its result hash and keyed. The key then
 * acquires a spool entry, and only a new entry starts a pump. Both paths end in streamToClient,
 * which waits on the entry's generation counter for the head and then the bytes, sending them as
 * response frames. A client that drops mid-stream leaves an unfinished entry detached in the spool
 * rather than lost.
 */
#include "cmd/server/relay.h"

#include "cmd/server/pump.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/base/log.h"
#include "internal/codec/dcz.h"
#include "internal/downlink/downlink.h"
#include "internal/http/http.h"

namespace relay {

using namespace std::chrono_literals;
using base::Logf;

namespace {

// Each spool read takes at most 32768 bytes, so one data frame, or one compressor write, carries
// no more than that before compression.
constexpr int64_t kReadMax = 32768;
// Bounds both the wait for the entry's compression decision and each idle wait in the streaming
// loop before FlushDown is called.
constexpr auto kIdleWait = 200ms;

// Whole milliseconds since t, truncated by duration_cast; every stats timing uses it.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Log lines show a key by its first 4 bytes.
std::string shortKey(const codec::Hash& k) { return base::Hex(std::span(k.data(), 4)); }

// Callers that discard the returned status are already on a path that ends the conversation.
base::Status sendFrame(transport::Conn& c, meta::FrameType t, std::span<const uint8_t> payload) {
  return transport::WriteFrame(c, meta::WrapFrame(t, payload));
}

// Turns body bytes into FrameResponse data frames, one frame per Write,
// each sent as one buffer with its transport prefix.
class frameWriter : public base::Writer {
 public:
  // enc is stamped into every data record, so each frame says how its bytes are encoded.
  frameWriter(transport::Conn& c, uint8_t enc) : conn(c), enc(enc) {}

  // An empty write sends nothing. After the first failure every later call returns that same error
  // without touching the connection, so a compressor feeding it stops at once. The frame length
  // covers record plus body, so head, record and p go out as one frame without copying p.
  base::IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    if (err) return {0, err};
    // Unlike the head record, which carries the real status and length -1, each data record
    // carries status 0 and its own byte count.
    auto rec = meta::EncodeResponse({0, enc, int64_t(p.size())}, {}, {});
    auto head = meta::FrameHead(meta::FrameResponse, uint32_t(rec.size() + p.size()));
    if (auto st = transport::WriteFrameParts(conn, {head, rec, p}); !st) {
      err = st.error();
      return {0, err};
    }
    // Counts bytes handed to Write: compressed bytes when a compressor feeds it. streamToClient
    // reports this as DownWire.
    n += int64_t(p.size());
    return {p.size(), {}};
  }

  transport::Conn& conn;
  uint8_t enc;
  int64_t n = 0;
  base::OptError err;
};

}  // namespace

namespace {

using Task = std::move_only_function<void()>;

// Finished task threads park here for the next task of their stack size:
// a wake costs one futex call where a fresh thread costs a clone, a stack
// and its teardown on every request.
struct threadPool {
  // A worker that finishes while 64 already park exits instead of parking.
  static constexpr int kMaxIdle = 64;
  // A parked worker that gets no task within 10 s exits, so an unused pool shrinks to no threads.
  static constexpr auto kIdleExit = 10s;

  size_t stackBytes;
  std::mutex mu;
  std::condition_variable cv;
  // spawn queues a task only while parked workers outnumber queued tasks, so each queued task has
  // a worker to take it.
  std::deque<Task> tasks;
  int idle = 0;  // parked workers, each owed at most one queued task

  // Runs fn, then parks under mu for a queued task. The thread ends when 64 workers already park
  // or the wait times out with the queue still empty.
  void run(Task fn) {
    for (;;) {
      fn();
      fn = nullptr;  // a task's captures die with the task, not at the next one
      std::unique_lock lk(mu);
      if (idle >= kMaxIdle) return;
      idle++;
      bool got = cv.wait_for(lk, kIdleExit, [&] { return !tasks.empty(); });
      // Decremented whether or not a task came, so spawn never counts a worker that has left the
      // wait.
      idle--;
      if (!got) return;
      fn = std::move(tasks.front());
      tasks.pop_front();
    }
  }
};

// Starts a detached thread with the pool's stack size running pool.run. It returns false only when
// both pthread_create and std::thread fail.
bool startThread(threadPool& pool, Task fn) {
  struct start {
    threadPool* pool;
    Task fn;
  };
  // The record lives on the heap so it outlasts this call; only the pointer crosses into the new
  // thread.
  auto owned = std::make_unique<start>(start{&pool, std::move(fn)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, pool.stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        // The new thread takes ownership back at once, so the record is freed when run returns.
        std::unique_ptr<start> st(static_cast<start*>(p));
        st->pool->run(std::move(st->fn));
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    (void)owned.release();  // the thread owns it now
    return true;
  }
  // Out of threads with a small stack: fall back to the default kind, and
  // when that fails too, the task is dropped, never the process.
  try {
    // This thread gets the default stack size, not stackBytes; std::thread throws system_error
    // when it cannot start one.
    std::thread([p = &pool, f = std::move(owned->fn)]() mutable { p->run(std::move(f)); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

namespace {

// Finds or creates the pool for a stack size by a linear scan under poolsMu. A std::list keeps
// earlier references valid as pools are added.
threadPool& poolFor(size_t stackBytes) {
  // Never destroyed: parked threads may still wait on a pool at exit.
  static auto* poolsMu = new std::mutex;
  static auto* pools = new std::list<threadPool>;  // one per stack size in use
  std::lock_guard lk(*poolsMu);
  for (auto& p : *pools)
    if (p.stackBytes == stackBytes) return p;
  return pools->emplace_back(stackBytes);
}

}  // namespace

// Parked workers not already owed a queued task: 5 parked with 2 queued gives 3. Asking for an
// unused size creates its pool.
int parkedThreads(size_t stackBytes) {
  threadPool& pool = poolFor(stackBytes);
  std::lock_guard lk(pool.mu);
  return pool.idle - int(pool.tasks.size());
}

// Hands fn to a free parked worker when there is one, otherwise starts a thread.
bool spawn(size_t stackBytes, std::move_only_function<void()> fn) {
  threadPool* pool = &poolFor(stackBytes);
  {
    std::unique_lock lk(pool->mu);
    // With 3 parked and 3 queued this fails and a new thread is started, keeping the
    // one-task-per-worker rule.
    if (pool->idle > int(pool->tasks.size())) {
      pool->tasks.push_back(std::move(fn));
      lk.unlock();
      // Notified after unlocking, so the woken worker does not block straight away on mu.
      pool->cv.notify_one();
      return true;
    }
  }
  return startThread(*pool, std::move(fn));
}

void fail(transport::Conn& c, std::string_view text) {
  (void)sendFrame(c, meta::FrameError, base::AsBytes(text));
}

// Two requests share this key only when method, path, header block bytes and rebuilt body all
// match; headers in another order give another key.
codec::Hash fallbackKey(const meta::RequestHead& h, std::span<const uint8_t> headers,
                        std::span<const uint8_t> body) {
  // Digests are fixed-length, so joining them is unambiguous and hashes the
  // body in place instead of copying it.
  static constexpr std::string_view kDomain = "kestrel-ferry/idem-fallback/v1";
  base::ByteVec buf(kDomain.begin(), kDomain.end());
  for (std::span<const uint8_t> part :
       {base::AsBytes(h.Method), base::AsBytes(h.Path), headers, body}) {
    codec::Hash d = codec::Sum(part);
    buf.insert(buf.end(), d.b.begin(), d.b.end());
  }
  return codec::Sum(buf);
}

// The first failing check wins, so the text names one problem. Path bytes up to 0x20 and 0x7f
// fail, so "/a b" is rejected, while bytes from 0x80 pass.
std::string checkRequest(const meta::RequestHead& h, const meta::Headers& headers) {
  if (!http::IsToken(h.Method)) return "request cannot be built: method is not an HTTP token";
  bool pathOK = !h.Path.empty() && h.Path[0] == '/';
  for (char c : h.Path)
    if (uint8_t(c) <= 0x20 || uint8_t(c) == 0x7f) pathOK = false;
  if (!pathOK)
    return "request cannot be built: path must begin with \"/\" and hold no space or control "
           "character";
  for (const auto& [name, values] : headers) {
    if (!http::IsToken(name)) return "request cannot be built: header name is not an HTTP token";
    for (const auto& v : values)
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        return "request cannot be built: header value holds CR, LF or NUL";
  }
  return "";
}

// Each return sets exactly one outcome: body and name, miss, or err. A miss means a dcz base is
// absent or unusable.
decoded decodeBody(const server& s, const meta::RequestHead& h, const base::Bytes& body) {
  decoded d;
  switch (h.Encoding.value) {
    case 0:
      d.body = body;
      d.name = "identity";
      return d;
    case 1:
      d.err = base::Error("gzip decoding not enabled on server");
      return d;
    case 2: {
      auto r = codec::Decompress(body);
      if (!r) {
        d.err = r.error();
        return d;
      }
      d.body = base::Bytes::Own(std::move(*r));
      d.name = "zstd";
      return d;
    }
    case 3: {
      auto hash = codec::PeekDczHash(body);
      if (!hash) {
        d.err = hash.error();
        return d;
      }
      // Bases reach the store from finishPump, which stores the body of each cacheable exchange.
      auto baseBody = s.store->Get(*hash);
      if (!baseBody) {
        d.miss = true;
        return d;
      }
      auto r = codec::DecodeDcz(body, *baseBody);
      if (!r) {
        d.miss = true;  // an unusable base is a miss; its text is dropped
        return d;
      }
      d.body = base::Bytes::Own(std::move(*r));
      d.name = "dcz";
      return d;
    }
    default:
      d.err = base::Error(fmt::format("unknown encoding {}", int(h.Encoding.value)));
      return d;
  }
}

// Closer closes the connection on every return, early errors included.
void serve(const server& s, const std::string& kind, std::unique_ptr<transport::Conn> conn) {
  auto start = Clock::now();
  stats::Record rec;
  rec.Transport = kind;
  transport::Conn& c = *conn;
  struct Closer {
    transport::Conn& c;
    ~Closer() { (void)c.Close(); }
  } closer{c};

  auto msg = c.Recv();
  if (!msg) {
    Logf("[{}] recv err: {}", kind, msg.error().Text());
    return;
  }
  auto fr = meta::ReadFrame(*msg);
  if (!fr) {
    Logf("[{}] meta.ReadFrame err: {}", kind, fr.error().Text());
    return;
  }
  if (fr->type == meta::FrameResume) {
    handleResume(s, c, fr->payload, rec, start);
    return;
  }
  if (fr->type != meta::FrameRequest) {
    Logf("[{}] unexpected frame type {}", kind, int(fr->type));
    return;
  }

  auto req = meta::DecodeRequest(fr->payload);
  if (!req) {
    fail(c, "decode request: " + req.error().Text());
    return;
  }
  const meta::RequestHead& head = req->head;
  rec.Method = head.Method;
  rec.Path = head.Path;
  rec.UpWire = int64_t(req->body.size());
  // observe moves rec into the collector, so each path calls it once and last.
  auto observe = [&] {
    rec.MsTotal = msSince(start);
    s.col->Observe(std::move(rec));
  };

  auto t0 = Clock::now();
  decoded d = decodeBody(s, head, req->body);
  rec.MsDecode = msSince(t0);
  // A miss asks the client with FrameResend to send the request again, recorded as 409.
  if (d.miss) {
    (void)sendFrame(c, meta::FrameResend, {});
    rec.Encoding = "delta-miss";
    rec.Status = 409;
    observe();
    return;
  }
  if (d.err) {
    fail(c, "decode: " + d.err->Text());
    rec.Status = 400;
    rec.Err = d.err->Text();
    observe();
    return;
  }
  rec.Encoding = d.name;
  // Set for every dcz request, since a dcz miss has already returned.
  rec.BaseHit = head.Encoding == meta::EncDcz;
  rec.UpRaw = int64_t(d.body.size());

  // A zero ResultHash means the client sent none and the check is skipped. Otherwise the rebuilt
  // body must hash to it, which also catches a dcz base decoding to the wrong bytes.
  if (!head.ResultHash.IsZero() && codec::Sum(d.body) != head.ResultHash) {
    fail(c, "result hash mismatch (silent corruption guard)");
    rec.Status = 422;
    rec.Err = "result hash mismatch";
    observe();
    return;
  }

  codec::Hash key = head.IdemKey;
  if (key.IsZero()) {
    base::Log("warn: request without IdemKey, falling back to path-only key");
    key = fallbackKey(head, req->headers, d.body);
  }

  // An existing entry is already pumped by an earlier conversation, live or detached, so this one
  // only streams it.
  auto acq = s.spool->Acquire(key);
  if (!acq) {
    fail(c, "spool: " + acq.error().Text());
    rec.Status = 500;
    rec.Err = acq.error().Text();
    observe();
    return;
  }
  auto [e, existed] = std::move(*acq);
  if (existed) {
    Logf("同 key 请求复用已有条目（existing）key={} written={}", shortKey(key), e->Written());
  } else {
    startPump(s, e, head, req->headers, d.body);
  }
  // Offset 0 streams the whole response. A 0 return means the client left, and rec keeps any
  // status already recorded.
  int st = streamToClient(s, c, e, 0, start, rec);
  if (st != 0) rec.Status = st;
  observe();
}

// Returns whether the downlink is compressed. It polls every 5 ms for up to 200 ms, then forces
// the decision; an entry already decided skips the loop.
bool waitDecision(spool::Entry& e) {
  spool::Decision d = e.Decided();
  if (d.decided) return d.compressed;
  auto deadline = Clock::now() + kIdleWait;
  for (;;) {
    d = e.Decided();
    if (d.decided) return d.compressed;
    if (Clock::now() >= deadline) return e.ForceDecide().compressed;
    std::this_thread::sleep_for(5ms);
  }
}

// A complete entry is left as is. An unfinished one is detached in the spool, so its exchange
// outlives the conversation.
void detachOnDisconnect(const server& s, const std::shared_ptr<spool::Entry>& e) {
  if (e->IsComplete()) return;
  if (auto st = s.spool->Detach(e); !st) {
    Logf("detach err: {}", st.error().Text());
    return;
  }
  Logf("客户端断开，条目转入幂等区 key={} written={}", shortKey(e->GetKey()), e->Written());
}

// Returns a status for stats: 200 when whole, 502 on an upstream failure, 500 on a local failure,
// 0 when the client went away.
int streamToClient(const server& s, transport::Conn& c, const std::shared_ptr<spool::Entry>& e,
                   int64_t offset, Clock::time_point start, stats::Record& rec) {
  spool::HeadInfo head;
  for (;;) {
    // Gen is read before the checks, so WaitMore(g) sees any change made after it rather than
    // sleeping past it.
    uint64_t g = e->Gen();
    head = e->Head();
    if (head.set) break;
    if (e->IsComplete()) {
      base::OptError err = e->Err();
      fail(c, err ? err->Text() : "upstream finished without headers");
      return 502;
    }
    e->WaitMore(g);
  }

  // The encoding is fixed once for the whole response; the head record carries it with length -1,
  // since the total is not yet known.
  uint8_t enc = waitDecision(*e) ? meta::EncZstd : meta::EncIdentity;
  auto headRec = meta::EncodeResponse({head.status, enc, -1}, head.headers, {});
  if (!sendFrame(c, meta::FrameResponse, headRec)) {
    detachOnDisconnect(s, e);
    return 0;
  }
  rec.Status = head.status;
  rec.MsUpstrm = msSince(start);

  frameWriter fw(c, enc);
  std::unique_ptr<downlink::Compressor> z;
  // The compressor writes through fw, so frames carry compressed bytes and fw.n counts them.
  if (enc == meta::EncZstd) {
    auto r = downlink::Compressor::New(&fw);
    if (!r) {
      fail(c, "compressor: " + r.error().Text());
      return 500;
    }
    z = std::move(*r);
  }

  int64_t sent = 0;
  for (;;) {
    uint64_t g = e->Gen();
    // complete is read before ReadFrom: an empty read after seeing complete means every byte was
    // sent, while bytes that land later are caught by the next pass.
    bool complete = e->IsComplete();
    auto got = e->ReadFrom(offset, kReadMax);
    if (!got) {
      fail(c, "spool read: " + got.error().Text());
      return 500;
    }
    if (!got->empty()) {
      base::IoResult w = z ? z->Write(*got) : fw.Write(*got);
      if (w.err) {
        detachOnDisconnect(s, e);
        return 0;
      }
      offset += int64_t(got->size());
      sent += int64_t(got->size());
      continue;
    }
    if (complete) break;
    // After 200 ms with no new bytes, FlushDown is called and the loop waits again.
    if (!e->WaitMoreFor(kIdleWait, g)) e->FlushDown();
  }

  if (base::OptError err = e->Err()) {
    // The zstd stream stays open: a closed one would pass a cut body off as
    // whole.
    fail(c, "upstream: " + err->Text());
    return 502;
  }
  // Closing writes the end of the zstd stream through fw before FrameEnd.
  if (z && !z->Close()) {
    detachOnDisconnect(s, e);
    return 0;
  }
  if (!sendFrame(c, meta::FrameEnd, {})) {
    detachOnDisconnect(s, e);
    return 0;
  }
  // DownRaw counts spool bytes sent from offset, so a resume excludes the skipped prefix. With
  // identity encoding it equals DownWire.
  rec.DownRaw = sent;
  rec.DownWire = fw.n;
  return 200;
}

void handleResume(const server& s, transport::Conn& c, const base::Bytes& payload,
                  stats::Record& rec, Clock::time_point start) {
  auto rr = meta::DecodeResumeReq(payload);
  if (!rr) {
    fail(c, "decode resume: " + rr.error().Text());
    return;
  }
  rec.Method = "RESUME";
  rec.Path = "key=" + shortKey(rr->IdemKey);
  auto observe = [&] {
    rec.MsTotal = msSince(start);
    s.col->Observe(std::move(rec));
  };

  // A failed lookup is an error; a missing entry comes back as null and is answered with
  // FrameResend.
  auto found = s.spool->Lookup(rr->IdemKey);
  if (!found) {
    fail(c, "spool: " + found.error().Text());
    return;
  }
  std::shared_ptr<spool::Entry> e = std::move(*found);
  if (!e) {
    (void)sendFrame(c, meta::FrameResend, {});
    rec.Status = 409;
    rec.Encoding = "resume-miss";
    observe();
    return;
  }

  int64_t from = rr->From;
  // A known EventID overrides From; an unknown one gives a negative offset and From stands.
  if (!rr->EventID.empty()) {
    if (int64_t off = e->EventOffset(rr->EventID); off >= 0) from = off;
  }
  int64_t written = e->Written();
  // From 5000 with 3000 written starts at 3000; a negative From starts at 0.
  from = std::clamp<int64_t>(from, 0, written);

  // This entry would stream zstd-compressed, which the client said it cannot read.
  if (e->Compressed() && !rr->AcceptDownZstd) {
    Logf("续传客户端不支持下行压缩，要求重发（key={}）", shortKey(rr->IdemKey));
    (void)sendFrame(c, meta::FrameResend, {});
    rec.Status = 409;
    rec.Encoding = "resume-cap-miss";
    observe();
    return;
  }

  spool::HeadInfo head = e->Head();
  meta::ResumeInfo info;
  // A head not yet set reports status 0 and no headers. Written and Complete are snapshots, and
  // more may follow in the stream.
  info.Status = head.set ? head.status : 0;
  info.Headers = head.set ? head.headers : base::Bytes();
  info.Written = e->Written();
  info.Complete = e->IsComplete();
  if (base::OptError err = e->Err()) info.Error = err->Text();
  // When this send fails the conversation ends without recording stats.
  if (!sendFrame(c, meta::FrameResumeInfo, meta::EncodeResumeInfo(info))) return;

  int st = streamToClient(s, c, e, from, start, rec);
  if (st != 0) rec.Status = st;
  rec.Encoding = "resume";
  observe();
}

}  // namespace relay
