// The result of one attempt to post a record.
#pragma once

#include <cstdint>
#include <string>

namespace qb {

enum class PostOutcomeKind {
    Delivered,   // any status outside 400-599
    Overloaded,  // 503 with a usable Retry-After: retry_after_secs
    Rejected,    // 400-499: reason; the record is dropped
    Retryable,   // no response, or 500-599: reason; back off and retry
};

struct PostOutcome {
    PostOutcomeKind kind = PostOutcomeKind::Delivered;
    std::uint64_t retry_after_secs = 0;
    std::string reason;
};

}  // namespace qb
