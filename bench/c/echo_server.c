// Minimal C Tracer echo server, the floor the tool's server is compared with.
//   echo_server -a ADDR -p BASE_PORT -n NPORTS -k KEY [-m threads|epoll] [-t LIMIT_S]
// threads: one thread per port in a blocking recvfrom/sendto loop (2 system
//          calls per echo, nothing else);
// epoll:   one thread, level-triggered epoll over all ports, non-blocking
//          recvfrom until EAGAIN, sendto.
// Like the tool it answers 32-byte datagrams with the right key and writes
// the port range into the last field. Prints {"received":N,"sent":N} at exit.
#include "common.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

struct port_ctx {
    int fd;
    uint64_t received, sent;
    char pad[40];
};

static uint64_t g_key, g_ports;

static int handle(uint8_t *buf, ssize_t n) {
    if (n < 32 || get_be64(buf + 8) != g_key) return 0;
    put_be64(buf + 24, g_ports);
    return 1;
}

static void *blocking_loop(void *arg) {
    struct port_ctx *c = arg;
    uint8_t buf[32];
    struct sockaddr_in peer;
    while (!g_stop) {
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(c->fd, buf, sizeof buf, 0, (struct sockaddr *)&peer, &len);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (g_stop) break;
        c->received++;
        if (!handle(buf, n)) continue;
        if (sendto(c->fd, buf, 32, 0, (struct sockaddr *)&peer, len) == 32) c->sent++;
    }
    return NULL;
}

int main(int argc, char **argv) {
    const char *addr = "127.0.0.1", *mode = "threads";
    int base = 19000, nports = 1, opt;
    unsigned limit = 600;
    while ((opt = getopt(argc, argv, "a:p:n:k:m:t:")) != -1) {
        switch (opt) {
            case 'a': addr = optarg; break;
            case 'p': base = atoi(optarg); break;
            case 'n': nports = atoi(optarg); break;
            case 'k': g_key = strtoull(optarg, NULL, 10); break;
            case 'm': mode = optarg; break;
            case 't': limit = (unsigned)atoi(optarg); break;
            default: fprintf(stderr, "bad option\n"); return 2;
        }
    }
    g_ports = ((uint64_t)base << 48) | ((uint64_t)(base + nports - 1) << 32);
    install_stop(limit);

    struct port_ctx *ctx = aligned_alloc(64, sizeof(struct port_ctx) * (size_t)nports);
    memset(ctx, 0, sizeof(struct port_ctx) * (size_t)nports);
    for (int i = 0; i < nports; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket");
        struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons((uint16_t)(base + i))};
        inet_pton(AF_INET, addr, &sin.sin_addr);
        if (bind(fd, (struct sockaddr *)&sin, sizeof sin) < 0) die("bind");
        ctx[i].fd = fd;
    }

    if (strcmp(mode, "threads") == 0) {
        // Workers never take the signals; the main thread does and then
        // shuts the sockets down, which wakes every blocked recvfrom.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        pthread_t *th = calloc((size_t)nports, sizeof *th);
        for (int i = 0; i < nports; i++) pthread_create(&th[i], NULL, blocking_loop, &ctx[i]);
        pthread_sigmask(SIG_SETMASK, &old, NULL);
        while (!g_stop) pause();
        for (int i = 0; i < nports; i++) shutdown(ctx[i].fd, SHUT_RDWR);
        for (int i = 0; i < nports; i++) pthread_join(th[i], NULL);
    } else {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < nports; i++) {
            struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
            epoll_ctl(ep, EPOLL_CTL_ADD, ctx[i].fd, &ev);
        }
        struct epoll_event evs[64];
        uint8_t buf[32];
        struct sockaddr_in peer;
        while (!g_stop) {
            int k = epoll_wait(ep, evs, 64, -1);
            if (k < 0) {
                if (errno == EINTR) continue;
                die("epoll_wait");
            }
            for (int e = 0; e < k; e++) {
                struct port_ctx *c = &ctx[evs[e].data.u32];
                for (int j = 0; j < 64; j++) {
                    socklen_t len = sizeof peer;
                    ssize_t n = recvfrom(c->fd, buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&peer, &len);
                    if (n < 0) break;
                    c->received++;
                    if (!handle(buf, n)) continue;
                    if (sendto(c->fd, buf, 32, 0, (struct sockaddr *)&peer, len) == 32) c->sent++;
                }
            }
        }
    }
    uint64_t r = 0, s = 0;
    for (int i = 0; i < nports; i++) r += ctx[i].received, s += ctx[i].sent;
    printf("{\"received\":%llu,\"sent\":%llu}\n", (unsigned long long)r, (unsigned long long)s);
    return 0;
}
