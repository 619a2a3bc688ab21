// Request handling: one conversation from its first frame to its last
// (body rebuilding, the upstream pump, streaming to the client, resume).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/duration.h"
#include "internal/meta/frame.h"
#include "internal/spool/spool.h"
#include "internal/stats/stats.h"
#include "internal/store/store.h"
#include "internal/transport/tunnel.h"

namespace relay {

struct cfg {
  std::string listen;
  std::string upstream;
  std::string upHost;
  std::string cert;
  std::string key;
  int64_t cacheMB = 0;
  std::string spoolDir;
  int64_t tmpMB = 0;
  int64_t idemMB = 0;
  base::Duration upstreamTimout{};
  std::string logPath;
  std::string statsPath;
};

class Upstreams;

// Read-only after start-up; the objects it points to lock themselves.
struct server {
  cfg c;
  store::Store* store = nullptr;
  spool::Manager* spool = nullptr;
  Upstreams* up = nullptr;
  stats::Collector* col = nullptr;
};

using Clock = std::chrono::steady_clock;

// Runs one conversation to its end and closes it.
void serve(const server& s, const std::string& kind, std::unique_ptr<transport::Conn> conn);

// Sends one FrameError; a send failure is ignored.
void fail(transport::Conn& c, std::string_view text);

struct decoded {
  base::Bytes body;
  std::string name;
  bool miss = false;
  base::OptError err;
};
decoded decodeBody(const server& s, const meta::RequestHead& h, const base::Bytes& body);

int streamToClient(const server& s, transport::Conn& c, const std::shared_ptr<spool::Entry>& e,
                   int64_t offset, Clock::time_point start, stats::Record& rec);
bool waitDecision(spool::Entry& e);
void detachOnDisconnect(const server& s, const std::shared_ptr<spool::Entry>& e);

void handleResume(const server& s, transport::Conn& c, const base::Bytes& payload,
                  stats::Record& rec, Clock::time_point start);

// The key of a request without one: Sum of a fixed domain prefix followed
// by the Sum digests of method, path, header block and rebuilt body.
codec::Hash fallbackKey(const meta::RequestHead& h, std::span<const uint8_t> headers,
                        std::span<const uint8_t> body);

// Why a request cannot be sent upstream as written, or empty when it can.
std::string checkRequest(const meta::RequestHead& h, const meta::Headers& headers);

// Runs fn on its own thread with a small stack, reusing a parked one;
// false (fn dropped, never run) when no thread can be started.
bool spawn(size_t stackBytes, std::move_only_function<void()> fn);
// Parked threads free for a task of that stack size (tests).
int parkedThreads(size_t stackBytes);

}  // namespace relay
