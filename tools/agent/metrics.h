// relay-agent's counters as Prometheus figures (names begin with
// relay_agent_), read from the agent's own atomics at each scrape.
#pragma once

#include <memory>
#include <string>

#include "internal/metrics/metrics.h"
#include "tools/agent/agent.h"

namespace agent {

// Serves a's counters at addr; a must outlive the result.
base::Result<std::unique_ptr<metrics::Listener>> StartMetrics(const std::string& addr,
                                                              const Agent& a);

}  // namespace agent
