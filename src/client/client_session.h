// One measured path: Tracers sent at a fixed rate over a connected socket,
// echoes matched in the session's sequence ring.
//
// The session is a state machine with three entry points: a send tick is due,
// the socket is readable, the socket is writable again. Its event loop calls
// them; a test may call them itself.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/hop_path.h"
#include "protocol/tracer_packet.h"
#include "roundtrip/client_session_stats.h"
#include "roundtrip/clock.h"
#include "roundtrip/rtt_histogram.h"
#include "roundtrip/sequence_ring.h"
#include "runtime/event_loop.h"
#include "runtime/periodic_grid.h"
#include "runtime/task.h"
#include "runtime/writable_wait.h"
#include "socket/datagram_batch.h"
#include "socket/endpoint.h"
#include "socket/udp_socket.h"

namespace qb {

// From the client's plan, which start-up has checked: built with named fields.
struct ClientSessionParams {
    Endpoint target_addr;
    std::uint64_t key = 0;
    std::uint64_t rate = 0;           // Tracers a second, at least 1
    std::uint64_t ring_capacity = 0;  // the sequence ring's, at least 1
    std::shared_ptr<RttHistogram> histogram;  // when the round trips are kept in one
    // Echoes are timed by the kernel's receive stamp; without, by the clock
    // read after the batch that took them.
    bool kernel_timestamps = true;
    // The first tick's delay past the start: a fleet spreads its targets'
    // sessions over one period this way, without waiting between starts.
    std::chrono::nanoseconds start_delay{0};
    // With --hops: the probes' findings and the pacer's requests; null without.
    std::shared_ptr<HopPath> hops;
};

class ClientSession final : public Task, private IoHandler {
public:
    // Echoes taken per system call, and full batches per turn before
    // yielding to the thread's other sessions.
    static constexpr unsigned kBatch = 16;
    static constexpr int kBatchesPerTurn = 8;

    // Throws std::invalid_argument when the rate or the ring capacity is zero:
    // a plan start-up would have refused.
    ClientSession(EventLoop& loop, UdpSocket socket, Clock clock, std::shared_ptr<ClientSessionStats> stats,
                  ClientSessionParams params);

    // The entry points, on the session's loop.
    void on_due();
    void on_readable();
    void on_writable();

    // When the next send tick is due (while the session runs).
    std::optional<SteadyTime> due() const;
    // Echoes whose kernel stamp could not be used (the clock reading stood in).
    std::uint64_t stamp_fallbacks() const { return stamp_fallbacks_; }

private:
    void on_start() override;
    void on_stop() override;
    void on_io(std::uint32_t events) override;

    // Where the sending stands. The first tick draws the run's payload;
    // a send that found the socket full waits for it to become writable
    // (writable_) and finishes its tick then, the timer left unarmed meanwhile.
    enum class Phase { Starting, Sending };

    void schedule_next();
    bool send_tracer();
    void handle_echo(unsigned i, const ClockPair& now, bool stamps_usable);
    void count_error(int err, bool on_send);

    // --hops: TTL-limited probes on the session's socket, and the socket's
    // error queue, where routers' answers (and the ICMP reports of Tracers,
    // counted as without --hops) wait once IP_RECVERR is on.
    void enable_error_queue();
    void send_probes(std::uint64_t ttl_bits);
    // Reads the error queue empty; the number of entries read.
    int drain_error_queue();
    void handle_queued_error(const msghdr& h, std::size_t quoted);
    // A send or receive error that a queued ICMP report left pending: the
    // queue holds its details, so it is read there and not counted again.
    bool pending_from_queue(int err);

    UdpSocket socket_;
    Clock clock_;
    std::shared_ptr<ClientSessionStats> stats_;
    ClientSessionParams params_;
    Timer timer_;
    PeriodicGrid grid_;
    Phase phase_ = Phase::Starting;
    WritableWait writable_;
    std::optional<SequenceRing> ring_;
    std::uint64_t sequence_ = 1;
    std::uint64_t payload_ = 0;
    std::uint64_t stamp_fallbacks_ = 0;
    // Set at the start when echoes are timed by kernel stamps.
    std::optional<WallClockSteps> wall_steps_;
    std::uint8_t send_buf_[kTracerSize];
    // Room for the receive stamp (a timespec) and one more message.
    DatagramBatch<kBatch, kTracerSize, 64> batch_;
    // --hops: the running probe number, the TTLs of the last request still
    // unanswered (for routers that quote too little to name the probe), and
    // the buffers of one error-queue entry.
    std::uint64_t probe_number_ = 0;
    std::uint64_t unanswered_ttls_ = 0;
    std::uint8_t err_data_[64];
    sockaddr_storage err_name_;
    alignas(cmsghdr) unsigned char err_control_[256];
};

// Starts a session on `loop`; it runs until cancelled.
std::shared_ptr<ClientSession> spawn_client_session(EventLoop& loop, UdpSocket socket, Clock clock,
                                                    std::shared_ptr<ClientSessionStats> stats,
                                                    ClientSessionParams params);

}  // namespace qb
