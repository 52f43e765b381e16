#include "client/probe.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/output.h"
#include "protocol/tracer_packet.h"
#include "common/os_error.h"
#include "common/random.h"
#include "socket/udp_socket.h"
#include "runtime/resolve.h"

namespace qb {

using boost::asio::ip::udp;

namespace {

[[noreturn]] void connection_error(const std::string& error) {
    QB_LOG(Error, Client, fmt::format("Probe connection error: {}", error));
    exit_now(1);
}

// Connects to "{target}:{port}", trying every resolved address in order.
boost::asio::awaitable<std::optional<std::string>> connect_any(udp::socket& socket, const std::string& target,
                                                               std::uint16_t port) {
    auto resolved = co_await resolve_udp(target, std::to_string(port));
    if (auto* error = std::get_if<std::string>(&resolved)) co_return *error;
    const auto& addresses = std::get<0>(resolved);
    if (addresses.empty()) co_return std::string("could not resolve to any address");
    std::string last_error;
    for (const auto& ep : addresses) {
        boost::system::error_code ec;
        socket.connect(ep, ec);
        if (!ec) co_return std::nullopt;
        last_error = os_error_text(ec.value());
    }
    co_return last_error;
}

}  // namespace

boost::asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> probe_server(const std::string& target,
                                                                             const boost::asio::ip::address& resolved,
                                                                             std::uint16_t base_port,
                                                                             std::uint64_t key,
                                                                             std::optional<std::uint8_t> dscp) {
    auto ex = co_await boost::asio::this_coro::executor;
    udp::socket socket(ex);
    const udp::endpoint local(resolved.is_v6() ? udp::v6() : udp::v4(), 0);
    boost::system::error_code ec;
    socket.open(local.protocol(), ec);
    if (!ec) socket.bind(local, ec);
    if (ec) connection_error(os_error_text(ec.value()));
    const std::string target_addr = fmt::format("{}:{}", target, base_port);
    if (auto error = co_await connect_any(socket, target, base_port)) connection_error(*error);
    socket.non_blocking(true, ec);
    if (dscp) {
        if (auto error = set_dscp(socket, *dscp)) connection_error(*error);
    }

    const std::uint64_t payload = random_u64();
    std::uint8_t probe[kTracerSize];
    TracerPacket{0, key, payload, 0}.encode(probe);
    std::uint8_t buf[kTracerSize] = {};

    // Missed ticks are not skipped: an overdue tick is served at once.
    boost::asio::steady_timer timer(ex);
    auto deadline = std::chrono::steady_clock::now();

    while (true) {
        if (std::chrono::steady_clock::now() < deadline) {
            timer.expires_at(deadline);
            // Waiting for readability consumes nothing, so the loser of this
            // race loses no datagram.
            co_await boost::asio::experimental::make_parallel_group(
                timer.async_wait(boost::asio::deferred),
                socket.async_wait(udp::socket::wait_read, boost::asio::deferred))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        }
        const bool tick_due = std::chrono::steady_clock::now() >= deadline;
        ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        const int recv_errno = errno;
        const bool datagram = !(n < 0 && (recv_errno == EAGAIN || recv_errno == EWOULDBLOCK));

        // When both are ready, either may be looked at first.
        const bool tick_first = tick_due && (!datagram || (random_u64() & 1));
        for (int step = 0; step < 2; ++step) {
            const bool do_tick = (step == 0) == tick_first;
            if (do_tick) {
                if (!tick_due) continue;
                deadline += std::chrono::seconds(1);
                ssize_t sent = ::send(socket.native_handle(), probe, sizeof probe, MSG_DONTWAIT);
                if (sent >= 0) {
                    QB_LOG(Info, Client, fmt::format("Probe sent {} bytes", sent),
                           log::display("target_addr", target_addr));
                } else {
                    QB_LOG(Error, Client, fmt::format("Probe send error: {}", os_error_text(errno)));
                    timer.expires_after(std::chrono::seconds(1));
                    boost::system::error_code ignored;
                    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
                }
                continue;
            }
            if (!datagram) continue;
            if (n < 0) {
                QB_LOG(Error, Client, fmt::format("Probe receive error: {}", os_error_text(recv_errno)));
                continue;
            }
            if (static_cast<std::size_t>(n) < kTracerSize) {
                QB_LOG(Error, Client, fmt::format("Probe decode error: {}", kDecodeErrorText));
                continue;
            }
            TracerPacket echo = TracerPacket::decode_unchecked(buf);
            if (echo.key != key) {
                QB_LOG(Error, Client, "Invalid key in probe response");
                continue;
            }
            if (echo.payload != payload) {
                QB_LOG(Error, Client, "Invalid payload in probe response");
                continue;
            }
            auto [first, last] = ports_from_field(echo.ports);
            QB_LOG(Info, Client, fmt::format("Probe response ports {} to {}", first, last));
            co_return std::pair{first, last};
        }
    }
}

}  // namespace qb
