/*
 * Splits a listen address at its last colon into host and port, then makes the endpoint: the IPv6
 * wildcard when the host is empty, otherwise an address literal of the family its brackets imply.
 */
#include "socket/listen_address.h"

#include <charconv>

namespace qb {

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);

    // Up to five digits with no leading zero, so "0" and "09464" are refused; from_chars must then
    // consume every byte, and the value must fit 65535, so "70000" fails.
    if (port_text.empty() || port_text.size() > 5 || port_text.front() == '0') return std::nullopt;
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;

    ListenAddress out;
    out.text = std::string(text);
    out.all_addresses = host.empty();
    if (out.all_addresses) {
        out.endpoint = Endpoint::any(true).with_port(static_cast<std::uint16_t>(port));
        return out;
    }
    // Brackets mean IPv6; a host without them is tried as IPv4 only.
    const bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (v6) host = host.substr(1, host.size() - 2);
    auto endpoint = Endpoint::from_literal(v6, std::string(host), static_cast<std::uint16_t>(port));
    if (!endpoint) return std::nullopt;
    out.endpoint = *endpoint;
    return out;
}

}  // namespace qb
