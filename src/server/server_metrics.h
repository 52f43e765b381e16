// The server's counters as Prometheus metrics, read at scrape time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/session_counters.h"

namespace prometheus {
class Collectable;
}

namespace qb {

std::shared_ptr<prometheus::Collectable> make_server_metrics(std::vector<std::shared_ptr<SessionCounters>> sessions,
                                                             std::optional<std::string> tag);

}  // namespace qb
