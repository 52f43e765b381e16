/*
 * Runs SequenceRing through scripted sends and echoes and checks the counters it writes into a
 * shared ClientSessionStats. The ring gets the stats object when it is built and updates it in
 * place, so each test builds a fresh pair. Separate tests cover round-trip sums and extremes under
 * a calibrated clock, the refusal of any send that is not the next sequence, capacity rounding and
 * its limit, pages that stay unresident until used, and the single WARN line logged when a
 * capacity is rounded up.
 */
#include "roundtrip/sequence_ring.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"

namespace qb {
namespace {

// Serves as the largest possible sequence in the cases and as the value that restarts the interval
// minimum.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One call on the ring. Sends default to time seq*1000, echoes to 250 ns later,
// so every echo of a recorded slot yields a positive sample unless a case sets
// the time.
struct Step {
    // True calls record_sent; false calls record_received.
    bool send;
    std::uint64_t seq;
    std::uint64_t at;
};
Step S(std::uint64_t seq) { return {true, seq, seq * 1000}; }
Step E(std::uint64_t seq) { return {false, seq, seq * 1000 + 250}; }
// Lets a case put the echo at or before the send reading, or anywhere else.
Step E(std::uint64_t seq, std::uint64_t at) { return {false, seq, at}; }

struct Verdicts {
    // Fields follow the column order of the case table, so each expectation reads left to right
    // against its header.
    std::uint64_t sent, received, lost, duplicated, reordered, too_low, too_high, rtt_count;
    bool operator==(const Verdicts&) const = default;
};

// gtest uses this to print both sides when a case's verdicts differ.
std::ostream& operator<<(std::ostream& os, const Verdicts& v) {
    return os << "{sent " << v.sent << ", received " << v.received << ", lost " << v.lost << ", duplicated "
              << v.duplicated << ", reordered " << v.reordered << ", too_low " << v.too_low << ", too_high "
              << v.too_high << ", rtt_count " << v.rtt_count << "}";
}

// Loads each atomic once, in the same order as the Verdicts fields.
Verdicts verdicts_of(const ClientSessionStats& s) {
    return {s.sent.load(),      s.received.load(), s.lost.load(),     s.duplicated.load(),
            s.reordered.load(), s.too_low.load(),  s.too_high.load(), s.rtt_count.load()};
}

struct RingCase {
    const char* name;
    // Requested size. The ring rounds it up to a power of two before use.
    std::uint64_t capacity;
    std::vector<Step> steps;
    Verdicts expect;
};

class RingScript : public ::testing::TestWithParam<RingCase> {};

// Replays the steps in order, then compares all eight counters at once.
TEST_P(RingScript, Verdicts) {
    const RingCase& c = GetParam();
    auto stats = make_client_session_stats();
    SequenceRing ring(c.capacity, stats);
    const Clock clock = Clock::monotonic();
    for (const Step& step : c.steps) {
        if (step.send) {
            ring.record_sent(step.seq, step.at);
        } else {
            ring.record_received(step.seq, step.at, clock);
        }
    }
    EXPECT_EQ(verdicts_of(*stats), c.expect);
    // The ring never touches the session's own error counters.
    EXPECT_EQ(stats->icmp_port_unreachable.load() + stats->icmp_host_unreachable.load() +
                  stats->icmp_network_unreachable.load() + stats->send_error.load() + stats->recv_error.load(),
              0u);
}

//                                 sent recv lost dup reord low high rtt
const RingCase kRingCases[] = {
    {"capacity1_overwrite_then_late_echo", 1, {S(1), S(2), E(1), E(2)}, {2, 1, 1, 0, 0, 1, 0, 1}},
    {"capacity1_lost_counted_at_second_send", 1, {S(1), S(2)}, {2, 0, 1, 0, 0, 0, 0, 0}},
    {"capacity4_six_sends_then_echoes_1_to_7",
     4,
     {S(1), S(2), S(3), S(4), S(5), S(6), E(1), E(2), E(3), E(4), E(5), E(6), E(7)},
     {6, 4, 2, 0, 0, 2, 1, 4}},
    {"echoed_slots_are_reused_without_loss",
     4,
     {S(1), E(1), S(2), E(2), S(3), E(3), S(4), E(4), S(5), E(5), S(6), E(6)},
     {6, 6, 0, 0, 0, 0, 0, 6}},
    {"sequence0_before_any_send", 4, {E(0, 5)}, {0, 0, 0, 0, 0, 1, 0, 0}},
    {"sequence0_after_sends", 4, {S(1), S(2), E(0, 5000)}, {2, 0, 0, 0, 0, 1, 0, 0}},
    {"echoes_before_any_send_are_too_high", 4, {E(1), E(4), E(kMax, 1)}, {0, 0, 0, 0, 0, 0, 3, 0}},
    {"capacity1_echo_before_send_is_too_high", 1, {E(1)}, {0, 0, 0, 0, 0, 0, 1, 0}},
    {"echo_of_next_unsent_number_is_too_high", 4, {S(1), S(2), E(3)}, {2, 0, 0, 0, 0, 0, 1, 0}},
    {"duplicate_echo", 4, {S(1), E(1), E(1)}, {1, 2, 0, 1, 0, 0, 0, 1}},
    {"duplicate_is_never_reordered", 4, {S(1), S(2), E(1), E(2), E(1)}, {2, 3, 0, 1, 0, 0, 0, 2}},
    {"reordered_1_3_2", 4, {S(1), S(2), S(3), E(1), E(3), E(2)}, {3, 3, 0, 0, 1, 0, 0, 3}},
    {"reordered_3_1_2", 4, {S(1), S(2), S(3), E(3), E(1), E(2)}, {3, 3, 0, 0, 2, 0, 0, 3}},
    {"zero_length_round_trip_is_received_without_sample", 4, {S(1), E(1, 1000)}, {1, 1, 0, 0, 0, 0, 0, 0}},
    {"echo_reading_before_send_reading_gives_no_sample", 4, {S(1), E(1, 999)}, {1, 1, 0, 0, 0, 0, 0, 0}},
    {"zero_length_round_trip_still_counts_reordered",
     4,
     {S(1), S(2), E(2), E(1, 1000)},
     {2, 2, 0, 0, 1, 0, 0, 1}},
    {"lost_then_too_low_counts_twice", 2, {S(1), S(2), S(3), E(1)}, {3, 0, 1, 0, 0, 1, 0, 0}},
    {"window_edge_just_outside_is_too_low", 4, {S(1), S(2), S(3), S(4), S(5), E(1)}, {5, 0, 1, 0, 0, 1, 0, 0}},
};

// Shown by name in test listings instead of as a byte dump.
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

// Each table row runs as its own test named by its name field. Example: capacity4_six_sends has
// capacity 4, so sends 5 and 6 overwrite the slots of 1 and 2, giving 2 lost. Echoes 1 and 2 then
// fall below the window and count as too_low. Echoes 3 to 6 are received and yield 4 samples. Echo
// 7 was never sent and counts as too_high.
INSTANTIATE_TEST_SUITE_P(Ring, RingScript, ::testing::ValuesIn(kRingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RingRoundTrip, SamplesUseTheClockAndFeedEveryExtreme) {
    auto stats = make_client_session_stats();
    SequenceRing ring(4, stats);
    // Counter ticks at half a nanosecond each: (ticks * 2^31) >> 32.
    const Clock clock = Clock::from_calibration(std::uint64_t{1} << 31, 32);
    ring.record_sent(1, 10'000);
    ring.record_sent(2, 20'000);
    ring.record_sent(3, 30'000);
    ring.record_received(1, 11'000, clock);  // 500 ns
    ring.record_received(3, 30'200, clock);  // 100 ns
    ring.record_received(2, 21'800, clock);  // 900 ns
    ring.record_received(2, 99'000, clock);  // duplicate: no sample
    // The duplicate echo of 2 adds no fourth sample. The sum is 500 + 100 + 900 = 1500.
    EXPECT_EQ(stats->rtt_count.load(), 3u);
    EXPECT_EQ(stats->rtt_sum_ns.load(), 1500u);
    EXPECT_EQ(stats->rtt_min_ns.load(), 100u);
    EXPECT_EQ(stats->rtt_max_ns.load(), 900u);
    EXPECT_EQ(stats->rtt_min_total_ns.load(), 100u);
    EXPECT_EQ(stats->rtt_max_total_ns.load(), 900u);
    // The highest echo was 3, and the expected value is 4.
    EXPECT_EQ(ring.received_high(), 4u);
}

TEST(RingRoundTrip, ResetIntervalExtremesRestartWhileTotalsKeepTheirValues) {
    auto stats = make_client_session_stats();
    SequenceRing ring(4, stats);
    const Clock clock = Clock::monotonic();
    ring.record_sent(1, 1000);
    ring.record_received(1, 1100, clock);  // 100
    // What the statistics task does at a tick.
    stats->rtt_min_ns.exchange(kMax);
    stats->rtt_max_ns.exchange(0);
    ring.record_sent(2, 2000);
    ring.record_received(2, 2300, clock);  // 300
    EXPECT_EQ(stats->rtt_min_ns.load(), 300u);
    EXPECT_EQ(stats->rtt_max_ns.load(), 300u);
    // The totals are left alone, so they still hold the 100 from before the reset.
    EXPECT_EQ(stats->rtt_min_total_ns.load(), 100u);
    EXPECT_EQ(stats->rtt_max_total_ns.load(), 300u);
}

// Once 1 and 2 are sent, only 3 is accepted. Each wrong sequence, whether higher, repeated, 0 or
// kMax, must throw a SequenceAssertion whose message names both numbers.
TEST(RingRecordSent, WrongSequenceThrowsAndLeavesTheRingUntouched) {
    auto stats = make_client_session_stats();
    SequenceRing ring(2, stats);
    ring.record_sent(1, 1000);
    ring.record_sent(2, 2000);

    struct Bad {
        std::uint64_t seq;
        const char* what;
    };
    const Bad bad[] = {
        {5, "sequence 5 is not the expected next sequence 3"},
        {2, "sequence 2 is not the expected next sequence 3"},
        {0, "sequence 0 is not the expected next sequence 3"},
        {kMax, "sequence 18446744073709551615 is not the expected next sequence 3"},
    };
    for (const Bad& b : bad) {
        try {
            ring.record_sent(b.seq, 777'000);
            ADD_FAILURE() << "no exception for " << b.seq;
        } catch (const std::logic_error& e) {
            // SequenceAssertion is caught through its std::logic_error base, so the cast confirms
            // the exact type.
            EXPECT_NE(dynamic_cast<const SequenceAssertion*>(&e), nullptr);
            EXPECT_STREQ(e.what(), b.what);
        }
    }
    EXPECT_EQ(ring.next_sequence(), 3u);
    EXPECT_EQ(stats->sent.load(), 2u);
    EXPECT_EQ(stats->lost.load(), 0u);  // a wrong 3 or 5 would have overwritten slot 0 and counted 1 lost

    // Both slots still hold their original sends and times.
    ring.record_received(1, 1400, Clock::monotonic());
    ring.record_received(2, 2600, Clock::monotonic());
    EXPECT_EQ(stats->received.load(), 2u);
    EXPECT_EQ(stats->rtt_sum_ns.load(), 1000u);
    // The ring still accepts the right next sequence after the refused calls.
    ring.record_sent(3, 3000);
    EXPECT_EQ(ring.next_sequence(), 4u);
}

TEST(RingCapacity, RoundsUpToAPowerOfTwo) {
    struct Case {
        std::uint64_t requested, effective;
    };
    // 1 is already a power of two and stays 1. 1 << 24 is the largest request the ring accepts.
    const Case cases[] = {{1, 1},           {2, 2},          {3, 4},           {32, 32},
                          {33, 64},         {1000, 1024},    {1024, 1024},     {1025, 2048},
                          {(1u << 24) - 1, 1u << 24}, {1u << 24, 1u << 24}};
    for (const Case& c : cases) {
        EXPECT_EQ(SequenceRing::effective_capacity(c.requested), c.effective) << c.requested;
        SequenceRing ring(c.requested, make_client_session_stats());
        EXPECT_EQ(ring.capacity(), c.effective) << c.requested;
        // A new ring starts at sequence 1, so sequence 0 is never sent. The sequence0 cases expect
        // it to count as too_low.
        EXPECT_EQ(ring.next_sequence(), 1u);
    }
}

TEST(RingCapacity, RefusesMoreThanTheStartUpLimit) {
    // 2^24 + 1 is refused rather than rounded up to 2^25. A null stats pointer is refused as well.
    EXPECT_THROW(SequenceRing((1u << 24) + 1, make_client_session_stats()), std::invalid_argument);
    EXPECT_THROW(SequenceRing(4, nullptr), std::invalid_argument);
}

TEST(RingCapacity, UntouchedSlotsAreNotResident) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer allocators may touch the pages";
#else
    auto resident_pages = [] {
        // statm's second field is the number of resident pages.
        unsigned long size = 0, resident = 0;
        std::FILE* f = std::fopen("/proc/self/statm", "r");
        // If the file cannot be read this returns 0, and the ASSERT_GT below then fails.
        if (f == nullptr) return 0ul;
        if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
        std::fclose(f);
        return resident;
    };
    const unsigned long before = resident_pages();
    // 2^24 slots in 384 MiB is 24 bytes per slot.
    SequenceRing ring(1u << 24, make_client_session_stats());  // 384 MiB of slots
    ring.record_sent(1, 1);
    // Only the slot for sequence 1 has been written at this point.
    const unsigned long after = resident_pages();
    ASSERT_GT(before, 0ul);
    // Zeroing every slot would make about 98,000 pages resident.
    EXPECT_LT(after - before, 4096ul);
#endif
}

// The rounding WARN goes through the process log; enable the ring's target for
// the test and read standard error.
class RingWarnEvent : public ::testing::Test {
protected:
    // Lowers the ring target's threshold to Warn so the rounding line is printed. TearDown puts
    // the saved level back so later tests see the old setting.
    void SetUp() override {
        saved_ = slot().load();
        slot().store(static_cast<std::uint8_t>(log::Level::Warn));
    }
    void TearDown() override { slot().store(saved_); }

    // Entry for the ring's target in the process log's table of minimum levels.
    static std::atomic<std::uint8_t>& slot() {
        return log::detail::g_min_level[static_cast<int>(log::Target::Ringbuffer)];
    }
    static std::string stderr_of_creating(std::uint64_t requested) {
        ::testing::internal::CaptureStderr();
        SequenceRing ring(requested, make_client_session_stats());
        return without_colors(::testing::internal::GetCapturedStderr());
    }
    // Drops ANSI colour sequences (ESC [ ... m) in case colours are on.
    static std::string without_colors(const std::string& in) {
        std::string out;
        for (std::size_t i = 0; i < in.size(); ++i) {
            // Skips from ESC to the next 'm', and the loop's ++i then steps past the 'm'. An ESC
            // with no 'm' after it drops the rest of the text.
            if (in[i] == '\x1b') {
                i = in.find('m', i);
                if (i == std::string::npos) break;
                continue;
            }
            out += in[i];
        }
        return out;
    }
    // The text form writes name=value, the JSON form "name":value.
    static bool shows_field(const std::string& out, const std::string& name, std::uint64_t value) {
        const std::string v = std::to_string(value);
        // Accepts either log format, so the test passes whichever one is set.
        return out.find(name + "=" + v) != std::string::npos ||
               out.find("\"" + name + "\":" + v) != std::string::npos;
    }

private:
    std::uint8_t saved_ = 0;
};

TEST_F(RingWarnEvent, RoundingIsReportedWithBothCapacities) {
    // 1000 is not a power of two and rounds to 1024.
    const std::string out = stderr_of_creating(1000);
    EXPECT_NE(out.find("ringbuffer capacity rounded up to next power of two for optimal performance"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("quillbarrow::ringbuffer"), std::string::npos) << out;
    EXPECT_NE(out.find("WARN"), std::string::npos) << out;
    EXPECT_TRUE(shows_field(out, "requested_capacity", 1000)) << out;
    EXPECT_TRUE(shows_field(out, "effective_capacity", 1024)) << out;
    // Exactly one newline means the ring logged one line and nothing else.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(RingWarnEvent, PowersOfTwoAreSilent) {
    // Requests that need no rounding must print nothing at all.
    for (std::uint64_t requested : {1u, 32u, 1024u}) {
        EXPECT_EQ(stderr_of_creating(requested), "") << requested;
    }
}

}  // namespace
}  // namespace qb
