// Send-instant capture on the loopback interface.
//   lo_capture -o FILE -l PORT_LO -h PORT_HI -d SECONDS
// A packet socket on lo (ETH_P_ALL: only such taps see the transmit side) with a classic BPF filter keeps only outgoing
// (PACKET_OUTGOING, i.e. the transmit-side copy, timestamped as the datagram
// leaves the sending socket) UDP datagrams whose destination port is in
// [PORT_LO, PORT_HI]; everything else is dropped in the kernel. Records are
// read in batches with recvmmsg and written as binary little-endian
// {u64 ts_ns (CLOCK_REALTIME), u16 sport, u16 dport, u32 len, u64 first 8
// payload bytes as big-endian value}. Prints {"packets":N,"drops":N}.
#include "common.h"

#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#define BATCH 256

struct rec {
    uint64_t ts;
    uint16_t sport, dport;
    uint32_t len;
    uint64_t first;
} __attribute__((packed));

int main(int argc, char **argv) {
    const char *out = NULL;
    unsigned lo = 0, hi = 65535, opt;
    double secs = 10;
    int o;
    while ((o = getopt(argc, argv, "o:l:h:d:")) != -1) {
        switch (o) {
            case 'o': out = optarg; break;
            case 'l': lo = (unsigned)atoi(optarg); break;
            case 'h': hi = (unsigned)atoi(optarg); break;
            case 'd': secs = atof(optarg); break;
            default: fprintf(stderr, "bad option\n"); return 2;
        }
    }
    (void)opt;
    if (!out) return 2;
    install_stop((unsigned)secs + 30);
    int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) die("socket(AF_PACKET)");
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 11),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PROTOCOL)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 9),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // IP protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 7),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),  // fragment offset
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 5, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // X = IP header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),   // UDP destination port
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, lo, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, hi, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 128),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    struct sock_fprog prog = {.len = sizeof code / sizeof code[0], .filter = code};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0) die("SO_ATTACH_FILTER");
    int big = 64 << 20, on = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) < 0) die("SO_TIMESTAMPNS");
    struct sockaddr_ll ll = {.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL), .sll_ifindex = (int)if_nametoindex("lo")};
    if (bind(fd, (struct sockaddr *)&ll, sizeof ll) < 0) die("bind lo");
    // Drain whatever arrived between socket() and the filter.
    uint8_t junk[256];
    while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {}

    FILE *f = fopen(out, "wb");
    if (!f) die("fopen");
    static uint8_t bufs[BATCH][128];
    static uint8_t ctl[BATCH][64];
    struct mmsghdr msg[BATCH];
    struct iovec iov[BATCH];
    uint64_t packets = 0;
    fprintf(stderr, "lo_capture ready\n");
    const uint64_t end = now_ns() + (uint64_t)(secs * 1e9);
    while (!g_stop && now_ns() < end) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        if (poll(&p, 1, 50) <= 0) continue;
        for (int i = 0; i < BATCH; i++) {
            iov[i] = (struct iovec){bufs[i], sizeof bufs[i]};
            memset(&msg[i], 0, sizeof msg[i]);
            msg[i].msg_hdr.msg_iov = &iov[i];
            msg[i].msg_hdr.msg_iovlen = 1;
            msg[i].msg_hdr.msg_control = ctl[i];
            msg[i].msg_hdr.msg_controllen = sizeof ctl[i];
        }
        int k = recvmmsg(fd, msg, BATCH, MSG_DONTWAIT, NULL);
        for (int i = 0; i < k; i++) {
            const uint8_t *b = bufs[i];
            unsigned ihl = (b[0] & 0xf) * 4u;
            if (msg[i].msg_len < ihl + 8) continue;
            struct rec r = {0};
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg[i].msg_hdr); c; c = CMSG_NXTHDR(&msg[i].msg_hdr, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                    struct timespec ts;
                    memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    r.ts = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
                }
            }
            r.sport = (uint16_t)(b[ihl] << 8 | b[ihl + 1]);
            r.dport = (uint16_t)(b[ihl + 2] << 8 | b[ihl + 3]);
            r.len = (uint32_t)(b[ihl + 4] << 8 | b[ihl + 5]);
            if (msg[i].msg_len >= ihl + 16) r.first = get_be64(b + ihl + 8);
            fwrite(&r, sizeof r, 1, f);
            packets++;
        }
    }
    struct tpacket_stats st = {0};
    socklen_t sl = sizeof st;
    getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl);
    fclose(f);
    printf("{\"packets\":%llu,\"drops\":%u}\n", (unsigned long long)packets, st.tp_drops);
    return 0;
}
