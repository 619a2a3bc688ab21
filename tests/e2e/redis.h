// A real redis-server for cluster tests: Debian's binary on a free loopback
// port, without persistence, in a folder of its own; killed at the end.
#pragma once

#include <hiredis/hiredis.h>

#include "tests/e2e/harness.h"

namespace e2e {

class Redis {
 public:
  explicit Redis(const fs::path& dir) : dir_(dir / "redis"), port_(FreePort()) {
    fs::create_directories(dir_);
    Start();
  }
  ~Redis() { Kill(SIGKILL); }

  // Starts it (again) on the same port and waits until it answers.
  void Start() {
    pid_ = SpawnWithLog({"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind",
                         "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir_.string(),
                         "--logfile", (dir_ / "redis.log").string()},
                        dir_ / "redis.log");
    if (!Eventually([&] { return Cmd({"PING"}) == "PONG"; }))
      throw std::runtime_error("redis-server did not start: " + ReadAll(dir_ / "redis.log"));
  }
  void Kill(int sig) {
    if (pid_ > 0) {
      kill(pid_, sig);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // SIGSTOP / SIGCONT: a Redis that hangs, then comes back.
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // One command over a fresh connection (tests may block): a string or
  // status reply as text, an integer in decimal, nil as "", else "ERR…".
  std::string Cmd(const std::vector<std::string>& args) {
    timeval tv{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    if (!c || c->err) {
      if (c) redisFree(c);
      return "ERR connect";
    }
    redisSetTimeout(c, tv);
    std::vector<const char*> av;
    std::vector<size_t> lens;
    for (auto& a : args) {
      av.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, int(av.size()), av.data(), lens.data()));
    std::string out = "ERR no reply";
    if (r) {
      if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
        out.assign(r->str, r->len);
      else if (r->type == REDIS_REPLY_INTEGER)
        out = std::to_string(r->integer);
      else if (r->type == REDIS_REPLY_NIL)
        out = "";
      else if (r->type == REDIS_REPLY_ERROR)
        out = "ERR " + std::string(r->str, r->len);
      freeReplyObject(r);
    }
    redisFree(c);
    return out;
  }

  // Every key with its string value ("" for another type), by KEYS *.
  std::vector<std::pair<std::string, std::string>> KeysAndValues() {
    std::vector<std::pair<std::string, std::string>> out;
    timeval tv{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    if (!c || c->err) {
      if (c) redisFree(c);
      return out;
    }
    auto* r = static_cast<redisReply*>(redisCommand(c, "KEYS *"));
    if (r && r->type == REDIS_REPLY_ARRAY)
      for (size_t i = 0; i < r->elements; i++)
        out.emplace_back(std::string(r->element[i]->str, r->element[i]->len), "");
    if (r) freeReplyObject(r);
    redisFree(c);
    for (auto& [k, v] : out) {
      v = Cmd({"GET", k});
      if (v.starts_with("ERR")) v.clear();
    }
    return out;
  }

  std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace e2e
