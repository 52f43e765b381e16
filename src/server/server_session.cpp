#include "server/server_session.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "common/os_error.h"
#include "protocol/tracer_packet.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "runtime/writable_wait.h"
#include "socket/datagram_batch.h"
#include "socket/udp_socket.h"

namespace qb {
namespace {

// Datagrams taken per system call. Each is handled in arrival order: counted,
// checked, and its echo sent before the next batch is read.
constexpr unsigned kBatch = 32;
// Full batches handled per wake-up before yielding to the thread's other tasks.
constexpr int kBatchesPerTurn = 8;

// Room for what a datagram brings: the address it was sent to (a dual-stack
// socket gives an IPv4 datagram's in both forms) and its class, with space
// for one more cmsg. Too little room would cut them off.
constexpr std::size_t kRecvControl =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + 2 * CMSG_SPACE(sizeof(int));
// Room for an echo's source address and class.
constexpr std::size_t kSendControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));

// What a datagram's ancillary data says about its arrival, in the form that
// makes its echo repeat it.
struct Arrival {
    // The traffic class as the cmsg that sets the same class on a send
    // (level, type, DSCP bits); level 0 when it carried none.
    int class_level = 0;
    int class_type = 0;
    int tos = 0;
    // The local address it was sent to, as the source of the echo: family
    // AF_INET (`v4`) or AF_INET6 (`v6`), 0 when it carried none.
    int family = 0;
    in_pktinfo v4{};
    in6_pktinfo v6{};
};

Arrival arrival_of(msghdr& h) {
    Arrival a;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        // The class: IPv4 hands over one byte, IPv6 an int; only the DSCP
        // bits are kept.
        if (c->cmsg_level == IPPROTO_IP) {
            if (c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1)) {
                a.class_level = IPPROTO_IP;
                a.class_type = IP_TOS;
                a.tos = *CMSG_DATA(c) & 0xFC;
            } else if (c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
                // ipi_spec_dst is the destination, or the receiving interface's
                // own address for a broadcast. Interface 0: the route table, not
                // the arrival interface, picks the way back (a service address
                // on lo, equal-cost uplinks).
                std::memcpy(&a.v4, CMSG_DATA(c), sizeof a.v4);
                a.v4.ipi_ifindex = 0;
                a.family = AF_INET;
            }
        } else if (c->cmsg_level == IPPROTO_IPV6) {
            if (c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int tclass = 0;
                std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
                a.class_level = IPPROTO_IPV6;
                a.class_type = IPV6_TCLASS;
                a.tos = tclass & 0xFC;
            } else if (c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo)) &&
                       a.family != AF_INET) {
                // For an IPv4 datagram on a dual-stack socket the IPv4 form wins
                // (a mapped address works as a source too, but it is the raw
                // destination, a broadcast address included).
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // No echo leaves from a multicast address: the kernel picks.
                if (IN6_IS_ADDR_MULTICAST(&info.ipi6_addr)) continue;
                // A link-local address only means something on its own link.
                if (!IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) info.ipi6_ifindex = 0;
                a.v6 = info;
                a.family = AF_INET6;
            }
        }
    }
    return a;
}

// Writes one cmsg at `at` (cmsg-aligned) and returns the room it takes.
std::size_t put_cmsg(unsigned char* at, int level, int type, const void* data, std::size_t size) {
    auto* c = reinterpret_cast<cmsghdr*>(at);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(c), data, size);
    return CMSG_SPACE(size);
}

class ServerSession final : public Task, private IoHandler {
public:
    ServerSession(EventLoop& loop, UdpSocket socket, std::shared_ptr<SessionCounters> counters, std::uint64_t key,
                  std::uint16_t base_port, std::uint16_t last_port)
        : Task(loop), socket_(std::move(socket)), counters_(std::move(counters)), key_(key),
          ports_(port_range_field(base_port, last_port)) {}

private:
    void on_start() override {
        const Endpoint local = socket_.local_endpoint();
        local_text_ = endpoint_text(local);
        QB_LOG(Debug, Server, "Starting server loop", log::display("local_addr", local_text_));
        // Echoes go back in the class their request came in, so a client
        // that marks its Tracers measures that class both ways.
        if (auto asked = receive_traffic_class(socket_); !asked) {
            QB_LOG(Warn, Server, fmt::format("echoes on {} keep the default traffic class: {}", local_text_,
                                             asked.error().message));
        }
        // Bound to the wildcard address, an echo would leave from the address
        // of the route back, which a client's connected socket drops unless
        // it is the one the Tracer was sent to.
        if (local.is_any()) {
            if (auto asked = receive_destination(socket_); !asked) {
                QB_LOG(Warn, Server, fmt::format("echoes on {} leave from the address the route picks: {}",
                                                 local_text_, asked.error().message));
            }
        }
        loop().add(socket_.fd(), *this);
        receive();
    }

    void on_stop() override {
        if (socket_.is_open()) loop().remove(socket_.fd(), *this);
        socket_.close();
    }

    void on_io(std::uint32_t events) override {
        guarded([&] {
            if (events & EPOLLOUT) on_writable();
            if (!ended() && !writable_.waiting() && (events & (EPOLLIN | EPOLLERR))) receive();
        });
    }

    // The queued echoes went out once the socket could send: finish the
    // batch, then go on reading.
    void on_writable() {
        if (!writable_.finish(loop(), socket_.fd(), *this)) return;
        if (!send_echoes()) return;
        // Datagrams that arrived while reading waited were reported then and
        // not read; an edge-triggered descriptor would not report them again.
        loop().again(*this);
    }

    // Reads until the socket is empty, or for a turn's worth of batches and
    // then asks the loop for another turn: the descriptor is edge-triggered,
    // so every datagram a read has not taken is still owed a read.
    void receive() {
        for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
            int n = batch_.read(socket_.fd(), /*peers_wanted=*/true, /*ancillary=*/true);
            if (n < 0) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) return;
                if (err != EINTR) on_recv_error(err);
                continue;
            }
            batch_size_ = static_cast<unsigned>(n);
            to_send_ = 0;
            for (unsigned i = 0; i < batch_size_; ++i) handle(i);
            next_send_ = 0;
            if (!send_echoes()) return;  // resumes when the socket can send
            // Fewer than asked: the socket was empty at that moment.
            if (batch_size_ < kBatch) return;
        }
        loop().again(*this);
    }

    void on_recv_error(int err) {
        QB_LOG(Error, Server, fmt::format("recv_from error on {}: {}", local_text_, os_error_text(err)));
        increment(counters_->recv_error);
    }

    std::string peer_text(unsigned i) const {
        return endpoint_text(Endpoint::from(&batch_.peers[i], batch_.msgs[i].msg_hdr.msg_namelen));
    }

    // Counts and checks datagram i; queues its echo when it is a Tracer.
    void handle(unsigned i) {
        increment(counters_->packets_received);
        auto [check, packet] = check_tracer(batch_.data[i], batch_.msgs[i].msg_len, key_);
        if (check == TracerCheck::TooShort) {
            QB_LOG(Debug, Server, fmt::format("decode error from {}: {}", peer_text(i), kDecodeErrorText));
            increment(counters_->decode_error);
            return;
        }
        if (check == TracerCheck::WrongKey) {
            QB_LOG(Debug, Server, fmt::format("invalid key {} from {}", packet.key, peer_text(i)));
            increment(counters_->invalid_key);
            return;
        }
        // An echo carries a port range: non-zero high bits, zero low bits.
        // Answering one would let a forged datagram (or two servers sharing
        // a key) bounce echoes between ports forever. Clients send 0 here.
        if (is_echo_ports(packet.ports)) {
            QB_LOG(Debug, Server, fmt::format("echo from {} not answered", peer_text(i)));
            increment(counters_->invalid_key);
            return;
        }
        packet.ports = ports_;
        packet.encode(batch_.data[i]);
        mmsghdr& out = send_msgs_[to_send_++];
        out.msg_hdr = {};
        out.msg_hdr.msg_name = &batch_.peers[i];
        out.msg_hdr.msg_namelen = batch_.msgs[i].msg_hdr.msg_namelen;
        out.msg_hdr.msg_iov = &batch_.iovs[i];
        out.msg_hdr.msg_iovlen = 1;
        // The source and class of the datagram, as far as it carried them.
        const Arrival arrived = arrival_of(batch_.msgs[i].msg_hdr);
        unsigned char* control = send_control_[i];
        std::size_t used = 0;
        // The default class (0) needs no ancillary data.
        if (arrived.tos != 0) {
            used += put_cmsg(control, arrived.class_level, arrived.class_type, &arrived.tos, sizeof arrived.tos);
        }
        if (arrived.family == AF_INET) {
            used += put_cmsg(control + used, IPPROTO_IP, IP_PKTINFO, &arrived.v4, sizeof arrived.v4);
        } else if (arrived.family == AF_INET6) {
            used += put_cmsg(control + used, IPPROTO_IPV6, IPV6_PKTINFO, &arrived.v6, sizeof arrived.v6);
        }
        if (used != 0) {
            out.msg_hdr.msg_control = control;
            out.msg_hdr.msg_controllen = used;
        }
        send_index_[to_send_ - 1] = i;
    }

    // Sends the queued echoes in order. False while waiting for the socket
    // to become writable; the wait then finishes the batch and goes on reading.
    bool send_echoes() {
        while (next_send_ < to_send_) {
            int n = ::sendmmsg(socket_.fd(), send_msgs_ + next_send_, to_send_ - next_send_, MSG_DONTWAIT);
            if (n > 0) {
                counters_->packets_sent.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
                next_send_ += static_cast<unsigned>(n);
                continue;
            }
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                writable_.start(loop(), socket_.fd(), *this);
                return false;
            }
            // The echo at next_send_ failed; the ones after it are still sent.
            QB_LOG(Error, Server,
                   fmt::format("send_to error to {}: {}", peer_text(send_index_[next_send_]), os_error_text(err)));
            increment(counters_->send_error);
            ++next_send_;
        }
        return true;
    }

    UdpSocket socket_;
    std::shared_ptr<SessionCounters> counters_;
    std::uint64_t key_;
    std::uint64_t ports_;
    std::string local_text_;
    // One fixed set of buffers, reused for every batch: a datagram is read,
    // converted and echoed in place.
    DatagramBatch<kBatch, kTracerSize, kRecvControl> batch_;
    alignas(cmsghdr) unsigned char send_control_[kBatch][kSendControl];
    mmsghdr send_msgs_[kBatch];
    unsigned send_index_[kBatch] = {};
    unsigned batch_size_ = 0;
    unsigned to_send_ = 0;
    unsigned next_send_ = 0;
    // Set while the socket has yet to take the rest of a batch's echoes:
    // reading waits until they are out.
    WritableWait writable_;
};

}  // namespace

std::shared_ptr<Task> spawn_server_session(EventLoop& loop, UdpSocket socket, std::shared_ptr<SessionCounters> counters,
                                           std::uint64_t key, std::uint16_t base_port, std::uint16_t last_port) {
    auto task =
        std::make_shared<ServerSession>(loop, std::move(socket), std::move(counters), key, base_port, last_port);
    task->start();
    return task;
}

}  // namespace qb
