// The statistics task shared by both modes, on a real io_context: records on
// the interval grid, the final record forwarded to the post queue, the end
// when the final-record channel closes.
#include "runtime/stats_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "main/log.h"
#include "post_actor/post_actor.h"
#include "post_actor/post_queue.h"
#include "runtime/final_record_channel.h"
#include "runtime/task.h"

namespace qb {
namespace {

struct Fixture {
    boost::asio::io_context io{1};
    std::shared_ptr<FinalRecordChannel> channel = std::make_shared<FinalRecordChannel>();
    std::shared_ptr<PostQueue> queue;
    std::atomic<int> ticks{0};

    std::shared_ptr<Task> spawn(std::uint64_t capacity) {
        queue = std::make_shared<PostQueue>(capacity);
        return spawn_stats_task(io.get_executor(), 1,
                                [this] {
                                    int n = ++ticks;
                                    return StatsRecord{"{\"n\":" + std::to_string(n) + "}", ""};
                                },
                                channel, PostSender(queue));
    }
};

TEST(StatsTask, FinalRecordIsForwardedThenTheTaskEnds) {
    Fixture f;
    auto task = f.spawn(8);
    std::thread runner([&] { f.io.run_for(std::chrono::seconds(5)); });
    EXPECT_TRUE(f.channel->try_send("{\"event\":\"final\"}"));
    EXPECT_FALSE(f.channel->try_send("second"));  // capacity 1
    f.channel->close();
    auto joined = boost::asio::co_spawn(f.io, task->join(std::chrono::seconds(3)), boost::asio::use_future);
    auto outcome = joined.get();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, TaskOutcome::Kind::Completed);
    f.io.stop();
    runner.join();
    // Ended before its first record (due after one second): only the final one was queued.
    EXPECT_EQ(f.ticks.load(), 0);
    EXPECT_EQ(f.queue->pop(), "{\"event\":\"final\"}");
    f.queue->close_senders();
    EXPECT_EQ(f.queue->pop(), std::nullopt);  // the task dropped its sender
}

TEST(StatsTask, RecordsFollowTheIntervalAndARefusedOfferIsReported) {
    Fixture f;
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    int saved = dup(STDERR_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    auto task = f.spawn(1);  // room for one record: the second is refused
    f.io.run_for(std::chrono::milliseconds(2300));
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(err_pipe[1]);
    char buf[256] = {};
    ssize_t n = read(err_pipe[0], buf, sizeof buf - 1);
    close(err_pipe[0]);
    EXPECT_EQ(f.ticks.load(), 2);  // at 1 s and 2 s, none for the immediate first tick
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "post queue full, dropping snapshot\n");
    EXPECT_EQ(f.queue->pop(), "{\"n\":1}");
    task->cancel();
    f.io.run_for(std::chrono::milliseconds(50));
}

TEST(StatsTask, ARecordThatCannotBeBuiltIsLoggedAndTheTaskGoesOn) {
    boost::asio::io_context io{1};
    auto channel = std::make_shared<FinalRecordChannel>();
    auto queue = std::make_shared<PostQueue>(8);
    std::atomic<int> ticks{0};
    auto task = spawn_stats_task(io.get_executor(), 1,
                                 [&] {
                                     if (++ticks == 1) throw std::runtime_error("boom");
                                     return StatsRecord{"{\"n\":" + std::to_string(ticks.load()) + "}", ""};
                                 },
                                 channel, PostSender(queue));

    auto& main_level = log::detail::g_min_level[static_cast<int>(log::Target::Main)];
    const auto saved_level = main_level.load();
    main_level = static_cast<std::uint8_t>(log::Level::Error);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const int saved_err = dup(STDERR_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Until the second record exists (two ticks, about 2 s), at most 6 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (ticks.load() < 2 && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(100));
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    close(err_pipe[1]);
    main_level = saved_level;
    char buf[1024] = {};
    const ssize_t n = read(err_pipe[0], buf, sizeof buf - 1);
    close(err_pipe[0]);

    ASSERT_GE(ticks.load(), 2);
    EXPECT_NE(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0).find("statistics record not built: boom"),
              std::string::npos);
    EXPECT_EQ(queue->pop(), "{\"n\":2}");  // the record after the failed one

    // The final record still goes through and ends the task.
    EXPECT_TRUE(channel->try_send("{\"event\":\"final\"}"));
    channel->close();
    auto joined = boost::asio::co_spawn(io, task->join(std::chrono::seconds(3)), boost::asio::use_future);
    for (int i = 0; i < 60 && joined.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
        io.run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto outcome = joined.get();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, TaskOutcome::Kind::Completed);
    EXPECT_EQ(queue->pop(), "{\"event\":\"final\"}");
}

}  // namespace
}  // namespace qb
