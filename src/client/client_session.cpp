#include "client/client_session.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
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
            if (err != EINTR) count_error(err, /*on_send=*/false);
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
