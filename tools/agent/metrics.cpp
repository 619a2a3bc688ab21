/*
 * Exposes the agent's counters to Prometheus. Each scrape builds them anew by calling a closure
 * that reads the agent's atomics one at a time, so figures from a single scrape are not one
 * consistent snapshot. The closure holds a plain pointer to the agent, which is why the agent must
 * outlive the returned listener.
 */
#include "tools/agent/metrics.h"

namespace agent {

base::Result<std::unique_ptr<metrics::Listener>> StartMetrics(const std::string& addr,
                                                              const Agent& a) {
  using prometheus::MetricType;
  // A raw pointer is captured; the shared closure keeps it for as long as the listener runs.
  const Agent* ap = &a;
  auto scraped = std::make_shared<metrics::Scraped>([ap] {
    const Counters& n = ap->counters();
    // Makes a family with one unlabelled sample. The int64 becomes a double, which is exact up to
    // 2^53.
    auto counter = [](const char* name, const char* help, int64_t v) {
      return metrics::Family(name, help, MetricType::Counter).Add(double(v));
    };
    std::vector<prometheus::MetricFamily> out;
    out.push_back(
        counter("relay_agent_requests_total", "Application requests taken", n.requests.load()));
    out.push_back(counter("relay_agent_requests_completed_total", "Requests answered in full",
                          n.completed.load()));
    out.push_back(counter("relay_agent_requests_failed_total",
                          "Requests that ended without a whole answer", n.failed.load()));
    out.push_back(counter("relay_agent_502_responses_total",
                          "Requests answered 502 by the agent (relay unreachable)",
                          n.agent502.load()));
    // One family with three samples told apart by the encoding label, rather than three families.
    out.push_back(metrics::Family("relay_agent_uploads_total",
                                  "Request bodies by the encoding they first went in",
                                  MetricType::Counter)
                      .Add(double(n.identity.load()), {{"encoding", "identity"}})
                      .Add(double(n.zstd.load()), {{"encoding", "zstd"}})
                      .Add(double(n.dcz.load()), {{"encoding", "dcz"}}));
    out.push_back(counter("relay_agent_up_raw_bytes_total", "Request body bytes from applications",
                          n.rawUp.load()));
    out.push_back(counter("relay_agent_up_wire_bytes_total",
                          "Request body bytes sent through the tunnel, resends included",
                          n.wireUp.load()));
    out.push_back(counter("relay_agent_down_raw_bytes_total",
                          "Response body bytes delivered to applications", n.down.load()));
    out.push_back(counter("relay_agent_down_wire_bytes_total",
                          "Response body bytes received through the tunnel", n.wireDown.load()));
    out.push_back(counter("relay_agent_resumes_total", "Broken answers resumed", n.resumes.load()));
    out.push_back(counter("relay_agent_event_resumes_total",
                          "Resumes after the last whole server-sent event", n.eventResumes.load()));
    out.push_back(counter("relay_agent_resends_total",
                          "Requests sent again in full (the relay lacked the base)",
                          n.resends.load()));
    out.push_back(counter("relay_agent_quic_fallbacks_total",
                          "Times -transport auto fell back to TCP", n.quicFallbacks.load()));
    out.push_back(metrics::Family("relay_agent_served_total",
                                  "Answered requests by their connection: ready before the "
                                  "request (warm) or dialled for it (fresh)",
                                  MetricType::Counter)
                      .Add(double(n.servedWarm.load()), {{"connection", "warm"}})
                      .Add(double(n.servedFresh.load()), {{"connection", "fresh"}}));
    // These figures come from method calls on the agent, one per transport, rather than from the
    // counters struct.
    out.push_back(metrics::Family("relay_agent_warm_dials_total",
                                  "Connections dialled ahead of need", MetricType::Counter)
                      .Add(double(ap->WarmDials("quic")), {{"transport", "quic"}})
                      .Add(double(ap->WarmDials("tcp")), {{"transport", "tcp"}}));
    return out;
  });
  // An error from starting the listener is returned to the caller unchanged.
  return metrics::Listener::Start(addr, {scraped});
}

}  // namespace agent
