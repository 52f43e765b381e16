// Name resolution through the system resolver, in the resolver's order.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

namespace qb {

// Resolves host and port; the error text on failure.
boost::asio::awaitable<std::variant<std::vector<boost::asio::ip::udp::endpoint>, std::string>> resolve_udp(
    const std::string& host, const std::string& port);

}  // namespace qb
