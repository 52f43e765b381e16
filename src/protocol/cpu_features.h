// Processor features that pick a code path at run time.
#pragma once

#include <string_view>

namespace qb {

// Whether the processor offers AVX2 (never off x86-64). Detected on the
// first call and cached, so hot paths may call it freely.
bool cpu_has_avx2();

// The conversion backend in use: "x86_64/avx2" or "x86_64/scalar" on x86-64,
// "aarch64/scalar" on arm64.
std::string_view dispatch_mode_name();

}  // namespace qb
