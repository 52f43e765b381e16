/*
 * Resolves a host for UDP through getaddrinfo and copies each result into an Endpoint, in the
 * order returned. resolve_target wraps this with a run's failure texts and refuses an empty
 * result.
 */
#include "socket/resolve.h"

#include <netdb.h>
#include <netinet/in.h>

#include <fmt/format.h>

namespace qb {

Result<std::vector<Endpoint>> resolve_udp(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // No AI_ADDRCONFIG: a host with only loopback IPv6 must still resolve "::1".
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    // With AI_NUMERICSERV a non-numeric port is a resolver failure, not a service lookup.
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) return Failure{::gai_strerror(rc)};
    std::vector<Endpoint> out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) out.push_back(Endpoint::from(a->ai_addr, a->ai_addrlen));
    ::freeaddrinfo(list);
    return out;
}

Result<std::vector<Endpoint>> resolve_target(const std::string& target) {
    // Port "0" only satisfies the resolver, so every endpoint returned carries port 0.
    auto resolved = resolve_udp(target, "0");
    if (!resolved) return Failure{fmt::format("failed to resolve target '{}': {}", target, resolved.error().message)};
    // A successful lookup that yields no addresses is still a failure, so a success always holds
    // at least one endpoint.
    if (resolved->empty()) return Failure{fmt::format("target '{}' resolved to no addresses", target)};
    return resolved;
}

}  // namespace qb
