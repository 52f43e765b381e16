// Decimal integers as users and peers write them: the one parser behind the
// command line's numbers, the key file and the collector's Retry-After.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace qb {

// Whether one leading "+" is admitted before the digits.
enum class PlusSign { Refused, Allowed };

// Decimal digits only (no "-", no spaces, no "0x"), optionally after one "+".
// The failure names the problem in the words a user reads:
// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type" (a usage failure each).
Result<std::uint64_t> parse_decimal(std::string_view text, PlusSign plus = PlusSign::Allowed);

}  // namespace qb
