// Time texts shared by logs and statistics records.
#pragma once

#include <chrono>
#include <string>

namespace qb::timefmt {

using SysTime = std::chrono::system_clock::time_point;

// UTC, microseconds, "Z": 2025-03-04T05:06:07.123456Z (log lines).
std::string utc_micros(SysTime t);
// UTC, nanoseconds, "+00:00": 2025-01-31T09:05:07.123456789+00:00 (records).
std::string utc_nanos(SysTime t);
// Local time (TZ honoured), "14:03:27.123" (periodic pretty records).
std::string local_time_millis(SysTime t);
// Local date and time, "2025-01-31 14:03:27.123" (final pretty records).
std::string local_datetime_millis(SysTime t);

// Whole milliseconds from start to now on the monotonic clock, 0 if earlier.
std::uint64_t uptime_ms(std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace qb::timefmt
