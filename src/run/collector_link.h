// A run's collector, when one is configured: the actor's sending handle,
// owned by the run (which lends it to its statistics task and closes it at the
// end), and how long the end of the run waits for the actor to deliver.
#pragma once

#include <chrono>
#include <optional>

#include "collector/post_actor.h"
#include "collector/post_config.h"

namespace qb {

struct CollectorLink {
    PostSender sender;
    std::chrono::seconds grace{0};
};

std::optional<CollectorLink> start_collector(const std::optional<PostConfig>& config);

}  // namespace qb
