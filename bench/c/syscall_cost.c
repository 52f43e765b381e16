// What one system call costs on this machine: the yardstick for reading the
// per-Tracer system call counts of bench/profile. Prints one JSON line (ns).
#include "common.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

int main(void) {
    enum { N = 200000 };
    uint64_t t = now_ns();
    // Called through syscall() so that each iteration enters the kernel; the average is the bare
    // cost of one system call.
    for (int i = 0; i < N; i++) syscall(SYS_getppid);
    const double getppid_ns = (double)(now_ns() - t) / N;

    int tx = socket(AF_INET, SOCK_DGRAM, 0), rx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin = {.sin_family = AF_INET};
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    socklen_t len = sizeof sin;
    // Binding rx to port 0 lets the kernel pick a free port, which getsockname writes back into
    // sin so tx can connect to it.
    if (bind(rx, (struct sockaddr *)&sin, sizeof sin) < 0 || getsockname(rx, (struct sockaddr *)&sin, &len) < 0 ||
        connect(tx, (struct sockaddr *)&sin, sizeof sin) < 0)
        die("socket set-up");
    uint8_t b[32] = {0};
    t = now_ns();
    // Each iteration makes two calls, one send and one recv, so pair_ns is the cost of the pair.
    for (int i = 0; i < N / 2; i++) {
        if (send(tx, b, 32, 0) != 32 || recv(rx, b, 32, 0) != 32) die("send/recv");
    }
    const double pair_ns = (double)(now_ns() - t) / (N / 2);
    t = now_ns();
    // Every datagram was read above, so each non-blocking recv finds an empty queue and fails with
    // EAGAIN.
    for (int i = 0; i < N; i++) recv(rx, b, 32, MSG_DONTWAIT);
    const double eagain_ns = (double)(now_ns() - t) / N;
    t = now_ns();
    for (int i = 0; i < N; i++) now_ns();
    const double clock_ns = (double)(now_ns() - t) / N;
    printf("{\"getppid_ns\":%.0f,\"recv_eagain_ns\":%.0f,\"udp_send_plus_recv_ns\":%.0f,\"clock_gettime_ns\":%.0f}\n",
           getppid_ns, eagain_ns, pair_ns, clock_ns);
    return 0;
}
