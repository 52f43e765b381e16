/*
 * Checks how server counts are rendered and when periodic ticks fall. The JSON snapshot has its
 * members in ascending name order and carries a tag only when one is given. The periodic pretty
 * line leaves out zero error counters, while the final line lists every counter. PeriodicGrid is
 * checked for how it picks the next tick after a given time.
 */
#include "server/server_stats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/periodic_grid.h"

namespace qb {
namespace {

TEST(ServerRecords, JsonMembersInAscendingOrderAndTagOnlyWhenSet) {
    // The JSON below shows the field order: packets_received 10, packets_sent 8, invalid_key 1,
    // decode_error 2, recv_error 3, send_error 4.
    ServerCounts t{10, 8, 1, 2, 3, 4};
    std::string j = server_snapshot_json(t, "stats", std::nullopt, "2025-01-31T09:05:07.123456789+00:00", 1500);
    EXPECT_EQ(j,
              "{\"decode_error\":2,\"event\":\"stats\",\"invalid_key\":1,\"packets_received\":10,\"packets_sent\":8,"
              "\"recv_error\":3,\"send_error\":4,\"timestamp\":\"2025-01-31T09:05:07.123456789+00:00\","
              "\"uptime_ms\":1500}");
    // Parsed rather than compared as text, so only the tag and event members are checked.
    auto tagged = nlohmann::json::parse(server_snapshot_json(t, "final", "edge1", "T", 0));
    EXPECT_EQ(tagged["tag"], "edge1");
    EXPECT_EQ(tagged["event"], "final");
}

TEST(ServerRecords, PrettyLinesMatchTheDocumentedExamples) {
    // The nonzero send_error is printed, while the three zero error counters are omitted.
    EXPECT_EQ(server_periodic_pretty("14:03:27.123", std::string("edge1"), ServerCounts{1000, 998, 0, 0, 0, 2}),
              "14:03:27.123 [edge1] packets_received=1000 packets_sent=998 send_error=2\n");
    EXPECT_EQ(server_periodic_pretty("14:03:27.123", std::nullopt, ServerCounts{}),
              "14:03:27.123 packets_received=0 packets_sent=0\n");
    EXPECT_EQ(server_periodic_pretty("t", std::nullopt, ServerCounts{5, 0, 5, 1, 2, 0}),
              "t packets_received=5 packets_sent=0 invalid_key=5 decode_error=1 recv_error=2\n");
    // The final form prints every counter, zeros included, after "final" and the optional tag.
    EXPECT_EQ(server_final_pretty("2025-01-31 14:05:00.004", std::string("edge1"),
                                  ServerCounts{120000, 119990, 0, 0, 0, 10}),
              "2025-01-31 14:05:00.004 final [edge1]: packets_received=120000 packets_sent=119990 invalid_key=0 "
              "decode_error=0 recv_error=0 send_error=10\n");
    EXPECT_EQ(server_final_pretty("d", std::nullopt, ServerCounts{}),
              "d final: packets_received=0 packets_sent=0 invalid_key=0 decode_error=0 recv_error=0 send_error=0\n");
}

TEST(PeriodicGrid, LateTicksSkipToTheNextGridPoint) {
    using namespace std::chrono;
    const steady_clock::time_point origin{seconds(100)};
    PeriodicGrid grid(origin, milliseconds(10));
    // A time before the origin gives the origin itself.
    EXPECT_EQ(grid.next_after(origin - seconds(1)), origin);
    // A time exactly on a grid point gives the following point, so the next point is strictly
    // later.
    EXPECT_EQ(grid.next_after(origin), origin + milliseconds(10));
    // 10.005 ms lies between the points at 10 and 20 ms, so the next one is at 20 ms.
    EXPECT_EQ(grid.next_after(origin + microseconds(10'005)), origin + milliseconds(20));
    // Stalled for ten periods: one tick now, then back on the grid, no burst.
    EXPECT_EQ(grid.next_after(origin + microseconds(103'000)), origin + milliseconds(110));
}

}  // namespace
}  // namespace qb
