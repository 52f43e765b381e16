// The collector configuration, loaded once from the --config file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qb {

struct PostConfig {
    std::string url;
    std::optional<std::string> auth_secret;
    std::map<std::string, std::string> headers;
    std::uint64_t timeout_secs = 5;
    std::uint64_t max_queue_size = 86400;
    std::uint64_t initial_sleep_ms = 500;
    std::uint64_t max_sleep_ms = 64000;
};

// The example printed by a bare --config (eleven lines, no final newline).
std::string_view example_config();

// Parses configuration text; on failure returns the reason, which ends with
// " at line L column C".
Result<PostConfig> parse_post_config(std::string_view text);

// Reads and parses the file at path. Errors are the complete texts
// "failed to read config '{path}': ..." or "failed to parse config '{path}': ...".
Result<PostConfig> load_post_config(const std::string& path);

}  // namespace qb
