/*
 * Renders system-clock instants as fixed-width UTC or local text. Each instant is split into whole
 * seconds and nanoseconds, the seconds are converted with the reentrant gmtime_r or localtime_r,
 * and the truncated fraction is appended. uptime_ms measures the monotonic clock instead.
 */
#include "common/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace qb::timefmt {
namespace {

struct Split {
    std::time_t secs;
    std::uint64_t nanos;
};

Split split(SysTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Floor division keeps the fraction non-negative. For -1.5 s, ns is -1500000000, giving secs
    // -1 and rem -500000000, which the fix-up turns into secs -2 and rem 500000000.
    auto secs = ns / 1'000'000'000;
    auto rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return {static_cast<std::time_t>(secs), static_cast<std::uint64_t>(rem)};
}

std::tm utc(std::time_t s) {
    std::tm tm{};
    gmtime_r(&s, &tm);
    return tm;
}

std::tm local(std::time_t s) {
    std::tm tm{};
    localtime_r(&s, &tm);
    return tm;
}

}  // namespace

std::string utc_micros(SysTime t) {
    auto [s, ns] = split(t);
    std::tm tm = utc(s);
    // Fractions are truncated, not rounded: 123456789 ns prints .123456.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns / 1000);
}

std::string utc_nanos(SysTime t) {
    auto [s, ns] = split(t);
    std::tm tm = utc(s);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}+00:00", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns);
}

std::string local_time_millis(SysTime t) {
    auto [s, ns] = split(t);
    std::tm tm = local(s);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ns / 1'000'000);
}

std::string local_datetime_millis(SysTime t) {
    auto [s, ns] = split(t);
    std::tm tm = local(s);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns / 1'000'000);
}

std::uint64_t uptime_ms(std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point now) {
    // A now at or before start gives 0 instead of a negative duration cast to unsigned.
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace qb::timefmt
