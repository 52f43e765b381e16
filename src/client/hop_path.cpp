#include "client/hop_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>

namespace qb {

std::string HopAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family != AF_INET && family != AF_INET6) return {};
    return ::inet_ntop(family, bytes.data(), buf, sizeof buf) ? std::string(buf) : std::string();
}

HopAddress hop_address(const sockaddr_storage& sa) {
    HopAddress a;
    if (sa.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(sa);
        a.family = AF_INET;
        std::memcpy(a.bytes.data(), &v4.sin_addr, 4);
    } else if (sa.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa);
        a.family = AF_INET6;
        std::memcpy(a.bytes.data(), &v6.sin6_addr, 16);
    }
    return a;
}

void HopPath::count_answer(int ttl, const HopAddress& from) {
    Hop& h = hop(ttl);
    if (load_address(h) != from) {
        std::uint64_t words[2];
        std::memcpy(words, from.bytes.data(), sizeof words);
        h.version.fetch_add(1, std::memory_order_acq_rel);
        h.address_words[0].store(words[0], std::memory_order_relaxed);
        h.address_words[1].store(words[1], std::memory_order_relaxed);
        h.family.store(from.family, std::memory_order_relaxed);
        h.version.fetch_add(1, std::memory_order_release);
    }
    h.answered.fetch_add(1, std::memory_order_relaxed);
}

void HopPath::count_destination(int ttl, const HopAddress& server) {
    count_answer(ttl, server);
    if (ttl < destination_.load(std::memory_order_relaxed)) destination_.store(ttl, std::memory_order_relaxed);
}

HopAddress HopPath::load_address(const Hop& h) {
    while (true) {
        const std::uint32_t before = h.version.load(std::memory_order_acquire);
        HopAddress a;
        const std::uint64_t words[2] = {h.address_words[0].load(std::memory_order_relaxed),
                                        h.address_words[1].load(std::memory_order_relaxed)};
        std::memcpy(a.bytes.data(), words, sizeof words);
        a.family = h.family.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && h.version.load(std::memory_order_relaxed) == before) return a;
    }
}

std::vector<HopReading> HopPath::read() const {
    const int destination = destination_ttl();
    std::vector<HopReading> out;
    for (int ttl = 1; ttl <= kMaxHops; ++ttl) {
        const Hop& h = hop(ttl);
        const std::uint64_t sent = h.sent.load(std::memory_order_relaxed);
        const std::uint64_t answered = h.answered.load(std::memory_order_relaxed);
        if (ttl > destination && !out.empty()) {
            // Beyond the path: these probes reached the server too.
            out.back().sent += sent;
            out.back().answered += answered;
            continue;
        }
        if (sent == 0 && answered == 0) continue;
        out.push_back({ttl, load_address(h), sent, answered});
    }
    return out;
}

namespace {

// The two-proportion z-score of a1/n1 above a2/n2 (pooled); 0 without evidence.
double z_above(std::uint64_t a1, std::uint64_t n1, std::uint64_t a2, std::uint64_t n2) {
    if (n1 == 0 || n2 == 0) return 0;
    const double p1 = static_cast<double>(a1) / static_cast<double>(n1);
    const double p2 = static_cast<double>(a2) / static_cast<double>(n2);
    const double p = static_cast<double>(a1 + a2) / static_cast<double>(n1 + n2);
    const double se = std::sqrt(p * (1 - p) * (1.0 / static_cast<double>(n1) + 1.0 / static_cast<double>(n2)));
    return se == 0 ? 0 : (p1 - p2) / se;
}

}  // namespace

HopVerdict locate_loss(const std::vector<HopReading>& hops) {
    HopVerdict verdict;
    const std::size_t n = hops.size();
    verdict.rate_limited.assign(n, false);
    // A hop that answers nothing tells nothing (a silent router, a tunnel);
    // one that answers less than a later hop limits its ICMP: neither can
    // be compared with the hops after it.
    std::vector<bool> reference(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (hops[i].answered == 0) continue;
        bool limited = false;
        for (std::size_t j = i + 1; j < n && !limited; ++j)
            limited = z_above(hops[j].answered, hops[j].sent, hops[i].answered, hops[i].sent) >= kLossZ;
        verdict.rate_limited[i] = limited;
        reference[i] = !limited;
    }
    // The first reference hop whose answers, with every hop after it, stay
    // significantly below those of the reference hops before it.
    std::uint64_t before_answered = 0, before_sent = 0;
    std::optional<std::size_t> previous;  // the last reference hop passed
    for (std::size_t k = 0; k < n; ++k) {
        if (!reference[k]) continue;
        if (previous) {
            std::uint64_t after_answered = 0, after_sent = 0;
            for (std::size_t j = k; j < n; ++j) {
                after_answered += hops[j].answered;
                after_sent += hops[j].sent;
            }
            const double z = z_above(before_answered, before_sent, after_answered, after_sent);
            const double z_hop = z_above(before_answered, before_sent, hops[k].answered, hops[k].sent);
            if (z >= kLossZ && z_hop >= kLossZ - 1) {
                // Hops between the last reference hop and this one cannot be
                // told apart: the loss lies somewhere after the former. Nor
                // can reference hops before it whose own answers are too few
                // to stand above the later ones: the loss may lie at them.
                int from = hops[*previous].ttl + 1;
                for (std::size_t j = *previous + 1; j-- > 0;) {
                    if (!reference[j]) continue;
                    if (z_above(hops[j].answered, hops[j].sent, after_answered, after_sent) >= kLossZ) break;
                    from = hops[j].ttl;
                }
                verdict.loss_at = LossAt{from, hops[k].ttl, z};
                return verdict;
            }
        }
        before_answered += hops[k].answered;
        before_sent += hops[k].sent;
        previous = k;
    }
    return verdict;
}

}  // namespace qb
