/*
 * Builds client metrics for two targets and checks that FleetMetrics merges them into one
 * collection. Each family's TYPE line appears once and build info appears once. Each target's
 * series carry the tag, then the target, then that target's extra labels. A later set call
 * replaces the earlier collectables, and an empty set leaves only the build info family.
 */
#include "client/fleet_metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "client/client_metrics.h"
#include "client/probe.h"

namespace qb {
namespace {

// One target's metric sources. The constructor stores the sent count in the first session record
// and the probe's answered flag before building the collectable, so the series show those values.
struct OneTarget {
    SessionRecords records{make_client_session_stats()};
    std::shared_ptr<ProbeProgress> probe = std::make_shared<ProbeProgress>();
    std::shared_ptr<prometheus::Collectable> metrics;

    OneTarget(const RecordTarget& named, std::uint64_t sent, bool up) {
        records[0]->sent.store(sent);
        probe->answered = up;
        metrics = make_client_metrics(records, {std::make_shared<RttHistogram>()}, nullptr, probe, "edge", &named);
    }
};

TEST(FleetMetrics, EachFamilyOnceWithEveryTargetsSeriesAndTheBuildOnce) {
    const RecordTarget a{"127.0.1.1", {{"site", "fra"}}};
    const RecordTarget b{"127.0.1.2:9100", {}};
    OneTarget ta(a, 5, true), tb(b, 0, false);
    FleetMetrics fleet(std::string("edge"));
    fleet.set({ta.metrics, tb.metrics});

    const std::string text = prometheus::TextSerializer().Serialize(fleet.Collect());
    // Counts occurrences of needle in the serialized text. Each new search starts one character
    // after the last match.
    const auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("# TYPE quillbarrow_client_tracers_sent_total counter"), 1u) << text;
    EXPECT_EQ(count("# TYPE quillbarrow_build_info gauge"), 1u);
    EXPECT_EQ(count("quillbarrow_build_info{"), 1u);
    // The tag first, then the target and its group's labels.
    EXPECT_EQ(count(R"(quillbarrow_client_tracers_sent_total{tag="edge",target="127.0.1.1",site="fra"} 5)"), 1u)
        << text;
    EXPECT_EQ(count(R"(quillbarrow_client_tracers_sent_total{tag="edge",target="127.0.1.2:9100"} 0)"), 1u);
    EXPECT_EQ(count(R"(quillbarrow_client_probe_up{tag="edge",target="127.0.1.1",site="fra"} 1)"), 1u);
    EXPECT_EQ(count(R"(quillbarrow_client_probe_up{tag="edge",target="127.0.1.2:9100"} 0)"), 1u);
    // The needle ends at the closing brace, so this checks only that the series exists once with
    // kind after the target labels, not its value.
    EXPECT_EQ(count(R"(quillbarrow_client_icmp_unreachable_total{tag="edge",target="127.0.1.1",site="fra",kind="port"})"),
              1u);

    // A reload's set replaces the old one; no target leaves only the build.
    fleet.set({tb.metrics});
    const std::string after = prometheus::TextSerializer().Serialize(fleet.Collect());
    EXPECT_EQ(after.find("127.0.1.1"), std::string::npos);
    fleet.set({});
    const auto none = fleet.Collect();
    // With no targets, Collect returns exactly one family.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].name, "quillbarrow_build_info");
}

}  // namespace
}  // namespace qb
