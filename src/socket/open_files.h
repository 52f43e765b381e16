// The process's open-files limit, which bounds how many sockets one process
// can measure with: a fleet's targets each take one per session.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace qb {

// Makes room for `needed` open descriptors: raises the soft limit up to the
// hard one when it is lower. Fails with "the open-files limit is N" when even
// the hard limit is lower.
Result<void> ensure_open_files(std::uint64_t needed);

}  // namespace qb
