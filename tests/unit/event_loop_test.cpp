// The event loop on its own: the timer schedule, work posted from other
// threads, edge-triggered descriptors with another turn on request, and a
// handler removed while its event waits in the same batch, a run of the
// loop refused from inside its own turn, and a wait for writability.
#include "runtime/event_loop.h"
#include "runtime/writable_wait.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qb {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, TimersFireInDueOrderAfterRescheduleAndCancel) {
    EventLoop loop;
    std::string fired;
    Timer a([&] { fired += 'a'; }), b([&] { fired += 'b'; }), c([&] { fired += 'c'; }), d([&] { fired += 'd'; });
    const auto t0 = SteadyClock::now();
    loop.schedule(a, t0 + 30ms);
    loop.schedule(b, t0 + 10ms);
    loop.schedule(c, t0 + 20ms);
    loop.schedule(d, t0 + 15ms);
    loop.cancel(c);              // never fires
    loop.schedule(a, t0 + 5ms);  // moves to the front
    EXPECT_TRUE(a.scheduled());
    EXPECT_FALSE(c.scheduled());
    loop.run_until([&] { return fired.size() == 3; }, t0 + 5s);
    EXPECT_EQ(fired, "abd");
    // Not before its due time.
    EXPECT_GE(SteadyClock::now() - t0, 15ms);
    EXPECT_FALSE(a.scheduled());
    {
        // A timer destroyed while scheduled leaves the schedule.
        Timer gone([&] { fired += 'x'; });
        loop.schedule(gone, SteadyClock::now());
    }
    loop.run_until([] { return false; }, SteadyClock::now() + 5ms);
    EXPECT_EQ(fired, "abd");
}

TEST(EventLoop, PostedWorkWakesASleepingLoopAndStopEndsRun) {
    EventLoop loop;
    std::atomic<int> ran{0};
    std::thread runner([&] { loop.run(); });
    // The loop sleeps without a timer: only the posts can wake it.
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 100; ++i) loop.post([&] { ++ran; });
    loop.post([&] { loop.stop(); });
    runner.join();
    EXPECT_EQ(ran.load(), 100);
}

// Reads one datagram per call, as a handler that yields after a share of
// its work; it asks for another turn while it has not seen the socket empty.
struct OneAtATime final : IoHandler {
    EventLoop& loop;
    int fd;
    std::vector<std::string> got;
    OneAtATime(EventLoop& l, int f) : loop(l), fd(f) {}
    void on_io(std::uint32_t) override {
        char buf[16];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;  // empty: the next arrival is a new edge
        got.emplace_back(buf, static_cast<std::size_t>(n));
        loop.again(*this);
    }
};

TEST(EventLoop, EdgeTriggeredHandlerGetsAnotherTurnOnRequest) {
    EventLoop loop;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    OneAtATime handler(loop, sv[0]);
    loop.add(sv[0], handler);
    for (const char* m : {"one", "two", "three"}) ASSERT_GT(::send(sv[1], m, std::strlen(m), 0), 0);
    // One edge for three datagrams: the later ones come from the turns asked for.
    loop.run_until([&] { return handler.got.size() == 3; }, SteadyClock::now() + 2s);
    EXPECT_EQ(handler.got, (std::vector<std::string>{"one", "two", "three"}));
    // A later arrival is a new edge.
    ASSERT_GT(::send(sv[1], "four", 4, 0), 0);
    loop.run_until([&] { return handler.got.size() == 4; }, SteadyClock::now() + 2s);
    EXPECT_EQ(handler.got.size(), 4u);
    loop.remove(sv[0], handler);
    ::close(sv[0]);
    ::close(sv[1]);
}

struct Remover final : IoHandler {
    EventLoop& loop;
    int victim_fd;
    IoHandler* victim;
    int calls = 0;
    Remover(EventLoop& l, int fd, IoHandler* v) : loop(l), victim_fd(fd), victim(v) {}
    void on_io(std::uint32_t) override {
        ++calls;
        if (victim != nullptr) loop.remove(victim_fd, *victim);
        victim = nullptr;
    }
};

struct Counter final : IoHandler {
    int calls = 0;
    void on_io(std::uint32_t) override { ++calls; }
};

TEST(EventLoop, AHandlerRemovedDuringABatchIsNotCalled) {
    EventLoop loop;
    // Both descriptors are ready when added, so one wait returns both, in
    // the order they became ready: the remover's first.
    const int fd_a = ::eventfd(1, EFD_NONBLOCK);
    const int fd_b = ::eventfd(1, EFD_NONBLOCK);
    Counter victim;
    Remover remover(loop, fd_b, &victim);
    loop.add(fd_a, remover);
    loop.add(fd_b, victim);
    loop.run_until([] { return false; }, SteadyClock::now() + 20ms);
    EXPECT_EQ(remover.calls, 1);
    EXPECT_EQ(victim.calls, 0);
    loop.remove(fd_a, remover);
    ::close(fd_a);
    ::close(fd_b);
}

// How a callback of the loop tries to run the same loop.
enum class Nested { RunUntil, Run };

void run_nested(EventLoop& loop, Nested how) {
    if (how == Nested::Run) loop.run();
    else loop.run_until([] { return false; }, SteadyClock::now() + 1ms);
}

// Tries the nested run from its descriptor's event.
struct Nester final : IoHandler {
    std::function<void()> nest;
    int calls = 0;
    explicit Nester(std::function<void()> n) : nest(std::move(n)) {}
    void on_io(std::uint32_t) override {
        ++calls;
        nest();
    }
};

TEST(EventLoop, ARunInsideItsOwnTurnIsRefused) {
    for (Nested how : {Nested::RunUntil, Nested::Run}) {
        SCOPED_TRACE(how == Nested::Run ? "run" : "run_until");
        EventLoop loop;
        int refused = 0;
        auto nest = [&] {
            try {
                run_nested(loop, how);
            } catch (const std::logic_error&) {
                ++refused;
            }
        };
        // From a descriptor handler, a timer and posted work. The handler's
        // batch holds another handler's event and the wake-up for the posted
        // work: a nested turn would take the batch over and lose both.
        const int fd_a = ::eventfd(1, EFD_NONBLOCK);
        const int fd_b = ::eventfd(1, EFD_NONBLOCK);
        Nester nester(nest);
        Counter other;
        loop.add(fd_a, nester);
        loop.add(fd_b, other);
        Timer timer(nest);
        loop.schedule(timer, SteadyClock::now());
        loop.post(nest);
        EXPECT_TRUE(loop.run_until([&] { return refused == 3; }, SteadyClock::now() + 2s));
        EXPECT_EQ(nester.calls, 1);
        EXPECT_EQ(other.calls, 1);

        // Uncaught, the refusal ends the outer run too; the loop runs again afterwards.
        Timer thrower([&] { run_nested(loop, how); });
        loop.schedule(thrower, SteadyClock::now());
        EXPECT_THROW(loop.run_until([] { return false; }, SteadyClock::now() + 2s), std::logic_error);
        EXPECT_FALSE(thrower.scheduled());
        bool ran = false;
        loop.post([&] { ran = true; });
        EXPECT_NO_THROW(loop.run_until([&] { return ran; }, SteadyClock::now() + 2s));
        EXPECT_TRUE(ran);
        loop.remove(fd_a, nester);
        loop.remove(fd_b, other);
        ::close(fd_a);
        ::close(fd_b);
    }
}

// A sender that found its socket full: it hears writability once, when the
// peer has drained, and not again once the wait is over.
struct FullSender final : IoHandler {
    EventLoop& loop;
    int fd;
    WritableWait wait;
    int writable_reports = 0;
    int finished = 0;
    FullSender(EventLoop& l, int f) : loop(l), fd(f) {}
    void on_io(std::uint32_t events) override {
        if (!(events & EPOLLOUT)) return;
        ++writable_reports;
        if (wait.finish(loop, fd, *this)) ++finished;
    }
};

TEST(WritableWait, ReportsOnceWhenTheFullSocketDrains) {
    EventLoop loop;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    FullSender sender(loop, sv[0]);
    loop.add(sv[0], sender);
    auto fill = [&] {
        int sent = 0;
        while (::send(sv[0], "x", 1, 0) == 1) ASSERT_LT(++sent, 1'000'000);
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    };
    auto drain = [&] {
        char buf[8];
        while (::recv(sv[1], buf, sizeof buf, 0) > 0) {}
    };
    fill();
    sender.wait.start(loop, sv[0], sender);
    EXPECT_TRUE(sender.wait.waiting());
    loop.run_until([] { return false; }, SteadyClock::now() + 50ms);
    EXPECT_EQ(sender.writable_reports, 0);  // still full

    drain();
    loop.run_until([&] { return sender.finished == 1; }, SteadyClock::now() + 2s);
    EXPECT_EQ(sender.finished, 1);
    EXPECT_FALSE(sender.wait.waiting());
    EXPECT_FALSE(sender.wait.finish(loop, sv[0], sender));  // no wait left to end

    // The interest went with the wait: filling and draining again is not heard.
    const int reports = sender.writable_reports;
    fill();
    drain();
    loop.run_until([] { return false; }, SteadyClock::now() + 50ms);
    EXPECT_EQ(sender.writable_reports, reports);
    loop.remove(sv[0], sender);
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
}  // namespace qb
