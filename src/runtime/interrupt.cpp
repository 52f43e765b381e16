#include "runtime/interrupt.h"

#include <csignal>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb {

boost::asio::awaitable<std::optional<std::string>> wait_for_interrupt() {
    // Kept alive for the rest of the process: a second interrupt during
    // shutdown must neither shorten the drain nor end the process.
    static std::shared_ptr<boost::asio::signal_set> signals;
    boost::system::error_code ec;
    signals = std::make_shared<boost::asio::signal_set>(co_await boost::asio::this_coro::executor);
    signals->add(SIGINT, ec);
    if (ec) co_return ec.message();
    co_await signals->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

}  // namespace qb
