// A client session's window of recently sent Tracers.
//
// From record_sent and record_received alone the ring derives every per-Tracer
// verdict (sent, received, lost, duplicated, reordered, too low, too high) and
// the round-trip samples, and writes them into the session's shared record.
// Lateness is positional: a Tracer is lost when its slot is reused, so the
// capacity is the loss horizon. Owned by one session task; not thread-safe.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "roundtrip/client_session_stats.h"
#include "roundtrip/clock.h"
#include "roundtrip/rtt_histogram.h"

namespace qb {

// The largest capacity start-up admits (timeout x rate).
inline constexpr std::uint64_t kMaxRingCapacity = std::uint64_t{1} << 24;

struct RingSlot {
    std::uint64_t sequence;     // 0: never used (sequence numbers start at 1)
    std::uint64_t sent_at;      // raw clock reading before the send
    std::uint64_t received_at;  // raw clock reading of the first echo; 0: none yet
};

// Raised by record_sent when the caller skips or repeats a sequence number: a
// programming error that must end the session rather than corrupt the ring.
class SequenceAssertion : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class SequenceRing {
public:
    // Rounds requested_capacity up to a power of two (logging a WARN when it
    // has to) and allocates zeroed slots. Throws std::invalid_argument above
    // kMaxRingCapacity, std::bad_alloc when the slots cannot be had. Round
    // trips also go into `histogram` when there is one.
    SequenceRing(std::uint64_t requested_capacity, std::shared_ptr<ClientSessionStats> stats,
                 std::shared_ptr<RttHistogram> histogram = nullptr);

    SequenceRing(const SequenceRing&) = delete;
    SequenceRing& operator=(const SequenceRing&) = delete;
    SequenceRing(SequenceRing&&) noexcept = default;
    SequenceRing& operator=(SequenceRing&&) noexcept = default;
    ~SequenceRing() = default;

    // Records a successful send. `sequence` must equal next_sequence();
    // otherwise throws SequenceAssertion and changes nothing.
    void record_sent(std::uint64_t sequence, std::uint64_t sent_at);

    // Classifies one accepted echo and records its round-trip time.
    void record_received(std::uint64_t sequence, std::uint64_t received_at, const Clock& clock);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t next_sequence() const { return next_sequence_; }
    std::uint64_t received_high() const { return received_high_; }
    const ClientSessionStats& stats() const { return *stats_; }

    // The power of two the ring uses for a requested capacity (0 counts as 1).
    static std::uint64_t effective_capacity(std::uint64_t requested_capacity);

private:
    struct FreeSlots {
        void operator()(RingSlot* p) const noexcept { std::free(p); }
    };

    RingSlot& slot_of(std::uint64_t sequence) { return slots_[(sequence - 1) & mask_]; }

    std::unique_ptr<RingSlot[], FreeSlots> slots_;
    std::uint64_t capacity_;
    std::uint64_t mask_;
    std::uint64_t next_sequence_ = 1;
    std::uint64_t received_high_ = 1;
    std::shared_ptr<ClientSessionStats> stats_;
    std::shared_ptr<RttHistogram> histogram_;
    std::uint64_t last_rtt_ = 0;  // the session's previous round trip, for the jitter
};

}  // namespace qb
