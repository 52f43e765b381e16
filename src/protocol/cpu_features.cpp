#include "protocol/cpu_features.h"

namespace qb {

bool cpu_has_avx2() {
    // __builtin_cpu_supports needs the CPU model data initialised; doing it
    // here keeps the answer correct even when called during static init.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

std::string_view dispatch_mode_name() {
    return cpu_has_avx2() ? "x86_64/avx2" : "x86_64/scalar";
}

}  // namespace qb
