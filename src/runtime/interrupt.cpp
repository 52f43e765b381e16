#include "runtime/interrupt.h"

#include <atomic>
#include <csignal>
#include <exception>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb {
namespace {

std::atomic<unsigned> g_received{0};

// Counts every later signal (and so absorbs it) for the rest of the process.
void count_later_signals(const std::shared_ptr<boost::asio::signal_set>& signals) {
    signals->async_wait([signals](const boost::system::error_code& ec, int) {
        if (ec) return;
        g_received.fetch_add(1, std::memory_order_relaxed);
        count_later_signals(signals);
    });
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> wait_for_interrupt() {
    // Kept alive for the rest of the process: a second interrupt during
    // shutdown must not end the process by the default action.
    static std::shared_ptr<boost::asio::signal_set> signals;
    boost::system::error_code ec;
    try {
        signals = std::make_shared<boost::asio::signal_set>(co_await boost::asio::this_coro::executor);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    // A service manager, kill(1) and container runtimes stop a process with
    // SIGTERM: it ends the run the same way, final record included.
    for (int signo : {SIGINT, SIGTERM}) {
        signals->add(signo, ec);
        if (ec) co_return ec.message();
    }
    co_await signals->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    g_received.fetch_add(1, std::memory_order_relaxed);
    count_later_signals(signals);
    co_return std::nullopt;
}

unsigned interrupts_received() { return g_received.load(std::memory_order_relaxed); }

}  // namespace qb
