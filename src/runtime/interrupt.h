// Waiting for SIGINT or SIGTERM. The handler is installed only when the wait
// begins, so an earlier signal still ends the process by its default action;
// once installed it stays for the life of the process and absorbs later ones.
#pragma once

#include "common/result.h"

namespace qb {

class EventLoop;

// Opens the descriptor through which signals wake `control` (by the runtime,
// once). Throws std::system_error when it cannot be had.
void prepare_interrupts(EventLoop& control);

// Runs `control` until either signal has arrived, or fails at once when the
// signals cannot be listened for.
Result<void> wait_for_interrupt(EventLoop& control);

// Signals received since the wait began (the first included), so the end of
// a run can give up waiting when a second one comes.
unsigned interrupts_received();

}  // namespace qb
