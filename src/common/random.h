// The thread-local pseudo-random generator: payloads, starting ports, probes
// and the collector's back-off factor.
#pragma once

#include <cstdint>
#include <random>

namespace qb {

inline std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }()};
    return rng;
}

inline std::uint64_t random_u64() { return thread_rng()(); }

}  // namespace qb
