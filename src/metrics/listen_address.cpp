/*
 * Parses the metrics endpoint's address and rebuilds its text; text() puts back the brackets that
 * parsing strips from IPv6 hosts.
 */
#include "metrics/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace qb {

std::string ListenAddress::text() const {
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);  // host is empty for all addresses
}

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
    // The last colon splits host from port, so "[::1]:9464" keeps "[::1]" whole; an unbracketed
    // "::1:9464" gives host "::1", which fails as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);

    ListenAddress out;
    // An empty host (":9464") means all addresses and skips the literal check.
    out.all_addresses = host.empty();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        out.v6 = true;
    }
    const std::string host_text(host);
    unsigned char buf[sizeof(in6_addr)];
    if (!out.all_addresses && inet_pton(out.v6 ? AF_INET6 : AF_INET, host_text.c_str(), buf) != 1) return std::nullopt;

    // Rejects "0", "09464" and anything over five digits before conversion.
    if (port_text.empty() || port_text.size() > 5 || port_text.front() == '0') return std::nullopt;
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars must consume the whole text; "70000" parses but exceeds 65535.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
    out.host = host_text;
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

}  // namespace qb
