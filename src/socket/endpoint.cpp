/*
 * Stores a socket address with its length in sockaddr_storage and handles only IPv4 and IPv6.
 * Other families give port 0, an unchanged copy from with_port, false from is_any and the text
 * "unspecified". Constructors build a wildcard or parse a literal; the text helpers give the
 * numeric address and an address-with-port form for logs.
 */
#include "socket/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qb {

Endpoint Endpoint::from(const void* sa, socklen_t len) {
    Endpoint e;
    // The length is clamped to the storage, so a longer len copies only sizeof addr bytes.
    e.len = std::min<socklen_t>(len, sizeof e.addr);
    std::memcpy(&e.addr, sa, e.len);
    return e;
}

Endpoint Endpoint::any(bool v6) {
    Endpoint e;
    if (v6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_any;
        e.len = sizeof(sockaddr_in6);
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&e.addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        e.len = sizeof(sockaddr_in);
    }
    return e;
}

std::optional<Endpoint> Endpoint::from_literal(bool v6, const std::string& ip, std::uint16_t port) {
    Endpoint e = any(v6);
    void* address = v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&e.addr)->sin6_addr)
                       : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&e.addr)->sin_addr);
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), address) != 1) return std::nullopt;
    return e.with_port(port);
}

bool Endpoint::is_any() const {
    if (is_v6()) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
    if (addr.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr == htonl(INADDR_ANY);
    return false;
}

std::uint16_t Endpoint::port() const {
    if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    return 0;
}

Endpoint Endpoint::with_port(std::uint16_t port) const {
    Endpoint e = *this;
    if (is_v6()) reinterpret_cast<sockaddr_in6*>(&e.addr)->sin6_port = htons(port);
    else if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&e.addr)->sin_port = htons(port);
    return e;
}

std::string ip_text(const Endpoint& endpoint) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (endpoint.is_v6()) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.addr);
        ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
        // The numeric scope id, not an interface name, so the text is stable.
        if (sin6->sin6_scope_id != 0) return fmt::format("{}%{}", buf, sin6->sin6_scope_id);
        return buf;
    }
    if (endpoint.addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&endpoint.addr)->sin_addr, buf, sizeof buf);
        return buf;
    }
    return "unspecified";
}

std::string endpoint_text(const Endpoint& endpoint) {
    if (endpoint.is_v6()) return fmt::format("[{}]:{}", ip_text(endpoint), endpoint.port());
    return fmt::format("{}:{}", ip_text(endpoint), endpoint.port());
}

}  // namespace qb
