// Drives a SequenceRing with sends and decoded echoes and checks it, after
// every operation, against an independent model of the window.
//
// Input layout:
//   byte 0         requested capacity = byte % 64 + 1
//   then ops, one byte each, kind = op & 7:
//     0..2         send the ring's next sequence; op & 0x80: sent_at is the
//                  next 8 input bytes (big-endian), else the monotonic clock
//     3            send a wrong sequence (next + signed delta from the next
//                  byte, never 0): must throw SequenceAssertion, change nothing
//     4..7         echo: the next 32 bytes are a Tracer, checked with
//                  check_tracer (its own key); (op >> 3) & 7 picks how the echoed
//                  sequence is derived from it (raw, inside the window, just
//                  above or below it, 0, huge, a repeat); op & 0x40: the
//                  receive time comes from the payload (forced non-zero, as
//                  real clock readings are), else from the clock
//
// The model keeps, for the sequences the ring must still hold, whether each
// was echoed and when it was sent. Every call's counter changes must match
// the model exactly, so a slot holding a wrong sequence (or a stale
// received_at) shows up as a wrong verdict on the next echo of that slot.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "protocol/cpu_features.h"
#include "protocol/tracer_packet.h"
#include "roundtrip/client_session_stats.h"
#include "roundtrip/clock.h"
#include "roundtrip/sequence_ring.h"

namespace {

using qb::ClientSessionStats;
using qb::TracerPacket;
using u64 = std::uint64_t;
constexpr u64 kMax = std::numeric_limits<u64>::max();

[[noreturn]] void fail(const char* what, u64 a = 0, u64 b = 0) {
    std::fprintf(stderr, "fuzz_tracer_ring: invariant violated: %s (%llu vs %llu)\n", what,
                 static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    std::abort();
}

#define CHECK_EQ(a, b, what)                          \
    do {                                              \
        const u64 a_ = (a), b_ = (b);                 \
        if (a_ != b_) fail(what, a_, b_);             \
    } while (0)

struct Counters {
    u64 sent = 0, received = 0, lost = 0, duplicated = 0, reordered = 0, rtt_count = 0, rtt_sum_ns = 0;
    u64 rtt_min_ns = kMax, rtt_max_ns = 0, rtt_min_total_ns = kMax, rtt_max_total_ns = 0;
    u64 too_low = 0, too_high = 0, icmp_port = 0, icmp_host = 0, icmp_net = 0, send_error = 0, recv_error = 0;
};

Counters read(const ClientSessionStats& s) {
    Counters c;
    c.sent = s.sent.load();
    c.received = s.received.load();
    c.lost = s.lost.load();
    c.duplicated = s.duplicated.load();
    c.reordered = s.reordered.load();
    c.rtt_count = s.rtt_count.load();
    c.rtt_sum_ns = s.rtt_sum_ns.load();
    c.rtt_min_ns = s.rtt_min_ns.load();
    c.rtt_max_ns = s.rtt_max_ns.load();
    c.rtt_min_total_ns = s.rtt_min_total_ns.load();
    c.rtt_max_total_ns = s.rtt_max_total_ns.load();
    c.too_low = s.too_low.load();
    c.too_high = s.too_high.load();
    c.icmp_port = s.icmp_port_unreachable.load();
    c.icmp_host = s.icmp_host_unreachable.load();
    c.icmp_net = s.icmp_network_unreachable.load();
    c.send_error = s.send_error.load();
    c.recv_error = s.recv_error.load();
    return c;
}

void check_equal(const Counters& got, const Counters& want) {
    CHECK_EQ(got.sent, want.sent, "sent");
    CHECK_EQ(got.received, want.received, "received");
    CHECK_EQ(got.lost, want.lost, "lost");
    CHECK_EQ(got.duplicated, want.duplicated, "duplicated");
    CHECK_EQ(got.reordered, want.reordered, "reordered");
    CHECK_EQ(got.rtt_count, want.rtt_count, "rtt_count");
    CHECK_EQ(got.rtt_sum_ns, want.rtt_sum_ns, "rtt_sum_ns");
    CHECK_EQ(got.rtt_min_ns, want.rtt_min_ns, "rtt_min_ns");
    CHECK_EQ(got.rtt_max_ns, want.rtt_max_ns, "rtt_max_ns");
    CHECK_EQ(got.rtt_min_total_ns, want.rtt_min_total_ns, "rtt_min_total_ns");
    CHECK_EQ(got.rtt_max_total_ns, want.rtt_max_total_ns, "rtt_max_total_ns");
    CHECK_EQ(got.too_low, want.too_low, "too_low");
    CHECK_EQ(got.too_high, want.too_high, "too_high");
    CHECK_EQ(got.icmp_port + got.icmp_host + got.icmp_net + got.send_error + got.recv_error, 0,
             "the ring touched a session-owned counter");
}

// Counters that only grow (all but the interval extremes, which the
// statistics task resets and nobody resets here either).
void check_growth(const Counters& before, const Counters& after) {
    const u64 b[] = {before.sent,     before.received, before.lost,    before.duplicated,
                     before.reordered, before.rtt_count, before.too_low, before.too_high};
    const u64 a[] = {after.sent,     after.received, after.lost,    after.duplicated,
                     after.reordered, after.rtt_count, after.too_low, after.too_high};
    for (std::size_t i = 0; i < std::size(a); ++i) {
        if (a[i] < b[i]) fail("a counter went down", b[i], a[i]);
    }
    if (after.rtt_min_total_ns > before.rtt_min_total_ns) fail("rtt_min_total_ns rose");
    if (after.rtt_max_total_ns < before.rtt_max_total_ns) fail("rtt_max_total_ns fell");
}

struct Entry {
    u64 sequence;
    u64 sent_at;
    bool echoed;
};

// What the ring must hold: the last `capacity` sequences sent, oldest first.
struct Model {
    u64 capacity;
    u64 next = 1;
    u64 high = 1;  // one past the highest matched echo
    u64 echoed_distinct = 0;
    std::deque<Entry> window;
    Counters want;

    u64 lowest() const { return window.empty() ? next : window.front().sequence; }

    void sent(u64 sequence, u64 at) {
        if (window.size() == capacity) {
            if (!window.front().echoed) ++want.lost;
            window.pop_front();
        }
        window.push_back({sequence, at, false});
        next = sequence + 1;
        ++want.sent;
    }

    void echoed(u64 sequence, u64 at) {
        if (sequence == 0) {
            ++want.too_low;
            return;
        }
        if (sequence < lowest()) {
            ++want.too_low;
            return;
        }
        if (sequence >= next) {
            ++want.too_high;
            return;
        }
        Entry& e = window[sequence - window.front().sequence];
        if (e.sequence != sequence) fail("model window is not consecutive", e.sequence, sequence);
        ++want.received;
        const u64 previous_high = high;
        if (high < sequence + 1) high = sequence + 1;
        if (e.echoed) {
            ++want.duplicated;
            return;
        }
        e.echoed = true;
        ++echoed_distinct;
        const u64 rtt = at > e.sent_at ? at - e.sent_at : 0;  // monotonic clock: readings are ns
        if (rtt != 0) {
            ++want.rtt_count;
            want.rtt_sum_ns += rtt;  // wraps like the atomic addition
            want.rtt_min_ns = std::min(want.rtt_min_ns, rtt);
            want.rtt_max_ns = std::max(want.rtt_max_ns, rtt);
            want.rtt_min_total_ns = std::min(want.rtt_min_total_ns, rtt);
            want.rtt_max_total_ns = std::max(want.rtt_max_total_ns, rtt);
        }
        if (sequence < previous_high) ++want.reordered;
    }

    u64 unechoed_in_window() const {
        u64 n = 0;
        for (const auto& e : window) n += e.echoed ? 0 : 1;
        return n;
    }
};

struct Reader {
    const std::uint8_t* p;
    std::size_t left;
    bool take(std::uint8_t& b) {
        if (left == 0) return false;
        b = *p++;
        --left;
        return true;
    }
    u64 take_u64() {
        u64 v = 0;
        for (int i = 0; i < 8; ++i) {
            std::uint8_t b = 0;
            take(b);
            v = (v << 8) | b;
        }
        return v;
    }
};

u64 load_be(const std::uint8_t* p) {
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Both conversion paths and the dispatching entry points agree with a
// byte-by-byte big-endian reading of the same 32 bytes.
void check_conversions(const std::uint8_t* in, const TracerPacket& decoded) {
    const TracerPacket reference{load_be(in), load_be(in + 8), load_be(in + 16), load_be(in + 24)};
    if (!(decoded == reference)) fail("decode differs from the big-endian reading");
    if (!(qb::detail::decode_scalar(in) == reference)) fail("decode_scalar differs");
    std::uint8_t out[qb::kTracerSize];
    qb::detail::encode_scalar(reference, out);
    if (std::memcmp(out, in, sizeof out) != 0) fail("encode_scalar does not give the bytes back");
    reference.encode(out);
    if (std::memcmp(out, in, sizeof out) != 0) fail("encode does not give the bytes back");
    if (qb::cpu_has_avx2()) {
        if (!(qb::detail::decode_avx2(in) == reference)) fail("decode_avx2 differs");
        std::uint8_t out2[qb::kTracerSize];
        qb::detail::encode_avx2(reference, out2);
        if (std::memcmp(out2, in, sizeof out2) != 0) fail("encode_avx2 does not give the bytes back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Reader in{data, size};
    std::uint8_t first = 0;
    in.take(first);
    const u64 requested = first % 64 + 1;

    auto stats = qb::make_client_session_stats();
    // Odd first bytes also keep the round trips in a histogram.
    auto histogram = (first & 0x80) ? std::make_shared<qb::RttHistogram>() : nullptr;
    qb::SequenceRing ring(requested, stats, histogram);
    const qb::Clock clock = qb::Clock::monotonic();

    Model model;
    model.capacity = ring.capacity();
    CHECK_EQ(ring.capacity(), std::bit_ceil(requested), "capacity is not the power of two above the request");
    u64 last_echoed = 0;

    std::uint8_t op = 0;
    while (in.take(op)) {
        const Counters before = read(*stats);
        const unsigned kind = op & 7;
        if (kind <= 2) {
            const u64 at = (op & 0x80) ? in.take_u64() : clock.now();
            const u64 seq = ring.next_sequence();
            ring.record_sent(seq, at);
            model.sent(seq, at);
        } else if (kind == 3) {
            std::uint8_t d = 0;
            in.take(d);
            const auto delta = static_cast<std::int8_t>(d == 0 ? 1 : d);
            const u64 wrong = ring.next_sequence() + static_cast<u64>(static_cast<std::int64_t>(delta));
            const u64 next_before = ring.next_sequence();
            bool thrown = false;
            try {
                ring.record_sent(wrong, clock.now());
            } catch (const qb::SequenceAssertion&) {
                thrown = true;
            }
            if (!thrown) fail("record_sent took a wrong sequence", wrong, next_before);
            CHECK_EQ(ring.next_sequence(), next_before, "a refused send moved next_sequence");
        } else {
            const std::size_t avail = in.left < qb::kTracerSize ? in.left : qb::kTracerSize;
            std::uint8_t raw[qb::kTracerSize] = {};
            std::memcpy(raw, in.p, avail);
            const TracerPacket t = TracerPacket::decode_unchecked(raw);
            const auto result = qb::check_tracer(raw, avail, t.key);
            if (avail < qb::kTracerSize) {
                if (result.check != qb::TracerCheck::TooShort) fail("check accepted a short buffer", avail, qb::kTracerSize);
                break;
            }
            if (result.check != qb::TracerCheck::Ok || !(result.packet == t)) fail("check refused 32 bytes of its key");
            check_conversions(in.p, t);
            in.p += qb::kTracerSize;
            in.left -= qb::kTracerSize;

            const u64 next = ring.next_sequence();
            const u64 cap = ring.capacity();
            u64 seq = t.sequence;
            switch ((op >> 3) & 7) {
                case 0: break;
                case 1: {  // inside the window, or its edges
                    const u64 back = 1 + t.sequence % (cap + 1);
                    seq = next > back ? next - back : 0;
                    break;
                }
                case 2: seq = next + t.sequence % 4; break;  // never sent yet
                case 3: seq = 0; break;
                case 4: seq = kMax - t.sequence % 4; break;
                case 5: seq = last_echoed != 0 ? last_echoed : t.sequence; break;  // repeat
                case 6: {  // just below the window
                    const u64 lo = model.lowest();
                    const u64 back = 1 + t.sequence % 3;
                    seq = lo > back ? lo - back : t.sequence % 2;
                    break;
                }
                case 7: seq = t.sequence % (next + cap + 1); break;
            }
            u64 at = clock.now();
            if (op & 0x40) at = t.payload != 0 ? t.payload : 1;
            ring.record_received(seq, at, clock);
            model.echoed(seq, at);
            last_echoed = seq;
        }

        const Counters after = read(*stats);
        check_equal(after, model.want);
        check_growth(before, after);

        // The identities that hold whatever the model says.
        CHECK_EQ(ring.next_sequence(), model.want.sent + 1, "next_sequence is not 1 + sends");
        CHECK_EQ(ring.received_high(), model.high, "received_high");
        CHECK_EQ(after.received - after.duplicated, model.echoed_distinct,
                 "received - duplicated is not the number of distinct echoed sequences");
        CHECK_EQ(after.lost + model.unechoed_in_window() + model.echoed_distinct, after.sent,
                 "lost + unechoed in the ring + echoed is not sent");
        if (after.rtt_count > after.received - after.duplicated) fail("more samples than first echoes");
        if (histogram) {
            u64 counted = 0;
            for (std::size_t i = 0; i < histogram->end(); ++i) counted += histogram->count(i);
            CHECK_EQ(counted, after.rtt_count, "the histogram does not hold every round-trip sample");
            CHECK_EQ(histogram->jitter_count.load(), after.rtt_count ? after.rtt_count - 1 : 0,
                     "jitter pairs are not consecutive samples");
        }
        const u64 lo = ring.next_sequence() > ring.capacity() ? ring.next_sequence() - ring.capacity() : 1;
        CHECK_EQ(model.lowest(), lo, "window start is not max(1, next - capacity)");
        CHECK_EQ(model.window.size(), ring.next_sequence() - lo, "window size");
    }
    return 0;
}
