// When to post a record again: Retry-After handling and exponential back-off.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qb {

// The seconds of a Retry-After value: visible ASCII and tab only, an optional
// single "+", then decimal digits that fit in 64 bits. nullopt otherwise
// (HTTP dates, negative numbers, fractions, empty values).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The wait actually used for a Retry-After of `secs`: 0 becomes 1 (never
// hammer the collector), anything above an hour becomes 3600.
std::uint64_t clamp_retry_after(std::uint64_t secs);

// initial_ms * 2^min(attempt, 32), computed in 128 bits, capped at max_ms.
std::uint64_t backoff_base_ms(std::uint64_t initial_ms, std::uint64_t max_ms, std::uint32_t attempt);

// floor(base * factor) in double precision; products at or above 2^64
// saturate to 2^64 - 1.
std::uint64_t backoff_delay_ms(std::uint64_t initial_ms, std::uint64_t max_ms, std::uint32_t attempt,
                               double factor);

// The spread factor in [0.5, 1.5) built from the top 52 bits of `bits`.
double backoff_factor_from_bits(std::uint64_t bits);

// A fresh factor from this thread's generator.
double random_backoff_factor();

}  // namespace qb
