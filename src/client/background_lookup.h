// A target's host name looked up on a thread of its own, so that a slow or dead name
// server holds up nothing but that name: the answer is posted to a loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "runtime/event_loop.h"
#include "socket/endpoint.h"

namespace qb {


using LookupDone = std::function<void(Result<std::vector<Endpoint>>)>;

// Owns a lookup in flight. Destroying it (on the loop's thread) drops an
// answer still to come; the thread then ends on its own.
class BackgroundLookup {
public:
    struct State;
    explicit BackgroundLookup(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~BackgroundLookup();
    BackgroundLookup(const BackgroundLookup&) = delete;
    BackgroundLookup& operator=(const BackgroundLookup&) = delete;

private:
    std::shared_ptr<State> state_;
};

// Resolves `target` as resolve_target does and calls `done` on `loop` with
// the result (once, unless the handle was destroyed first).
std::unique_ptr<BackgroundLookup> lookup_in_background(EventLoop& loop, std::string target, LookupDone done);

}  // namespace qb
