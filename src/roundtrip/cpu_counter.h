// The processor's own counter, where the client clock can use one: the
// time-stamp counter on x86-64 (read with RDTSCP), the generic timer's
// virtual count (CNTVCT_EL0) on aarch64. Every processor-specific line of
// the clock is here; elsewhere there is no counter and the clock reads
// CLOCK_MONOTONIC.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace qb::cpu_counter {

// A reading of the counter; only meaningful where available() holds.
inline std::uint64_t read() {
#if defined(__x86_64__)
    unsigned aux;
    return __rdtscp(&aux);
#elif defined(__aarch64__)
    // The barrier keeps the read after the instructions before it, as
    // RDTSCP does on x86-64.
    std::uint64_t ticks;
    asm volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(ticks) : : "memory");
    return ticks;
#else
    return 0;
#endif
}

// Whether the counter ticks at a constant rate on every core: x86-64 asks
// CPUID for an invariant time-stamp counter and RDTSCP; the aarch64 generic
// timer always does.
bool available();

// The rate the processor states for its counter (aarch64: CNTFRQ_EL0), in
// ticks per second; 0 where the rate is only known by measuring (x86-64).
std::uint64_t stated_hz();

}  // namespace qb::cpu_counter
