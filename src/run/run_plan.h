// What both modes' runs take from start-up: the part of a run's plan they
// share. Start-up builds and checks the plan once (main/plan); a run takes it
// as given and checks nothing again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collector/post_config.h"
#include "common/log.h"
#include "socket/listen_address.h"

namespace qb {

// Consecutive ports, both ends included.
struct PortRange {
    std::uint16_t first;
    std::uint16_t last;

    bool operator==(const PortRange&) const = default;
};

// No defaults here: the command line's are the only ones (main/cli.h).
struct RunPlan {
    std::string target;  // the server's bind address or the client's destination
    std::optional<std::string> tag;
    std::optional<PostConfig> post_config;
    std::uint64_t key;
    std::uint64_t interval;  // seconds between records, at least 1
    std::uint16_t base_port;
    std::uint16_t num_sessions;  // at least 1
    // base_port and the ports after it, one per session; none when they would
    // pass 65535, which the run reports (the server at once, the client only
    // when it does not ask its server for the range).
    std::optional<PortRange> ports;
    OutputFormat output;
    std::optional<ListenAddress> metrics_listen;
    std::optional<std::uint64_t> recv_buffer;  // the system's size when absent
    std::optional<std::uint64_t> send_buffer;
};

}  // namespace qb
