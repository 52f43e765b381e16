#include "socket/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/log.h"
#include "common/os_error.h"

namespace qb {

using boost::asio::ip::udp;

namespace {


std::string failure(const char* what, const udp::endpoint& local, int err) {
    return fmt::format("{} {}: {}", what, endpoint_text(local), os_error_text(err));
}

// Sets SO_RCVBUF or SO_SNDBUF and warns when the size read back is below the
// request. Returns 0, or the errno of a failed set; a failed read-back is not
// an error. The option travels as a C int: the request is truncated to 32
// bits and the reply widened with sign extension, as the kernel sees them.
int apply_buffer_size(int fd, int option, std::uint64_t requested, const udp::endpoint& local) {
    const int value = static_cast<int>(static_cast<std::uint32_t>(requested));
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return errno;

    int reported = 0;
    socklen_t len = sizeof reported;
    if (::getsockopt(fd, SOL_SOCKET, option, &reported, &len) != 0) return 0;
    const auto actual = static_cast<std::uint64_t>(static_cast<std::int64_t>(reported));
    // Linux reports twice the size set, so an honoured request never warns.
    if (requested > actual) {
        if (option == SO_RCVBUF) {
            QB_LOG(Warn, Socket, "recv buffer size capped by OS", log::display("addr", endpoint_text(local)),
                   log::num("requested_recv_buffer", requested), log::num("actual_recv_buffer", actual));
        } else {
            QB_LOG(Warn, Socket, "send buffer size capped by OS", log::display("addr", endpoint_text(local)),
                   log::num("requested_send_buffer", requested), log::num("actual_send_buffer", actual));
        }
    }
    return 0;
}

int bind_to(int fd, const udp::endpoint& local) {
    if (local.address().is_v4()) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(local.port());
        const auto bytes = local.address().to_v4().to_bytes();
        std::memcpy(&sin.sin_addr, bytes.data(), bytes.size());
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    }
    // The endpoint's storage is a sockaddr_in6; take the flow information
    // from it so that it reaches the bind unchanged.
    sockaddr_in6 stored{};
    std::memcpy(&stored, local.data(), std::min<std::size_t>(local.size(), sizeof stored));
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(local.port());
    sin6.sin6_flowinfo = stored.sin6_flowinfo;
    const auto v6 = local.address().to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&sin6.sin6_addr, bytes.data(), bytes.size());
    sin6.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
}

// Sets O_NONBLOCK unless already set. Returns 0 or the errno.
int make_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) return errno;
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
    return 0;
}

}  // namespace

std::variant<udp::socket, std::string> create_udp_socket(const boost::asio::any_io_executor& ex,
                                                         const udp::endpoint& local,
                                                         std::optional<std::uint64_t> recv_buffer,
                                                         std::optional<std::uint64_t> send_buffer) {
    const int family = local.address().is_v4() ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return failure("Failed to create socket for", local, errno);

    // Every step below closes the descriptor before reporting its failure.
    auto fail = [fd, &local](const char* what, int err) {
        ::close(fd);
        return failure(what, local, err);
    };

    if (recv_buffer) {
        if (int err = apply_buffer_size(fd, SO_RCVBUF, *recv_buffer, local)) return fail("Failed to set recv buffer on", err);
    }
    if (send_buffer) {
        if (int err = apply_buffer_size(fd, SO_SNDBUF, *send_buffer, local)) return fail("Failed to set send buffer on", err);
    }
    if (int err = make_nonblocking(fd)) return fail("Failed to set nonblocking on", err);
    if (bind_to(fd, local) != 0) return fail("Failed to bind", errno);

    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.assign(local.protocol(), fd, ec);
    if (ec) {
        // A failed assign does not take ownership of the descriptor.
        ::close(fd);
        const std::string error =
            ec.category() == boost::system::system_category() ? os_error_text(ec.value()) : ec.message();
        return fmt::format("Failed to convert socket on {}: {}", endpoint_text(local), error);
    }
    return socket;
}

namespace {

bool is_v6(udp::socket& socket) {
    boost::system::error_code ec;
    return socket.local_endpoint(ec).protocol() == udp::v6();
}

}  // namespace

std::optional<std::string> set_dscp(udp::socket& socket, std::uint8_t dscp) {
    const int value = dscp << 2;
    const bool v6 = is_v6(socket);
    const int rc = v6 ? ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value)
                      : ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_TOS, &value, sizeof value);
    if (rc != 0) return os_error_text(errno);
    return std::nullopt;
}

std::optional<std::string> receive_traffic_class(udp::socket& socket) {
    const int on = 1;
    const bool v6 = is_v6(socket);
    const int rc = v6 ? ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on)
                      : ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    if (rc != 0) return os_error_text(errno);
    // A dual-stack socket also receives IPv4 datagrams (as mapped addresses).
    if (v6) (void)::setsockopt(socket.native_handle(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    return std::nullopt;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), endpoint.port());
    auto v6 = address.to_v6();
    const auto scope = v6.scope_id();
    if (scope == 0) return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
    // The numeric scope id, not an interface name, so the text is stable.
    v6.scope_id(0);
    return fmt::format("[{}%{}]:{}", v6.to_string(), scope, endpoint.port());
}

}  // namespace qb
