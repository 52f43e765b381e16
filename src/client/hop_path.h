// What a session's hop probes (--hops) found on its own path: per hop limit
// (TTL) the probes sent, the answers, and the address that answered last.
//
// TTL-limited probes leave on the session's own socket, so they take exactly
// the path of its Tracers (equal-cost routers hash the same 5-tuple). A router
// answers a probe whose TTL ends at it with ICMP time exceeded; a probe that
// reaches the server is echoed like a Tracer, the destination's answer.
//
// The session is the only writer; the statistics task and scrapes read with
// atomic loads, and an address through a sequence count, so nothing locks.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb {

// The highest TTL probed: a path's hops, and a bound on its series.
inline constexpr int kMaxHops = 32;

// A probe's sequence word: this bit set (no Tracer's sequence reaches it),
// a running number, and the TTL in the low byte.
inline constexpr std::uint64_t kProbeBit = std::uint64_t{1} << 63;
inline constexpr std::uint64_t probe_sequence(std::uint64_t number, int ttl) {
    return kProbeBit | ((number & 0x00ff'ffff'ffff'ffffULL) << 8) | static_cast<std::uint64_t>(ttl);
}
inline constexpr bool is_probe_sequence(std::uint64_t sequence) { return (sequence & kProbeBit) != 0; }
inline constexpr int probe_ttl(std::uint64_t sequence) { return static_cast<int>(sequence & 0xff); }

// An answering address as raw bytes (4 for IPv4, 16 for IPv6).
struct HopAddress {
    std::uint8_t family = 0;  // AF_INET, AF_INET6; 0: none yet
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const HopAddress&) const = default;
    std::string text() const;  // "192.0.2.1", "2001:db8::1"; "" for none
};

// The address of a socket address (IPv4 or IPv6); none for other families.
HopAddress hop_address(const sockaddr_storage& sa);

// One hop as read.
struct HopReading {
    int ttl = 0;
    HopAddress address;
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
};

class HopPath {
public:
    // Probes the pacer asks this session to send, one bit per TTL (bit t-1).
    std::atomic<std::uint64_t> requested{0};

    // The session's side.
    void count_sent(int ttl) { hop(ttl).sent.fetch_add(1, std::memory_order_relaxed); }
    void count_answer(int ttl, const HopAddress& from);
    // The destination echoed a probe of this TTL: no hop lies beyond it.
    void count_destination(int ttl, const HopAddress& server);

    // The smallest TTL the destination answered; kMaxHops + 1 until then.
    int destination_ttl() const { return destination_.load(std::memory_order_relaxed); }
    std::uint64_t sent_at(int ttl) const { return hop(ttl).sent.load(std::memory_order_relaxed); }

    // Every TTL probed so far, up to the destination's (probes beyond it
    // folded into it: they all reached the server).
    std::vector<HopReading> read() const;

private:
    struct Hop {
        std::atomic<std::uint64_t> sent{0};
        std::atomic<std::uint64_t> answered{0};
        // Odd while the address changes; readers retry across a change.
        std::atomic<std::uint32_t> version{0};
        std::atomic<std::uint64_t> address_words[2]{};
        std::atomic<std::uint8_t> family{0};
    };
    Hop& hop(int ttl) { return hops_[static_cast<std::size_t>(ttl - 1)]; }
    const Hop& hop(int ttl) const { return hops_[static_cast<std::size_t>(ttl - 1)]; }
    static HopAddress load_address(const Hop& h);

    std::array<Hop, kMaxHops> hops_;
    std::atomic<int> destination_{kMaxHops + 1};
};

// Where answers start to fall off along a path: the first hop from which the
// answers stay significantly below those of the hops before it.
struct LossAt {
    int from = 0;  // the same as `to` when the hop is known; else the hops it lies between
    int to = 0;
    double z = 0;  // the drop's z-score (two-proportion test)
};

struct HopVerdict {
    std::optional<LossAt> loss_at;  // none: no drop (yet) with z >= kLossZ
    // Hops that answer significantly less than a later hop: their routers
    // rate-limit (or deprioritise) ICMP, which is not loss.
    std::vector<bool> rate_limited;  // by position in the readings
};

inline constexpr double kLossZ = 3.0;

// The readings as HopPath::read gives them (ascending TTL).
HopVerdict locate_loss(const std::vector<HopReading>& hops);

}  // namespace qb
