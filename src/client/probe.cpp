/*
 * Learns a server's port range by exchanging one Tracer with its first port. The constructor
 * registers the connected socket with the loop and schedules the first send for now, so the first
 * probe leaves on the loop's next turn. send_probe() then sends one probe a second, and on_io()
 * drains the socket until a reply passes check_echo against the key and this probe's random
 * payload. stop() cancels the timer and unregisters the socket; it runs both on the answer and in
 * the destructor. start_probe() builds the socket, and probe_server() runs the loop until the
 * callback has stored the range.
 */
#include "client/probe.h"

#include <sys/socket.h>

#include <algorithm>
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
    // The port goes to the resolver as a service string.
    auto resolved = resolve_udp(target, std::to_string(port));
    if (!resolved) return resolved.error();
    // A lookup that succeeds with no addresses is turned into a failure here, so the loop below
    // always runs at least once.
    if (resolved->empty()) return Failure{"could not resolve to any address"};
    Result<void> connected;
    // The first address that connects wins. When every address fails, the last one's failure is
    // returned; for example, with two addresses where only the second connects, the result is
    // success.
    for (const auto& ep : *resolved) {
        connected = socket.connect(ep);
        if (connected) break;
    }
    return connected;
}

}  // namespace

// target_addr_ is formatted from params_ and not from the moved-from argument; this works because
// params_ is declared before target_addr_. payload_ is random for each probe, so an echo of
// another probe's Tracer fails the payload check.
Probe::Probe(EventLoop& loop, UdpSocket socket, ProbeParams params, ProbeProgress& progress, ProbeAnswered answered)
    : loop_(loop), socket_(std::move(socket)), params_(std::move(params)), progress_(progress),
      answered_(std::move(answered)), target_addr_(fmt::format("{}:{}", params_.target, params_.base_port)),
      payload_(random_u64()), timer_([this] { send_probe(); }), due_(SteadyClock::now()) {
    // watching_ records the registration, so stop() unregisters the socket only once, whether it
    // was called from on_io or from the destructor.
    loop_.add(socket_.fd(), *this);
    watching_ = true;
    loop_.schedule(timer_, due_);
}

Probe::~Probe() { stop(); }

void Probe::stop() {
    loop_.cancel(timer_);
    if (watching_) loop_.remove(socket_.fd(), *this);
    watching_ = false;
}

// Missed ticks are not skipped: an overdue probe is sent at once.
void Probe::send_probe() {
    // The next due time is counted from the previous one, not from now. For example, if due_ was
    // 10 s and the handler runs at 13.2 s, the probes due at 11, 12 and 13 s go out at once, and
    // only the 14 s one waits.
    due_ += std::chrono::seconds(1);
    std::uint8_t probe[kTracerSize];
    TracerPacket{0, params_.key, payload_, 0}.encode(probe);
    // The attempt is counted before send(), so failed sends are counted as well.
    progress_.sent.fetch_add(1, std::memory_order_relaxed);
    ssize_t sent = ::send(socket_.fd(), probe, sizeof probe, MSG_DONTWAIT);
    if (sent >= 0) {
        QB_LOG(Info, Client, fmt::format("Probe sent {} bytes", sent), log::display("target_addr", target_addr_));
    } else {
        QB_LOG(Error, Client, fmt::format("Probe send error: {}", os_error_text(errno)));
        // A second's pause after a failed send, as after a sent probe.
        due_ = std::max(due_, SteadyClock::now() + std::chrono::seconds(1));
    }
    loop_.schedule(timer_, due_);
}

// Reads until the socket is empty (it is watched edge-triggered) or the answer has come.
void Probe::on_io(std::uint32_t) {
    std::uint8_t buf[kTracerSize] = {};
    while (watching_) {
        const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            // An interrupted read is retried. Other errors are logged, and the loop reads again
            // until the socket reports it is empty.
            if (err == EINTR) continue;
            QB_LOG(Error, Client, fmt::format("Probe receive error: {}", os_error_text(err)));
            continue;
        }
        const auto [check, echo] = check_echo(buf, static_cast<std::size_t>(n), params_.key, payload_);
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
        // Order matters here: mark the answer, stop the timer and the watching, then hand over the
        // range. Nothing touches a member after the callback, because the owner may destroy the
        // probe once the callback has returned.
        progress_.answered.store(true, std::memory_order_relaxed);
        stop();
        answered_(PortRange{first, last});
        return;
    }
}

Result<std::unique_ptr<Probe>> start_probe(EventLoop& loop, ProbeParams params, ProbeProgress& progress,
                                           ProbeAnswered answered) {
    // Made as the sessions' sockets are, without their buffer sizes.
    auto made = create_udp_socket(Endpoint::any(params.resolved.is_v6()), std::nullopt, std::nullopt);
    if (!made) return connection_error(made.error());
    UdpSocket socket = std::move(made).value();
    if (auto connected = connect_any(socket, params.target, params.base_port); !connected)
        return connection_error(connected.error());
    if (params.dscp) {
        if (auto marked = set_dscp(socket, *params.dscp); !marked) return connection_error(marked.error());
    }
    // new is used rather than make_unique because the constructor is private and only start_probe
    // is a friend.
    return std::unique_ptr<Probe>(
        new Probe(loop, std::move(socket), std::move(params), progress, std::move(answered)));
}

Result<PortRange> probe_server(EventLoop& loop, ProbeParams params, ProbeProgress& progress) {
    std::optional<PortRange> range;
    // The range is set only by this callback, which runs on `loop`. The probe is destroyed when
    // this function returns, after the callback has finished.
    auto probe = start_probe(loop, std::move(params), progress, [&](PortRange r) { range = r; });
    if (!probe) return probe.error();
    loop.run_until([&] { return range.has_value(); });
    return *range;
}

}  // namespace qb
