// Name resolution through the system resolver, in the resolver's order.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "socket/endpoint.h"

namespace qb {

// Resolves host and a numeric port; the resolver's error text on failure.
std::variant<std::vector<Endpoint>, std::string> resolve_udp(const std::string& host, const std::string& port);

}  // namespace qb
