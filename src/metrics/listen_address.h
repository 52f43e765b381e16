// The address of the metrics endpoint: "127.0.0.1:9464", "[::1]:9464", or
// ":9464" for all addresses of both families.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

struct ListenAddress {
    std::string host;  // an address literal, without brackets; empty for all addresses
    std::uint16_t port = 0;
    bool v6 = false;
    bool all_addresses = false;  // ":PORT"

    // The form it was given in (brackets around an IPv6 address).
    std::string text() const;
};

// An IPv4 literal, a bracketed IPv6 literal or nothing (all addresses), a
// colon and a port 1..65535; nothing else (no names, no zone suffix, no
// leading zeros on the port).
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace qb
