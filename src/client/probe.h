// The probe: one Tracer exchange with the server's first port before the
// sessions start, to learn the server's port range.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <optional>

#include <boost/asio/ip/udp.hpp>

namespace qb {

// Returns (first port, last port) once a valid echo has arrived; resends once
// a second until then, marked with `dscp` when given. A socket that cannot be
// bound or connected ends the process (status 1).
boost::asio::awaitable<std::pair<std::uint16_t, std::uint16_t>> probe_server(
    const std::string& target, const boost::asio::ip::address& resolved, std::uint16_t base_port,
    std::uint64_t key, std::optional<std::uint8_t> dscp);

}  // namespace qb
