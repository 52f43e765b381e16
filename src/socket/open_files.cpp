/*
 * Raises the process's soft open-files limit to a needed count when it is lower, as far as the
 * hard limit allows.
 */
#include "socket/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"

namespace qb {

Result<void> ensure_open_files(std::uint64_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Failure{fmt::format("the open-files limit cannot be read: {}", os_error_text(errno))};
    // An unlimited or large-enough soft limit needs no change.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return {};
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
        return Failure{fmt::format("the open-files limit is {}", limit.rlim_max)};
    // Kept for the failure text, since rlim_cur is overwritten below.
    const rlim_t soft = limit.rlim_cur;
    // The soft limit becomes exactly `needed`: soft 1024, hard 4096 and needed 2000 give 2000.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(limit.rlim_max, needed);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Failure{fmt::format("the open-files limit is {} and cannot be raised: {}", soft, os_error_text(errno))};
    return {};
}

}  // namespace qb
