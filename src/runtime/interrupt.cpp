#include "runtime/interrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <system_error>

#include "runtime/event_loop.h"

namespace qb {
namespace {

std::atomic<unsigned> g_received{0};
std::atomic<unsigned> g_reloads{0};
int g_wake_fd = -1;

// Any thread may take the signal: the handler only counts it and wakes the
// control loop, both async-signal-safe.
void on_signal(int signo) {
    const int saved = errno;
    (signo == SIGHUP ? g_reloads : g_received).fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    (void)!::write(g_wake_fd, &one, sizeof one);
    errno = saved;
}

class SignalWake final : public IoHandler {
public:
    void on_io(std::uint32_t) override {
        std::uint64_t count;
        while (::read(g_wake_fd, &count, sizeof count) > 0) {
        }
    }
};

Result<void> install(std::initializer_list<int> signals) {
    if (g_wake_fd < 0) return Failure{"no signal descriptor"};
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : signals) {
        if (::sigaction(signo, &action, nullptr) != 0) return Failure{std::strerror(errno)};
    }
    return {};
}

}  // namespace

void prepare_interrupts(EventLoop& control) {
    static SignalWake wake;
    if (g_wake_fd >= 0) return;
    g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_wake_fd < 0) throw std::system_error(errno, std::generic_category(), "signal eventfd");
    control.add(g_wake_fd, wake);
}

// A service manager, kill(1) and container runtimes stop a process with
// SIGTERM: it ends the run the same way, final record included.
Result<void> listen_for_interrupts() { return install({SIGINT, SIGTERM}); }

Result<void> wait_for_interrupt(EventLoop& control) {
    if (auto listening = listen_for_interrupts(); !listening) return listening;
    control.run_until([] { return interrupts_received() > 0; });
    return {};
}

Result<void> listen_for_reloads() { return install({SIGHUP}); }

unsigned interrupts_received() { return g_received.load(std::memory_order_relaxed); }
unsigned reloads_received() { return g_reloads.load(std::memory_order_relaxed); }

}  // namespace qb
