/*
 * Tracks each sent sequence in a power-of-two ring of slots and classifies the echoes against
 * them, updating the shared statistics and an optional histogram. Sends must be consecutive:
 * record_sent overwrites the slot the new sequence maps to. A slot whose sequence is 0 was never
 * used, and a received_at of 0 means no echo yet. record_received matches an echo only if its slot
 * still holds that sequence. It then counts it as received, duplicated or reordered, and records
 * its round trip.
 */
#include "roundtrip/sequence_ring.h"

#include <bit>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"

namespace qb {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

std::uint64_t SequenceRing::effective_capacity(std::uint64_t requested_capacity) {
    // Example: 1000 becomes 1024, and 0 becomes 1.
    return std::bit_ceil(requested_capacity == 0 ? std::uint64_t{1} : requested_capacity);
}

SequenceRing::SequenceRing(std::uint64_t requested_capacity, std::shared_ptr<ClientSessionStats> stats,
                           std::shared_ptr<RttHistogram> histogram)
    : stats_(std::move(stats)), histogram_(std::move(histogram)) {
    if (requested_capacity > kMaxRingCapacity) {
        throw std::invalid_argument(fmt::format("ringbuffer capacity {} exceeds the limit of {}",
                                                requested_capacity, kMaxRingCapacity));
    }
    if (!stats_) throw std::invalid_argument("ringbuffer needs a statistics record");
    capacity_ = effective_capacity(requested_capacity);
    // Capacity is a power of two, so this mask selects the slot bits of a sequence.
    mask_ = capacity_ - 1;
    if (capacity_ != requested_capacity) {
        QB_LOG(Warn, Ringbuffer,
               "ringbuffer capacity rounded up to next power of two for optimal performance",
               qb::log::num("requested_capacity", requested_capacity),
               qb::log::num("effective_capacity", capacity_));
    }
    // calloc hands large blocks out as fresh zero pages, so slots that are
    // never reached cost no resident memory.
    slots_.reset(static_cast<RingSlot*>(std::calloc(capacity_, sizeof(RingSlot))));
    if (!slots_) throw std::bad_alloc();
}

void SequenceRing::record_sent(std::uint64_t sequence, std::uint64_t sent_at) {
    if (sequence != next_sequence_) {
        throw SequenceAssertion(fmt::format("sequence {} is not the expected next sequence {}",
                                            sequence, next_sequence_));
    }
    RingSlot& slot = slot_of(sequence);
    // The slot still holds an unanswered send from one capacity earlier, so overwriting it counts
    // that send as lost.
    if (slot.sequence != 0 && slot.received_at == 0) stats_->lost.fetch_add(1, kRelaxed);
    slot = RingSlot{sequence, sent_at, 0};
    next_sequence_ = sequence + 1;
    stats_->sent.fetch_add(1, kRelaxed);
}

void SequenceRing::record_received(std::uint64_t sequence, std::uint64_t received_at, const Clock& clock) {
    ClientSessionStats& s = *stats_;
    if (sequence == 0) {
        s.too_low.fetch_add(1, kRelaxed);
        return;
    }
    RingSlot& slot = slot_of(sequence);
    if (slot.sequence != sequence) {
        // Oldest sequence still held by the ring. Example, capacity 1024 and next 5000: lower
        // 3976, so an echo of 3000 counts as too low, and one of 5000 or more as too high.
        const std::uint64_t lower = next_sequence_ >= capacity_ ? next_sequence_ - capacity_ : 0;
        if (sequence < lower) {
            s.too_low.fetch_add(1, kRelaxed);
        } else if (sequence >= next_sequence_) {
            s.too_high.fetch_add(1, kRelaxed);
        }
        // Otherwise unreachable while sends are consecutive: count nothing.
        return;
    }

    s.received.fetch_add(1, kRelaxed);
    const std::uint64_t previous_high = received_high_;
    // received_high_ is one past the highest sequence echoed. It is raised before the duplicate
    // check, so duplicates move it too.
    if (received_high_ < sequence + 1) received_high_ = sequence + 1;

    if (slot.received_at != 0) {
        s.duplicated.fetch_add(1, kRelaxed);
        return;
    }
    slot.received_at = received_at;

    // A zero delta (an echo stamped at or before its send) adds no round-trip statistics and
    // leaves last_rtt_ unchanged.
    const std::uint64_t rtt = clock.delta_ns(slot.sent_at, received_at);
    if (rtt != 0) {
        s.rtt_count.fetch_add(1, kRelaxed);
        s.rtt_sum_ns.fetch_add(rtt, kRelaxed);
        atomic_lower(s.rtt_min_ns, rtt);
        atomic_raise(s.rtt_max_ns, rtt);
        atomic_lower(s.rtt_min_total_ns, rtt);
        atomic_raise(s.rtt_max_total_ns, rtt);
        if (histogram_) {
            histogram_->record(rtt);
            // Jitter needs a previous round trip, so the first one only sets last_rtt_.
            if (last_rtt_ != 0) histogram_->record_jitter(rtt > last_rtt_ ? rtt - last_rtt_ : last_rtt_ - rtt);
            last_rtt_ = rtt;
        }
    }
    // An echo below one already received counts as reordered; duplicates have returned before
    // reaching here.
    if (sequence < previous_high) s.reordered.fetch_add(1, kRelaxed);
}

}  // namespace qb
