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

namespace {

Failure socket_failure(const char* what, const Endpoint& local, int err) {
    return Failure{fmt::format("{} {}: {}", what, endpoint_text(local), os_error_text(err))};
}

// Sets SO_RCVBUF or SO_SNDBUF and warns when the size read back is below the
// request. Returns 0, or the errno of a failed set; a failed read-back is not
// an error. The option travels as a C int: the request is truncated to 32
// bits and the reply widened with sign extension, as the kernel sees them.
int apply_buffer_size(int fd, int option, std::uint64_t requested, const Endpoint& local) {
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

// Sets O_NONBLOCK unless already set. Returns 0 or the errno.
int make_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) return errno;
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
    return 0;
}

}  // namespace

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<void> UdpSocket::connect(const Endpoint& peer) {
    if (::connect(fd_, peer.sa(), peer.len) != 0) return Failure{os_error_text(errno)};
    return {};
}

Endpoint UdpSocket::local_endpoint() const {
    Endpoint e;
    e.len = sizeof e.addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&e.addr), &e.len) != 0) e.len = 0;
    return e;
}

Result<UdpSocket> create_udp_socket(const Endpoint& local, std::optional<std::uint64_t> recv_buffer,
                                    std::optional<std::uint64_t> send_buffer) {
    const int fd = ::socket(local.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return socket_failure("Failed to create socket for", local, errno);
    UdpSocket socket(fd);  // closes the descriptor on every failure below

    if (recv_buffer) {
        if (int err = apply_buffer_size(fd, SO_RCVBUF, *recv_buffer, local)) return socket_failure("Failed to set recv buffer on", local, err);
    }
    if (send_buffer) {
        if (int err = apply_buffer_size(fd, SO_SNDBUF, *send_buffer, local)) return socket_failure("Failed to set send buffer on", local, err);
    }
    if (int err = make_nonblocking(fd)) return socket_failure("Failed to set nonblocking on", local, err);
    if (::bind(fd, local.sa(), local.len) != 0) return socket_failure("Failed to bind", local, errno);
    return socket;
}

namespace {

bool is_v6(const UdpSocket& socket) { return socket.local_endpoint().is_v6(); }

int set_int_option(const UdpSocket& socket, int level, int name, int value) {
    return ::setsockopt(socket.fd(), level, name, &value, sizeof value);
}

}  // namespace

Result<void> set_dscp(const UdpSocket& socket, std::uint8_t dscp) {
    const int value = dscp << 2;
    const int rc = is_v6(socket) ? set_int_option(socket, IPPROTO_IPV6, IPV6_TCLASS, value)
                                 : set_int_option(socket, IPPROTO_IP, IP_TOS, value);
    if (rc != 0) return Failure{os_error_text(errno)};
    return {};
}

Result<void> receive_traffic_class(const UdpSocket& socket) {
    const bool v6 = is_v6(socket);
    const int rc = v6 ? set_int_option(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, 1)
                      : set_int_option(socket, IPPROTO_IP, IP_RECVTOS, 1);
    if (rc != 0) return Failure{os_error_text(errno)};
    // A dual-stack socket also receives IPv4 datagrams (as mapped addresses).
    if (v6) (void)set_int_option(socket, IPPROTO_IP, IP_RECVTOS, 1);
    return {};
}

Result<void> receive_destination(const UdpSocket& socket) {
    const bool v6 = is_v6(socket);
    const int rc = v6 ? set_int_option(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
                      : set_int_option(socket, IPPROTO_IP, IP_PKTINFO, 1);
    if (rc != 0) return Failure{os_error_text(errno)};
    // A dual-stack socket's IPv4 datagrams then come with both forms; the
    // IPv4 one names a local address even for a broadcast, where the IPv6
    // one gives the raw destination.
    if (v6) (void)set_int_option(socket, IPPROTO_IP, IP_PKTINFO, 1);
    return {};
}

Result<void> receive_kernel_timestamps(const UdpSocket& socket) {
    if (set_int_option(socket, SOL_SOCKET, SO_TIMESTAMPNS, 1) != 0) return Failure{os_error_text(errno)};
    return {};
}

}  // namespace qb
