#include "socket/resolve.h"

#include <netdb.h>
#include <netinet/in.h>

namespace qb {

std::variant<std::vector<Endpoint>, std::string> resolve_udp(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // No AI_ADDRCONFIG: a host with only loopback IPv6 must still resolve "::1".
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) return std::string(::gai_strerror(rc));
    std::vector<Endpoint> out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) out.push_back(Endpoint::from(a->ai_addr, a->ai_addrlen));
    ::freeaddrinfo(list);
    return out;
}

}  // namespace qb
