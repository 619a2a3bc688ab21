#include "cmd/server/upstream.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace relay {

namespace {

constexpr size_t kMaxIdle = 200;
constexpr long kIdleSeconds = 90;
constexpr int kMaxRedirects = 10;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
};
CurlGlobal& global() {
  static CurlGlobal g;
  return g;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The statuses that are followed when they carry a non-empty Location.
bool followed(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// One hop's state, reachable from curl's callbacks.
struct Exchange {
  CURL* h;
  UpstreamSink* sink;
  meta::Headers pending;  // headers of the response being received
  long redirect = 0;      // status of a response to follow: its head and body are dropped
  bool headDone = false;
  bool aborted = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  if (x->headDone) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->pending.clear();
    return len;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    long code = 0;
    curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // informational, not the head
    x->headDone = true;
    auto loc = x->pending.find("Location");
    if (followed(code) && loc != x->pending.end() && !loc->second.front().empty()) {
      x->redirect = code;
      return len;
    }
    // The body arrives de-chunked, so the framing header would mislead.
    x->pending.erase("Transfer-Encoding");
    x->sink->OnHead(code, std::move(x->pending));
    return len;
  }
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  x->pending[CanonicalHeaderKey(t.substr(0, colon))].emplace_back(trim(t.substr(colon + 1)));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  if (x->redirect) return len;  // read to its end so the connection stays usable
  if (!x->sink->OnBody({reinterpret_cast<const uint8_t*>(data), len})) {
    x->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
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

// One request of an exchange: the first, or one that follows a redirect.
struct Hop {
  std::string url;
  std::string method;
  bool withBody = false;
  // As curl does when it follows: the caller's Host goes only to the first
  // host name, credentials only to the first scheme, host and port.
  bool sameHost = true;
  bool sameOrigin = true;
};

// The method and body curl gives a followed request (CURLOPT_POSTREDIR
// unset): 301, 302 and 303 drop the body and turn POST into GET, other
// method words stay; 307 and 308 keep both.
void redirectTo(Hop& hop, long code, std::string url, const Origin& first) {
  if (code == 301 || code == 302 || code == 303) {
    hop.withBody = false;
    if (hop.method == "POST") hop.method = "GET";
  }
  Origin o = originOf(url);
  hop.sameHost = o.sameHost(first);
  hop.sameOrigin = o.same(first);
  hop.url = std::move(url);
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

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

std::string OpWord(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); i++) s[i] = char(tolower(uint8_t(s[i])));
  return s;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);  // left as it is, like other HTTP stacks
  std::string s(name);
  bool upper = true;
  for (char& c : s) {
    c = upper ? char(toupper(uint8_t(c))) : char(tolower(uint8_t(c)));
    upper = c == '-';
  }
  return s;
}

HttpClient::HttpClient() { global(); }

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give(void* h) {
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

UpstreamResult HttpClient::Do(const UpstreamRequest& req, UpstreamSink& sink) {
  CURL* h = static_cast<CURL*>(take());
  if (!h) return {base::Error("upstream: cannot create an HTTP handle"), true};
  struct Lease {
    HttpClient* c;
    CURL* h;
    ~Lease() { c->give(h); }
  } lease{this, h};

  std::string op = OpWord(req.method);
  auto fail = [&](std::string_view why, bool nothingSent,
                  base::ErrKind kind = base::ErrKind::kOther) {
    return UpstreamResult{base::Error(fmt::format("{} \"{}\": {}", op, req.url, why), kind),
                          nothingSent};
  };
  const Origin first = originOf(req.url);
  const std::string& m0 = req.method;
  Hop hop{req.url, m0, !req.body.empty() || m0 == "POST" || m0 == "PUT" || m0 == "PATCH"};

  for (int hops = 0;; hops++) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    req.deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return fail("context deadline exceeded", hops == 0, base::ErrKind::kDeadline);

    curl_easy_reset(h);  // keeps the live connection
    Exchange x{h, &sink, {}, 0, false, false};
    char errbuf[CURL_ERROR_SIZE] = {0};
    // No CURLOPT_FOLLOWLOCATION: curl would follow every 3xx with a Location.
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(left));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(left));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 32768L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

    const std::string& m = hop.method;
    if (m == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && !hop.withBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (hop.withBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                       req.body.empty() ? "" : reinterpret_cast<const char*>(req.body.data()));
    }
    if (m != "POST" && !(m == "GET" && !hop.withBody) && m != "HEAD")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());

    // Exactly the caller's headers: curl's own Accept, Expect and (for
    // bodies) Content-Type are switched off unless the caller sent them.
    curl_slist* list = nullptr;
    bool hasAccept = false, hasCT = false;
    for (const auto& [k, v] : req.headers) {
      if (iequals(k, "Host") && !hop.sameHost) continue;
      if ((iequals(k, "Authorization") || iequals(k, "Cookie")) && !hop.sameOrigin) continue;
      if (iequals(k, "Accept")) hasAccept = true;
      if (iequals(k, "Content-Type")) hasCT = true;
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      list = curl_slist_append(list, line.c_str());
    }
    if (!hasAccept) list = curl_slist_append(list, "Accept:");
    if (!hasCT) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    if (rc != CURLE_OK) {
      if (x.aborted) return {base::Error("upstream: stopped by the receiver"), false};
      // Once a redirect was answered, the upstream has seen the request.
      bool nothingSent = hops == 0 && sentNothing(h, rc);
      if (rc == CURLE_OPERATION_TIMEDOUT)
        return fail("context deadline exceeded", nothingSent, base::ErrKind::kDeadline);
      return fail(errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(rc), nothingSent);
    }
    if (!x.redirect) return {};
    if (hops == kMaxRedirects)
      return fail(fmt::format("Maximum ({}) redirects followed", kMaxRedirects), false);
    char* next = nullptr;  // the Location resolved against this hop's URL
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next)
      return fail("redirect location cannot be resolved", false);
    redirectTo(hop, x.redirect, next, first);
  }
}

}  // namespace relay
