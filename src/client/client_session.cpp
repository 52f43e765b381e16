#include "client/client_session.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "common/log.h"
#include "common/os_error.h"
#include "common/random.h"

namespace qb {
namespace {

// The software receive stamp of a datagram, or -1 when it carries none.
std::int64_t kernel_stamp(msghdr& h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        }
    }
    return -1;
}

// Whether the kernel would report this ICMP message on a connected UDP
// socket without IP_RECVERR (a "hard" error): only those are a Tracer's
// unreachable reports, so the counts are the same with and without --hops.
bool hard_error(bool v6, std::uint8_t type, std::uint8_t code) {
    if (!v6) {
        if (type == 12) return true;  // parameter problem
        if (type != 3) return false;  // time exceeded, redirect...: never reported
        switch (code) {
            case 0: case 1: case 5: case 11: case 12: return false;
            default: return true;  // port, protocol, filtered...; fragmentation needed (path MTU discovery)
        }
    }
    if (type == 4 || type == 2) return true;  // parameter problem; packet too big (path MTU discovery)
    if (type != 1) return false;              // time exceeded...
    return code != 0 && code != 2 && code != 3;  // port unreachable, prohibited, policy
}

std::uint64_t big_endian_word(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

ClientSession::ClientSession(EventLoop& loop, UdpSocket socket, Clock clock, std::shared_ptr<ClientSessionStats> stats,
                             ClientSessionParams params)
    : Task(loop), socket_(std::move(socket)), clock_(clock), stats_(std::move(stats)), params_(std::move(params)),
      timer_([this] { guarded([&] { on_due(); }); }) {
    if (params_.rate == 0 || params_.ring_capacity == 0)
        throw std::invalid_argument("a client session needs a rate and a ring capacity");
    std::memset(send_buf_, 0, sizeof send_buf_);
}

void ClientSession::on_start() {
    QB_LOG(Debug, Client, "Starting session", log::display("target_addr", endpoint_text(params_.target_addr)),
           log::num("task_id", id()));
    ring_.emplace(params_.ring_capacity, stats_, params_.histogram);

    if (params_.kernel_timestamps) {
        if (auto asked = receive_kernel_timestamps(socket_); !asked) {
            QB_LOG(Warn, Client, fmt::format("Session {} times echoes by the clock: {}", id(), asked.error().message));
            params_.kernel_timestamps = false;
        }
    }
    if (params_.hops) enable_error_queue();
    // Before the first Tracer leaves: every echo's stamp is compared with this pair or a later one.
    if (params_.kernel_timestamps) wall_steps_.emplace(clock_.now_with_wall_clock());
    const std::uint64_t period_ns = 1'000'000'000ull / params_.rate;
    grid_ = PeriodicGrid(SteadyClock::now() + params_.start_delay, std::chrono::nanoseconds(period_ns));
    loop().add(socket_.fd(), *this);
    // Sessions start spread over one period; the first tick is then overdue.
    loop().schedule(timer_, grid_.origin() + std::chrono::nanoseconds(period_ns / (params_.rate + 1)));
}

void ClientSession::on_stop() {
    loop().cancel(timer_);
    if (socket_.is_open()) loop().remove(socket_.fd(), *this);
    socket_.close();
}

std::optional<SteadyTime> ClientSession::due() const {
    if (!timer_.scheduled()) return std::nullopt;
    return timer_.due();
}

void ClientSession::on_io(std::uint32_t events) {
    guarded([&] {
        if (params_.hops && (events & EPOLLERR)) drain_error_queue();
        if (events & EPOLLOUT) on_writable();
        if (!ended() && (events & (EPOLLIN | EPOLLERR))) on_readable();
    });
}

void ClientSession::on_due() {
    if (phase_ == Phase::Starting) {
        phase_ = Phase::Sending;
        payload_ = random_u64();
        sequence_ = 1;
    }
    if (params_.hops && params_.hops->requested.load(std::memory_order_relaxed) != 0)
        send_probes(params_.hops->requested.exchange(0, std::memory_order_relaxed));
    if (send_tracer()) schedule_next();
}

void ClientSession::on_writable() {
    if (!writable_.finish(loop(), socket_.fd(), *this)) return;
    if (send_tracer()) schedule_next();
}

void ClientSession::schedule_next() { loop().schedule(timer_, grid_.next_after(SteadyClock::now())); }

// Sends the current Tracer. False while the send waits for the socket to
// become writable; on_writable then finishes the tick.
bool ClientSession::send_tracer() {
    TracerPacket{sequence_, params_.key, payload_, 0}.encode(send_buf_);
    bool retried = false;
    while (true) {
        const std::uint64_t sent_at = clock_.now();
        ssize_t n = ::send(socket_.fd(), send_buf_, sizeof send_buf_, MSG_DONTWAIT);
        if (n >= 0) {
            ring_->record_sent(sequence_, sent_at);
            ++sequence_;
            return true;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            writable_.start(loop(), socket_.fd(), *this);
            return false;
        }
        // Nothing was sent: the error was an earlier ICMP report's, read and
        // counted from the error queue; the Tracer goes out now.
        if (!retried && pending_from_queue(err)) {
            retried = true;
            continue;
        }
        count_error(err, /*on_send=*/true);
        return true;  // the same sequence number goes out at the next tick
    }
}

// Reads until the socket is empty, or for a turn's worth of batches and then
// asks the loop for another turn: the descriptor is edge-triggered, so every
// datagram a read has not taken is still owed a read.
void ClientSession::on_readable() {
    for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
        // A connected socket: the sender is known.
        int n = batch_.read(socket_.fd(), /*peers_wanted=*/false, params_.kernel_timestamps);
        // The wall clock is read next to the clock: a kernel stamp's age is
        // the difference, taken back from the clock reading.
        const ClockPair now = params_.kernel_timestamps && n > 0 ? clock_.now_with_wall_clock()
                                                                 : ClockPair{clock_.now(), 0};
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (err != EINTR && !pending_from_queue(err)) count_error(err, /*on_send=*/false);
            continue;
        }
        // Fewer than asked: the socket was empty at that moment.
        const bool drained = static_cast<unsigned>(n) < kBatch;
        const bool stamps_usable = params_.kernel_timestamps && n > 0 && wall_steps_->batch_usable(now, drained);
        for (int i = 0; i < n; ++i) handle_echo(static_cast<unsigned>(i), now, stamps_usable);
        if (drained) return;
    }
    loop().again(*this);
}

void ClientSession::handle_echo(unsigned i, const ClockPair& now, bool stamps_usable) {
    std::uint64_t received_at = now.clock;
    const auto [check, echo] = check_echo(batch_.data[i], batch_.msgs[i].msg_len, params_.key, payload_);
    switch (check) {
        case TracerCheck::Ok:
            break;
        case TracerCheck::TooShort:
            QB_LOG(Debug, Client, fmt::format("Session {} decode error: {}", id(), kDecodeErrorText));
            return;
        case TracerCheck::WrongKey:
            QB_LOG(Debug, Client, fmt::format("Session {} invalid key {} received", id(), echo.key));
            return;
        case TracerCheck::WrongPayload:
            // A probe that reached the server comes back like a Tracer, with
            // the probes' own payload: the destination's answer.
            if (params_.hops && is_probe_sequence(echo.sequence) && echo.payload == ~payload_) {
                const int ttl = probe_ttl(echo.sequence);
                if (ttl >= 1 && ttl <= kMaxHops) {
                    sockaddr_storage server;
                    std::memcpy(&server, params_.target_addr.sa(), sizeof server);
                    params_.hops->count_destination(ttl, hop_address(server));
                    unanswered_ttls_ &= ~(std::uint64_t{1} << (ttl - 1));
                }
                return;
            }
            QB_LOG(Debug, Client, fmt::format("Session {} invalid payload", id()));
            return;
    }
    if (params_.kernel_timestamps) {
        const std::int64_t stamp = kernel_stamp(batch_.msgs[i].msg_hdr);
        std::optional<std::uint64_t> at;
        if (stamps_usable) at = clock_.reading_at_wall_time(now, stamp);
        if (at) {
            received_at = *at;
        } else {
            ++stamp_fallbacks_;
            QB_LOG(Debug, Client,
                   fmt::format("Session {} kernel receive stamp unusable ({} ns before the wall clock's reading); "
                               "the clock reading stands in ({} so far)",
                               id(), now.realtime - stamp, stamp_fallbacks_));
        }
    }
    ring_->record_received(echo.sequence, received_at, clock_);
}

void ClientSession::enable_error_queue() {
    const bool v6 = params_.target_addr.is_v6();
    const int on = 1;
    if (::setsockopt(socket_.fd(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on) !=
        0) {
        QB_LOG(Warn, Client, fmt::format("Session {} probes no hops: {}", id(), os_error_text(errno)));
        params_.hops.reset();
        return;
    }
    // Queued reports take receive-buffer room (about 1 KB each) that echoes
    // would otherwise have: room for a burst of them on top.
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &size, &len) == 0) {
        const int wanted = size / 2 + 64 * 1024;  // the kernel reports twice what it was asked
        (void)::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    }
}

void ClientSession::send_probes(std::uint64_t ttl_bits) {
    // A new round: probes of the last one still unanswered are given up
    // for matching reports that quote too little.
    unanswered_ttls_ = 0;
    const bool v6 = params_.target_addr.is_v6();
    std::uint8_t probe[kTracerSize];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    for (; ttl_bits != 0; ttl_bits &= ttl_bits - 1) {
        const int ttl = std::countr_zero(ttl_bits) + 1;
        if (ttl > kMaxHops) break;
        TracerPacket{probe_sequence(++probe_number_, ttl), params_.key, ~payload_, 0}.encode(probe);
        iovec iov{probe, sizeof probe};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
        c->cmsg_type = v6 ? IPV6_HOPLIMIT : IP_TTL;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
        bool retried = false;
        while (true) {
            if (::sendmsg(socket_.fd(), &h, MSG_DONTWAIT) >= 0) {
                params_.hops->count_sent(ttl);
                unanswered_ttls_ |= std::uint64_t{1} << (ttl - 1);
                break;
            }
            const int err = errno;
            if (err == EINTR) continue;
            if (!retried && pending_from_queue(err)) {
                retried = true;
                continue;
            }
            // A probe that could not leave is not counted: it tells nothing of the path.
            QB_LOG(Debug, Client, fmt::format("Session {} probe (TTL {}) not sent: {}", id(), ttl, os_error_text(err)));
            break;
        }
    }
}

bool ClientSession::pending_from_queue(int err) {
    if (!params_.hops) return false;
    switch (err) {
        case ECONNREFUSED: case ECONNRESET: case EHOSTUNREACH: case ENETUNREACH: case EHOSTDOWN: case ENONET:
        case ENOPROTOOPT: case EACCES: case EPROTO: case EMSGSIZE:
            return drain_error_queue() > 0;
        default:
            return false;
    }
}

int ClientSession::drain_error_queue() {
    int read = 0;
    while (true) {
        iovec iov{err_data_, sizeof err_data_};
        msghdr h{};
        h.msg_name = &err_name_;
        h.msg_namelen = sizeof err_name_;
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = err_control_;
        h.msg_controllen = sizeof err_control_;
        const ssize_t n = ::recvmsg(socket_.fd(), &h, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read;  // EAGAIN: empty
        }
        ++read;
        handle_queued_error(h, static_cast<std::size_t>(n));
    }
}

void ClientSession::handle_queued_error(const msghdr& h, std::size_t quoted) {
    sock_extended_err ee{};
    sockaddr_storage offender{};
    bool found = false;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
        const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
        const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if ((!v4 && !v6) || c->cmsg_len < CMSG_LEN(sizeof ee)) continue;
        std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
        // The router's address follows the report (SO_EE_OFFENDER).
        const std::size_t room = c->cmsg_len - CMSG_LEN(sizeof ee);
        std::memcpy(&offender, CMSG_DATA(c) + sizeof ee, std::min(room, sizeof offender));
        found = true;
    }
    if (!found) return;
    const bool icmp4 = ee.ee_origin == SO_EE_ORIGIN_ICMP;
    const bool icmp6 = ee.ee_origin == SO_EE_ORIGIN_ICMP6;
    if (!icmp4 && !icmp6) return;  // the local stack's own reports

    // Whose report: a probe's carries its sequence word in the quoted bytes.
    // A router that quotes less leaves it to the only probe unanswered.
    int ttl = 0;
    if (quoted >= 8) {
        const std::uint64_t sequence = big_endian_word(err_data_);
        if (is_probe_sequence(sequence)) ttl = probe_ttl(sequence);
    } else if (std::popcount(unanswered_ttls_) == 1) {
        ttl = std::countr_zero(unanswered_ttls_) + 1;
    } else if (unanswered_ttls_ != 0) {
        QB_LOG(Debug, Client, fmt::format("Session {} report quoting {} bytes matches no one probe", id(), quoted));
        return;
    }
    if (ttl == 0) {
        // A Tracer's report: counted as the socket would have reported it.
        if (hard_error(icmp6, ee.ee_type, ee.ee_code)) count_error(static_cast<int>(ee.ee_errno), /*on_send=*/false);
        return;
    }
    if (ttl > kMaxHops) return;
    const bool time_exceeded = icmp4 ? ee.ee_type == 11 : ee.ee_type == 3;
    const bool port_unreachable = icmp4 ? ee.ee_type == 3 && ee.ee_code == 3 : ee.ee_type == 1 && ee.ee_code == 4;
    if (time_exceeded) {
        params_.hops->count_answer(ttl, hop_address(offender));
    } else if (port_unreachable) {
        params_.hops->count_destination(ttl, hop_address(offender));
    } else {
        return;
    }
    unanswered_ttls_ &= ~(std::uint64_t{1} << (ttl - 1));
}

void ClientSession::count_error(int err, bool on_send) {
    const char* dir = on_send ? "send" : "recv";
    switch (err) {
        case ECONNREFUSED:
        case ECONNRESET:
            stats_->icmp_port_unreachable.fetch_add(1, std::memory_order_relaxed);
            QB_LOG(Debug, Client, fmt::format("Session {} port unreachable on {}: {}", id(), dir, os_error_text(err)));
            break;
        case EHOSTUNREACH:
            stats_->icmp_host_unreachable.fetch_add(1, std::memory_order_relaxed);
            QB_LOG(Debug, Client, fmt::format("Session {} host unreachable on {}: {}", id(), dir, os_error_text(err)));
            break;
        case ENETUNREACH:
            stats_->icmp_network_unreachable.fetch_add(1, std::memory_order_relaxed);
            QB_LOG(Debug, Client,
                   fmt::format("Session {} network unreachable on {}: {}", id(), dir, os_error_text(err)));
            break;
        default:
            if (on_send) {
                stats_->send_error.fetch_add(1, std::memory_order_relaxed);
                QB_LOG(Error, Client, fmt::format("Session {} send error: {}", id(), os_error_text(err)));
            } else {
                stats_->recv_error.fetch_add(1, std::memory_order_relaxed);
                QB_LOG(Error, Client, fmt::format("Session {} recv error: {}", id(), os_error_text(err)));
            }
    }
}

std::shared_ptr<ClientSession> spawn_client_session(EventLoop& loop, UdpSocket socket, Clock clock,
                                                    std::shared_ptr<ClientSessionStats> stats,
                                                    ClientSessionParams params) {
    auto session = std::make_shared<ClientSession>(loop, std::move(socket), clock, std::move(stats), std::move(params));
    session->start();
    return session;
}

}  // namespace qb
