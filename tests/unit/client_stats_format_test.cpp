/*
 * Checks how client statistics are turned into text: `format_rtt` renders a nanosecond round-trip
 * time with a unit, `snapshot_json` builds one compact JSON record from counters, RTT figures, an
 * optional tag, a timestamp and an uptime, and the periodic and final pretty functions build one
 * human-readable line. The helpers give every counter its own value, so any output that reads the
 * wrong counter shows a wrong number. `RecordExtras` adds percentiles, per-session figures and a
 * target to both forms. `port_order` is checked for how it orders sessions. `RttWindow` is checked
 * for pooling histograms and splitting their samples into intervals.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/client_stats.h"

namespace qb {
namespace {

// The unit is chosen from the raw nanosecond count, not from the rounded value. So 999,999 ns is
// still printed in microseconds, as 999.999 rounded to two decimals, which gives "1000.00µs"
// rather than "1.00ms". Zero prints a bare "0" with no unit. Seconds is the largest unit: the
// uint64 maximum over 1e9 is 18446744073.709…, which prints as "18446744073.71s".
TEST(ClientStatsFormatRtt, UnitBoundariesAndRounding) {
    struct Case {
        std::uint64_t ns;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},
        {1, "1.00ns"},
        {999, "999.00ns"},
        {1'000, "1.00\u00b5s"},
        {999'999, "1000.00\u00b5s"},
        {1'000'000, "1.00ms"},
        {999'999'999, "1000.00ms"},
        {1'000'000'000, "1.00s"},
        {812'400, "812.40\u00b5s"},
        {1'234'567, "1.23ms"},
        {2'500'000'000, "2.50s"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073.71s"},
    };
    // Streaming the input after the check names the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(format_rtt(c.ns), c.text) << c.ns;
    // The micro sign is U+00B5 in UTF-8, not the Greek mu U+03BC.
    EXPECT_EQ(format_rtt(1'000), "1.00\xc2\xb5s");
}

// The twelve counters get the values 1 to 12 in field order, so each number in an expected string
// identifies the field it came from. The two RTT accumulators get 99 and 98, values the expected
// record never contains.
ClientCounters distinct_totals() {
    ClientCounters t;
    t.sent = 1;
    t.received = 2;
    t.lost = 3;
    t.duplicated = 4;
    t.too_low = 5;
    t.too_high = 6;
    t.reordered = 7;
    t.icmp_port_unreachable = 8;
    t.icmp_host_unreachable = 9;
    t.icmp_network_unreachable = 10;
    t.send_error = 11;
    t.recv_error = 12;
    t.rtt_count = 99;  // never a member of the record
    t.rtt_sum_ns = 98;
    return t;
}

// The expected text has no whitespace, and its keys are in ascending byte order, with the event,
// tag, timestamp and uptime among the counters. The RTT figures 13 to 15 and the uptime 16
// continue the numbering, so "rtt_max_ns":15 proves it is taken from max_ns and not from min_ns.
// The absence of 98 and 99 shows that the RTT count and sum stay out of the record.
TEST(ClientStatsSnapshotJson, MembersSortedCompactAndEachFromItsCounter) {
    const RttFigures rtt{.avg_ns = 13, .min_ns = 14, .max_ns = 15};
    const std::string text =
        snapshot_json("stats", distinct_totals(), rtt, Tag{"edge1"}, "2025-01-31T09:05:07.123456789+00:00", 16);
    EXPECT_EQ(text,
              "{\"duplicated\":4,\"event\":\"stats\",\"icmp_host_unreachable\":9,"
              "\"icmp_network_unreachable\":10,\"icmp_port_unreachable\":8,\"lost\":3,\"received\":2,"
              "\"recv_error\":12,\"reordered\":7,\"rtt_avg_ns\":13,\"rtt_max_ns\":15,\"rtt_min_ns\":14,"
              "\"send_error\":11,\"sent\":1,\"tag\":\"edge1\","
              "\"timestamp\":\"2025-01-31T09:05:07.123456789+00:00\",\"too_high\":6,\"too_low\":5,"
              "\"uptime_ms\":16}");
}

// Whether the tag member appears depends on whether the optional holds a value, not on its text:
// an empty tag still adds "tag":"". The record is parsed with `ordered_json`, so `items()` yields
// keys in their written order, and comparing the keys with a sorted list checks that order.
TEST(ClientStatsSnapshotJson, TagMemberOnlyWhenSet) {
    struct Case {
        Tag tag;
        bool has_tag;
    };
    const Case cases[] = {{std::nullopt, false}, {Tag{""}, true}, {Tag{"a+b"}, true}};
    for (const Case& c : cases) {
        const std::string text = snapshot_json("final", ClientCounters{}, RttFigures{}, c.tag, "ts", 0);
        const auto j = nlohmann::ordered_json::parse(text);
        std::vector<std::string> keys;
        for (const auto& item : j.items()) keys.push_back(item.key());
        std::vector<std::string> expected = {
            "duplicated", "event",      "icmp_host_unreachable", "icmp_network_unreachable",
            "icmp_port_unreachable",    "lost",       "received", "recv_error", "reordered",
            "rtt_avg_ns", "rtt_max_ns", "rtt_min_ns", "send_error", "sent",     "timestamp",
            "too_high",   "too_low",    "uptime_ms"};
        // "tag" sorts after "sent" at index 13 and before "timestamp", so it is inserted at index
        // 14.
        if (c.has_tag) expected.insert(expected.begin() + 14, "tag");
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(j["event"], "final");
        if (c.has_tag) {
            EXPECT_EQ(j["tag"], *c.tag);
        }
    }
}

// The uint64 maximum must appear as its full unsigned decimal, not as a negative number or a
// floating-point value.
TEST(ClientStatsSnapshotJson, LargestValuesStayUnsigned) {
    ClientCounters t;
    t.sent = std::numeric_limits<std::uint64_t>::max();
    const std::string text = snapshot_json("stats", t, RttFigures{}, std::nullopt, "ts", 0);
    EXPECT_NE(text.find("\"sent\":18446744073709551615"), std::string::npos) << text;
}

// The totals are filled with nonzero distinct values, while every expected body below reads the
// interval. An idle interval must therefore print zeros; had the body read the totals, it would
// print sent=1, lost=3 and so on.
IntervalFold interval_with(ClientCounters interval, RttFigures rtt = {}) {
    IntervalFold f;
    f.interval = interval;
    f.totals = distinct_totals();  // must never leak into the pretty line
    f.rtt = rtt;
    return f;
}

// From the cases: the RTT fields and sent, received, lost, reordered and duplicated are always
// printed. too_low, too_high, send_error and recv_error are printed only when nonzero. The ICMP
// counters are printed only when nonzero, grouped in one set of parentheses, and the group is
// dropped when all three are zero. A set tag is shown in brackets even when empty ("[]"). An RTT
// of zero prints "0".
TEST(ClientStatsPrettyPeriodic, BodyShowsRareCountersOnlyWhenTheyMoved) {
    ClientCounters idle;
    ClientCounters host3;
    host3.icmp_host_unreachable = 3;
    ClientCounters all;
    all.sent = 10, all.received = 9, all.lost = 1, all.reordered = 2, all.duplicated = 3;
    all.too_low = 1, all.too_high = 2, all.send_error = 3, all.recv_error = 4;
    all.icmp_port_unreachable = 5, all.icmp_host_unreachable = 6, all.icmp_network_unreachable = 7;
    ClientCounters some;
    some.recv_error = 4;
    some.icmp_network_unreachable = 7;
    ClientCounters port_net;
    port_net.icmp_port_unreachable = 1;
    port_net.icmp_network_unreachable = 2;

    struct Case {
        IntervalFold fold;
        Tag tag;
        const char* body;
    };
    const Case cases[] = {
        {interval_with(idle), std::nullopt,
         "rtt_avg=0 rtt_max=0 rtt_min=0 sent=0 received=0 lost=0 reordered=0 duplicated=0"},
        {interval_with(idle), Tag{""},
         "[] rtt_avg=0 rtt_max=0 rtt_min=0 sent=0 received=0 lost=0 reordered=0 duplicated=0"},
        {interval_with(host3), std::nullopt,
         "rtt_avg=0 rtt_max=0 rtt_min=0 sent=0 received=0 lost=0 reordered=0 duplicated=0 "
         "(icmp_host_unreachable=3)"},
        {interval_with(all, RttFigures{.avg_ns = 999, .min_ns = 1'000, .max_ns = 1'000'000'000}), Tag{"t"},
         "[t] rtt_avg=999.00ns rtt_max=1.00s rtt_min=1.00\u00b5s sent=10 received=9 lost=1 reordered=2 "
         "duplicated=3 too_low=1 too_high=2 send_error=3 recv_error=4 (icmp_port_unreachable=5 "
         "icmp_host_unreachable=6 icmp_network_unreachable=7)"},
        {interval_with(some), std::nullopt,
         "rtt_avg=0 rtt_max=0 rtt_min=0 sent=0 received=0 lost=0 reordered=0 duplicated=0 recv_error=4 "
         "(icmp_network_unreachable=7)"},
        {interval_with(port_net), std::nullopt,
         "rtt_avg=0 rtt_max=0 rtt_min=0 sent=0 received=0 lost=0 reordered=0 duplicated=0 "
         "(icmp_port_unreachable=1 icmp_network_unreachable=2)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(periodic_pretty_body(c.fold, c.tag), c.body);
        // The periodic line is the given time string, one space, the same body, and a newline.
        EXPECT_EQ(periodic_pretty_line(c.fold, c.tag, "01:02:03.004"),
                  std::string("01:02:03.004 ") + c.body + "\n");
    }
}

// Unlike the periodic body, the final line prints every counter even when it is zero, with no
// parentheses around the ICMP counters. A tag goes between "final" and the colon. The time string
// is copied as given, so "D T" works as well as a full timestamp.
TEST(ClientStatsPrettyFinal, EveryTotalAlwaysShownAndTagOptional) {
    FinalFold fold;
    fold.totals.too_high = 4;
    fold.rtt = RttFigures{.avg_ns = 1'000, .min_ns = 1, .max_ns = 2'500'000'000};
    EXPECT_EQ(final_pretty_line(fold, std::nullopt, "2025-01-31 14:05:00.004"),
              "2025-01-31 14:05:00.004 final: rtt_avg=1.00\u00b5s rtt_max=2.50s rtt_min=1.00ns sent=0 received=0 "
              "lost=0 reordered=0 duplicated=0 too_low=0 too_high=4 send_error=0 recv_error=0 "
              "icmp_port_unreachable=0 icmp_host_unreachable=0 icmp_network_unreachable=0\n");
    EXPECT_EQ(final_pretty_line(FinalFold{}, Tag{"x"}, "D T"),
              "D T final [x]: rtt_avg=0 rtt_max=0 rtt_min=0 sent=0 received=0 lost=0 reordered=0 duplicated=0 "
              "too_low=0 too_high=0 send_error=0 recv_error=0 icmp_port_unreachable=0 icmp_host_unreachable=0 "
              "icmp_network_unreachable=0\n");
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// What the record options add, on a fold with two sessions: the second lost
// and reordered in the interval, the first did not.
TEST(ClientStatsExtras, PercentilesAndSessionsInBothForms) {
    // The interval and the totals are set equal, so both the pretty line, which reads the
    // interval, and the JSON, which is given the totals, see the same numbers. The main line gains
    // rtt_p50, rtt_p99 and jitter after rtt_min, but not p90. Only the troubled session gets an
    // indented line. The quiet session, with no loss or reordering, does not. The session line's
    // missing p99 and jitter print as 0.
    IntervalFold fold;
    fold.interval.sent = 20;
    fold.interval.received = 18;
    fold.interval.lost = 2;
    fold.interval.reordered = 1;
    fold.totals = fold.interval;
    fold.rtt = RttFigures{.avg_ns = 2'000'000, .min_ns = 1'000'000, .max_ns = 40'000'000};
    SessionFold quiet{.interval = {}, .totals = {}, .rtt = {}};
    quiet.interval.sent = quiet.totals.sent = 10;
    quiet.interval.received = quiet.totals.received = 10;
    SessionFold troubled = quiet;
    troubled.interval.received = troubled.totals.received = 8;
    troubled.interval.lost = troubled.totals.lost = 2;
    troubled.interval.reordered = troubled.totals.reordered = 1;
    troubled.rtt = RttFigures{.avg_ns = 3'000, .min_ns = 2'000, .max_ns = 4'000};

    RecordExtras extras;
    extras.distribution = RttDistribution{.p50_ns = 1'500'000, .p90_ns = 2'000'000, .p99_ns = 39'000'000,
                                          .jitter_ns = 250'000};
    // `emplace` creates the empty session list. A list left unset adds no "sessions" member, as
    // the plain record below shows.
    extras.sessions.emplace();
    // Two sessions of one server port: only the session number and the local
    // port tell them apart.
    extras.sessions->push_back({{9000, 1, 40001}, quiet, std::nullopt});
    extras.sessions->push_back({{9000, 3, 40003}, troubled, RttDistribution{.p50_ns = 3'000}});

    EXPECT_EQ(periodic_pretty_line(fold, Tag{"e"}, "12:00:00.000", extras),
              "12:00:00.000 [e] rtt_avg=2.00ms rtt_max=40.00ms rtt_min=1.00ms rtt_p50=1.50ms rtt_p99=39.00ms "
              "jitter=250.00\u00b5s sent=20 received=18 lost=2 reordered=1 duplicated=0\n"
              "    port 9000 session 3 local_port 40003: rtt_avg=3.00\u00b5s rtt_max=4.00\u00b5s rtt_min=2.00\u00b5s rtt_p50=3.00\u00b5s "
              "rtt_p99=0 jitter=0 sent=10 received=8 lost=2 reordered=1 duplicated=0\n");

    // In JSON each session entry carries its port, session number and local port, so entries of
    // the same server port stay distinct. A session's entry gets percentile members only from its
    // own distribution, and it gets no "event" member.
    const auto j = nlohmann::json::parse(snapshot_json("stats", fold.totals, fold.rtt, Tag{"e"}, "T", 5, extras));
    EXPECT_EQ(j["rtt_p50_ns"], 1'500'000u);
    EXPECT_EQ(j["rtt_p90_ns"], 2'000'000u);
    EXPECT_EQ(j["rtt_p99_ns"], 39'000'000u);
    EXPECT_EQ(j["jitter_ns"], 250'000u);
    ASSERT_EQ(j["sessions"].size(), 2u);
    EXPECT_EQ(j["sessions"][0]["port"], 9000);
    EXPECT_EQ(j["sessions"][0]["session"], 1);
    EXPECT_EQ(j["sessions"][0]["local_port"], 40001);
    EXPECT_FALSE(j["sessions"][0].contains("rtt_p50_ns"));  // no distribution of its own
    EXPECT_EQ(j["sessions"][1]["port"], 9000);
    EXPECT_EQ(j["sessions"][1]["session"], 3);
    EXPECT_EQ(j["sessions"][1]["local_port"], 40003);
    EXPECT_EQ(j["sessions"][1]["lost"], 2u);
    EXPECT_EQ(j["sessions"][1]["rtt_p50_ns"], 3'000u);
    EXPECT_FALSE(j["sessions"][1].contains("event"));
    // Keys stay in ascending order with the new members among them.
    std::string previous;
    for (const auto& [key, value] : j.items()) {
        EXPECT_LT(previous, key);
        previous = key;
    }

    // Without extras nothing is added (the default record).
    const auto plain = nlohmann::json::parse(snapshot_json("stats", fold.totals, fold.rtt, Tag{"e"}, "T", 5));
    EXPECT_FALSE(plain.contains("sessions"));
    EXPECT_FALSE(plain.contains("rtt_p50_ns"));
    // Nineteen members: the eighteen base keys plus "tag".
    EXPECT_EQ(plain.size(), 19u);
}

// Here the extras set a target and no percentiles. "labels" is written as a nested object and
// placed by its name between icmp_port_unreachable and lost, and "target" falls between sent and
// timestamp. An empty label map still gives "labels":{}.
TEST(ClientStatsExtras, AFleetRecordNamesItsTargetAndLabels) {
    const RecordTarget target{"127.0.1.1:9000", {{"rack", "r1"}, {"site", "fra"}}};
    RecordExtras extras;
    // The extras hold a pointer, so the target must outlive every `snapshot_json` call that uses
    // these extras.
    extras.target = &target;
    const std::string text = snapshot_json("stats", ClientCounters{}, RttFigures{}, std::nullopt, "T", 5, extras);
    EXPECT_NE(text.find(R"("icmp_port_unreachable":0,"labels":{"rack":"r1","site":"fra"},"lost":0,)"),
              std::string::npos) << text;
    EXPECT_NE(text.find(R"("sent":0,"target":"127.0.1.1:9000","timestamp":"T",)"), std::string::npos) << text;

    const RecordTarget bare{"192.0.2.1", {}};
    extras.target = &bare;
    const auto j = nlohmann::json::parse(snapshot_json("final", ClientCounters{}, RttFigures{}, Tag{"e"}, "T", 5, extras));
    EXPECT_EQ(j["labels"], nlohmann::json::object());  // present and empty
    EXPECT_EQ(j["target"], "192.0.2.1");
    EXPECT_EQ(j["tag"], "e");
}

// Indexes are sorted by server port ascending, and ties keep their input order. Port 8999 is index
// 4, port 9000 is indexes 1 and 3, and port 9001 is indexes 0 and 2, which gives {4, 1, 3, 0, 2}.
// Empty input gives an empty order.
TEST(ClientStatsPortOrder, ByServerPortThenStartOrder) {
    const std::vector<SessionIdentity> ids = {
        {9001, 1, 50001}, {9000, 2, 50002}, {9001, 3, 50003}, {9000, 4, 50004}, {8999, 5, 50005}};
    EXPECT_EQ(port_order(ids), (std::vector<std::size_t>{4, 1, 3, 0, 2}));
    EXPECT_EQ(port_order({}), std::vector<std::size_t>{});
}

// The window pools the samples of both session histograms. With 90 samples of 2 ms followed by 10
// of 40 ms, nearest ranks 50 and 90 fall on 2 ms samples and rank 99 on a 40 ms one. `near`
// accepts a value from the wanted one up to just under 1% above it.
TEST(RttWindowTest, NearestRankPerIntervalAndSinceStart) {
    auto a = std::make_shared<RttHistogram>();
    auto b = std::make_shared<RttHistogram>();
    RttWindow window({a, b});
    EXPECT_EQ(window.next_interval(), RttDistribution{});  // no samples: all 0
    // 90 samples of 2 ms and 10 of 40 ms over two sessions.
    for (int i = 0; i < 45; ++i) a->record(2'000'000), b->record(2'000'000);
    for (int i = 0; i < 10; ++i) b->record(40'000'000);
    // The jitter of 200 checked below is the mean of these two recorded values, 100 and 300.
    a->record_jitter(100), a->record_jitter(300);
    const RttDistribution first = window.next_interval();
    const auto near = [](std::uint64_t got, std::uint64_t want) {
        return got >= want && static_cast<double>(got) < static_cast<double>(want) * 1.01;
    };
    EXPECT_TRUE(near(first.p50_ns, 2'000'000)) << first.p50_ns;
    EXPECT_TRUE(near(first.p90_ns, 2'000'000)) << first.p90_ns;   // rank 90 is the last 2 ms sample
    EXPECT_TRUE(near(first.p99_ns, 40'000'000)) << first.p99_ns;
    EXPECT_EQ(first.jitter_ns, 200u);
    // The next interval sees only what came after.
    a->record(5'000'000);
    const RttDistribution second = window.next_interval();
    EXPECT_TRUE(near(second.p50_ns, 5'000'000)) << second.p50_ns;
    EXPECT_TRUE(near(second.p99_ns, 5'000'000)) << second.p99_ns;
    EXPECT_EQ(second.jitter_ns, 0u);
    // Since the start: everything.
    const RttDistribution all = window.since_start();
    EXPECT_TRUE(near(all.p99_ns, 40'000'000)) << all.p99_ns;
    EXPECT_EQ(all.jitter_ns, 200u);
}

}  // namespace
}  // namespace qb
