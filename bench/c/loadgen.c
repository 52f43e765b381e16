// Tracer load generator for the server-throughput scenario.
//   loadgen -a ADDR -p BASE_PORT -n NPORTS -k KEY -d SECONDS (-w WINDOW | -r RATE)
// One socket sends Tracers round-robin over NPORTS server ports with
// sendmmsg and takes the echoes with recvmmsg, so it costs far less per
// Tracer than any server it drives.
//   -w WINDOW  closed loop: keep WINDOW Tracers in flight, i.e. the server's
//              saturation echo rate (an echo-less 100 ms counts the window lost);
//   -r RATE    open loop: RATE Tracers/s in batches every 250 µs.
// The first second is warm-up; the rate is measured over the rest. After the
// run it waits 300 ms for stragglers. Prints one JSON line.
#include "common.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#define BATCH 64

int main(int argc, char **argv) {
    const char *addr = "127.0.0.1";
    int base = 19000, nports = 1, opt;
    uint64_t key = 0, window = 0, rate = 0;
    double secs = 5;
    while ((opt = getopt(argc, argv, "a:p:n:k:d:w:r:")) != -1) {
        switch (opt) {
            case 'a': addr = optarg; break;
            case 'p': base = atoi(optarg); break;
            case 'n': nports = atoi(optarg); break;
            case 'k': key = strtoull(optarg, NULL, 10); break;
            case 'd': secs = atof(optarg); break;
            case 'w': window = strtoull(optarg, NULL, 10); break;
            case 'r': rate = strtoull(optarg, NULL, 10); break;
            default: fprintf(stderr, "bad option\n"); return 2;
        }
    }
    if (!window == !rate) {
        fprintf(stderr, "give exactly one of -w and -r\n");
        return 2;
    }
    install_stop((unsigned)secs + 30);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int big = 32 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    struct sockaddr_in local = {.sin_family = AF_INET};
    inet_pton(AF_INET, addr, &local.sin_addr);
    if (bind(fd, (struct sockaddr *)&local, sizeof local) < 0) die("bind");

    struct sockaddr_in *dst = calloc((size_t)nports, sizeof *dst);
    for (int i = 0; i < nports; i++) {
        dst[i].sin_family = AF_INET;
        dst[i].sin_port = htons((uint16_t)(base + i));
        inet_pton(AF_INET, addr, &dst[i].sin_addr);
    }
    static uint8_t sbuf[BATCH][32], rbuf[BATCH][32];
    struct mmsghdr smsg[BATCH], rmsg[BATCH];
    struct iovec siov[BATCH], riov[BATCH];
    for (int i = 0; i < BATCH; i++) {
        siov[i] = (struct iovec){sbuf[i], 32};
        riov[i] = (struct iovec){rbuf[i], 32};
        memset(&smsg[i], 0, sizeof smsg[i]);
        memset(&rmsg[i], 0, sizeof rmsg[i]);
        smsg[i].msg_hdr.msg_iov = &siov[i];
        smsg[i].msg_hdr.msg_iovlen = 1;
        smsg[i].msg_hdr.msg_namelen = sizeof(struct sockaddr_in);
        rmsg[i].msg_hdr.msg_iov = &riov[i];
        rmsg[i].msg_hdr.msg_iovlen = 1;
    }
    const uint64_t payload = 0x10adf10adf10adfull;
    uint64_t seq = 1, sent = 0, received = 0, stalls = 0;
    uint64_t inflight = 0, port_rr = 0;
    const uint64_t t_start = now_ns();
    const uint64_t t_meas = t_start + 1000000000ull;
    const uint64_t t_end = t_start + (uint64_t)(secs * 1e9);
    uint64_t recv_at_meas = 0, sent_at_meas = 0, t_meas_real = 0, last_echo = t_start;
    const uint64_t tick = 250000;  // open loop: one batch every 250 µs
    uint64_t next_batch = t_start;
    int measuring = 0;

    for (;;) {
        uint64_t now = now_ns();
        if (!measuring && now >= t_meas) {
            measuring = 1;
            recv_at_meas = received, sent_at_meas = sent, t_meas_real = now;
        }
        if (now >= t_end || g_stop) break;
        // How many to send now.
        uint64_t want = 0;
        if (window) {
            want = window > inflight ? window - inflight : 0;
        } else if (now >= next_batch) {
            uint64_t ticks = (now - next_batch) / tick + 1;
            next_batch += ticks * tick;
            // Tracers due up to now, by the integer schedule seq ≈ rate × t.
            uint64_t due = (uint64_t)(((unsigned __int128)(now - t_start) * rate) / 1000000000ull) + 1;
            want = due > seq - 1 ? due - (seq - 1) : 0;
        }
        while (want > 0) {
            int b = want > BATCH ? BATCH : (int)want;
            for (int i = 0; i < b; i++) {
                tracer_encode(sbuf[i], seq + (uint64_t)i, key, payload, 0);
                smsg[i].msg_hdr.msg_name = &dst[port_rr++ % (uint64_t)nports];
            }
            int k = sendmmsg(fd, smsg, (unsigned)b, 0);
            if (k <= 0) break;
            seq += (uint64_t)k, sent += (uint64_t)k, inflight += (uint64_t)k, want -= (uint64_t)k;
        }
        // Wait for echoes (closed loop) or until the next batch (open loop).
        struct timespec ts;
        if (window) {
            ts = (struct timespec){0, 100000000};
        } else {
            uint64_t w = next_batch > now ? next_batch - now : 0;
            ts = (struct timespec){0, (long)w};
        }
        struct pollfd p = {.fd = fd, .events = POLLIN};
        int pr = ppoll(&p, 1, &ts, NULL);
        if (pr > 0) {
            for (;;) {
                int k = recvmmsg(fd, rmsg, BATCH, MSG_DONTWAIT, NULL);
                if (k <= 0) break;
                for (int i = 0; i < k; i++)
                    if (rmsg[i].msg_len == 32 && get_be64(rbuf[i] + 16) == payload) received++;
                inflight = sent - received;
                last_echo = now_ns();
                if (k < BATCH) break;
            }
        } else if (window && pr == 0 && now_ns() - last_echo >= 100000000ull) {
            stalls++;  // the window is gone: start a new one
            inflight = 0;
            last_echo = now_ns();
        }
    }
    const uint64_t t_stop = now_ns();
    const uint64_t recv_meas = received - recv_at_meas, sent_meas = sent - sent_at_meas;
    // Stragglers.
    const uint64_t drain_end = now_ns() + 300000000ull;
    while (now_ns() < drain_end && received < sent) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        if (poll(&p, 1, 50) <= 0) continue;
        int k = recvmmsg(fd, rmsg, BATCH, MSG_DONTWAIT, NULL);
        for (int i = 0; i < k; i++)
            if (rmsg[i].msg_len == 32 && get_be64(rbuf[i] + 16) == payload) received++;
    }
    const double dt = (double)(t_stop - t_meas_real) / 1e9;
    printf("{\"mode\":\"%s\",\"sent\":%llu,\"received\":%llu,\"lost\":%llu,\"stalls\":%llu,"
           "\"meas_seconds\":%.3f,\"send_rate\":%.1f,\"echo_rate\":%.1f}\n",
           window ? "window" : "rate", (unsigned long long)sent, (unsigned long long)received,
           (unsigned long long)(sent - received), (unsigned long long)stalls, dt,
           dt > 0 ? (double)sent_meas / dt : 0.0, dt > 0 ? (double)recv_meas / dt : 0.0);
    return 0;
}
