#include "client/probe.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <variant>

#include <sys/epoll.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/os_error.h"
#include "common/random.h"
#include "protocol/tracer_packet.h"
#include "runtime/event_loop.h"
#include "socket/resolve.h"
#include "socket/udp_socket.h"

namespace qb {

namespace {

// Logged here, at ERROR, and not printed again: the run ends with status 1.
Failure connection_error(const Failure& failure) {
    QB_LOG(Error, Client, fmt::format("Probe connection error: {}", failure.message));
    return Failure{failure.message, false, true};
}

// Connects to "{target}:{port}", trying every resolved address in order.
Result<void> connect_any(UdpSocket& socket, const std::string& target, std::uint16_t port) {
    auto resolved = resolve_udp(target, std::to_string(port));
    if (!resolved) return resolved.error();
    if (resolved->empty()) return Failure{"could not resolve to any address"};
    Result<void> connected;
    for (const auto& ep : *resolved) {
        connected = socket.connect(ep);
        if (connected) break;
    }
    return connected;
}

// Readiness of the probe's socket, as the loop reports it: set on an edge,
// cleared by a read that finds the socket empty.
struct ReadableFlag final : IoHandler {
    bool readable = false;
    void on_io(std::uint32_t) override { readable = true; }
};

}  // namespace

Result<PortRange> probe_server(EventLoop& loop, const std::string& target, const Endpoint& resolved,
                               std::uint16_t base_port, std::uint64_t key, std::optional<std::uint8_t> dscp,
                               ProbeProgress& progress) {
    // Made as the sessions' sockets are, without their buffer sizes.
    auto made = create_udp_socket(Endpoint::any(resolved.is_v6()), std::nullopt, std::nullopt);
    if (!made) return connection_error(made.error());
    UdpSocket socket = std::move(made).value();
    const int fd = socket.fd();
    const std::string target_addr = fmt::format("{}:{}", target, base_port);
    if (auto connected = connect_any(socket, target, base_port); !connected) return connection_error(connected.error());
    if (dscp) {
        if (auto marked = set_dscp(socket, *dscp); !marked) return connection_error(marked.error());
    }
    ReadableFlag ready;
    ready.readable = true;  // nothing read yet
    loop.add(fd, ready);
    struct Unregister {
        EventLoop& loop;
        int fd;
        ReadableFlag& handler;
        ~Unregister() { loop.remove(fd, handler); }
    } unregister{loop, fd, ready};

    const std::uint64_t payload = random_u64();
    std::uint8_t probe[kTracerSize];
    TracerPacket{0, key, payload, 0}.encode(probe);
    std::uint8_t buf[kTracerSize] = {};

    // Missed ticks are not skipped: an overdue tick is served at once.
    auto deadline = SteadyClock::now();

    while (true) {
        // Waiting for readability consumes nothing, so whichever of the tick
        // and the datagram comes first, no datagram is lost.
        if (SteadyClock::now() < deadline) loop.run_until([&] { return ready.readable; }, deadline);
        const bool tick_due = SteadyClock::now() >= deadline;
        ssize_t n = ready.readable ? ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) : -1;
        const int recv_errno = ready.readable ? errno : EAGAIN;
        const bool datagram = !(n < 0 && (recv_errno == EAGAIN || recv_errno == EWOULDBLOCK));
        if (!datagram) ready.readable = false;

        // When both are ready, either may be looked at first.
        const bool tick_first = tick_due && (!datagram || (random_u64() & 1));
        for (int step = 0; step < 2; ++step) {
            const bool do_tick = (step == 0) == tick_first;
            if (do_tick) {
                if (!tick_due) continue;
                deadline += std::chrono::seconds(1);
                progress.sent.fetch_add(1, std::memory_order_relaxed);
                ssize_t sent = ::send(fd, probe, sizeof probe, MSG_DONTWAIT);
                if (sent >= 0) {
                    QB_LOG(Info, Client, fmt::format("Probe sent {} bytes", sent),
                           log::display("target_addr", target_addr));
                } else {
                    QB_LOG(Error, Client, fmt::format("Probe send error: {}", os_error_text(errno)));
                    loop.run_until([] { return false; }, SteadyClock::now() + std::chrono::seconds(1));
                }
                continue;
            }
            if (!datagram) continue;
            if (n < 0) {
                QB_LOG(Error, Client, fmt::format("Probe receive error: {}", os_error_text(recv_errno)));
                continue;
            }
            const auto [check, echo] = check_echo(buf, static_cast<std::size_t>(n), key, payload);
            if (check == TracerCheck::TooShort) {
                QB_LOG(Error, Client, fmt::format("Probe decode error: {}", kDecodeErrorText));
                continue;
            }
            if (check == TracerCheck::WrongKey) {
                QB_LOG(Error, Client, "Invalid key in probe response");
                continue;
            }
            if (check == TracerCheck::WrongPayload) {
                QB_LOG(Error, Client, "Invalid payload in probe response");
                continue;
            }
            auto [first, last] = ports_from_field(echo.ports);
            QB_LOG(Info, Client, fmt::format("Probe response ports {} to {}", first, last));
            progress.answered.store(true, std::memory_order_relaxed);
            return PortRange{first, last};
        }
    }
}

}  // namespace qb
