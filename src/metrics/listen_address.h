// The address of the metrics endpoint: "127.0.0.1:9464" or "[::1]:9464".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

struct ListenAddress {
    std::string host;  // an address literal, without brackets
    std::uint16_t port = 0;
    bool v6 = false;

    // The form it was given in (brackets around an IPv6 address).
    std::string text() const;
};

// An IPv4 literal or a bracketed IPv6 literal, a colon and a port 1..65535;
// nothing else (no names, no zone suffix, no leading zeros on the port).
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace qb
