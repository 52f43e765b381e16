// Client mode: probe the server, measure one path per session until SIGINT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collector/post_config.h"
#include "common/log.h"
#include "metrics/listen_address.h"

namespace qb {

class Runtime;

// The validated configuration that start-up lends, read-only, to the run.
struct ClientRunConfig {
    std::optional<std::uint64_t> recv_buffer;
    std::optional<std::uint64_t> send_buffer;
    std::string target;
    std::optional<std::string> tag;
    std::optional<PostConfig> post_config;
    std::uint64_t key = 0;
    std::uint64_t interval = 1;
    std::uint64_t rate = 32;
    std::uint64_t timeout = 1;
    std::uint16_t base_port = 9000;
    std::uint16_t num_sessions = 32;
    OutputFormat output = OutputFormat::Pretty;
    bool no_probe = false;
    std::optional<ListenAddress> metrics_listen;
    bool percentiles = false;
    bool per_session = false;
    std::optional<std::uint8_t> dscp;  // marks every Tracer sent
    bool kernel_timestamps = true;     // echoes timed by the kernel's receive stamp
};


// Runs on the runtime's control loop, on the thread that built the runtime.
void run_client(Runtime& runtime, const ClientRunConfig& config);

}  // namespace qb
