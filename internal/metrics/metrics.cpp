#include "internal/metrics/metrics.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <fmt/format.h>
#include <prometheus/exposer.h>

#include <cstring>
#include <exception>

namespace metrics {

namespace {

// Answers /healthz before the exposer looks at the request; everything
// else (/metrics) goes on to it.
int beginRequest(mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  if (!ri || !ri->local_uri || std::strcmp(ri->local_uri, "/healthz") != 0) return 0;
  static constexpr char kBody[] = "ok";
  mg_send_http_ok(conn, "text/plain; charset=utf-8", static_cast<long long>(sizeof kBody - 1));
  if (std::strcmp(ri->request_method, "HEAD") != 0) mg_write(conn, kBody, sizeof kBody - 1);
  return 200;
}

// civetweb's complaints on this thread while it starts: why a bind failed.
thread_local std::string cries;

// civetweb's own listening_ports syntax: "ip:port" or a bare port for
// every interface. A port must be all digits: civetweb
// reads suffixes such as "s" (TLS) or "r" (redirect) as options.
base::Result<std::string> civetPorts(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail("missing port");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    return base::Fail(fmt::format("bad port \"{}\"", port));
  if (host.empty()) return port;
  if (host == "localhost") host = "127.0.0.1";
  return host + ":" + port;
}

}  // namespace

Listener::~Listener() = default;

base::Result<std::unique_ptr<Listener>> Listener::Start(
    const std::string& addr, std::vector<std::shared_ptr<prometheus::Collectable>> from) {
  auto ports = civetPorts(addr);
  if (!ports) return base::Fail(fmt::format("listen {}: {}", addr, ports.error().Text()));
  std::unique_ptr<Listener> l(new Listener());
  CivetCallbacks cb;  // all empty
  cb.begin_request = beginRequest;
  // Quiet: a failed bind is reported below, by address, through our logger.
  cb.log_message = [](const mg_connection*, const char* msg) {
    if (msg && cries.size() < 1024) cries += (cries.empty() ? "" : "; ") + std::string(msg);
    return 1;
  };
  cries.clear();
  try {
    l->ex_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", *ports, "num_threads", std::to_string(kThreads),
                                 "request_timeout_ms", "10000"},
        &cb);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("listen {}: {}", addr, cries.empty() ? e.what() : cries));
  }
  if (l->ex_->GetListeningPorts().empty())
    return base::Fail(fmt::format("listen {}: cannot bind", addr));
  l->from_ = std::move(from);
  for (auto& c : l->from_) l->ex_->RegisterCollectable(c);
  return l;
}

int Listener::Port() const {
  auto p = ex_->GetListeningPorts();
  return p.empty() ? 0 : p.front();
}

Family::Family(std::string name, std::string help, prometheus::MetricType type) {
  this->name = std::move(name);
  this->help = std::move(help);
  this->type = type;
}

Family& Family::Add(double v, const Labels& labels) {
  prometheus::ClientMetric m;
  for (auto& [k, val] : labels) m.label.push_back({k, val});
  switch (type) {
    case prometheus::MetricType::Counter:
      m.counter.value = v;
      break;
    case prometheus::MetricType::Gauge:
      m.gauge.value = v;
      break;
    default:
      m.untyped.value = v;
      break;
  }
  metric.push_back(std::move(m));
  return *this;
}

}  // namespace metrics
