#include "run/collector_link.h"

#include <memory>

#include "collector/post_actor.h"

namespace qb {

CollectorLink start_collector(const std::optional<PostConfig>& config) {
    if (!config) return {};
    // Shared so that the offer stays copyable; the last copy closes the queue.
    auto sender = std::make_shared<PostSender>(start_post_actor(*config));
    CollectorLink link;
    link.drain = CollectorDrain{sender->ended_probe(), delivery_grace(*config)};
    link.offer.periodic = [sender](std::string text) { return sender->offer(std::move(text)); };
    link.offer.final_record = [sender](std::string text) { return sender->offer_replacing_oldest(std::move(text)); };
    return link;
}

}  // namespace qb
