/*
 * Turns collector answers and attempt counts into waits. parse_retry_after accepts only decimal
 * seconds, and clamp_retry_after bounds them to one hour. The back-off functions double the
 * initial delay per attempt up to a cap, then scale the result by a random factor in [0.5, 1.5).
 */
#include "collector/retry_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/decimal.h"
#include "common/random.h"

namespace qb {

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab passes; any other control byte or non-ASCII byte refuses the value before the
        // decimal parse.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    auto seconds = parse_decimal(value);
    if (!seconds) return std::nullopt;
    return *seconds;
}

std::uint64_t clamp_retry_after(std::uint64_t secs) {
    return std::clamp<std::uint64_t>(secs, 1, 3600);
}

std::uint64_t backoff_base_ms(std::uint64_t initial_ms, std::uint64_t max_ms, std::uint32_t attempt) {
    // e.g. initial 500 and max 64000: attempt 7 gives exactly 64000, and attempt 8 gives 128000,
    // which is capped to 64000.
    const unsigned k = std::min<std::uint32_t>(attempt, 32);
    // At most 2^64 * 2^32: fits in 128 bits without overflow.
    const unsigned __int128 base = static_cast<unsigned __int128>(initial_ms) << k;
    return base > max_ms ? max_ms : static_cast<std::uint64_t>(base);
}

std::uint64_t backoff_delay_ms(std::uint64_t initial_ms, std::uint64_t max_ms, std::uint32_t attempt,
                               double factor) {
    const double product = static_cast<double>(backoff_base_ms(initial_ms, max_ms, attempt)) * factor;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // The negated comparison makes a NaN product saturate as well, instead of reaching the
    // conversion.
    if (!(product < kTwoTo64)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::floor(product));
}

double backoff_factor_from_bits(std::uint64_t bits) {
    // 52 random bits give a uniform double in [0, 1) on an exact 2^-52 grid.
    const double unit = static_cast<double>(bits >> 12) * 0x1p-52;
    return 0.5 + unit;
}

double random_backoff_factor() {
    return backoff_factor_from_bits(random_u64());
}

}  // namespace qb
