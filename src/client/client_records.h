// The client's statistics records over its sessions: the periodic record of
// each tick and the final record, with what the record options add.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_stats.h"
#include "common/log.h"
#include "roundtrip/rtt_histogram.h"

namespace qb {

struct RecordOptions {
    bool percentiles = false;  // percentiles and jitter of the round trips
    bool per_session = false;  // one member per session (server port)
};

class ClientRecords {
public:
    // `histograms` (one per record, same order) are needed for percentiles;
    // `ids` tell the sessions apart, same order.
    ClientRecords(SessionRecords records, std::vector<std::shared_ptr<RttHistogram>> histograms,
                  std::vector<SessionIdentity> ids, RecordOptions options, Tag tag, log::OutputFormat output,
                  std::chrono::steady_clock::time_point start, std::optional<RecordTarget> target = std::nullopt,
                  std::vector<std::shared_ptr<HopPath>> hops = {});

    struct Periodic {
        std::string json;
        std::string printed;
    };
    // One tick: reads the sessions and keeps what the next tick differences.
    Periodic next_periodic();

    // The same in two steps, so that a fleet reads every target's counters
    // (and the clocks) at one instant first and writes the records after.
    struct Reading {
        IntervalFold fold;
        RecordExtras extras;
        std::chrono::system_clock::time_point at;
        std::uint64_t uptime_ms = 0;
    };
    Reading read_periodic();
    Periodic write_periodic(const Reading& reading) const;

    // The final record, read after the sessions have ended. Each thread that
    // builds records needs an object of its own (the run uses one for the
    // ticks and one for the end).
    std::string final_json();
    std::string final_printed();

private:
    // `read(window)` gives a window's distribution: the interval's or the
    // whole run's. The record's own window is read first, then the sessions'.
    template <typename Read>
    RecordExtras extras(const std::vector<SessionFold>& sessions, Read read);

    // A fleet's pretty line begins with its target.
    std::string led(std::string line) const;

    SessionRecords records_;
    std::vector<std::shared_ptr<RttHistogram>> histograms_;
    std::vector<SessionIdentity> ids_;
    std::vector<std::size_t> port_order_;  // indexes of the records by server port
    RecordOptions options_;
    Tag tag_;
    log::OutputFormat output_;
    std::chrono::steady_clock::time_point start_;
    std::optional<RecordTarget> target_;  // a fleet's: named in the JSON, leading the printed line
    std::vector<std::shared_ptr<HopPath>> hops_;  // --hops: one per record, same order
    std::vector<ClientCounters> previous_;
    std::optional<RttWindow> window_;               // all sessions
    std::vector<RttWindow> session_windows_;        // per session, with both options
};

}  // namespace qb
