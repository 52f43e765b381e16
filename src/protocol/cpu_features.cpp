#include "protocol/cpu_features.h"

namespace qb {

bool cpu_has_avx2() {
#if defined(__x86_64__)
    // __builtin_cpu_supports needs the CPU model data initialised; doing it
    // here keeps the answer correct even when called during static init.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

std::string_view dispatch_mode_name() {
#if defined(__x86_64__)
    return cpu_has_avx2() ? "x86_64/avx2" : "x86_64/scalar";
#elif defined(__aarch64__)
    return "aarch64/scalar";
#else
    return "scalar";
#endif
}

}  // namespace qb
