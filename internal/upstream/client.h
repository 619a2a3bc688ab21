// The upstream HTTP client on an event loop: libcurl's multi interface
// driven by the loop's sockets and a timer.
//
// Every exchange keeps these rules: the caller's headers go out exactly, in
// order (Host included), and curl adds none of its own (no Accept, Expect,
// Content-Type or User-Agent, no Accept-Encoding) and never decodes a body;
// no proxy, whatever the environment says; http and https only; HEAD asks
// for no body, GET goes without one, POST, PUT and PATCH always send one
// (empty included), any other method goes out as its own word. One deadline
// bounds the whole exchange. Redirects are followed here, not by curl:
// exactly 301, 302, 303, 307 and 308 with a non-empty Location, at most 10
// times; every other response is final, and its head and body are the ones
// relayed.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/http/http.h"
#include "internal/loop/loop.h"
#include "internal/loop/poll.h"
#include "internal/loop/timer.h"

namespace upstream {

struct Request {
  std::string method;
  std::string url;
  // Sent exactly as given, in order (Host included).
  std::vector<std::pair<std::string, std::string>> headers;
  base::Bytes body;
  std::chrono::steady_clock::time_point deadline;
};

// Receives one exchange, on the client's loop thread. OnHead comes at most
// once, for the final response only (never a 1xx or a followed redirect),
// with canonical names, every value in order and no Transfer-Encoding;
// OnBody carries only that response's body, as it arrives.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void OnHead(int64_t status, http::Headers canonical) = 0;
  // false stops the exchange: it ends with "upstream: stopped by the receiver".
  virtual bool OnBody(std::span<const uint8_t> p) = 0;
};

// How one exchange ended.
struct Result {
  // None: OnHead came and the body arrived whole. Otherwise
  // `<Op> "<url>": <why>`, of kind kDeadline when the deadline passed.
  base::OptError err;
  // The exchange failed before any byte of the request left for the
  // upstream (unreachable, unresolvable, failed handshake, the deadline
  // before sending): the upstream never saw it, so trying again may succeed.
  bool nothingSent = false;
};

// Idle upstream connections, counted across every client that shares it
// (one per process): a connection that would go idle past a limit is
// closed instead. Threads: any.
class IdlePool {
 public:
  IdlePool(size_t total, size_t perHost) : total_(total), perHost_(perHost) {}
  // Room for one more idle connection to host ("address:port"): taken.
  bool Take(const std::string& host);
  void Give(const std::string& host);
  size_t Idle() const;

 private:
  const size_t total_, perHost_;
  mutable base::Mutex mu_;
  size_t idle_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> byHost_ GUARDED_BY(mu_);
};

struct Options {
  // Shared with the process's other clients; null: a pool of this
  // client's own, of maxIdle and maxIdlePerHost.
  std::shared_ptr<IdlePool> pool;
  long maxIdle = 200;
  long maxIdlePerHost = 50;
  // An idle connection older than this is closed, whether or not another
  // exchange comes.
  std::chrono::milliseconds maxIdleAge{90000};
};

// One client per loop: a curl multi handle and its connection cache.
//
// Threads: made, used and destroyed on its loop's thread; Start from
// elsewhere goes through Loop::Post. Sink calls and `done` run on that
// thread. `done` runs exactly once per Start, never inside Start itself;
// after it, the exchange touches neither its sink nor its request again, so
// the sink may be destroyed in `done`. Neither the sink nor `done` may
// destroy the Client; both may Start new exchanges.
//
// Destruction ends every running exchange with an error of kind kClosed,
// calling its `done` before the destructor returns. The Client must be gone
// before its Loop is.
class Client {
 public:
  using Done = std::move_only_function<void(Result)>;

  explicit Client(loop::Loop& loop, Options o = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Begins one exchange on the next turn of the loop. The sink must live
  // until done has run.
  void Start(Request req, Sink* sink, Done done);
  // Exchanges started and not yet done.
  size_t Running() const { return queued_.size() + running_.size(); }

  struct Exchange;  // one exchange across its redirects; client.cpp

 private:
  // A socket curl waits on. A connection's stays registered with the loop
  // while it sits in curl's cache, so a reuse costs no epoll_ctl.
  struct Watch {
    loop::Poll poll;
    bool wanted = false;  // curl waits on it now
  };
  struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  using Easy = std::unique_ptr<CURL, EasyFree>;

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket);
  static int onTimer(CURLM* multi, long ms, void* self);
  static curl_socket_t onOpen(void* self, curlsocktype purpose, curl_sockaddr* a);
  static int onClose(void* self, curl_socket_t fd);
  // A finished hop left its connection, if any, idle in curl's cache.
  void noteIdle(curl_socket_t fd);
  void sweep();
  void beginQueued();
  void begin(std::unique_ptr<Exchange> x);
  // Sets up the exchange's current hop and adds it; false when that failed
  // and the exchange has ended.
  bool addHop(Exchange& x);
  void drive(curl_socket_t fd, int events);
  void onReady(curl_socket_t fd, int status, int events);
  void reap();
  void hopDone(Exchange& x, CURLcode rc);
  void finish(Exchange& x, Result r);
  Easy takeEasy();
  void giveEasy(Easy h);

  loop::Loop& loop_;
  Options opt_;
  // Every connection curl opened and has not closed, by socket. Before
  // multi_: its cleanup closes them.
  struct Conn {
    std::string host;
    std::chrono::steady_clock::time_point idleSince{};
    bool idle = false;     // in curl's cache, unused
    bool counted = false;  // holds a place in the pool
    bool shut = false;     // closed to the upstream, waiting for curl to drop it
    // Came back to curl's cache at least once. curl closes such a
    // connection through onClose; one that fails while connecting it may
    // close before telling, so only a kept one keeps its registration.
    bool kept = false;
  };
  std::unordered_map<curl_socket_t, Conn> conns_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches_;  // before multi_ too
  loop::Timer sweep_;  // the next idle connection to grow too old
  std::unique_ptr<CURLM, MultiFree> multi_;
  loop::Timer curlTimer_;  // the time-out curl asks for
  loop::Timer kick_;       // begins queued exchanges on the next turn
  std::vector<std::unique_ptr<Exchange>> queued_;
  std::unordered_map<Exchange*, std::unique_ptr<Exchange>> running_;
  std::vector<Easy> spare_;  // reset easy handles for later exchanges
  bool closing_ = false;
};

}  // namespace upstream
