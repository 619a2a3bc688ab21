// Test upstreams on loopback and a loop with one upstream::Client on it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/loop/loop.h"
#include "internal/upstream/client.h"

namespace uptest {

using namespace std::chrono_literals;

// One request as an upstream saw it; httplib's own address entries left out.
struct Seen {
  std::string method, path, body;
  std::multimap<std::string, std::string> headers;  // names as sent
  int remotePort = 0;
};

// A scriptable cpp-httplib upstream on 127.0.0.1.
class Upstream {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // threads: workers; each kept-alive connection holds one, for at most
  // keepAlive seconds.
  explicit Upstream(int threads = 8, time_t keepAlive = 5) {
    srv_.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
    srv_.set_keep_alive_timeout(keepAlive);
    // Many exchanges connect at once: the library's backlog of 5 would drop
    // most of their handshakes into SYN retries.
    srv_.set_socket_options([this](int sock) {
      httplib::default_socket_options(sock);
      lfd_ = sock;
    });
    auto any = [this](const httplib::Request& r, httplib::Response& w) {
      Handler h;
      {
        std::lock_guard lk(mu_);
        Seen s{r.method, r.target, r.body, {}, r.remote_port};
        for (const auto& [k, v] : r.headers)
          if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
            s.headers.emplace(k, v);
        seen_.push_back(std::move(s));
        auto it = handlers_.find(r.path);
        h = it != handlers_.end() ? it->second : fallback_;
      }
      if (h) return h(r, w);
      w.set_content("hello " + r.method + " " + r.path, "text/plain");
    };
    srv_.Get(".*", any);
    srv_.Post(".*", any);
    srv_.Put(".*", any);
    srv_.Patch(".*", any);
    srv_.Delete(".*", any);
    srv_.Options(".*", any);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0 || ::listen(lfd_, 1024) != 0)
      throw std::runtime_error("upstream: cannot listen");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); i++) std::this_thread::sleep_for(2ms);
  }
  ~Upstream() {
    srv_.stop();
    th_.join();
  }

  void On(const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[path] = std::move(h);
  }
  // For every path without a handler of its own.
  void OnAny(Handler h) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(h);
  }
  std::vector<Seen> SeenAt(const std::string& target) {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (auto& s : seen_)
      if (s.path == target) out.push_back(s);
    return out;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  httplib::Server srv_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::vector<Seen> seen_;
};

// A listening socket on 127.0.0.1 that answers each connection's first
// request with fixed bytes and closes it, keeping the request's bytes.
class RawUpstream {
 public:
  explicit RawUpstream(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("raw upstream: cannot listen");
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  ~RawUpstream() {
    stop_ = true;
    th_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req = readRequest(c);
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      (void)!write(c, response_.data(), response_.size());
      close(c);
    }
  }
  // The head up to its blank line, then Content-Length bytes of body.
  static std::string readRequest(int c) {
    std::string got;
    char buf[4096];
    size_t want = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (want == std::string::npos) {
        size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t cl = got.find("Content-Length: ");
          size_t n = cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16));
          want = end + 4 + n;
        }
      }
      if (want != std::string::npos && got.size() >= want) break;
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Keeps what an exchange delivered; read only after done.
struct Recorder : upstream::Sink {
  int heads = 0;
  int64_t status = 0;
  http::Headers headers;
  std::string body;
  std::vector<std::string> pieces;
  std::function<bool(const std::string&)> onPiece;  // optional: false stops

  void OnHead(int64_t st, http::Headers h) override {
    heads++;
    status = st;
    headers = std::move(h);
  }
  bool OnBody(std::span<const uint8_t> p) override {
    pieces.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    body += pieces.back();
    return onPiece ? onPiece(pieces.back()) : true;
  }
};

struct Outcome {
  std::shared_ptr<Recorder> rec;
  upstream::Result res;
  std::string Err() const { return res.err ? res.err->Text() : ""; }
};

inline upstream::Request Req(std::string method, std::string url,
                             std::vector<std::pair<std::string, std::string>> headers = {},
                             std::string body = "", std::chrono::milliseconds timeout = 20s) {
  return {std::move(method), std::move(url), std::move(headers), base::Bytes::Own(std::move(body)),
          std::chrono::steady_clock::now() + timeout};
}

// A loop with one client on it.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    OnLoop([this] { client_ = std::make_unique<upstream::Client>(loop_); });
  }
  ~ClientTest() override {
    OnLoop([this] { client_.reset(); });
  }

  // Runs fn on the loop thread and waits for it.
  void OnLoop(std::function<void()> fn) {
    std::promise<void> ran;
    loop_.Post([&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  // Starts an exchange on the loop; the future is ready once done ran.
  std::future<Outcome> Begin(upstream::Request r, std::shared_ptr<Recorder> rec = nullptr) {
    if (!rec) rec = std::make_shared<Recorder>();
    auto done = std::make_shared<std::promise<Outcome>>();
    auto f = done->get_future();
    loop_.Post([this, r = std::move(r), rec, done]() mutable {
      client_->Start(std::move(r), rec.get(), [rec, done](upstream::Result res) {
        done->set_value({rec, std::move(res)});
      });
    });
    return f;
  }

  Outcome Run(upstream::Request r, std::shared_ptr<Recorder> rec = nullptr) {
    auto f = Begin(std::move(r), std::move(rec));
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "exchange did not end";
      return {};
    }
    return f.get();
  }

  // An upstream for this test. It outlives the client, whose idle
  // connections would otherwise hold its workers until they time out.
  Upstream& Up(int threads = 8) {
    up_ = std::make_unique<Upstream>(threads);
    return *up_;
  }

  loop::Loop loop_;  // outlives everything on it
  std::unique_ptr<Upstream> up_;
  std::unique_ptr<upstream::Client> client_;
};

}  // namespace uptest
