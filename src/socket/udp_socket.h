// The one way every session socket of both modes is made, and the socket
// options the sessions use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "socket/endpoint.h"

namespace qb {

// An owned, non-blocking datagram socket descriptor.
class UdpSocket {
public:
    UdpSocket() = default;
    explicit UdpSocket(int fd) : fd_(fd) {}
    ~UdpSocket() { close(); }
    UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

    // The failure's text is the system's ("Connection refused (os error 111)").
    Result<void> connect(const Endpoint& peer);
    Endpoint local_endpoint() const;

private:
    int fd_ = -1;
};

// Creates a datagram socket of the local address's family, applies the
// requested buffer sizes (warning when the OS grants less), makes it
// non-blocking and binds it. A failure is one line of text, e.g.
// "Failed to bind 127.0.0.1:9000: Address already in use (os error 98)", and
// leaves no descriptor open.
Result<UdpSocket> create_udp_socket(const Endpoint& local, std::optional<std::uint64_t> recv_buffer,
                                    std::optional<std::uint64_t> send_buffer);

// Marks every datagram the socket sends with the DSCP (0-63) in the IPv4 TOS
// or IPv6 traffic class byte, ECN bits 0. A failure carries the system's text.
Result<void> set_dscp(const UdpSocket& socket, std::uint8_t dscp);

// Asks the kernel to hand over the TOS / traffic class byte each datagram
// arrived with (ancillary data of recvmsg), so that an echo can carry the
// same class. A failure carries the system's text.
Result<void> receive_traffic_class(const UdpSocket& socket);

// Asks the kernel to hand over the local address each datagram was sent to
// (IP_PKTINFO / IPV6_PKTINFO ancillary data of recvmsg), so that an answer
// can leave from it: a socket bound to the wildcard address otherwise sends
// from whichever address the route picks. A failure carries the system's text.
Result<void> receive_destination(const UdpSocket& socket);

// Asks the kernel to stamp each datagram with the time it arrived (software
// receive stamp, CLOCK_REALTIME, ancillary data of recvmsg). Returns the
// failure text, if any.
Result<void> receive_kernel_timestamps(const UdpSocket& socket);

}  // namespace qb
