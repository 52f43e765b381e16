// The post queue and its sending handle: bounded, never waiting, closed by
// the last handle; and the one-write standard-error line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "collector/post_actor.h"
#include "collector/post_queue.h"
#include "common/output.h"

namespace qb {
namespace {

TEST(PostQueue, OfferFailsAtOnceWhenFullAndSucceedsAgainAfterAPop) {
    auto queue = std::make_shared<PostQueue>(2);
    PostSender sender(queue);
    EXPECT_TRUE(sender.offer("a"));
    EXPECT_TRUE(sender.offer("b"));
    EXPECT_FALSE(sender.offer("c"));
    EXPECT_EQ(queue->pop(), "a");
    EXPECT_TRUE(sender.offer("d"));
    EXPECT_FALSE(sender.offer("e"));
    EXPECT_EQ(queue->pop(), "b");
    EXPECT_EQ(queue->pop(), "d");
}

TEST(PostQueue, CapacityZeroHoldsOneRecord) {
    auto queue = std::make_shared<PostQueue>(0);
    EXPECT_EQ(queue->capacity(), 1u);
    PostSender sender(queue);
    EXPECT_TRUE(sender.offer("only"));
    EXPECT_FALSE(sender.offer("more"));
    EXPECT_EQ(queue->pop(), "only");
}

TEST(PostQueue, OfferFailsOnceTheActorHasGone) {
    auto queue = std::make_shared<PostQueue>(8);
    PostSender sender(queue);
    ASSERT_TRUE(sender.offer("queued"));
    queue->close_receiver();
    EXPECT_FALSE(sender.offer("late"));
    EXPECT_EQ(queue->pop(), std::nullopt);  // queued texts were dropped with the actor

    PostSender nothing;
    EXPECT_FALSE(nothing.offer("x"));
}

// The final record enters whatever the fill, in place of the oldest queued
// records; periodic offers keep failing on a full queue.
TEST(PostQueue, ReplacingOfferDropsTheOldestWhenFull) {
    struct Case {
        const char* what;
        std::uint64_t capacity;
        std::vector<std::string> queued;
        std::size_t dropped;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"empty", 2, {}, 0, {"final"}},
        {"room left", 3, {"p1"}, 0, {"p1", "final"}},
        {"full, one place", 1, {"p1"}, 1, {"final"}},
        {"full, several places", 3, {"p1", "p2", "p3"}, 1, {"p2", "p3", "final"}},
        {"capacity 0 holds one", 0, {"p1"}, 1, {"final"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto queue = std::make_shared<PostQueue>(c.capacity);
        PostSender sender(queue);
        for (const auto& text : c.queued) ASSERT_TRUE(sender.offer(text));
        EXPECT_EQ(sender.offer_replacing_oldest("final"), c.dropped);
        const bool full = c.after.size() == queue->capacity();
        EXPECT_EQ(sender.offer("periodic"), !full);  // periodic records keep their rule
        for (const auto& text : c.after) EXPECT_EQ(queue->pop(), text);
        if (!full) {
            EXPECT_EQ(queue->pop(), "periodic");
        }
        queue->close_senders();
        EXPECT_EQ(queue->pop(), std::nullopt);
    }
}

TEST(PostQueue, ReplacingOfferFailsOnceTheActorHasGone) {
    auto queue = std::make_shared<PostQueue>(1);
    PostSender sender(queue);
    ASSERT_TRUE(sender.offer("queued"));
    queue->close_receiver();
    EXPECT_EQ(sender.offer_replacing_oldest("final"), std::nullopt);
    EXPECT_EQ(queue->pop(), std::nullopt);
    EXPECT_EQ(PostSender().offer_replacing_oldest("final"), std::nullopt);
}

TEST(PostQueue, CloseEndsTheSendingSideWhileTheHandleLivesAndTheEndIsSeen) {
    auto queue = std::make_shared<PostQueue>(8);
    PostSender sender(queue);
    ASSERT_TRUE(sender.offer("1"));
    PostSender moved = std::move(sender);  // one owner at a time
    EXPECT_FALSE(sender.offer("lost"));
    ASSERT_TRUE(moved.offer("2"));
    moved.close();
    EXPECT_FALSE(moved.offer("3"));
    EXPECT_EQ(moved.offer_replacing_oldest("final"), std::nullopt);
    EXPECT_EQ(queue->pop(), "1");
    EXPECT_EQ(queue->pop(), "2");
    EXPECT_EQ(queue->pop(), std::nullopt);

    EXPECT_FALSE(moved.wait_ended(std::chrono::steady_clock::now()));
    std::thread actor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        queue->close_receiver();
    });
    EXPECT_TRUE(moved.wait_ended(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    actor.join();
    EXPECT_TRUE(PostSender().wait_ended(std::chrono::steady_clock::now()));
}

TEST(PostQueue, DestroyingTheHandleClosesTheQueue) {
    auto queue = std::make_shared<PostQueue>(8);
    {
        PostSender sender(queue);
        ASSERT_TRUE(sender.offer("1"));
    }
    EXPECT_EQ(queue->pop(), "1");
    EXPECT_EQ(queue->pop(), std::nullopt);
}

TEST(PostQueue, PopWaitsForAnOfferFromAnotherThread) {
    auto queue = std::make_shared<PostQueue>(4);
    auto sender = std::make_unique<PostSender>(queue);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(sender->offer("late"));
        sender.reset();
    });
    EXPECT_EQ(queue->pop(), "late");
    EXPECT_EQ(queue->pop(), std::nullopt);
    producer.join();
}

// A real actor whose collector never answers in time holds one record in
// flight; the queue behind it fills and further offers fail without waiting.
TEST(PostQueue, RealActorQueueRefusesWhenFull) {
    // A listening socket that never accepts: connections hang in the backlog.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    PostConfig config;
    config.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/collect";
    config.timeout_secs = 30;
    config.max_queue_size = 3;
    PostActorHooks hooks;
    hooks.stop = std::make_shared<std::atomic<bool>>(false);
    hooks.write_line = [](std::string_view) {};
    PostSender sender = start_post_actor(config, hooks);

    // Once the actor's connection shows up at the listener, it holds the first
    // record in flight and the queue behind it has all three places free.
    ASSERT_TRUE(sender.offer("in flight"));
    pollfd pending{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, 5000), 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(sender.offer("queued " + std::to_string(i)));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(sender.offer("overflow"));
    hooks.stop->store(true);
    ::close(listener);
}

TEST(PostStderrLine, WritesTheLineAndANewlineToDescriptorTwo) {
    char path[] = "/tmp/qb-post-stderr-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(file, STDERR_FILENO);
    write_stderr_line("post error: one");
    write_stderr_line("post error: two");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    std::string contents(256, '\0');
    const ssize_t n = ::pread(file, contents.data(), contents.size(), 0);
    ::close(file);
    ::unlink(path);
    ASSERT_GE(n, 0);
    contents.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(contents, "post error: one\npost error: two\n");
}

}  // namespace
}  // namespace qb
