/*
 * Decides whether text may name a host: an address literal of either family passes outright, and
 * anything else must be a dot-separated DNS name, with the first broken rule giving the failure
 * text.
 */
#include "socket/host_name.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace qb {

bool is_ip_literal(std::string_view text) {
    std::string s(text);
    unsigned char buf[sizeof(in6_addr)];
    // Both families are tried against one buffer sized for the larger address; only inet_pton's
    // verdict is used, never the bytes it writes.
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

Result<void> validate_target(std::string_view target) {
    if (is_ip_literal(target)) return {};
    if (target.size() > 253) return Failure{"too long"};
    std::size_t start = 0;
    while (true) {
        std::size_t dot = target.find('.', start);
        // Each label runs from start to the next dot, so "a..b", "a." and the empty target all
        // give an empty label and fail as "invalid label"; a dotted non-literal such as "1.2.3"
        // passes as a name of digit labels.
        std::string_view label = target.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) return Failure{"invalid label"};
        if (label.front() == '-' || label.back() == '-') return Failure{"label cannot start/end with hyphen"};
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return Failure{"invalid characters"};
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return {};
}

}  // namespace qb
