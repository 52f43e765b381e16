// Minimal C ping-pong at a fixed rate, the round-trip floor.
//   pingpong -a ADDR -p PORT -r RATE -d SECONDS -k KEY
// One blocking connected socket: sleep to the next grid instant
// (clock_nanosleep, absolute), read CLOCK_MONOTONIC, send a Tracer, block in
// recv for its echo, read the clock again. Prints min/p50/avg/p99/max.
#include "common.h"

#include <netinet/in.h>
#include <sys/socket.h>

int main(int argc, char **argv) {
    const char *addr = "127.0.0.1";
    int port = 19000, opt;
    uint64_t rate = 1000, key = 0;
    double secs = 10;
    while ((opt = getopt(argc, argv, "a:p:r:d:k:")) != -1) {
        switch (opt) {
            case 'a': addr = optarg; break;
            case 'p': port = atoi(optarg); break;
            case 'r': rate = strtoull(optarg, NULL, 10); break;
            case 'd': secs = atof(optarg); break;
            case 'k': key = strtoull(optarg, NULL, 10); break;
            default: fprintf(stderr, "bad option\n"); return 2;
        }
    }
    install_stop((unsigned)secs + 30);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    inet_pton(AF_INET, addr, &sin.sin_addr);
    if (connect(fd, (struct sockaddr *)&sin, sizeof sin) < 0) die("connect");
    struct timeval tv = {.tv_sec = 0, .tv_usec = 200000};  // a lost echo costs 200 ms, never a hang
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    const uint64_t period = 1000000000ull / rate;
    const size_t cap = (size_t)(secs * (double)rate) + 16;
    uint64_t *rtt = malloc(cap * sizeof *rtt);
    size_t n = 0;
    uint64_t sent = 0, lost = 0, seq = 1;
    const uint64_t payload = 0x5eed5eed5eed5eedull;
    uint8_t out[32], in[32];
    const uint64_t origin = now_ns() + 1000000, end = origin + (uint64_t)(secs * 1e9);
    for (uint64_t k = 0; !g_stop && n < cap; k++) {
        uint64_t due = origin + k * period;
        if (due >= end) break;
        struct timespec ts = {.tv_sec = (time_t)(due / 1000000000ull), .tv_nsec = (long)(due % 1000000000ull)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR && !g_stop) {}
        tracer_encode(out, seq, key, payload, 0);
        uint64_t t0 = now_ns();
        if (send(fd, out, 32, 0) != 32) continue;
        sent++;
        for (;;) {
            ssize_t r = recv(fd, in, sizeof in, 0);
            uint64_t t1 = now_ns();
            if (r < 0) {
                lost++;
                break;
            }
            if (r == 32 && get_be64(in) == seq) {
                rtt[n++] = t1 - t0;
                break;
            }
        }
        seq++;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) sum += rtt[i];
    qsort(rtt, n, sizeof *rtt, cmp_u64);
    printf("{\"sent\":%llu,\"received\":%zu,\"lost\":%llu,\"rtt_min_ns\":%llu,\"rtt_p50_ns\":%llu,"
           "\"rtt_avg_ns\":%llu,\"rtt_p99_ns\":%llu,\"rtt_max_ns\":%llu}\n",
           (unsigned long long)sent, n, (unsigned long long)lost, (unsigned long long)(n ? rtt[0] : 0),
           (unsigned long long)pct(rtt, n, 50), (unsigned long long)(n ? sum / n : 0),
           (unsigned long long)pct(rtt, n, 99), (unsigned long long)(n ? rtt[n - 1] : 0));
    return 0;
}
