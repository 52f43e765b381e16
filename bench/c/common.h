// Shared helpers of the C baselines: clocks, the 32-byte Tracer layout
// (four big-endian u64: sequence, key, payload, ports), a bounded run time
// and percentile summaries. Kept tiny on purpose: these programs are the floor.
#pragma once
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static inline uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static inline void put_be64(uint8_t *p, uint64_t v) {
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
static inline uint64_t get_be64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
static inline void tracer_encode(uint8_t *b, uint64_t seq, uint64_t key, uint64_t payload, uint64_t ports) {
    put_be64(b, seq);
    put_be64(b + 8, key);
    put_be64(b + 16, payload);
    put_be64(b + 24, ports);
}

static volatile sig_atomic_t g_stop = 0;
static void on_stop_signal(int sig) { (void)sig; g_stop = 1; }

// SIGINT/SIGTERM end the run cleanly; SIGALRM after `limit_s` is a hard bound
// in case the driver never signals. Handlers without SA_RESTART so that
// blocking calls return EINTR and the loops notice the flag.
static inline void install_stop(unsigned limit_s) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGALRM, &sa, NULL);
    if (limit_s) alarm(limit_s);
    // Die with the driver, never linger.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Same timer slack as the tool under test, so timers are compared fairly.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

static inline int cmp_u64(const void *a, const void *b) {
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

// Nearest-rank percentile of a sorted array.
static inline uint64_t pct(const uint64_t *s, size_t n, double p) {
    if (n == 0) return 0;
    size_t i = (size_t)(p / 100.0 * (double)n);
    if (i >= n) i = n - 1;
    return s[i];
}

static inline void die(const char *what) {
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
    exit(1);
}
