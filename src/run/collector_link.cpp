/*
 * Starts the post actor with its delivery grace, only when configured.
 */
#include "run/collector_link.h"

namespace qb {

std::optional<CollectorLink> start_collector(const std::optional<PostConfig>& config) {
    if (!config) return std::nullopt;
    return CollectorLink{start_post_actor(*config), delivery_grace(*config)};
}

}  // namespace qb
