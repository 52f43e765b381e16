// The address of the metrics endpoint as given: "127.0.0.1:9464",
// "[::1]:9464", or ":9464" for all addresses of both families.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "socket/endpoint.h"

namespace qb {

struct ListenAddress {
    std::string text;            // as given, for messages
    Endpoint endpoint;           // what to bind; for all addresses the IPv6 wildcard
    bool all_addresses = false;  // ":PORT": IPv6 taking IPv4 too, or IPv4 alone on a host without IPv6
};

// An IPv4 literal, a bracketed IPv6 literal or nothing (all addresses), a
// colon and a port 1..65535; nothing else (no names, no zone suffix, no
// leading zeros on the port).
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace qb
