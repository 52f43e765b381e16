// Operating-system error texts as the tool shows them:
// "Connection refused (os error 111)".
#pragma once

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace qb {

inline std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace qb
