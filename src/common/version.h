// The version the tool reports (--version, the metrics' build information).
#pragma once

#include <string_view>

namespace qb {

inline constexpr std::string_view kVersion = "2.8.0-a3a08fb";

}  // namespace qb
