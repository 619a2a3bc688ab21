#include "cmd/server/upstream.h"

#include <curl/curl.h>

#include <fmt/format.h>

namespace relay {

namespace {

constexpr size_t kMaxIdle = 200;
constexpr long kIdleSeconds = 90;
constexpr long kMaxRedirects = 10;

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

// One exchange's state, reachable from curl's callbacks.
struct Exchange {
  CURL* h;
  UpstreamSink* sink;
  meta::Headers pending;  // headers of the response being received
  bool sawLocation = false;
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
    x->sawLocation = false;
    return len;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    long code = 0;
    curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // informational, not the head
    if (code >= 300 && code < 400 && code != 304 && x->sawLocation) return len;  // followed
    x->headDone = true;
    // The body arrives de-chunked, so the framing header would mislead.
    x->pending.erase("Transfer-Encoding");
    x->sink->OnHead(code, std::move(x->pending));
    return len;
  }
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string key = CanonicalHeaderKey(t.substr(0, colon));
  if (key == "Location") x->sawLocation = true;
  x->pending[key].emplace_back(trim(t.substr(colon + 1)));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  if (!x->sink->OnBody({reinterpret_cast<const uint8_t*>(data), len})) {
    x->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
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

base::Status HttpClient::Do(const UpstreamRequest& req, UpstreamSink& sink) {
  CURL* h = static_cast<CURL*>(take());
  if (!h) return base::Fail("upstream: cannot create an HTTP handle");
  curl_easy_reset(h);  // keeps the live connection
  Exchange x{h, &sink, {}, false, false, false};
  char errbuf[CURL_ERROR_SIZE] = {0};

  auto now = std::chrono::steady_clock::now();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - now).count();
  std::string op = OpWord(req.method);
  if (left <= 0) {
    give(h);
    return base::Fail(fmt::format("{} \"{}\": context deadline exceeded", op, req.url),
                      base::ErrKind::kDeadline);
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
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
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  const std::string& m = req.method;
  bool sendBody = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !sendBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (sendBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                     req.body.empty() ? "" : reinterpret_cast<const char*>(req.body.data()));
  }
  if (m != "POST" && !(m == "GET" && !sendBody) && m != "HEAD")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());

  // Exactly the caller's headers: curl's own Accept, Expect and (for
  // bodies) Content-Type are switched off unless the caller sent them.
  curl_slist* list = nullptr;
  bool hasAccept = false, hasCT = false;
  for (const auto& [k, v] : req.headers) {
    if (k == "Accept") hasAccept = true;
    if (k == "Content-Type") hasCT = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  if (!hasAccept) list = curl_slist_append(list, "Accept:");
  if (!hasCT) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  give(h);

  if (rc == CURLE_OK) return {};
  if (x.aborted) return base::Fail("upstream: stopped by the receiver");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return base::Fail(fmt::format("{} \"{}\": context deadline exceeded", op, req.url),
                      base::ErrKind::kDeadline);
  std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return base::Fail(fmt::format("{} \"{}\": {}", op, req.url, msg));
}

}  // namespace relay
