// The command line: parsing into Cli, and the checks start-up runs on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "socket/host_name.h"
#include "socket/listen_address.h"

namespace qb {

// The highest --rate: one Tracer a nanosecond; above it the send period is zero.
inline constexpr std::uint64_t kMaxRate = 1'000'000'000;

// The command line as given. Its member defaults are the tool's defaults, the
// only ones (the help shows them from here).
struct Cli {
    bool server = false;
    OutputFormat output = OutputFormat::Pretty;
    std::uint64_t timeout = 1;
    std::optional<std::uint64_t> key;
    std::optional<std::string> key_file;  // read by start-up into `key`
    std::uint16_t base_port = 9000;
    std::uint16_t num_sessions = 32;
    std::uint64_t interval = 1;
    std::optional<std::string> tag;
    std::uint64_t rate = 32;
    bool no_probe = false;
    std::optional<std::string> config;
    std::optional<std::uint64_t> recv_buffer;
    std::optional<std::uint64_t> send_buffer;
    std::optional<std::string> target;
    std::optional<std::string> targets;  // --targets FILE: a fleet instead of one target
    std::optional<ListenAddress> metrics_listen;
    bool percentiles = false;
    bool per_session = false;
    bool no_kernel_timestamps = false;
    std::optional<std::uint8_t> dscp;
    std::vector<double> rtt_buckets;  // --rtt-buckets: upper bounds in seconds, ascending; none: the classic ones
    bool hops = false;                // --hops: locate loss along each session's path
    std::uint64_t hop_rate = 1;       // --hop-rate: probe rounds a second (one probe per TTL each)
};

// Parses the arguments (argv[0] included). Help and version are printed on
// standard output (status 0), usage errors on standard error (status 2); in
// those cases the status is returned instead of a Cli.
std::variant<Cli, int> parse_cli(const std::vector<std::string>& args);

// The most bounds --rtt-buckets takes: each is one more series per target.
inline constexpr std::size_t kMaxRttBuckets = 64;

// "0.05,0.06,0.08": upper bounds in seconds, each above 0 and at most 100 (the
// histogram's reach), strictly ascending, at most kMaxRttBuckets of them.
Result<std::vector<double>> parse_rtt_buckets(std::string_view text);

// Syntax check of --tag; a failure carries the reason. (Targets are checked
// by validate_target, socket/host_name.h.)
Result<void> validate_tag(std::string_view tag);

// The checks before logging and configuration loading. May default the
// server's target. Fails with the first failure's message, without "Error: "
// (a usage failure where --targets meets TARGET or --server).
Result<void> early_checks(Cli& cli);

// The checks after the configuration has been loaded (or skipped): the limits
// of the numbers (kMaxRate, kMaxRingCapacity) and the tag. Start-up runs them
// once, as it builds the plan (main/plan.h). Gives the warning to print, if
// any (without "Warning: "), or fails with the error (without "Error: ").
Result<std::optional<std::string>> late_checks(const Cli& cli, bool config_loaded);

}  // namespace qb
