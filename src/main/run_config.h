// The validated run configuration that start-up lends, read-only, to the run
// of the chosen mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "main/log.h"
#include "metrics/listen_address.h"
#include "post_actor/post_config.h"

namespace qb {

using OutputFormat = log::OutputFormat;

// The fields shared with ClientRunConfig come first, in the same order.
struct ServerRunConfig {
    // Absent buffer sizes stay unset rather than taking a default.
    std::optional<std::uint64_t> recv_buffer;
    std::optional<std::uint64_t> send_buffer;
    std::string target;
    std::optional<std::string> tag;
    std::optional<PostConfig> post_config;
    std::uint64_t key = 0;
    std::uint64_t interval = 1;
    std::uint16_t base_port = 9000;
    std::uint16_t num_sessions = 32;
    OutputFormat output = OutputFormat::Pretty;
    std::optional<ListenAddress> metrics_listen;
};

// Holds the server's fields plus the client's own: rate, timeout, probing, percentiles,
// per-session output and DSCP.
struct ClientRunConfig {
    std::optional<std::uint64_t> recv_buffer;
    std::optional<std::uint64_t> send_buffer;
    std::string target;
    std::optional<std::string> tag;
    std::optional<PostConfig> post_config;
    std::uint64_t key = 0;
    std::uint64_t interval = 1;
    // Defaults apply to any member the builder leaves out, e.g. rate 32 and timeout 1.
    std::uint64_t rate = 32;
    std::uint64_t timeout = 1;
    std::uint16_t base_port = 9000;
    std::uint16_t num_sessions = 32;
    OutputFormat output = OutputFormat::Pretty;
    // These flags are off unless set.
    bool no_probe = false;
    std::optional<ListenAddress> metrics_listen;
    bool percentiles = false;
    bool per_session = false;
    std::optional<std::uint8_t> dscp;  // marks every Tracer sent
};

}  // namespace qb
