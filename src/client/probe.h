// The probe: one Tracer exchange with the server's first port before the
// sessions start, to learn the server's port range.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "run/run_plan.h"
#include "runtime/event_loop.h"
#include "socket/endpoint.h"
#include "socket/udp_socket.h"

namespace qb {

// How far the probe has got, for the metrics: written by the probe, read by
// scrapes on another thread.
struct ProbeProgress {
    std::atomic<std::uint64_t> sent{0};     // attempts to send a probe, failed sends included
    std::atomic<bool> answered{false};      // the server's answer arrived (or no probe is made)
};

struct ProbeParams {
    std::string target;  // as given: connected to "{target}:{base_port}", trying every address
    Endpoint resolved;   // its family is the socket's
    std::uint16_t base_port = 0;
    std::uint64_t key = 0;
    std::optional<std::uint8_t> dscp;  // marks every probe when given
};

// One server's probe on a loop, beside whatever else that loop runs: a probe
// now and one a second until a valid echo has arrived, each attempt counted
// in `progress`. The answer stops the probe and is handed to `answered` (on
// the loop, once); the owner destroys the probe afterwards, outside that call.
class Probe;
using ProbeAnswered = std::function<void(PortRange)>;

// A socket that cannot be bound or connected is logged at ERROR ("Probe
// connection error: ...") and fails as already logged.
Result<std::unique_ptr<Probe>> start_probe(EventLoop& loop, ProbeParams params, ProbeProgress& progress,
                                           ProbeAnswered answered);

// Returns the server's port range once a valid echo has arrived, running
// `loop` (the control loop) until then. Fails as start_probe does.
Result<PortRange> probe_server(EventLoop& loop, ProbeParams params, ProbeProgress& progress);

class Probe final : private IoHandler {
public:
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

private:
    friend Result<std::unique_ptr<Probe>> start_probe(EventLoop&, ProbeParams, ProbeProgress&, ProbeAnswered);
    Probe(EventLoop& loop, UdpSocket socket, ProbeParams params, ProbeProgress& progress, ProbeAnswered answered);

    void on_io(std::uint32_t events) override;
    void send_probe();
    void stop();

    EventLoop& loop_;
    UdpSocket socket_;
    ProbeParams params_;
    ProbeProgress& progress_;
    ProbeAnswered answered_;
    std::string target_addr_;  // "{target}:{base_port}", as logged
    std::uint64_t payload_;
    Timer timer_;
    SteadyTime due_;
    bool watching_ = false;
};

}  // namespace qb
