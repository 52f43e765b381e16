// A deliberately small HTTP/1.x server: one thread, poll(2), at most a few
// connections, each answered once (GET, or HEAD without the body) and closed.
// Debian's civetweb (behind prometheus-cpp's Exposer) is built without IPv6
// and adds metrics of its own, so only prometheus-cpp's text format is used
// here.
#include "metrics/exporter.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <prometheus/collectable.h>
#include <prometheus/text_serializer.h>

#include "common/log.h"
#include "common/os_error.h"
#include "common/output.h"
#include "socket/endpoint.h"

namespace qb {
namespace {

using Clock = std::chrono::steady_clock;

// A request must arrive, and its answer leave, within this time; a peer that
// is slower is cut off. When all connections are taken, a new one replaces
// the oldest, so idle peers cannot keep a scrape out either.
constexpr auto kConnectionLimit = std::chrono::seconds(5);
constexpr std::size_t kMaxConnections = 16;
constexpr std::size_t kMaxRequestBytes = 8192;
// While a connection cannot be accepted (no descriptor left, most often), it
// stays queued and the listener stays readable: watching it would only spin.
// It is looked at again after this pause, by when one may have been freed.
constexpr auto kAcceptPause = std::chrono::milliseconds(250);

struct Connection {
    int fd = -1;
    Clock::time_point deadline;
    std::string in;
    std::string out;  // the answer, once the request is complete
    std::size_t sent = 0;
};

// An answer to HEAD has the headers of the answer to GET, and no body.
std::string response(std::string_view status, std::string_view content_type, std::string_view body,
                     bool head = false, std::string_view extra_headers = {}) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
                       status, content_type, body.size(), extra_headers, head ? std::string_view() : body);
}

class Exporter final : public MetricsExporter {
public:
    Exporter(int listen_fd, int wake_fd, std::shared_ptr<prometheus::Collectable> collectable, log::Target target)
        : listen_fd_(listen_fd), wake_fd_(wake_fd), collectable_(std::move(collectable)), target_(target),
          thread_([this] { serve(); }) {}

    ~Exporter() override {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
        for (auto& c : connections_) ::close(c.fd);
        ::close(listen_fd_);
        ::close(wake_fd_);
    }

private:
    void serve() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({wake_fd_, POLLIN, 0});
            const bool accepting = !paused_until_ || Clock::now() >= *paused_until_;
            const bool pause_over = paused_until_ && accepting;  // the queue may be empty by now
            fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});  // poll skips a negative descriptor
            for (const auto& c : connections_) fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
            if (::poll(fds.data(), fds.size(), next_timeout_ms(accepting)) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;  // the run is ending
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                if (fds[i + 2].revents != 0) step(connections_[i]);
            }
            drop_finished();
            if ((fds[1].revents & POLLIN) || pause_over) accept_all();
        }
    }

    // Until the earliest deadline, or the end of the pause of the listener.
    int next_timeout_ms(bool accepting) const {
        std::optional<Clock::time_point> earliest;
        if (!accepting) earliest = paused_until_;
        for (const auto& c : connections_) earliest = std::min(earliest.value_or(c.deadline), c.deadline);
        if (!earliest) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(left) + 1;
    }

    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR || err == ECONNABORTED) continue;  // the next one may be there
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    accepted_all();
                } else {
                    pause_accepting(err);
                }
                return;
            }
            if (connections_.size() >= kMaxConnections) {
                auto oldest = std::min_element(connections_.begin(), connections_.end(),
                                               [](const Connection& a, const Connection& b) {
                                                   return a.deadline < b.deadline;
                                               });
                ::close(oldest->fd);
                connections_.erase(oldest);
            }
            connections_.push_back({fd, Clock::now() + kConnectionLimit, {}, {}, 0});
        }
    }

    // One WARN for the whole episode, which lasts until every queued
    // connection has been accepted; the listener is looked at again after
    // each pause.
    void pause_accepting(int err) {
        if (!starved_) {
            QB_LOG_TO(Warn, target_,
                      fmt::format("Metrics endpoint cannot accept connections: {}; trying again every {} ms",
                                  os_error_text(err), kAcceptPause.count()));
            starved_ = true;
        }
        paused_until_ = Clock::now() + kAcceptPause;
    }

    void accepted_all() {
        paused_until_.reset();
        if (!starved_) return;
        starved_ = false;
        QB_LOG_TO(Info, target_, "Metrics endpoint accepts connections again");
    }

    // Reads what has arrived, or writes what is due; marks the connection
    // finished (fd closed, -1) when it is done or has failed.
    void step(Connection& c) {
        if (c.out.empty()) {
            char buf[2048];
            bool ended = false;  // the peer sent all it will (it may still read)
            for (;;) {
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n > 0) {
                    c.in.append(buf, static_cast<std::size_t>(n));
                    if (c.in.size() > kMaxRequestBytes) return finish(c);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno != EAGAIN) return finish(c);
                ended = n == 0;
                break;
            }
            const bool complete = c.in.find("\r\n\r\n") != std::string::npos || c.in.find("\n\n") != std::string::npos;
            if (!complete) {
                if (ended) finish(c);  // closed before the request was complete
                return;
            }
            c.out = answer(c.in);
        }
        while (c.sent < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            return finish(c);
        }
        finish(c);
    }

    std::string answer(std::string_view request) const {
        const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? line.size() : sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
            return response("400 Bad Request", "text/plain", "bad request\n");
        const std::string_view method = line.substr(0, sp1);
        std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        target = target.substr(0, target.find('?'));
        const bool head = method == "HEAD";
        if (target != "/metrics") return response("404 Not Found", "text/plain", "not found\n", head);
        if (method != "GET" && !head) {
            return response("405 Method Not Allowed", "text/plain", "only GET and HEAD\n", false,
                            "Allow: GET, HEAD\r\n");
        }
        std::ostringstream body;
        prometheus::TextSerializer().Serialize(body, collectable_->Collect());
        return response("200 OK", "text/plain; version=0.0.4; charset=utf-8", body.str(), head);
    }

    static void finish(Connection& c) {
        ::close(c.fd);
        c.fd = -1;
    }

    void drop_finished() {
        const auto now = Clock::now();
        for (auto& c : connections_) {
            if (c.fd >= 0 && now >= c.deadline) finish(c);
        }
        std::erase_if(connections_, [](const Connection& c) { return c.fd < 0; });
    }

    int listen_fd_;
    int wake_fd_;
    std::shared_ptr<prometheus::Collectable> collectable_;
    log::Target target_;
    // Touched by the serving thread only.
    std::vector<Connection> connections_;
    std::optional<Clock::time_point> paused_until_;  // the listener is not watched before then
    bool starved_ = false;                           // connections could not all be accepted
    std::thread thread_;
};

// A listening socket on `local`, or -1 and the failure's errno. An IPv6
// socket takes IPv4 too only when `dual_stack`.
int listen_socket(const Endpoint& local, bool dual_stack, int& err) {
    const int fd = ::socket(local.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    const int on = 1;
    const int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (local.is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    if (::bind(fd, local.sa(), local.len) != 0 || ::listen(fd, 16) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// The listening socket's descriptor. All addresses (":PORT") means both
// families, as exporters listen: one IPv6 socket that takes IPv4 too, or IPv4
// alone on a host without IPv6.
Result<int> listen_on(const ListenAddress& address) {
    int err = 0;
    int fd = listen_socket(address.endpoint, address.all_addresses, err);
    if (fd < 0 && address.all_addresses && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL))
        fd = listen_socket(Endpoint::any(false).with_port(address.endpoint.port()), false, err);
    if (fd < 0) return Failure{os_error_text(err)};
    return fd;
}

}  // namespace

Result<std::unique_ptr<MetricsExporter>> start_metrics_exporter(const ListenAddress& address,
                                                                std::shared_ptr<prometheus::Collectable> collectable,
                                                                log::Target target) {
    const auto failed = [&](std::string_view reason) {
        return Failure{fmt::format("failed to serve metrics on {}: {}", address.text, reason)};
    };
    const auto listening = listen_on(address);
    if (!listening) return failed(listening.error().message);
    const int listen_fd = *listening;
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        const int err = errno;
        ::close(listen_fd);
        return failed(os_error_text(err));
    }
    try {
        return std::unique_ptr<MetricsExporter>(
            std::make_unique<Exporter>(listen_fd, wake_fd, std::move(collectable), target));
    } catch (const std::exception& e) {  // no thread to be had
        return failed(e.what());
    }
}

}  // namespace qb
