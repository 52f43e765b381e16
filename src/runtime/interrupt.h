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

// Installs the handler of both signals (from then on they are counted, not
// fatal), or fails when it cannot be installed.
Result<void> listen_for_interrupts();

// listen_for_interrupts, then runs `control` until either signal has arrived.
Result<void> wait_for_interrupt(EventLoop& control);

// Installs the handler of SIGHUP, the reload request of a long-running
// process (by default it would end the process).
Result<void> listen_for_reloads();
// SIGHUPs received since listen_for_reloads; each wakes the control loop.
unsigned reloads_received();

// Signals received since the wait began (the first included), so the end of
// a run can give up waiting when a second one comes.
unsigned interrupts_received();

}  // namespace qb
