/*
 * Resolves a UDP host and port on the calling coroutine's executor, returning every endpoint the
 * resolver gave, in its order, or the error's message text instead of an exception.
 */
#include "runtime/resolve.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb {

boost::asio::awaitable<std::variant<std::vector<boost::asio::ip::udp::endpoint>, std::string>> resolve_udp(
    const std::string& host, const std::string& port) {
    using boost::asio::ip::udp;
    udp::resolver resolver(co_await boost::asio::this_coro::executor);
    // Filled by redirect_error instead of a throw; numeric_service below means the port string
    // must be a number, never a service name.
    boost::system::error_code ec;
    // No AI_ADDRCONFIG: a host with only loopback IPv6 must still resolve "::1".
    auto results = co_await resolver.async_resolve(host, port, udp::resolver::numeric_service,
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return ec.message();
    std::vector<udp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    co_return out;
}

}  // namespace qb
