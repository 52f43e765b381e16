// A run's side of the collector: the offer its statistics task makes (holding
// the actor's only sender, so the queue closes when the task ends) and what the
// end of the run waits for. Both empty when no collector is configured.
#pragma once

#include <optional>

#include "collector/post_config.h"
#include "run/run_end.h"
#include "run/stats_task.h"

namespace qb {

struct CollectorLink {
    RecordOffer offer;
    std::optional<CollectorDrain> drain;
};

CollectorLink start_collector(const std::optional<PostConfig>& config);

}  // namespace qb
