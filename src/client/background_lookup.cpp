#include "client/background_lookup.h"

#include <mutex>
#include <thread>

#include "runtime/event_loop.h"
#include "socket/resolve.h"

namespace qb {

struct BackgroundLookup::State {
    std::mutex mutex;  // between the lookup's thread and the loop's
    bool abandoned = false;
    EventLoop* loop;
    LookupDone done;
};

BackgroundLookup::~BackgroundLookup() {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
}

std::unique_ptr<BackgroundLookup> lookup_in_background(EventLoop& loop, std::string target, LookupDone done) {
    auto state = std::make_shared<BackgroundLookup::State>();
    state->loop = &loop;
    state->done = std::move(done);
    // Detached: the system resolver cannot be interrupted, and once the
    // handle is gone its answer is not wanted. It never touches the loop
    // after that (the loop outlives every handle).
    std::thread([state, target = std::move(target)] {
        auto resolved = resolve_target(target);
        std::lock_guard lock(state->mutex);
        if (state->abandoned) return;
        state->loop->post([state, resolved = std::move(resolved)]() mutable {
            if (!state->abandoned) state->done(std::move(resolved));
        });
    }).detach();
    return std::make_unique<BackgroundLookup>(state);
}

}  // namespace qb
