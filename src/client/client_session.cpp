#include "client/client_session.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "protocol/tracer_packet.h"
#include "ringbuffer/sequence_ring.h"
#include "common/os_error.h"
#include "runtime/periodic_grid.h"
#include "common/random.h"
#include "runtime/task.h"
#include "socket/udp_socket.h"

namespace qb {
namespace {

using boost::asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

// Echoes taken per system call, and full batches per wake-up before
// yielding to the thread's other sessions.
constexpr unsigned kBatch = 16;
constexpr int kBatchesPerTurn = 8;

// A tick due sooner than this is not slept for: a timer wake-up through the
// kernel costs a few system calls and often arrives tens of microseconds
// late, longer than such a wait. The session instead re-checks the clock
// between the thread's other handlers (each round also polls the reactor, so
// echoes keep flowing). Periods under this spin all the time; a longer
// period spins only after a tick served almost a whole period late.
constexpr std::chrono::nanoseconds kSpinBelow = std::chrono::microseconds(50);

class ClientSession final : public Task {
public:
    ClientSession(udp::socket socket, Clock clock, std::shared_ptr<ClientSessionStats> stats,
                  ClientSessionParams params)
        : Task(socket.get_executor()), socket_(std::move(socket)), clock_(clock), stats_(std::move(stats)),
          params_(params), timer_(socket_.get_executor()) {}

private:
    void on_start() override {
        QB_LOG(Debug, Client, "Starting session", log::display("target_addr", endpoint_text(params_.target_addr)),
               log::num("task_id", id()));
        if (params_.timeout == 0) {
            QB_LOG(Error, Client, "timeout must be greater than zero");
            finish(TaskOutcome{TaskOutcome::Kind::Completed, {}});
            return;
        }
        if (params_.rate == 0) {
            QB_LOG(Error, Client, "rate must be greater than zero");
            finish(TaskOutcome{TaskOutcome::Kind::Completed, {}});
            return;
        }
        unsigned __int128 capacity = static_cast<unsigned __int128>(params_.timeout) * params_.rate;
        ring_.emplace(capacity > ~0ull ? ~0ull : static_cast<std::uint64_t>(capacity), stats_, params_.histogram);

        const std::uint64_t period_ns = 1'000'000'000ull / params_.rate;
        grid_ = PeriodicGrid(SteadyClock::now(), std::chrono::nanoseconds(period_ns));
        std::memset(send_buf_, 0, sizeof send_buf_);
        std::memset(recv_bufs_, 0, sizeof recv_bufs_);
        for (unsigned i = 0; i < kBatch; ++i) {
            recv_iovs_[i] = {recv_bufs_[i], kTracerSize};
            recv_msgs_[i].msg_hdr = {};
            recv_msgs_[i].msg_hdr.msg_iov = &recv_iovs_[i];
            recv_msgs_[i].msg_hdr.msg_iovlen = 1;
        }
        // Sessions start spread over one period; the first tick is then overdue.
        timer_.expires_at(grid_.origin() + std::chrono::nanoseconds(period_ns / (params_.rate + 1)));
        timer_.async_wait([self = shared_from_this(), this](const boost::system::error_code& ec) {
            if (ec) return;
            guarded([&] {
                payload_ = random_u64();
                sequence_ = 1;
                receive();
                on_tick();
            });
        });
    }

    void on_stop() override {
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    void arm_timer() {
        const auto now = SteadyClock::now();
        due_ = grid_.next_after(now);
        if (due_ - now <= kSpinBelow) return spin_until_due();
        timer_.expires_at(due_);
        timer_.async_wait([self = shared_from_this(), this](const boost::system::error_code& ec) {
            if (ec) return;
            guarded([&] { on_tick(); });
        });
    }

    void spin_until_due() {
        boost::asio::post(socket_.get_executor(), [self = shared_from_this(), this] {
            guarded([&] {
                if (SteadyClock::now() >= due_) {
                    on_tick();
                } else {
                    spin_until_due();
                }
            });
        });
    }

    void on_tick() {
        if (send_tracer()) arm_timer();
    }

    // Sends the current Tracer. False while the send waits for the socket to
    // become writable; the wait then finishes the tick.
    bool send_tracer() {
        TracerPacket{sequence_, params_.key, payload_, 0}.encode(send_buf_);
        while (true) {
            const std::uint64_t sent_at = clock_.now();
            ssize_t n = ::send(socket_.native_handle(), send_buf_, sizeof send_buf_, MSG_DONTWAIT);
            if (n >= 0) {
                ring_->record_sent(sequence_, sent_at);
                ++sequence_;
                return true;
            }
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                socket_.async_wait(udp::socket::wait_write,
                                   [self = shared_from_this(), this](const boost::system::error_code& ec) {
                                       if (ec == boost::asio::error::operation_aborted) return;
                                       guarded([&] { on_tick(); });
                                   });
                return false;
            }
            count_error(err, /*on_send=*/true);
            return true;  // the same sequence number goes out at the next tick
        }
    }

    // Waiting for readability consumes nothing. The wait is only armed after
    // a read found the socket empty, and this thread reaps readiness only
    // between handlers, so an arrival after that read always wakes it. Every
    // datagram a read has taken reaches handle_echo: nothing races it.
    void wait_readable() {
        socket_.async_wait(udp::socket::wait_read, [self = shared_from_this(), this](const boost::system::error_code& ec) {
            if (ec == boost::asio::error::operation_aborted) return;
            guarded([&] { receive(); });
        });
    }

    void receive() {
        for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
            int n = ::recvmmsg(socket_.native_handle(), recv_msgs_, kBatch, MSG_DONTWAIT, nullptr);
            const std::uint64_t received_at = clock_.now();
            if (n < 0) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) return wait_readable();
                if (err != EINTR) count_error(err, /*on_send=*/false);
                continue;
            }
            for (int i = 0; i < n; ++i) handle_echo(recv_bufs_[i], recv_msgs_[i].msg_len, received_at);
            // Fewer than asked: the socket was empty at that moment.
            if (static_cast<unsigned>(n) < kBatch) return wait_readable();
        }
        // Yield to the other tasks of this thread, then carry on.
        boost::asio::post(socket_.get_executor(), [self = shared_from_this(), this] { guarded([&] { receive(); }); });
    }

    void handle_echo(const std::uint8_t (&buf)[kTracerSize], std::size_t n, std::uint64_t received_at) {
        if (n < kTracerSize) {
            QB_LOG(Debug, Client, fmt::format("Session {} decode error: {}", id(), kDecodeErrorText));
            return;
        }
        TracerPacket echo = TracerPacket::decode_unchecked(buf);
        if (echo.key != params_.key) {
            QB_LOG(Debug, Client, fmt::format("Session {} invalid key {} received", id(), echo.key));
            return;
        }
        if (echo.payload != payload_) {
            QB_LOG(Debug, Client, fmt::format("Session {} invalid payload", id()));
            return;
        }
        ring_->record_received(echo.sequence, received_at, clock_);
    }

    void count_error(int err, bool on_send) {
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

    udp::socket socket_;
    Clock clock_;
    std::shared_ptr<ClientSessionStats> stats_;
    ClientSessionParams params_;
    boost::asio::steady_timer timer_;
    PeriodicGrid grid_;
    SteadyClock::time_point due_{};
    std::optional<SequenceRing> ring_;
    std::uint64_t sequence_ = 1;
    std::uint64_t payload_ = 0;
    std::uint8_t send_buf_[kTracerSize];
    // Echoes are read in batches into fixed buffers set up once.
    std::uint8_t recv_bufs_[kBatch][kTracerSize];
    iovec recv_iovs_[kBatch];
    mmsghdr recv_msgs_[kBatch];
};

}  // namespace

std::shared_ptr<Task> spawn_client_session(udp::socket socket, Clock clock, std::shared_ptr<ClientSessionStats> stats,
                                           ClientSessionParams params) {
    auto task = std::make_shared<ClientSession>(std::move(socket), clock, std::move(stats), params);
    task->start();
    return task;
}

}  // namespace qb
