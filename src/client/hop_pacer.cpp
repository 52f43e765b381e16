/*
 * Spreads hop probing over a set of sessions. Each round the pacer rates every session by recent
 * loss and gives each TTL to one session. It then sets that TTL's bit in the winning session
 * path's requested mask. A session whose lost counter rose within kLossyFor weighs 4 times a clean
 * one if its loss sits at one hop, otherwise 16.
 */
#include "client/hop_pacer.h"

#include <limits>
#include <optional>

namespace qb {

namespace {

// A larger share lowers the score, so the session wins TTLs more often. For example, 40 probes
// sent at a TTL by an unlocated session score 40/16 = 2.5 and beat a clean session's 10.
double share(ProbeNeed need) {
    switch (need) {
    case ProbeNeed::clean: return 1;
    case ProbeNeed::located: return 4;
    case ProbeNeed::unlocated: return 16;
    }
    // Reached only for a value outside the enumerators.
    return 1;
}

}  // namespace

std::vector<int> assign_round(const std::vector<PacedSession>& sessions, const std::vector<ProbeNeed>& need,
                              std::uint64_t round) {
    // Index 0 is unused, so TTL indexes the vector directly.
    std::vector<int> owner(kMaxHops + 1, -1);  // by TTL; -1: nobody probes it
    const std::size_t n = sessions.size();
    for (int ttl = 1; ttl <= kMaxHops; ++ttl) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < n; ++k) {
            // The start rotates with round and TTL, and only a strictly lower score replaces the
            // best, so ties go to different sessions. With no sessions the body never runs.
            const std::size_t i = (k + round + static_cast<std::size_t>(ttl)) % n;
            const HopPath& path = *sessions[i].path;
            // A session takes no TTL beyond its destination.
            if (ttl > path.destination_ttl()) continue;
            const double score = static_cast<double>(path.sent_at(ttl)) / share(need[i]);
            if (score < best) {
                best = score;
                owner[static_cast<std::size_t>(ttl)] = static_cast<int>(i);
            }
        }
    }
    return owner;
}

namespace {

class HopPacer final : public Task {
public:
    // A rate of 0 counts as 1, one round per second; 4 rounds give 250 ms.
    HopPacer(EventLoop& control, std::vector<PacedSession> sessions, std::uint64_t rounds_per_second)
        : Task(control), sessions_(std::move(sessions)),
          period_(std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint64_t>(rounds_per_second, 1))),
          last_lost_(sessions_.size(), 0), lossy_until_(sessions_.size()),
          timer_([this] { guarded([&] { on_round(); }); }) {}

private:
    // The first round runs at once.
    void on_start() override { loop().schedule(timer_, SteadyClock::now()); }
    void on_stop() override { loop().cancel(timer_); }

    void on_round() {
        const auto now = SteadyClock::now();
        // The next round is timed from this round's start, before its work.
        loop().schedule(timer_, now + period_);
        std::vector<ProbeNeed> need(sessions_.size(), ProbeNeed::clean);
        for (std::size_t i = 0; i < sessions_.size(); ++i) {
            const std::uint64_t lost = sessions_[i].stats->lost.load(std::memory_order_relaxed);
            // Each rise of the loss count restarts the lossy window.
            if (lost > last_lost_[i]) lossy_until_[i] = now + kLossyFor;
            last_lost_[i] = lost;
            if (now >= lossy_until_[i]) continue;
            const std::optional<LossAt> at = locate_loss(sessions_[i].path->read()).loss_at;
            // Located only when the loss range is a single hop.
            need[i] = at && at->from == at->to ? ProbeNeed::located : ProbeNeed::unlocated;
        }
        const std::vector<int> owner = assign_round(sessions_, need, round_++);
        for (int ttl = 1; ttl <= kMaxHops; ++ttl) {
            const int i = owner[static_cast<std::size_t>(ttl)];
            // Bit ttl−1 is OR-ed in, so requests already pending stay set.
            if (i >= 0)
                sessions_[static_cast<std::size_t>(i)].path->requested.fetch_or(std::uint64_t{1} << (ttl - 1),
                                                                                std::memory_order_relaxed);
        }
    }

    std::vector<PacedSession> sessions_;
    std::chrono::nanoseconds period_;
    std::vector<std::uint64_t> last_lost_;
    std::vector<SteadyTime> lossy_until_;
    std::uint64_t round_ = 0;
    Timer timer_;
};

}  // namespace

std::shared_ptr<Task> spawn_hop_pacer(EventLoop& control, std::vector<PacedSession> sessions,
                                      std::uint64_t rounds_per_second) {
    auto task = std::make_shared<HopPacer>(control, std::move(sessions), rounds_per_second);
    task->start();
    return task;
}

}  // namespace qb
