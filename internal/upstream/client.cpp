#include "internal/upstream/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/http/http.h"

namespace upstream {

namespace {

using std::chrono::milliseconds;

constexpr int kMaxRedirects = 10;
constexpr size_t kSpareEasy = 16;

void globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  (void)rc;
}

// The statuses that are followed when they carry a non-empty Location.
bool followed(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return tolower(uint8_t(x)) == tolower(uint8_t(y));
         });
}

struct Origin {
  std::string scheme, host, port;
  bool sameHost(const Origin& o) const { return !host.empty() && iequals(host, o.host); }
  bool same(const Origin& o) const {
    return sameHost(o) && port == o.port && iequals(scheme, o.scheme);
  }
};

Origin originOf(const std::string& url) {
  Origin o;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return o;
  auto part = [&](CURLUPart what, unsigned flags) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), what, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  o.scheme = part(CURLUPART_SCHEME, 0);
  o.host = part(CURLUPART_HOST, 0);
  o.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return o;
}

// Whether a failed hop sent no byte of its request: connect-phase codes,
// or nothing counted as sent (a deadline while connecting, say).
bool sentNothing(CURL* h, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    default:
      break;
  }
  long n = -1;
  return curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &n) == CURLE_OK && n == 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// One exchange: the caller's request, sink and callback, and the state of
// its current hop, which curl's callbacks reach through their user pointer.
struct Client::Exchange {
  Exchange(Request r, Sink* s, Done d)
      : req(std::move(r)),
        sink(s),
        done(std::move(d)),
        op(http::OpWord(req.method)),
        url(req.url),
        method(req.method),
        withBody(!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {}

  Result fail(std::string_view why, bool nothingSent,
              base::ErrKind kind = base::ErrKind::kOther) const {
    return {base::Error(fmt::format("{} \"{}\": {}", op, req.url, why), kind), nothingSent};
  }

  // The method and body of a followed request, as browsers send them: 303
  // turns all but HEAD into a bodiless GET, 301 and 302 do so to POST
  // only, 307 and 308 change nothing. As curl does, the caller's Host goes
  // only to the first host name, credentials only to the first origin.
  void follow(long code, std::string to) {
    if ((code == 303 && method != "HEAD") || ((code == 301 || code == 302) && method == "POST")) {
      method = "GET";
      withBody = false;
    }
    // Parsed only once a redirect needs it: most exchanges have none.
    if (hops == 0) first = originOf(req.url);
    Origin o = originOf(to);
    sameHost = o.sameHost(first);
    sameOrigin = o.same(first);
    url = std::move(to);
    hops++;
  }

  void resetHop() {
    pending.clear();
    redirect = 0;
    headDone = headGiven = aborted = false;
    errbuf[0] = 0;
  }

  Request req;
  Sink* sink;
  Done done;
  const std::string op;  // the operation word of error texts
  Origin first;          // the first URL's, set by the first redirect

  // The current hop.
  std::string url, method;
  bool withBody;
  bool sameHost = true, sameOrigin = true;
  int hops = 0;  // redirects followed so far
  Easy easy;
  std::unique_ptr<curl_slist, SlistFree> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  http::Headers pending;   // headers of the response being received
  long redirect = 0;       // status of a response to follow: its head and body are dropped
  bool headDone = false;   // the hop's final head is in; later header lines are trailers
  bool headGiven = false;  // the sink has had OnHead
  bool aborted = false;    // the sink refused a body piece
};

namespace {

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Client::Exchange*>(ud);
  size_t len = size * n;
  if (x->headDone) return len;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->pending.clear();
    return len;
  }
  std::string_view t = trim(line);
  if (!t.empty()) {
    size_t colon = t.find(':');
    if (colon != std::string_view::npos && colon != 0)
      x->pending[http::CanonicalHeaderKey(t.substr(0, colon))].emplace_back(
          trim(t.substr(colon + 1)));
    return len;
  }
  long code = 0;
  curl_easy_getinfo(x->easy.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;  // informational, not the head
  x->headDone = true;
  if (followed(code)) {
    // curl takes the first non-empty Location of a 3xx as the target that
    // CURLINFO_REDIRECT_URL resolves once the transfer is done.
    auto loc = x->pending.find("Location");
    if (loc != x->pending.end() &&
        std::any_of(loc->second.begin(), loc->second.end(), [](auto& v) { return !v.empty(); })) {
      x->redirect = code;
      return len;
    }
  }
  // The body arrives de-chunked, so the framing header would mislead.
  x->pending.erase("Transfer-Encoding");
  x->headGiven = true;
  x->sink->OnHead(code, std::move(x->pending));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Client::Exchange*>(ud);
  size_t len = size * n;
  // A followed redirect's body is read to its end so the connection stays usable.
  if (!x->headGiven) return len;
  if (!x->sink->OnBody({reinterpret_cast<const uint8_t*>(data), len})) {
    x->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

bool IdlePool::Take(const std::string& host) {
  base::MutexLock lk(mu_);
  size_t& h = byHost_[host];
  if (idle_ >= total_ || h >= perHost_) {
    if (h == 0) byHost_.erase(host);
    return false;
  }
  h++;
  idle_++;
  return true;
}

void IdlePool::Give(const std::string& host) {
  base::MutexLock lk(mu_);
  auto it = byHost_.find(host);
  if (it == byHost_.end()) return;
  if (--it->second == 0) byHost_.erase(it);
  idle_--;
}

size_t IdlePool::Idle() const {
  base::MutexLock lk(mu_);
  return idle_;
}

Client::Client(loop::Loop& loop, Options o)
    : loop_(loop),
      opt_(std::move(o)),
      sweep_(loop, [this] { sweep(); }),
      curlTimer_(loop, [this] { drive(CURL_SOCKET_TIMEOUT, 0); }),
      kick_(loop, [this] { beginQueued(); }) {
  globalInit();
  multi_.reset(curl_multi_init());
  if (!multi_) {
    std::fprintf(stderr, "upstream: cannot create a curl multi handle\n");
    std::abort();
  }
  CURLM* m = multi_.get();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Client::onSocket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Client::onTimer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
  // curl's cache is per loop and counts every host: the pool keeps the
  // process-wide and per-host limits, closing what goes idle past them.
  // Not CURLMOPT_MAX_HOST_CONNECTIONS: it caps busy connections too and
  // queues the rest, which would stall every exchange beyond it behind long
  // streams.
  if (!opt_.pool)
    opt_.pool = std::make_shared<IdlePool>(size_t(opt_.maxIdle), size_t(opt_.maxIdlePerHost));
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, opt_.maxIdle);
}

Client::~Client() {
  closing_ = true;
  kick_.Stop();
  // A done that starts again is ended in the next round.
  while (!queued_.empty() || !running_.empty()) {
    std::vector<std::unique_ptr<Exchange>> q;
    q.swap(queued_);
    for (auto& x : q) {
      Exchange& r = *x;
      running_.emplace(&r, std::move(x));
      finish(r, r.fail("upstream client closed", true, base::ErrKind::kClosed));
    }
    while (!running_.empty()) {
      Exchange& r = *running_.begin()->second;
      bool nothing = !r.easy || (r.hops == 0 && sentNothing(r.easy.get(), CURLE_OK));
      if (r.easy) curl_multi_remove_handle(multi_.get(), r.easy.get());
      finish(r, r.fail("upstream client closed", nothing, base::ErrKind::kClosed));
    }
  }
  spare_.clear();
  multi_.reset();  // closes the cached connections; onSocket still works here
}

void Client::Start(Request req, Sink* sink, Done done) {
  queued_.push_back(std::make_unique<Exchange>(std::move(req), sink, std::move(done)));
  if (!closing_ && !kick_.Active()) kick_.Start(milliseconds(0));
}

void Client::beginQueued() {
  std::vector<std::unique_ptr<Exchange>> q;
  q.swap(queued_);
  for (auto& x : q) begin(std::move(x));
}

void Client::begin(std::unique_ptr<Exchange> x) {
  Exchange& r = *x;
  running_.emplace(&r, std::move(x));
  r.easy = takeEasy();
  if (!r.easy) {
    finish(r, {base::Error("upstream: cannot create an HTTP handle"), true});
    return;
  }
  addHop(r);
}

bool Client::addHop(Exchange& x) {
  auto left = std::chrono::ceil<milliseconds>(x.req.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    finish(x, x.fail("context deadline exceeded", x.hops == 0, base::ErrKind::kDeadline));
    return false;
  }
  CURL* h = x.easy.get();
  if (x.hops > 0) curl_easy_reset(h);  // a handle from takeEasy is reset already
  x.resetHop();
  curl_easy_setopt(h, CURLOPT_PRIVATE, &x);
  // No CURLOPT_FOLLOWLOCATION: curl would follow every 3xx with a Location.
  curl_easy_setopt(h, CURLOPT_URL, x.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                   long(std::max<int64_t>(1, opt_.maxIdleAge.count() / 1000)));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Client::onOpen);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Client::onClose);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(left.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(left.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 32768L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

  const std::string& m = x.method;
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !x.withBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (x.withBody) {
    const base::Bytes& b = x.req.body;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(b.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                     b.empty() ? "" : reinterpret_cast<const char*>(b.data()));
  }
  if (m != "POST" && !(m == "GET" && !x.withBody) && m != "HEAD")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());

  // Exactly the caller's headers: curl's own Accept, Expect and (for
  // bodies) Content-Type are switched off unless the caller sent them.
  curl_slist* list = nullptr;
  bool hasAccept = false, hasCT = false;
  std::string line;  // one buffer for every line: curl copies each
  for (const auto& [k, v] : x.req.headers) {
    if (iequals(k, "Host") && !x.sameHost) continue;
    if ((iequals(k, "Authorization") || iequals(k, "Cookie")) && !x.sameOrigin) continue;
    if (iequals(k, "Accept")) hasAccept = true;
    if (iequals(k, "Content-Type")) hasCT = true;
    line.assign(k);
    if (v.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += v;
    }
    list = curl_slist_append(list, line.c_str());
  }
  if (!hasAccept) list = curl_slist_append(list, "Accept:");
  if (!hasCT) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  x.headers.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  if (CURLMcode mc = curl_multi_add_handle(multi_.get(), h); mc != CURLM_OK) {
    finish(x, x.fail(curl_multi_strerror(mc), x.hops == 0));
    return false;
  }
  return true;
}

void Client::drive(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), fd, events, &running);
  reap();
}

void Client::reap() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* h = msg->easy_handle;
    CURLcode rc = msg->data.result;
    Exchange* x = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIVATE, reinterpret_cast<char**>(&x));
    // Still open after the hop: cached for reuse (asked before the removal,
    // which makes the easy handle forget its connection).
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK) noteIdle(fd);
    curl_multi_remove_handle(multi_.get(), h);
    hopDone(*x, rc);
  }
}

void Client::hopDone(Exchange& x, CURLcode rc) {
  if (rc != CURLE_OK) {
    if (x.aborted) {
      finish(x, {base::Error("upstream: stopped by the receiver"), false});
      return;
    }
    // Once a redirect was answered, the upstream has seen the request.
    bool nothing = x.hops == 0 && sentNothing(x.easy.get(), rc);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      finish(x, x.fail("context deadline exceeded", nothing, base::ErrKind::kDeadline));
    else
      finish(x, x.fail(x.errbuf[0] ? std::string_view(x.errbuf) : curl_easy_strerror(rc), nothing));
    return;
  }
  if (!x.redirect) {
    if (x.headGiven)
      finish(x, {});
    else
      finish(x, {base::Error("upstream: response without a head"), false});
    return;
  }
  if (x.hops == kMaxRedirects) {
    finish(x, x.fail(fmt::format("Maximum ({}) redirects followed", kMaxRedirects), false));
    return;
  }
  char* next = nullptr;  // the Location resolved against this hop's URL
  if (curl_easy_getinfo(x.easy.get(), CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) {
    finish(x, x.fail("redirect location cannot be resolved", false));
    return;
  }
  x.follow(x.redirect, next);
  addHop(x);
}

void Client::finish(Exchange& x, Result r) {
  auto it = running_.find(&x);
  std::unique_ptr<Exchange> own = std::move(it->second);
  running_.erase(it);
  Done done = std::move(own->done);
  if (own->easy) giveEasy(std::move(own->easy));
  own.reset();  // the request and its body go before done runs
  done(std::move(r));
}

Client::Easy Client::takeEasy() {
  if (spare_.empty()) return Easy(curl_easy_init());
  Easy h = std::move(spare_.back());
  spare_.pop_back();
  return h;
}

void Client::giveEasy(Easy h) {
  curl_easy_reset(h.get());  // drops its pointers into the finished exchange
  if (!closing_ && spare_.size() < kSpareEasy) spare_.push_back(std::move(h));
}

curl_socket_t Client::onOpen(void* self, curlsocktype, curl_sockaddr* a) {
  auto* c = static_cast<Client*>(self);
  curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  char ip[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (a->family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
  } else if (a->family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    inet_ntop(AF_INET6, &in->sin6_addr, ip, sizeof ip);
    port = ntohs(in->sin6_port);
  }
  // A socket curl closed without telling left its number behind.
  c->watches_.erase(fd);
  c->conns_[fd] = Conn{.host = fmt::format("{}:{}", ip, port)};
  return fd;
}

int Client::onClose(void* self, curl_socket_t fd) {
  auto* c = static_cast<Client*>(self);
  if (auto it = c->conns_.find(fd); it != c->conns_.end()) {
    if (it->second.counted) c->opt_.pool->Give(it->second.host);
    c->conns_.erase(it);
  }
  c->watches_.erase(fd);  // off the loop before the number can be reused
  return close(fd);
}

void Client::noteIdle(curl_socket_t fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.shut) return;
  Conn& k = it->second;
  k.idle = true;
  k.kept = true;
  k.idleSince = std::chrono::steady_clock::now();
  if (!k.counted) k.counted = opt_.pool->Take(k.host);
  if (!k.counted) {
    // Past a limit: the upstream sees it closed now; curl drops the dead
    // connection when it next looks at its cache.
    shutdown(fd, SHUT_RDWR);
    k.shut = true;
    return;
  }
  if (!sweep_.Active()) sweep_.Start(opt_.maxIdleAge);
}

void Client::sweep() {
  auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto& [fd, k] : conns_) {
    if (!k.idle || k.shut) continue;
    if (now - k.idleSince >= opt_.maxIdleAge) {
      shutdown(fd, SHUT_RDWR);
      k.shut = true;
      if (k.counted) opt_.pool->Give(k.host);
      k.counted = false;
    } else {
      next = std::min(next, k.idleSince + opt_.maxIdleAge);
    }
  }
  if (next != std::chrono::steady_clock::time_point::max())
    sweep_.Start(std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1));
}

int Client::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* c = static_cast<Client*>(self);
  auto conn = c->conns_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    auto it = c->watches_.find(fd);
    if (it == c->watches_.end()) return 0;
    Watch& w = *it->second;
    w.wanted = false;
    // A kept connection stays registered, readable only: the upstream's
    // close shows as an event, and the next exchange on it needs no new
    // registration. Any other socket is done with.
    if (conn == c->conns_.end() || !conn->second.kept || conn->second.shut)
      c->watches_.erase(it);
    else
      w.poll.Want(UV_READABLE);
    return 0;
  }
  // An exchange took a cached connection: no longer idle.
  if (conn != c->conns_.end() && conn->second.idle) {
    conn->second.idle = false;
    if (conn->second.counted) c->opt_.pool->Give(conn->second.host);
    conn->second.counted = false;
  }
  auto& slot = c->watches_[fd];
  if (!slot) {
    auto w = std::make_unique<Watch>();
    if (!w->poll.Init(c->loop_, fd,
                      [c, fd](int status, int events) { c->onReady(fd, status, events); })) {
      c->watches_.erase(fd);
      return -1;
    }
    slot = std::move(w);
  }
  int events = 0;
  if (what & CURL_POLL_IN) events |= UV_READABLE;
  if (what & CURL_POLL_OUT) events |= UV_WRITABLE;
  slot->wanted = true;
  slot->poll.Want(events);
  return 0;
}

void Client::onReady(curl_socket_t fd, int status, int events) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  Watch& w = *it->second;
  if (status < 0) w.poll.Stopped();  // libuv stopped the handle itself
  if (!w.wanted) {
    // An idle connection turned readable: closed by the upstream, or
    // bytes nobody asked for. Either way curl's own check before a reuse
    // finds it dead; until then the event would only repeat.
    w.poll.Want(0);
    return;
  }
  int flags = 0;
  if (events & UV_READABLE) flags |= CURL_CSELECT_IN;
  if (events & UV_WRITABLE) flags |= CURL_CSELECT_OUT;
  // A reset can come with data still unread (a head, part of a body):
  // let curl read it and meet the error itself, as a blocking read would.
  if (status < 0) flags |= CURL_CSELECT_IN | CURL_CSELECT_OUT;
  drive(fd, flags);
}

int Client::onTimer(CURLM*, long ms, void* self) {
  auto* c = static_cast<Client*>(self);
  if (ms < 0)
    c->curlTimer_.Stop();
  else
    c->curlTimer_.Start(milliseconds(ms));
  return 0;
}

}  // namespace upstream
