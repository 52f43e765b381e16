// Name resolution through the system resolver, in the resolver's order.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "socket/endpoint.h"

namespace qb {

// Resolves host and a numeric port; a failure carries the resolver's text.
Result<std::vector<Endpoint>> resolve_udp(const std::string& host, const std::string& port);

// A run's target: its addresses, at least one, or the run's failure text
// ("failed to resolve target '...': ..." or "target '...' resolved to no
// addresses").
Result<std::vector<Endpoint>> resolve_target(const std::string& target);

}  // namespace qb
