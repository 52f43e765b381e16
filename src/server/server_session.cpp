#include "server/server_session.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "main/log.h"
#include "protocol/tracer_packet.h"
#include "runtime/os_error.h"
#include "runtime/task.h"
#include "socket/udp_socket.h"

namespace qb {
namespace {

using boost::asio::ip::udp;

class ServerSession final : public Task {
public:
    ServerSession(udp::socket socket, std::shared_ptr<SessionCounters> counters, std::uint64_t key,
                  std::uint16_t base_port, std::uint16_t last_port)
        : Task(socket.get_executor()), socket_(std::move(socket)), counters_(std::move(counters)), key_(key),
          ports_(port_range_field(base_port, last_port)) {}

private:
    void on_start() override {
        boost::system::error_code ec;
        auto local = socket_.local_endpoint(ec);
        if (ec) throw std::logic_error("socket has local address");
        local_text_ = endpoint_text(local);
        QB_LOG(Debug, Server, "Starting server loop", log::display("local_addr", local_text_));
        std::memset(buf_, 0, sizeof buf_);
        arm_receive();
    }

    void on_stop() override {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    // The reactor tries the socket at once and only otherwise waits for it,
    // so re-arming after each datagram is also how a backlog is drained.
    void arm_receive() {
        socket_.async_receive_from(boost::asio::buffer(buf_), peer_,
                                   [self = shared_from_this(), this](const boost::system::error_code& ec,
                                                                     std::size_t n) {
                                       if (ec == boost::asio::error::operation_aborted) return;
                                       guarded([&] {
                                           if (ec) on_recv_error(ec.value());
                                           else if (!handle(n)) return;  // resumes once the echo is sent
                                           arm_receive();
                                       });
                                   });
    }

    void on_recv_error(int err) {
        QB_LOG(Error, Server, fmt::format("recv_from error on {}: {}", local_text_, os_error_text(err)));
        increment(counters_->recv_error);
    }

    // Handles one received datagram. False when the echo waits for the socket
    // to become writable; the wait then resumes the loop.
    bool handle(std::size_t n) {
        increment(counters_->packets_received);
        if (n < kTracerSize) {
            QB_LOG(Debug, Server, fmt::format("decode error from {}: {}", endpoint_text(peer_), kDecodeErrorText));
            increment(counters_->decode_error);
            return true;
        }
        TracerPacket packet = TracerPacket::decode_unchecked(buf_);
        if (packet.key != key_) {
            QB_LOG(Debug, Server, fmt::format("invalid key {} from {}", packet.key, endpoint_text(peer_)));
            increment(counters_->invalid_key);
            return true;
        }
        // An echo carries a port range: non-zero high bits, zero low bits.
        // Answering one would let a forged datagram (or two servers sharing
        // a key) bounce echoes between ports forever. Clients send 0 here.
        if (is_echo_ports(packet.ports)) {
            QB_LOG(Debug, Server, fmt::format("echo from {} not answered", endpoint_text(peer_)));
            increment(counters_->invalid_key);
            return true;
        }
        packet.ports = ports_;
        packet.encode(buf_);
        return send_echo();
    }

    bool send_echo() {
        while (true) {
            ssize_t n = ::sendto(socket_.native_handle(), buf_, sizeof buf_, MSG_DONTWAIT, peer_.data(),
                                 static_cast<socklen_t>(peer_.size()));
            if (n >= 0) {
                increment(counters_->packets_sent);
                return true;
            }
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                socket_.async_wait(udp::socket::wait_write,
                                   [self = shared_from_this(), this](const boost::system::error_code& ec) {
                                       if (ec == boost::asio::error::operation_aborted) return;
                                       guarded([&] {
                                           if (send_echo()) arm_receive();
                                       });
                                   });
                return false;
            }
            QB_LOG(Error, Server, fmt::format("send_to error to {}: {}", endpoint_text(peer_), os_error_text(err)));
            increment(counters_->send_error);
            return true;
        }
    }

    udp::socket socket_;
    std::shared_ptr<SessionCounters> counters_;
    std::uint64_t key_;
    std::uint64_t ports_;
    std::string local_text_;
    udp::endpoint peer_;
    std::uint8_t buf_[kTracerSize];
};

}  // namespace

std::shared_ptr<Task> spawn_server_session(udp::socket socket, std::shared_ptr<SessionCounters> counters,
                                           std::uint64_t key, std::uint16_t base_port, std::uint16_t last_port) {
    auto task = std::make_shared<ServerSession>(std::move(socket), std::move(counters), key, base_port, last_port);
    task->start();
    return task;
}

}  // namespace qb
