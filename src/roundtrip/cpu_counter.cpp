/*
 * Decides whether the processor counter can back the client clock and reports the tick rate the
 * processor states for it, with one branch per architecture and a plain false or 0 elsewhere.
 */
#include "roundtrip/cpu_counter.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qb::cpu_counter {

bool available() {
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // The extended CPUID leaves must reach the one holding the invariant flag before that leaf is
    // read; otherwise no counter is used.
    if (!__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) || eax < 0x80000007) return false;
    eax = ebx = ecx = edx = 0;
    if (!__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx)) return false;
    const bool invariant = (edx >> 8) & 1;
    eax = ebx = ecx = edx = 0;
    if (!__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) return false;
    const bool rdtscp = (edx >> 27) & 1;
    return invariant && rdtscp;
#elif defined(__aarch64__)
    return stated_hz() != 0;
#else
    return false;
#endif
}

std::uint64_t stated_hz() {
#if defined(__aarch64__)
    std::uint64_t hz;
    asm volatile("mrs %0, cntfrq_el0" : "=r"(hz));
    return hz;
#else
    return 0;
#endif
}

}  // namespace qb::cpu_counter
