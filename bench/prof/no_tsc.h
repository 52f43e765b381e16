// Forced into every file of the callgrind build of the tool: CPUID leaves
// read through __get_cpuid report nothing, so the client clock falls back to
// CLOCK_MONOTONIC. Valgrind 3.19 cannot execute RDTSCP; nothing else changes.
#pragma once
#include <cpuid.h>
#define __get_cpuid(leaf, a, b, c, d) ((void)(leaf), (void)(a), (void)(b), (void)(c), (void)(d), 0)
