/*
 * Tests three client pieces. locate_loss turns per-TTL sent and answered counts into a loss
 * verdict and a per-hop rate-limit flag. HopPath counts probes and answers by TTL and folds TTLs
 * at or past the destination into one hop. assign_round picks which session probes each TTL in a
 * round.
 */
#include "client/hop_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "client/hop_pacer.h"

namespace qb {
namespace {

// Builds an IPv4 HopAddress by writing the parsed bytes of the dotted text into its byte array.
HopAddress v4(const char* text) {
    HopAddress a;
    a.family = AF_INET;
    ::inet_pton(AF_INET, text, a.bytes.data());
    return a;
}

// (ttl, sent, answered) rows; addresses do not matter to the verdict.
std::vector<HopReading> path(std::initializer_list<std::tuple<int, std::uint64_t, std::uint64_t>> rows) {
    std::vector<HopReading> out;
    // Every row gets the same address, since the verdict reads only the counts.
    for (auto [ttl, sent, answered] : rows) out.push_back({ttl, v4("192.0.2.1"), sent, answered});
    return out;
}

TEST(LocateLoss, FirstHopFromWhichAnswersStayBelowTheHopsBeforeIt) {
    struct Case {
        const char* what;
        std::vector<HopReading> hops;
        std::optional<std::pair<int, int>> loss_at;
        std::vector<bool> rate_limited;
    };
    // rate_limited holds one flag per hop, written as 0 or 1. Hop 2 at 15 of 60, followed by hops
    // answering all 60, is flagged rather than named as loss. In the range cases, hops before the
    // drop answered too few probes to be cleared, so the loss is given as the span from hop 1 to
    // the drop.
    const Case cases[] = {
        {"no loss", path({{1, 60, 60}, {2, 60, 60}, {3, 60, 60}, {4, 60, 60}}), std::nullopt, {0, 0, 0, 0}},
        {"30 % lost after hop 2: named at hop 3", path({{1, 60, 60}, {2, 60, 60}, {3, 60, 42}, {4, 60, 41}}),
         std::pair{3, 3}, {0, 0, 0, 0}},
        {"a silent hop 3: the loss lies at 3 or 4", path({{1, 60, 60}, {2, 60, 60}, {3, 60, 0}, {4, 60, 40}}),
         std::pair{3, 4}, {0, 0, 0, 0}},
        {"hop 2 limits its ICMP, later hops answer all: no loss",
         path({{1, 60, 60}, {2, 60, 15}, {3, 60, 60}, {4, 60, 60}}), std::nullopt, {0, 1, 0, 0}},
        {"a rate-limiting hop before a real loss is passed over",
         path({{1, 60, 60}, {2, 60, 15}, {3, 60, 60}, {4, 60, 40}}), std::pair{4, 4}, {0, 1, 0, 0}},
        {"too few probes to tell", path({{1, 5, 5}, {2, 5, 5}, {3, 5, 4}, {4, 5, 3}}), std::nullopt, {0, 0, 0, 0}},
        {"hops before the drop answered too few to clear them: a range",
         path({{1, 5, 5}, {2, 4, 4}, {3, 4, 4}, {4, 17, 8}}), std::pair{1, 4}, {0, 0, 0, 0}},
        {"a hop just before the drop that answered well by chance is not cleared",
         path({{1, 16, 16}, {2, 16, 16}, {3, 16, 15}, {4, 24, 16}}), std::pair{1, 4}, {0, 0, 0, 0}},
        {"nothing probed yet", {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HopVerdict v = locate_loss(c.hops);
        if (c.loss_at) {
            ASSERT_TRUE(v.loss_at.has_value());
            EXPECT_EQ((std::pair{v.loss_at->from, v.loss_at->to}), *c.loss_at);
            // Any named loss must reach at least the kLossZ threshold.
            EXPECT_GE(v.loss_at->z, kLossZ);
        } else {
            // The stream runs only on failure, which means a loss was named, so dereferencing it
            // there is sound.
            EXPECT_FALSE(v.loss_at.has_value()) << v.loss_at->from << "-" << v.loss_at->to;
        }
        EXPECT_EQ(v.rate_limited, c.rate_limited);
    }
}

TEST(HopPath, ReadsEachTtlUpToTheDestinationWithProbesBeyondFoldedIntoIt) {
    HopPath p;
    for (int ttl = 1; ttl <= 6; ++ttl) p.count_sent(ttl);
    // TTL 3 is counted twice, so hop 3 ends with two probes sent and no answer.
    p.count_sent(3);
    p.count_answer(1, v4("10.0.0.1"));
    p.count_answer(2, v4("10.0.1.1"));
    p.count_answer(2, v4("10.0.1.2"));  // the last to answer names the hop
    p.count_destination(4, v4("10.0.9.9"));
    // The destination answers at TTLs 4 and 5, yet destination_ttl stays at the lower one, 4. read
    // stops at that hop.
    p.count_destination(5, v4("10.0.9.9"));
    EXPECT_EQ(p.destination_ttl(), 4);
    const auto hops = p.read();
    ASSERT_EQ(hops.size(), 4u);
    EXPECT_EQ(hops[0].address.text(), "10.0.0.1");
    EXPECT_EQ(hops[1].address.text(), "10.0.1.2");
    EXPECT_EQ(hops[1].answered, 2u);
    EXPECT_EQ(hops[2].address.text(), "");  // a silent hop
    EXPECT_EQ(hops[2].sent, 2u);
    EXPECT_EQ(hops[3].ttl, 4);
    EXPECT_EQ(hops[3].sent, 3u);  // TTLs 4, 5 and 6 all reached the server
    EXPECT_EQ(hops[3].answered, 2u);
    // probe_sequence(7, 12) yields a number recognised as a probe whose TTL reads back as 12. An
    // arbitrary number is not recognised.
    EXPECT_TRUE(is_probe_sequence(probe_sequence(7, 12)));
    EXPECT_EQ(probe_ttl(probe_sequence(7, 12)), 12);
    EXPECT_FALSE(is_probe_sequence(123456789));
}

TEST(HopPacer, OneSessionPerTtlUnlocatedLossFirstAndNoneBeyondItsDestination) {
    std::vector<PacedSession> sessions;
    for (int i = 0; i < 3; ++i) sessions.push_back({std::make_shared<HopPath>(), make_client_session_stats()});
    const std::vector<ProbeNeed> clean(3, ProbeNeed::clean);
    // Session 0 knows its destination at TTL 3.
    sessions[0].path->count_destination(3, v4("10.0.9.9"));
    for (int k = 0; k < 4; ++k) sessions[1].path->count_sent(2);

    // owner is indexed by TTL and holds the index of the session that probes that TTL this round.
    auto owner = assign_round(sessions, clean, 0);
    // Session 0's destination is at TTL 3, so every TTL from 4 up to kMaxHops goes to another
    // session.
    for (int ttl = 4; ttl <= kMaxHops; ++ttl) EXPECT_NE(owner[static_cast<std::size_t>(ttl)], 0) << ttl;
    EXPECT_NE(owner[2], 1);  // the most probed at TTL 2 waits

    // Each TTL's probes go 1 : 4 : 16 to a clean session, one whose loss is
    // located and one whose loss is not yet.
    std::vector<PacedSession> three;
    for (int i = 0; i < 3; ++i) three.push_back({std::make_shared<HopPath>(), make_client_session_stats()});
    const std::vector<ProbeNeed> need{ProbeNeed::clean, ProbeNeed::located, ProbeNeed::unlocated};
    std::vector<int> got(3, 0);
    // The 1 : 4 : 16 split has 21 parts. Over 210 rounds on TTL 1 that gives 10, 40 and 160
    // probes, each within one.
    for (std::uint64_t round = 0; round < 210; ++round) {
        owner = assign_round(three, need, round);
        for (int ttl = 1; ttl <= 2; ++ttl) {
            const int i = owner[static_cast<std::size_t>(ttl)];
            ASSERT_GE(i, 0);
            // Counting each send changes the sessions' probe counts before the next assign_round
            // call.
            three[static_cast<std::size_t>(i)].path->count_sent(ttl);
            if (ttl == 1) ++got[static_cast<std::size_t>(i)];
        }
    }
    EXPECT_NEAR(got[0], 10, 1);
    EXPECT_NEAR(got[1], 40, 1);
    EXPECT_NEAR(got[2], 160, 1);
}

}  // namespace
}  // namespace qb
