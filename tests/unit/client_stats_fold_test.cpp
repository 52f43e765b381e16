/*
 * Tests how per-session counter records fold into interval and final figures and how those are
 * rendered. The fixture holds three session records; put writes the fourteen counters, and ramp
 * makes every field distinct. fold_interval returns differences against a caller-owned vector of
 * previous readings along with current totals. It updates that vector and resets each record's
 * interval extremes, so successive calls depend on each other. fold_final sums current values and
 * uses lifetime extremes. Pretty and JSON output are checked against worked examples.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client_stats.h"

namespace qb {
namespace {

// The reset value of an interval minimum: a record with no sample holds kMax as its minimum and 0
// as its maximum.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Session records as the sessions and rings would leave them.
class ClientStatsFold : public ::testing::Test {
protected:
    ClientStatsFold() {
        // Three records, so one left untouched shows that an idle session adds nothing.
        for (int i = 0; i < 3; ++i) records_.push_back(make_client_session_stats());
    }

    ClientSessionStats& rec(std::size_t i) { return *records_[i]; }

    // Sets the fourteen interval counters of one record.
    void put(std::size_t i, const ClientCounters& c) {
        ClientSessionStats& s = rec(i);
        s.sent = c.sent;
        s.received = c.received;
        s.lost = c.lost;
        s.duplicated = c.duplicated;
        s.too_low = c.too_low;
        s.too_high = c.too_high;
        s.reordered = c.reordered;
        s.icmp_port_unreachable = c.icmp_port_unreachable;
        s.icmp_host_unreachable = c.icmp_host_unreachable;
        s.icmp_network_unreachable = c.icmp_network_unreachable;
        s.send_error = c.send_error;
        s.recv_error = c.recv_error;
        s.rtt_count = c.rtt_count;
        s.rtt_sum_ns = c.rtt_sum_ns;
    }

    // A record whose n-th counter holds base + n, so a swapped field shows.
    static ClientCounters ramp(std::uint64_t base) {
        // With base 100, sent is 101 and rtt_sum_ns is 114, so any two fields swapped by load or
        // fold produce a mismatch.
        return ClientCounters{base + 1, base + 2,  base + 3,  base + 4,  base + 5,  base + 6,  base + 7,
                              base + 8, base + 9, base + 10, base + 11, base + 12, base + 13, base + 14};
    }

    SessionRecords records_;
};

ClientCounters plus(const ClientCounters& a, const ClientCounters& b) {
    // Field-by-field sum in ramp's order, used to build the expected folds.
    return ClientCounters{a.sent + b.sent,
                          a.received + b.received,
                          a.lost + b.lost,
                          a.duplicated + b.duplicated,
                          a.too_low + b.too_low,
                          a.too_high + b.too_high,
                          a.reordered + b.reordered,
                          a.icmp_port_unreachable + b.icmp_port_unreachable,
                          a.icmp_host_unreachable + b.icmp_host_unreachable,
                          a.icmp_network_unreachable + b.icmp_network_unreachable,
                          a.send_error + b.send_error,
                          a.recv_error + b.recv_error,
                          a.rtt_count + b.rtt_count,
                          a.rtt_sum_ns + b.rtt_sum_ns};
}

TEST_F(ClientStatsFold, LoadCopiesEveryCounterToItsField) {
    put(0, ramp(100));
    EXPECT_EQ(load(rec(0)), ramp(100));
}

TEST_F(ClientStatsFold, IntervalSumsAreDifferencesAndTotalsAreCurrentValues) {
    put(0, ramp(0));
    put(1, ramp(100));
    // Three zero readings, so the first interval equals the totals.
    std::vector<ClientCounters> previous(3);
    const IntervalFold first = fold_interval(records_, previous);
    const ClientCounters all = plus(ramp(0), ramp(100));
    EXPECT_EQ(first.interval, all);
    EXPECT_EQ(first.totals, all);
    ASSERT_EQ(previous.size(), 3u);
    EXPECT_EQ(previous[0], ramp(0));
    EXPECT_EQ(previous[1], ramp(100));
    EXPECT_EQ(previous[2], ClientCounters{});

    // Second tick: only what moved since the first counts in the interval.
    put(0, ramp(10));
    put(2, ramp(1000));
    const IntervalFold second = fold_interval(records_, previous);
    // Record 0 went from ramp(0) to ramp(10), adding 10 to every field. Record 2 went from zero to
    // ramp(1000), and the unchanged record 1 adds 0.
    EXPECT_EQ(second.interval, plus(ClientCounters{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
                                    ramp(1000)));
    // Totals are current values, not sums of intervals: ramp(10) + ramp(100) + ramp(1000).
    EXPECT_EQ(second.totals, plus(plus(ramp(10), ramp(100)), ramp(1000)));
    EXPECT_EQ(previous[2], ramp(1000));
}

TEST_F(ClientStatsFold, CounterBelowItsPreviousValueContributesZero) {
    put(0, ramp(0));
    put(1, ramp(0));
    // ramp(50) exceeds ramp(0) in every field, yet record 0 adds zero rather than a wrapped
    // unsigned difference.
    std::vector<ClientCounters> previous = {ramp(50), ramp(0), ClientCounters{}};
    previous[1].sent = 0;  // session 1 moved only its `sent` (by 1)
    const IntervalFold fold = fold_interval(records_, previous);
    ClientCounters expected;
    expected.sent = 1;
    EXPECT_EQ(fold.interval, expected);
    EXPECT_EQ(fold.totals, plus(ramp(0), ramp(0)));
    EXPECT_EQ(previous[0], ramp(0));  // the lower reading becomes the new reference
}

TEST_F(ClientStatsFold, MissingPreviousEntriesCountFromZero) {
    put(2, ramp(0));
    // An empty vector is grown to one zero reading per record.
    std::vector<ClientCounters> previous;
    const IntervalFold fold = fold_interval(records_, previous);
    EXPECT_EQ(previous.size(), 3u);
    EXPECT_EQ(fold.interval, ramp(0));
}

TEST_F(ClientStatsFold, IntervalExtremesAreTakenAndReset) {
    rec(0).rtt_min_ns = 300;
    rec(0).rtt_max_ns = 900;
    rec(1).rtt_min_ns = 200;
    rec(1).rtt_max_ns = 400;
    // rec(2) had no sample: minimum at the largest value, maximum 0.
    for (std::size_t i = 0; i < 2; ++i) {
        rec(i).rtt_min_total_ns = 50;
        rec(i).rtt_max_total_ns = 5000;
    }
    std::vector<ClientCounters> previous(3);
    // The interval minimum is the least of the per-record minima (200), and the maximum the
    // greatest (900). Record 2's kMax and 0 change neither.
    const IntervalFold fold = fold_interval(records_, previous);
    EXPECT_EQ(fold.rtt.min_ns, 200u);
    EXPECT_EQ(fold.rtt.max_ns, 900u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rec(i).rtt_min_ns.load(), kMax) << i;
        EXPECT_EQ(rec(i).rtt_max_ns.load(), 0u) << i;
    }
    EXPECT_EQ(rec(0).rtt_min_total_ns.load(), 50u);
    EXPECT_EQ(rec(0).rtt_max_total_ns.load(), 5000u);

    // A tick without samples reports 0 for all three.
    const IntervalFold idle = fold_interval(records_, previous);
    // Every minimum is back at kMax, and the fold reports 0 rather than that value.
    EXPECT_EQ(idle.rtt, (RttFigures{0, 0, 0}));
}

TEST_F(ClientStatsFold, IntervalAverageUsesIntervalSumsAndTruncates) {
    rec(0).rtt_count = 10;
    rec(0).rtt_sum_ns = 1'000'000;  // the whole-run average would be 100,000
    std::vector<ClientCounters> previous(3);
    fold_interval(records_, previous);
    rec(0).rtt_count = 12;
    rec(0).rtt_sum_ns = 1'000'500;
    rec(1).rtt_count = 1;
    rec(1).rtt_sum_ns = 500;
    const IntervalFold fold = fold_interval(records_, previous);
    // The interval adds 2 + 1 = 3 samples summing 500 + 500 = 1000 ns, and 1000 / 3 truncates to
    // 333.
    EXPECT_EQ(fold.rtt.avg_ns, 333u);  // 1000 / 3
}

TEST_F(ClientStatsFold, FinalSumsEverythingAndUsesLifetimeExtremes) {
    put(0, ramp(0));
    put(1, ramp(100));
    rec(0).rtt_count = 3;
    rec(0).rtt_sum_ns = 600;
    rec(1).rtt_count = 4;
    rec(1).rtt_sum_ns = 1000;
    rec(0).rtt_min_total_ns = 70;
    rec(0).rtt_max_total_ns = 300;
    rec(1).rtt_min_total_ns = 90;
    rec(1).rtt_max_total_ns = 800;
    rec(0).rtt_min_ns = 1;  // interval fields play no part in the final record
    rec(1).rtt_max_ns = 99'999;
    const FinalFold fold = fold_final(records_);
    ClientCounters expected = plus(ramp(0), ramp(100));
    expected.rtt_count = 7;
    expected.rtt_sum_ns = 1600;
    EXPECT_EQ(fold.totals, expected);
    // 1600 / 7 ≈ 228.6 truncates to 228. The minimum 70 and maximum 800 come from the lifetime
    // fields.
    EXPECT_EQ(fold.rtt, (RttFigures{.avg_ns = 228, .min_ns = 70, .max_ns = 800}));
}

TEST_F(ClientStatsFold, FinalWithoutSamplesReportsZeros) {
    rec(0).sent = 5;
    const FinalFold fold = fold_final(records_);
    EXPECT_EQ(fold.rtt, (RttFigures{0, 0, 0}));
    EXPECT_EQ(fold.totals.sent, 5u);
    // No records at all gives zeros, with no division by a zero count.
    EXPECT_EQ(fold_final(SessionRecords{}).rtt, (RttFigures{0, 0, 0}));
}

TEST_F(ClientStatsFold, PeriodicExampleLine) {
    // Two active sessions and an idle one; session 1 had already reported once.
    ClientCounters a;
    // The interval sees 512 + 512 sent and 512 + 511 received. 1,250,000,000 ns over 1000 samples
    // gives 1.25 ms. The minimum prints in µs with two decimals.
    a.sent = 512, a.received = 512, a.reordered = 1, a.icmp_port_unreachable = 2;
    a.rtt_count = 500, a.rtt_sum_ns = 625'000'000;
    ClientCounters b_before;
    b_before.sent = 100, b_before.received = 100, b_before.rtt_count = 50, b_before.rtt_sum_ns = 50'000'000;
    ClientCounters b = b_before;
    b.sent += 512, b.received += 511, b.rtt_count += 500, b.rtt_sum_ns += 625'000'000;
    put(0, a);
    put(1, b);
    rec(0).rtt_min_ns = 812'400;
    rec(0).rtt_max_ns = 2'000'000;
    rec(1).rtt_min_ns = 900'000;
    rec(1).rtt_max_ns = 3'020'000;
    std::vector<ClientCounters> previous = {ClientCounters{}, b_before, ClientCounters{}};

    const IntervalFold fold = fold_interval(records_, previous);
    EXPECT_EQ(periodic_pretty_line(fold, Tag{"edge1"}, "14:03:27.123"),
              "14:03:27.123 [edge1] rtt_avg=1.25ms rtt_max=3.02ms rtt_min=812.40\u00b5s sent=1024 "
              "received=1023 lost=0 reordered=1 duplicated=0 (icmp_port_unreachable=2)\n");
    // 1124 = 512 from record 0 plus 100 + 512 from record 1.
    EXPECT_EQ(fold.totals.sent, 1124u);  // the JSON record carries totals instead
}

TEST_F(ClientStatsFold, FinalExampleLine) {
    ClientCounters half;
    // Per record, 61,000 samples at 1.25 ms each, so the average stays 1.25 ms. Summed over both
    // records: sent 122880, lost 10, reordered 3.
    half.sent = 61'440, half.received = 61'435, half.lost = 5;
    half.rtt_count = 61'000, half.rtt_sum_ns = 61'000ull * 1'250'000;
    ClientCounters a = half;
    a.reordered = 1, a.too_low = 2;
    ClientCounters b = half;
    b.reordered = 2;
    put(0, a);
    put(1, b);
    rec(0).rtt_min_total_ns = 640'000;
    rec(0).rtt_max_total_ns = 5'000'000;
    rec(1).rtt_min_total_ns = 700'000;
    rec(1).rtt_max_total_ns = 9'870'000;
    EXPECT_EQ(final_pretty_line(fold_final(records_), Tag{"edge1"}, "2025-01-31 14:05:00.004"),
              "2025-01-31 14:05:00.004 final [edge1]: rtt_avg=1.25ms rtt_max=9.87ms rtt_min=640.00\u00b5s "
              "sent=122880 received=122870 lost=10 reordered=3 duplicated=0 too_low=2 too_high=0 send_error=0 "
              "recv_error=0 icmp_port_unreachable=0 icmp_host_unreachable=0 icmp_network_unreachable=0\n");
}

// Whether `text` has the shape of `pattern`, where '9' stands for any digit.
bool has_shape(const std::string& text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // '9' in the pattern matches any ASCII digit; every other character must match exactly.
        const bool ok = pattern[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

// UTC with nanosecond precision and an explicit +00:00 offset.
constexpr std::string_view kUtcNanos = "9999-99-99T99:99:99.999999999+00:00";

TEST_F(ClientStatsFold, FinalRecordTextIsTheFinalSnapshotOfThisMoment) {
    put(0, ramp(0));
    rec(0).rtt_min_total_ns = 70;
    rec(0).rtt_max_total_ns = 300;
    const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    // ramp(0) in record 0 gives sent 1, recv_error 12, rtt_count 13 and rtt_sum_ns 14, so the
    // average is 1.
    const std::string text = final_record_text(records_, Tag{"edge1"}, start);
    ASSERT_FALSE(text.empty());
    // The bare record text has no trailing newline; final_record_line adds one.
    EXPECT_NE(text.back(), '\n');
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["event"], "final");
    EXPECT_EQ(j["tag"], "edge1");
    EXPECT_EQ(j["sent"], 1u);
    EXPECT_EQ(j["recv_error"], 12u);
    EXPECT_EQ(j["rtt_avg_ns"], 1u);  // 14 / 13
    EXPECT_EQ(j["rtt_min_ns"], 70u);
    EXPECT_EQ(j["rtt_max_ns"], 300u);
    EXPECT_TRUE(has_shape(j["timestamp"].get<std::string>(), kUtcNanos)) << j["timestamp"];
    EXPECT_GE(j["uptime_ms"].get<std::uint64_t>(), 5000u);

    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // A start time in the future reports an uptime of 0 rather than a wrapped value.
    EXPECT_EQ(nlohmann::json::parse(final_record_text(records_, std::nullopt, later))["uptime_ms"], 0u);
}

TEST_F(ClientStatsFold, PeriodicRecordTextCarriesTotalsAndIntervalRoundTrip) {
    IntervalFold fold;
    fold.interval.sent = 1;
    fold.totals.sent = 77;
    fold.rtt = RttFigures{.avg_ns = 5, .min_ns = 4, .max_ns = 6};
    const auto start = std::chrono::steady_clock::now();
    const auto j = nlohmann::json::parse(periodic_record_text(fold, std::nullopt, start));
    EXPECT_EQ(j["event"], "stats");
    // The JSON sent is the running total of 77, not the interval's 1. A nullopt tag leaves the key
    // out entirely.
    EXPECT_EQ(j["sent"], 77u);
    EXPECT_EQ(j["rtt_avg_ns"], 5u);
    EXPECT_EQ(j["rtt_min_ns"], 4u);
    EXPECT_EQ(j["rtt_max_ns"], 6u);
    EXPECT_FALSE(j.contains("tag"));
    EXPECT_TRUE(has_shape(j["timestamp"].get<std::string>(), kUtcNanos));
}

TEST_F(ClientStatsFold, FinalRecordLineIsOneLineInEitherForm) {
    put(0, ramp(0));
    const auto start = std::chrono::steady_clock::now();

    const std::string pretty = final_record_line(records_, Tag{"edge1"}, log::OutputFormat::Pretty, start);
    ASSERT_GT(pretty.size(), 24u);
    // A 23-character local timestamp followed by a space.
    EXPECT_TRUE(has_shape(pretty.substr(0, 24), "9999-99-99 99:99:99.999 "))
        << pretty;
    // final_pretty_line called with an empty timestamp starts with the space before "final", so
    // the text from offset 23 matches it exactly.
    EXPECT_EQ(pretty.substr(23), final_pretty_line(fold_final(records_), Tag{"edge1"}, ""));

    const std::string json = final_record_line(records_, std::nullopt, log::OutputFormat::Json, start);
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.back(), '\n');
    // Exactly one newline, and it is the last character.
    EXPECT_EQ(json.find('\n'), json.size() - 1);
    const auto j = nlohmann::json::parse(json);
    EXPECT_EQ(j["event"], "final");
    EXPECT_EQ(j["sent"], 1u);
    EXPECT_FALSE(j.contains("tag"));
}

}  // namespace
}  // namespace qb
