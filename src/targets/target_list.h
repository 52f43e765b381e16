// The list of targets a client measures from one process (--targets), in the
// file format of Prometheus' file-based discovery, so that the lists a fleet
// already generates for Prometheus serve unchanged:
//
//   [{"targets": ["host", "host:port", "[2001:db8::1]:port"],
//     "labels": {"name": "value"}}, ...]
//
// A port is the server's base port; without one the run's --base-port
// applies. Read at start and again on reload, by the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qb {

using TargetLabels = std::vector<std::pair<std::string, std::string>>;  // sorted by name

struct TargetEntry {
    std::string written;  // as in the file: the target's name in records and series
    std::string host;     // without brackets
    std::uint16_t base_port = 0;
    TargetLabels labels;  // its group's
    std::size_t group = 0;  // from 1, for messages
    std::size_t index = 0;  // from 1 within the group

    bool operator==(const TargetEntry&) const = default;
};

// Label names the tool sets itself, refused in a targets file.
inline constexpr std::string_view kOwnLabels[] = {"tag",  "version", "port", "session",
                                                   "local_port", "kind", "target",  "le"};

// Parses the text. A failure names the place: "invalid JSON at line L column
// C" for syntax, "group G target I 'entry': reason" or "group G label 'name':
// reason" for a value that cannot be used (a duplicate target included).
Result<std::vector<TargetEntry>> parse_target_list(std::string_view text, std::uint16_t default_port);

// Reads and parses the file; failures are prefixed "targets file 'PATH': ".
Result<std::vector<TargetEntry>> load_target_list(const std::string& path, std::uint16_t default_port);

}  // namespace qb
