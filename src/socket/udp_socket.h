// The one way every session socket of both modes is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

namespace qb {

// Creates a datagram socket of the local address's family, applies the
// requested buffer sizes (warning when the OS grants less), makes it
// non-blocking, binds it and registers it with the executor's event loop.
// Must be called with an executor of the runtime. On failure returns one line
// of text, e.g. "Failed to bind 127.0.0.1:9000: Address already in use (os error 98)",
// and leaves no descriptor open.
std::variant<boost::asio::ip::udp::socket, std::string> create_udp_socket(
    const boost::asio::any_io_executor& ex, const boost::asio::ip::udp::endpoint& local,
    std::optional<std::uint64_t> recv_buffer, std::optional<std::uint64_t> send_buffer);

// Marks every datagram the socket sends with the DSCP (0-63) in the IPv4 TOS
// or IPv6 traffic class byte, ECN bits 0. Returns the failure text, if any.
std::optional<std::string> set_dscp(boost::asio::ip::udp::socket& socket, std::uint8_t dscp);

// Asks the kernel to hand over the TOS / traffic class byte each datagram
// arrived with (ancillary data of recvmsg), so that an echo can carry the
// same class. Returns the failure text, if any.
std::optional<std::string> receive_traffic_class(boost::asio::ip::udp::socket& socket);

// "1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5" (scope id as a number).
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace qb
