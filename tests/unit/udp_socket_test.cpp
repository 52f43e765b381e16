/*
 * Tests qb::create_udp_socket, which opens a non-blocking, close-on-exec UDP socket in the local
 * address's family and binds it. It can also set receive and send buffer sizes. On failure it
 * reports a message naming the step and the address, and no descriptor is left open. Helpers read
 * options back with getsockopt, count descriptors through /proc/self/fd and read kernel limits
 * from /proc/sys. WarningCapture switches logging to JSON with socket warnings admitted and
 * captures stderr, so warnings about capped buffer sizes can be inspected; its destructor resets
 * logging. Further tests cover receive_destination, Endpoint::is_any and endpoint_text.
 */
#include "socket/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "socket/resolve.h"

namespace {

using qb::Endpoint;
using qb::UdpSocket;

// Every entry under /proc/self/fd is a descriptor this process holds. Comparing counts taken
// before and after an operation shows whether that operation left one open.
std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

int int_option(int fd, int level, int option) {
    // The -1 start value is what the caller sees when getsockopt fails, besides the reported
    // failure.
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, option, &value, &len), 0) << std::strerror(errno);
    return value;
}

std::uint64_t read_proc_number(const char* path) {
    std::ifstream in(path);
    // If the file cannot be read or parsed, the result stays 0, which the buffer test rejects with
    // its ASSERT_GT.
    std::uint64_t v = 0;
    in >> v;
    return v;
}

// A literal address and port as the resolver gives them (scope ids included).
Endpoint ep(const char* addr, unsigned short port) {
    // Resolving goes through the resolver rather than parsing by hand, so results such as scope
    // ids match what production code gets. The first result is used.
    auto resolved = qb::resolve_udp(addr, std::to_string(port));
    EXPECT_TRUE(resolved) << addr;
    return resolved->front();
}

// Admits socket WARN events for the duration of a test and captures stderr,
// then resets the whole log pipeline (format, colour, levels), so no other
// test sees it.
class WarningCapture {
public:
    WarningCapture() {
        qb::log::install(qb::log::OutputFormat::Json, "quillbarrow::socket=warn", "1");
        testing::internal::CaptureStderr();
    }
    // The captured text is collected on the first call and cached, so a test may call finish and
    // the destructor can call it again without asking gtest a second time.
    std::string finish() {
        if (!done_) {
            text_ = testing::internal::GetCapturedStderr();
            done_ = true;
        }
        return text_;
    }
    ~WarningCapture() {
        finish();
        qb::log::reset();
    }

private:
    std::string text_;
    bool done_ = false;
};

class UdpSocketTest : public testing::Test {
protected:
    UdpSocket make(const Endpoint& local, std::optional<std::uint64_t> recv = std::nullopt,
                   std::optional<std::uint64_t> send = std::nullopt) {
        auto made = qb::create_udp_socket(local, recv, send);
        if (!made) {
            ADD_FAILURE() << made.error().message;
            // A default UdpSocket is returned so that the caller's is_open assertion reports the
            // failure.
            return UdpSocket();
        }
        return std::move(made).value();
    }
};

TEST_F(UdpSocketTest, FamilyBindingAndFlagsFollowTheLocalAddress) {
    struct Case {
        const char* addr;
        int family;
    };
    for (const Case& c : {Case{"127.0.0.1", AF_INET}, Case{"::1", AF_INET6}, Case{"0.0.0.0", AF_INET},
                          Case{"::", AF_INET6}}) {
        SCOPED_TRACE(c.addr);
        // Port 0 lets the kernel choose, so cases never collide over a fixed port.
        UdpSocket s = make(ep(c.addr, 0));
        ASSERT_TRUE(s.is_open());
        const int fd = s.fd();
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_DOMAIN), c.family);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_UDP);
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        // Bound before being handed over: the kernel picked a port.
        const Endpoint bound = s.local_endpoint();
        // The bound address must read back as the exact literal requested; only the port changes.
        EXPECT_EQ(qb::ip_text(bound), c.addr);
        EXPECT_NE(bound.port(), 0);
        // No other option touched.
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 0);
        // The wildcard keeps the system default for IPv4-mapped traffic
        // (binding a specific IPv6 address makes the kernel set V6ONLY itself).
        if (std::string_view(c.addr) == "::") {
            // For the IPv6 wildcard, V6ONLY must equal the system default from bindv6only, showing
            // that the option was left alone.
            EXPECT_EQ(static_cast<std::uint64_t>(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY)),
                      read_proc_number("/proc/sys/net/ipv6/bindv6only"));
        }
    }
}

TEST_F(UdpSocketTest, DestinationOfEachDatagramOnRequest) {
    struct Case {
        const char* addr;
        bool any;
    };
    for (const Case& c : {Case{"0.0.0.0", true}, Case{"::", true}, Case{"127.0.0.1", false}, Case{"::1", false},
                          Case{"::ffff:0.0.0.0", false}}) {
        SCOPED_TRACE(c.addr);
        // Only the two plain wildcards count as any-address, whatever the port. The IPv4-mapped
        // wildcard does not, and it is skipped before a socket is made.
        EXPECT_EQ(ep(c.addr, 0).is_any(), c.any);
        EXPECT_EQ(ep(c.addr, 9000).is_any(), c.any);
        if (std::string_view(c.addr).starts_with("::ffff")) continue;
        UdpSocket s = make(ep(c.addr, 0));
        ASSERT_TRUE(s.is_open());
        const bool v6 = s.local_endpoint().is_v6();
        // Packet info is off on a fresh socket, so a value of 1 afterwards can only come from
        // receive_destination.
        EXPECT_EQ(int_option(s.fd(), IPPROTO_IP, IP_PKTINFO), 0);
        EXPECT_TRUE(qb::receive_destination(s));
        // IPv4 in its own form on both families: a dual-stack socket takes IPv4 too.
        EXPECT_EQ(int_option(s.fd(), IPPROTO_IP, IP_PKTINFO), 1);
        if (v6) {
            EXPECT_EQ(int_option(s.fd(), IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
        }
    }
}

TEST_F(UdpSocketTest, ReturnedSocketCarriesDatagrams) {
    UdpSocket a = make(ep("127.0.0.1", 0));
    UdpSocket b = make(ep("127.0.0.1", 0));
    const Endpoint to = b.local_endpoint();
    // Datagrams go from a to b over loopback. b's bound endpoint is the destination, since the
    // kernel chose its port.
    ASSERT_EQ(::sendto(a.fd(), "ping", 4, 0, to.sa(), to.len), 4);
    char buf[8] = {};
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = -1;
    // Non-blocking: poll until the loopback datagram is there.
    for (int i = 0; i < 1000; ++i) {
        // Tries up to 1000 times with 1 ms sleeps, about one second, and stops at the first
        // datagram or at any error other than EAGAIN.
        n = ::recvfrom(b.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n >= 0 || errno != EAGAIN) break;
        ::usleep(1000);
    }
    ASSERT_EQ(n, 4) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // The sender address seen by b must equal a's bound endpoint, showing that a really was bound
    // before it sent.
    EXPECT_EQ(qb::endpoint_text(Endpoint::from(&from, from_len)), qb::endpoint_text(a.local_endpoint()));
}

TEST_F(UdpSocketTest, FailuresReportTheStepAndLeakNoDescriptor) {
    UdpSocket taken = make(ep("127.0.0.1", 0));
    const unsigned short port = taken.local_endpoint().port();
    UdpSocket taken6 = make(ep("::1", 0));
    const unsigned short port6 = taken6.local_endpoint().port();

    struct Case {
        Endpoint local;
        std::string expected;
    };
    // Binding a port held by a live socket fails with error 98 (in use). The documentation-range
    // addresses fail with 99 (not assignable). IPv6 addresses appear in brackets in the message.
    const Case cases[] = {
        {ep("127.0.0.1", port), fmt::format("Failed to bind 127.0.0.1:{}: Address already in use (os error 98)", port)},
        {ep("::1", port6), fmt::format("Failed to bind [::1]:{}: Address already in use (os error 98)", port6)},
        // TEST-NET addresses are never local.
        {ep("192.0.2.1", 9), "Failed to bind 192.0.2.1:9: Cannot assign requested address (os error 99)"},
        {ep("2001:db8::1", 9), "Failed to bind [2001:db8::1]:9: Cannot assign requested address (os error 99)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The count is taken per case, so each case shows on its own that the failed creation
        // closed its descriptor.
        const std::size_t before = open_fd_count();
        // Buffer sizes requested too, so the failure comes after every earlier step.
        auto made = qb::create_udp_socket(c.local, 4096, 4096);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message, c.expected);
        EXPECT_EQ(open_fd_count(), before);
    }
}

TEST_F(UdpSocketTest, NoRequestedSizesLeaveTheDefaults) {
    // A plain socket, opened and closed here, gives the kernel's default sizes to compare against.
    const int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(raw, 0);
    const int default_rcv = int_option(raw, SOL_SOCKET, SO_RCVBUF);
    const int default_snd = int_option(raw, SOL_SOCKET, SO_SNDBUF);
    ::close(raw);

    WarningCapture capture;
    UdpSocket s = make(ep("127.0.0.1", 0));
    EXPECT_EQ(int_option(s.fd(), SOL_SOCKET, SO_RCVBUF), default_rcv);
    EXPECT_EQ(int_option(s.fd(), SOL_SOCKET, SO_SNDBUF), default_snd);
    // With no sizes requested, nothing is set, so no capping warning can be logged.
    EXPECT_EQ(capture.finish(), "");
}

TEST_F(UdpSocketTest, BufferSizesAndCappedWarnings) {
    const std::uint64_t rmem_max = read_proc_number("/proc/sys/net/core/rmem_max");
    const std::uint64_t wmem_max = read_proc_number("/proc/sys/net/core/wmem_max");
    ASSERT_GT(rmem_max, 0u);
    ASSERT_GT(wmem_max, 0u);

    struct Case {
        const char* what;
        bool recv;
        std::uint64_t request;
        std::uint64_t expected_actual;  // Linux reports twice the size set
        bool warns;
    };
    // The kernel clamps the value set to the cap and reports it doubled. A request of 2*rmem_max
    // is clamped to rmem_max and read back as 2*rmem_max, equal to the request, so there is no
    // warning. One byte more reads back the same and warns. In every case here, a warning goes
    // with a reported size below the request. That includes 2^32+4096, which reaches the kernel as
    // 4096 and reads back as 8192.
    const Case cases[] = {
        {"small recv honoured", true, 4096, 8192, false},
        {"small send honoured", false, 4096, 8192, false},
        {"recv at twice the cap: reported equals request", true, 2 * rmem_max, 2 * rmem_max, false},
        {"recv above twice the cap", true, 2 * rmem_max + 1, 2 * rmem_max, true},
        {"send above twice the cap", false, 2 * wmem_max + 1, 2 * wmem_max, true},
        // Truncated to 32 bits: the kernel sees 4096.
        {"recv truncated to 32 bits", true, (std::uint64_t{1} << 32) + 4096, 8192, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WarningCapture capture;
        UdpSocket s = c.recv ? make(ep("127.0.0.1", 0), c.request, std::nullopt)
                               : make(ep("127.0.0.1", 0), std::nullopt, c.request);
        ASSERT_TRUE(s.is_open());
        const int option = c.recv ? SO_RCVBUF : SO_SNDBUF;
        EXPECT_EQ(static_cast<std::uint64_t>(int_option(s.fd(), SOL_SOCKET, option)), c.expected_actual);
        const std::string log = capture.finish();
        if (!c.warns) {
            EXPECT_EQ(log, "");
            continue;
        }
        const std::string kind = c.recv ? "recv" : "send";
        EXPECT_NE(log.find(kind + " buffer size capped by OS"), std::string::npos) << log;
        EXPECT_NE(log.find("WARN"), std::string::npos) << log;
        EXPECT_NE(log.find("quillbarrow::socket"), std::string::npos) << log;
        // The address as requested, before the kernel picked the port.
        EXPECT_NE(log.find("\"addr\":\"127.0.0.1:0\""), std::string::npos) << log;
        EXPECT_NE(log.find(fmt::format("\"requested_{}_buffer\":{}", kind, c.request)), std::string::npos) << log;
        EXPECT_NE(log.find(fmt::format("\"actual_{}_buffer\":{}", kind, c.expected_actual)), std::string::npos) << log;
        // Exactly one newline means exactly one log event for the one capped buffer.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
}

TEST(EndpointText, UsualTextForms) {
    struct Case {
        Endpoint endpoint;
        const char* text;
    };
    const Case cases[] = {
        {ep("1.2.3.4", 5), "1.2.3.4:5"},
        {ep("0.0.0.0", 0), "0.0.0.0:0"},
        {ep("::1", 5), "[::1]:5"},
        {ep("::", 0), "[::]:0"},
        {ep("2001:db8::10", 65535), "[2001:db8::10]:65535"},
        {ep("::ffff:10.0.0.1", 80), "[::ffff:10.0.0.1]:80"},
        {ep("fe80::1%3", 9), "[fe80::1%3]:9"},
    };
    // IPv6 endpoints are bracketed before the port. The scope id stays after the percent sign, and
    // mapped IPv4 keeps its dotted form.
    for (const auto& c : cases) EXPECT_EQ(qb::endpoint_text(c.endpoint), c.text);
}

}  // namespace
