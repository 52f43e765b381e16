// What may name a host: an IP literal, or a host name by the rules of DNS
// (labels of letters, digits and inner hyphens, at most 63 bytes each, 253 in
// all). Checked before anything is resolved.
#pragma once

#include <string_view>

#include "common/result.h"

namespace qb {

bool is_ip_literal(std::string_view text);

// A failure carries the reason ("invalid label", "too long", ...).
Result<void> validate_target(std::string_view target);

}  // namespace qb
