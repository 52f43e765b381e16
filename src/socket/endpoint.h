// A socket address of either family, as the system calls take it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qb {

struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;

    // A copy of the first `len` bytes of a system call's address.
    static Endpoint from(const void* sa, socklen_t len);
    // The unspecified address of a family with port 0 ("0.0.0.0:0", "[::]:0").
    static Endpoint any(bool v6);
    // An address literal of the family ("1.2.3.4", or "::1" without brackets
    // or scope) with `port`; nothing for any other text. No resolver is asked.
    static std::optional<Endpoint> from_literal(bool v6, const std::string& ip, std::uint16_t port);

    bool is_v6() const { return addr.ss_family == AF_INET6; }
    // Whether the address is its family's unspecified one (0.0.0.0, ::).
    bool is_any() const;
    std::uint16_t port() const;
    Endpoint with_port(std::uint16_t port) const;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The address alone: "1.2.3.4", "::1", "fe80::1%2" (scope id as a number).
std::string ip_text(const Endpoint& endpoint);
// "1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5".
std::string endpoint_text(const Endpoint& endpoint);

}  // namespace qb
