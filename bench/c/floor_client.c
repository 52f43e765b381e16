// Minimal paced C Tracer client: the floor of the idle-cost and rate
// comparisons.
//   floor_client -a ADDR -p BASE_PORT -n NSESS -r RATE -d SECONDS -k KEY [-S SPIN_NS] [-T] [-g GRACE_MS]
// NSESS connected sockets, all served by one thread. Session i's k-th tick is
// due at origin + i*P/NSESS + k*P with P = floor(1e9/RATE) ns, and a tick
// served late is skipped to the next grid point after the moment of serving,
// never caught up (the tool's policy), so the two are compared on equal
// terms. The thread sleeps in epoll_pwait2 with a nanosecond timeout up to
// the next due tick (or, with -S, spins on the clock once the tick is less
// than SPIN_NS away), sends one Tracer per due tick and takes one echo per
// readable event (level-triggered, so no EAGAIN round trip). With -T the
// sleep is a timerfd in the epoll set instead (armed once per tick, absolute),
// and the wait has no timeout of its own. RTTs from the
// monotonic clock. With -g, once the sending time is over the echoes still
// in flight are awaited for up to GRACE_MS, so that "unanswered" (sent less
// received) counts lost Tracers only. Prints one JSON line at the end.
#include "common.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#define RING 1024

struct sess {
    int fd;
    uint64_t seq, payload, origin, due;
    uint64_t sent_at[RING];
};

int main(int argc, char **argv) {
    const char *addr = "127.0.0.1";
    int base = 19000, n = 32, opt;
    uint64_t rate = 32, key = 0, spin = 0, grace_ms = 0;
    int use_timerfd = 0;
    double secs = 10;
    while ((opt = getopt(argc, argv, "a:p:n:r:d:k:S:Tg:")) != -1) {
        switch (opt) {
            case 'a': addr = optarg; break;
            case 'p': base = atoi(optarg); break;
            case 'n': n = atoi(optarg); break;
            case 'r': rate = strtoull(optarg, NULL, 10); break;
            case 'd': secs = atof(optarg); break;
            case 'k': key = strtoull(optarg, NULL, 10); break;
            case 'S': spin = strtoull(optarg, NULL, 10); break;
            case 'T': use_timerfd = 1; break;
            case 'g': grace_ms = strtoull(optarg, NULL, 10); break;
            default: fprintf(stderr, "bad option\n"); return 2;
        }
    }
    install_stop((unsigned)secs + (unsigned)(grace_ms / 1000) + 30);
    const uint64_t period = 1000000000ull / rate;
    struct sess *s = calloc((size_t)n, sizeof *s);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    const uint64_t origin = now_ns() + 1000000;
    for (int i = 0; i < n; i++) {
        s[i].fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons((uint16_t)(base + i))};
        inet_pton(AF_INET, addr, &sin.sin_addr);
        if (connect(s[i].fd, (struct sockaddr *)&sin, sizeof sin) < 0) die("connect");
        s[i].seq = 1;
        s[i].payload = ((uint64_t)rand() << 32) ^ (uint64_t)rand() ^ (uint64_t)i;
        s[i].origin = s[i].due = origin + (uint64_t)i * period / (uint64_t)n;
        struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
        epoll_ctl(ep, EPOLL_CTL_ADD, s[i].fd, &ev);
    }
    const uint32_t TIMER = 0xffffffffu;
    int tfd = -1;
    uint64_t armed = 0;
    if (use_timerfd) {
        tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        struct epoll_event ev = {.events = EPOLLIN, .data.u32 = TIMER};
        epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
    }
    uint64_t sent = 0, received = 0, rtt_n = 0, rtt_sum = 0, rtt_min = UINT64_MAX, rtt_max = 0;
    const uint64_t end = origin + (uint64_t)(secs * 1e9);
    uint8_t buf[32];
    struct epoll_event evs[64];
    while (!g_stop) {
        struct sess *x = &s[0];
        for (int i = 1; i < n; i++)
            if (s[i].due < x->due) x = &s[i];
        uint64_t t = now_ns();
        if (t >= end) break;
        if (t >= x->due) {
            tracer_encode(buf, x->seq, key, x->payload, 0);
            uint64_t at = now_ns();
            if (send(x->fd, buf, 32, 0) == 32) {
                x->sent_at[x->seq % RING] = at;
                x->seq++;
                sent++;
            }
            x->due = x->origin + ((at - x->origin) / period + 1) * period;
            continue;
        }
        int k;
        if (use_timerfd) {
            if (armed != x->due) {
                struct itimerspec its = {.it_value = {.tv_sec = (time_t)(x->due / 1000000000ull),
                                                      .tv_nsec = (long)(x->due % 1000000000ull)}};
                timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, NULL);
                armed = x->due;
            }
            k = epoll_wait(ep, evs, 64, -1);
        } else {
            uint64_t wait = x->due - t;
            if (wait <= spin) wait = 0;  // close enough: poll without sleeping
            struct timespec ts = {.tv_sec = (time_t)(wait / 1000000000ull), .tv_nsec = (long)(wait % 1000000000ull)};
            k = epoll_pwait2(ep, evs, 64, &ts, NULL);
        }
        for (int e = 0; e < k; e++) {
            if (evs[e].data.u32 == TIMER) {
                armed = 0;  // re-arming resets the expiry count: no read needed
                continue;
            }
            struct sess *y = &s[evs[e].data.u32];
            ssize_t r = recv(y->fd, buf, sizeof buf, 0);
            uint64_t at = now_ns();
            if (r != 32 || get_be64(buf + 8) != key || get_be64(buf + 16) != y->payload) continue;
            uint64_t q = get_be64(buf);
            received++;
            if (q >= y->seq || q + RING <= y->seq) continue;
            uint64_t rtt = at - y->sent_at[q % RING];
            rtt_n++, rtt_sum += rtt;
            if (rtt < rtt_min) rtt_min = rtt;
            if (rtt > rtt_max) rtt_max = rtt;
        }
    }
    const double el = (double)(now_ns() - origin) / 1e9;
    // Sending is over (el is taken first, so the rate is not diluted): the
    // echoes still in flight, counted but not timed.
    const uint64_t drain_end = now_ns() + grace_ms * 1000000ull;
    while (!g_stop && received < sent) {
        uint64_t t = now_ns();
        if (t >= drain_end) break;
        struct timespec ts = {.tv_sec = (time_t)((drain_end - t) / 1000000000ull),
                              .tv_nsec = (long)((drain_end - t) % 1000000000ull)};
        int k = epoll_pwait2(ep, evs, 64, &ts, NULL);
        for (int e = 0; e < k; e++) {
            if (evs[e].data.u32 == TIMER) {
                uint64_t expiries;  // a tick due after the end: read, or it stays readable
                ssize_t rd = read(tfd, &expiries, sizeof expiries);
                (void)rd;
                continue;
            }
            struct sess *y = &s[evs[e].data.u32];
            ssize_t r = recv(y->fd, buf, sizeof buf, 0);
            if (r == 32 && get_be64(buf + 8) == key && get_be64(buf + 16) == y->payload) received++;
        }
    }
    printf("{\"sent\":%llu,\"received\":%llu,\"unanswered\":%lld,\"seconds\":%.6f,\"rate\":%.3f,"
           "\"rtt_min_ns\":%llu,\"rtt_avg_ns\":%llu,\"rtt_max_ns\":%llu}\n",
           (unsigned long long)sent, (unsigned long long)received, (long long)sent - (long long)received, el,
           (double)sent / el,
           (unsigned long long)(rtt_n ? rtt_min : 0), (unsigned long long)(rtt_n ? rtt_sum / rtt_n : 0),
           (unsigned long long)rtt_max);
    return 0;
}
