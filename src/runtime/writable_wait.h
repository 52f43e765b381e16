// The one way a session waits for its socket to take a send that found the
// send buffer full (EAGAIN): watch the descriptor for writability until then,
// and stop watching at once, since a socket is writable nearly always.
#pragma once

#include "runtime/event_loop.h"

namespace qb {

class WritableWait {
public:
    bool waiting() const { return waiting_; }

    // A send found the buffer full: `handler` hears EPOLLOUT on `fd` once it drains.
    void start(EventLoop& loop, int fd, IoHandler& handler) {
        waiting_ = true;
        loop.want_writable(fd, handler, true);
    }

    // On EPOLLOUT: ends the wait and returns true, or false when none was
    // running (a writability report the handler did not ask for).
    bool finish(EventLoop& loop, int fd, IoHandler& handler) {
        if (!waiting_) return false;
        waiting_ = false;
        loop.want_writable(fd, handler, false);
        return true;
    }

private:
    bool waiting_ = false;
};

}  // namespace qb
