// Fixed buffers for reading a batch of datagrams with one recvmmsg, set up
// once and reused for every batch (nothing is allocated per datagram).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qb {

// N datagrams of at most Size bytes, each with room for Control bytes of
// ancillary data and its sender's address.
template <unsigned N, std::size_t Size, std::size_t Control>
struct DatagramBatch {
    static constexpr unsigned kCount = N;
    static constexpr std::size_t kControl = Control;

    std::uint8_t data[N][Size];
    sockaddr_storage peers[N];
    iovec iovs[N];
    mmsghdr msgs[N];
    alignas(cmsghdr) unsigned char control[N][Control];

    DatagramBatch() {
        std::memset(data, 0, sizeof data);
        std::memset(control, 0, sizeof control);
        for (unsigned i = 0; i < N; ++i) {
            iovs[i] = {data[i], Size};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }

    // Reads up to N datagrams without waiting: their number, or -1 with errno.
    // The kernel shortens the address and control lengths it fills in, so
    // they are set again before every read; without `peers` or `ancillary`
    // the kernel is not asked for them.
    int read(int fd, bool peers_wanted, bool ancillary) {
        for (unsigned i = 0; i < N; ++i) {
            msghdr& h = msgs[i].msg_hdr;
            h.msg_name = peers_wanted ? &peers[i] : nullptr;
            h.msg_namelen = peers_wanted ? sizeof(sockaddr_storage) : 0;
            h.msg_control = ancillary ? control[i] : nullptr;
            h.msg_controllen = ancillary ? Control : 0;
        }
        return ::recvmmsg(fd, msgs, N, MSG_DONTWAIT, nullptr);
    }
};

}  // namespace qb
