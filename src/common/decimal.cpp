/*
 * Checks the characters itself before std::from_chars, so each failure text names its cause: empty
 * input, a non-digit (a second '+' included, since only one is stripped) or a value above 2^64 -
 * 1.
 */
#include "common/decimal.h"

#include <charconv>
#include <string>

#include "common/frozen_texts.h"

namespace qb {

Result<std::uint64_t> parse_decimal(std::string_view text, PlusSign plus) {
    if (text.empty()) return usage_failure(std::string(frozen::kEmptyNumber));
    std::string_view digits = text;
    if (plus == PlusSign::Allowed && digits.front() == '+') digits.remove_prefix(1);
    // A lone "+" is a sign without digits, not an empty string.
    if (digits.empty()) return usage_failure(std::string(frozen::kNotADigit));
    for (char c : digits) {
        if (c < '0' || c > '9') return usage_failure(std::string(frozen::kNotADigit));
    }
    std::uint64_t value = 0;
    // All characters are digits here, so a failure can only mean overflow, e.g.
    // "18446744073709551616".
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return usage_failure(std::string(frozen::kNumberTooLarge));
    return value;
}

}  // namespace qb
