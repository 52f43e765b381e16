// A client session driven through its entry points by the test itself (its
// loop is never run after the start): a send tick, the echo read, and the
// round trip timed by the kernel's receive stamp or by the clock.
#include "client/client_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "protocol/tracer_packet.h"
#include "socket/resolve.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

Endpoint loopback() { return resolve_udp("127.0.0.1", "0")->front(); }

// The far end: a bound socket that echoes what it is sent when asked to.
struct Peer {
    UdpSocket socket = create_udp_socket(loopback(), std::nullopt, std::nullopt).value();

    // Waits (bounded) for one datagram and sends it back to its sender.
    TracerPacket echo_one() {
        std::uint8_t buf[kTracerSize] = {};
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        for (int i = 0; i < 2000; ++i) {
            const ssize_t n = ::recvfrom(socket.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n == static_cast<ssize_t>(kTracerSize)) {
                EXPECT_EQ(::sendto(socket.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), len),
                          static_cast<ssize_t>(kTracerSize));
                return TracerPacket::decode_unchecked(buf);
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "no Tracer arrived";
        return {};
    }
};

struct Driven {
    EventLoop loop;
    Peer peer;
    std::shared_ptr<ClientSessionStats> stats = make_client_session_stats();
    std::shared_ptr<ClientSession> session;
    int fd = -1;  // the session's socket, for its options

    explicit Driven(bool kernel_timestamps, std::shared_ptr<HopPath> hops = nullptr) {
        auto made = create_udp_socket(loopback(), std::nullopt, std::nullopt).value();
        EXPECT_TRUE(made.connect(peer.socket.local_endpoint()));
        fd = ::dup(made.fd());
        ClientSessionParams params{.target_addr = peer.socket.local_endpoint(),
                                   .key = 42,
                                   .rate = 10,
                                   .ring_capacity = 50,
                                   .histogram = nullptr,
                                   .kernel_timestamps = kernel_timestamps,
                                   .start_delay = std::chrono::nanoseconds::zero(),
                                   .hops = std::move(hops)};
        session = std::make_shared<ClientSession>(loop, std::move(made), Clock::create(), stats, params);
        session->start();
        // One turn runs the start: the session is registered and its first tick scheduled.
        loop.run_until([&] { return session->due().has_value(); }, SteadyClock::now() + 2s);
    }
    ~Driven() {
        session->cancel();
        session->join(loop, 2s);
        ::close(fd);
    }
};

TEST(ClientSession, HopProbesOnlyWithTheOptionAndAProbesEchoIsTheDestinationsAnswer) {
    // An emulator that does not pass the option on (the arm64 tests run
    // under qemu-user) runs the case without --hops only.
    const auto error_queue_offered = [] {
        auto s = create_udp_socket(loopback(), std::nullopt, std::nullopt).value();
        int on = 1;
        socklen_t len = sizeof on;
        return ::setsockopt(s.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0 &&
               ::getsockopt(s.fd(), IPPROTO_IP, IP_RECVERR, &on, &len) == 0 && on == 1;
    }();
    for (const bool with_hops : {false, true}) {
        SCOPED_TRACE(with_hops ? "--hops" : "without --hops");
        if (with_hops && !error_queue_offered) continue;
        auto path = with_hops ? std::make_shared<HopPath>() : nullptr;
        Driven d(false, path);
        // Without the option the socket's error reporting is as it always was.
        int on = -1;
        socklen_t len = sizeof on;
        ASSERT_EQ(::getsockopt(d.fd, IPPROTO_IP, IP_RECVERR, &on, &len), 0);
        EXPECT_EQ(on, with_hops ? 1 : 0);
        if (!with_hops) continue;

        // TTLs 1 and 2 asked for: on loopback both reach the far end, which
        // echoes them like Tracers; they count as the destination's answers
        // and never as Tracers.
        path->requested = 0b11;
        d.session->on_due();
        const TracerPacket p1 = d.peer.echo_one(), p2 = d.peer.echo_one(), tracer = d.peer.echo_one();
        EXPECT_TRUE(is_probe_sequence(p1.sequence) && is_probe_sequence(p2.sequence));
        EXPECT_EQ(probe_ttl(p1.sequence) + probe_ttl(p2.sequence), 3);
        EXPECT_EQ(tracer.sequence, 1u);
        EXPECT_NE(p1.payload, tracer.payload);  // a payload word of their own
        std::this_thread::sleep_for(20ms);
        d.session->on_readable();
        EXPECT_EQ(d.stats->sent.load(), 1u);
        EXPECT_EQ(d.stats->received.load(), 1u);
        EXPECT_EQ(path->destination_ttl(), 1);
        const auto hops = path->read();
        ASSERT_EQ(hops.size(), 1u);
        EXPECT_EQ(hops[0].sent, 2u);
        EXPECT_EQ(hops[0].answered, 2u);
        EXPECT_EQ(hops[0].address.text(), "127.0.0.1");
        EXPECT_EQ(path->requested.load(), 0u);
    }
}

TEST(ClientSession, EntryPointsSendMatchAndTimeTheEcho) {
    struct Case {
        bool kernel_timestamps;
        const char* what;
    };
    // Where the system has no receive stamps (qemu-user does not pass the
    // option on), the session times by the clock; that case is still run.
    const bool stamps_offered =
        receive_kernel_timestamps(create_udp_socket(loopback(), std::nullopt, std::nullopt).value()).has_value();
    for (const Case c : {Case{true, "kernel stamp"}, Case{false, "clock after the read"}}) {
        SCOPED_TRACE(c.what);
        if (c.kernel_timestamps && !stamps_offered) continue;
        Driven d(c.kernel_timestamps);
        ASSERT_TRUE(d.session->due().has_value());
        const auto first_due = *d.session->due();

        // A first exchange. The kernel turns receive stamps on for the whole
        // system a moment after the first socket asks (and stamps a datagram
        // that arrived before at the read), so only the second is timed.
        d.session->on_due();
        EXPECT_EQ(d.stats->sent.load(), 1u);
        // The next tick is one period (100 ms at 10/s) later, on the grid.
        ASSERT_TRUE(d.session->due().has_value());
        EXPECT_GT(*d.session->due(), first_due);
        const TracerPacket first = d.peer.echo_one();
        EXPECT_EQ(first.sequence, 1u);
        EXPECT_EQ(first.key, 42u);
        std::this_thread::sleep_for(20ms);
        d.session->on_readable();
        EXPECT_EQ(d.stats->received.load(), 1u);
        const std::uint64_t first_rtt = d.stats->rtt_sum_ns.load();

        d.session->on_due();
        EXPECT_EQ(d.peer.echo_one().sequence, 2u);
        // The echo waits 60 ms in the socket before the session reads it.
        std::this_thread::sleep_for(60ms);
        d.session->on_readable();
        EXPECT_EQ(d.stats->received.load(), 2u);
        EXPECT_EQ(d.stats->rtt_count.load(), 2u);
        const auto rtt = std::chrono::nanoseconds(d.stats->rtt_sum_ns.load() - first_rtt);
        if (c.kernel_timestamps) {
            // Stamped on arrival: the wait in the socket is not in the round trip.
            EXPECT_LT(rtt, 30ms);
            EXPECT_EQ(d.session->stamp_fallbacks(), 0u);
        } else {
            EXPECT_GE(rtt, 60ms);
        }
        // Nothing more to read: the session stays as it is.
        d.session->on_readable();
        EXPECT_EQ(d.stats->received.load(), 2u);
    }
}

TEST(ClientSession, ASessionWithoutRateOrRingCapacityIsRefused) {
    // Start-up never plans either as zero; a session given one is a
    // programming error, refused before anything is scheduled.
    for (auto [rate, capacity] : {std::pair{0u, 10u}, std::pair{10u, 0u}}) {
        EventLoop loop;
        auto socket = create_udp_socket(loopback(), std::nullopt, std::nullopt).value();
        ClientSessionParams params{.target_addr = loopback(), .key = 1, .rate = rate, .ring_capacity = capacity,
                                   .histogram = nullptr, .kernel_timestamps = true,
                                   .start_delay = std::chrono::nanoseconds::zero(), .hops = nullptr};
        EXPECT_THROW(ClientSession(loop, std::move(socket), Clock::create(), make_client_session_stats(), params),
                     std::invalid_argument);
    }
}

}  // namespace
}  // namespace qb
