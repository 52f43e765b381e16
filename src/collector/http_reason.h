// Standard reason phrases of HTTP status codes, for the texts that name a status.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// The registered phrase ("Not Found" for 404), or empty for a code without one.
std::string_view reason_phrase(unsigned status);

// "404 Not Found", or "499 <unknown status code>" when the code has no phrase.
std::string status_text(unsigned status);

}  // namespace qb
