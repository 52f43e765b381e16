// The statistics task shared by both modes, on a real event loop: records on
// the interval grid, the final record forwarded to the post queue, the end
// when the final-record channel closes.
#include "run/stats_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "collector/post_actor.h"
#include "collector/post_queue.h"
#include "common/log.h"
#include "run/final_record_channel.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"

namespace qb {
namespace {

// Standard error captured while a block runs.
template <typename F>
std::string captured_stderr(F&& body) {
    int err_pipe[2];
    EXPECT_EQ(pipe(err_pipe), 0);
    const int saved = dup(STDERR_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(err_pipe[1]);
    char buf[1024] = {};
    const ssize_t n = read(err_pipe[0], buf, sizeof buf - 1);
    close(err_pipe[0]);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

struct Fixture {
    EventLoop loop;
    std::shared_ptr<FinalRecordChannel> channel = std::make_shared<FinalRecordChannel>();
    std::shared_ptr<PostQueue> queue;
    std::atomic<int> ticks{0};
    std::shared_ptr<Task> task;

    void spawn(std::uint64_t capacity, std::function<StatsRecord(int)> make = nullptr) {
        queue = std::make_shared<PostQueue>(capacity);
        auto sender = std::make_shared<PostSender>(queue);
        task = spawn_stats_task(
            loop, 1,
            [this, make] {
                int n = ++ticks;
                if (make) return make(n);
                return StatsRecord{"{\"n\":" + std::to_string(n) + "}", ""};
            },
            channel,
            RecordOffer{[sender](std::string text) { return sender->offer(std::move(text)); },
                        [sender](std::string text) { return sender->offer_replacing_oldest(std::move(text)); }});
    }

    // Runs the loop until `n` records were asked for, for at most 10 s.
    bool run_until_ticks(int n) {
        return loop.run_until([&] { return ticks.load() >= n; },
                              SteadyClock::now() + std::chrono::seconds(10));
    }
};

TEST(StatsTask, FinalRecordIsForwardedThenTheTaskEnds) {
    Fixture f;
    f.spawn(8);
    EXPECT_TRUE(f.channel->try_send("{\"event\":\"final\"}"));
    EXPECT_FALSE(f.channel->try_send("second"));  // capacity 1
    f.channel->close();
    auto outcome = f.task->join(f.loop, std::chrono::seconds(3));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, TaskOutcome::Kind::Completed);
    // Ended before its first record (due after one second): only the final one was queued.
    EXPECT_EQ(f.ticks.load(), 0);
    EXPECT_EQ(f.queue->pop(), "{\"event\":\"final\"}");
    f.queue->close_senders();
    EXPECT_EQ(f.queue->pop(), std::nullopt);  // the task dropped its sender
}

TEST(StatsTask, FinalRecordTakesThePlaceOfTheOldestInAFullQueueWithAWarning) {
    Fixture f;
    f.spawn(1);
    ASSERT_TRUE(f.queue->offer("{\"n\":0}"));  // the queue is full
    auto& main_level = log::detail::g_min_level[static_cast<int>(log::Target::Main)];
    const auto saved_level = main_level.load();
    main_level = static_cast<std::uint8_t>(log::Level::Warn);
    const std::string err = captured_stderr([&] {
        EXPECT_TRUE(f.channel->try_send("{\"event\":\"final\"}"));
        f.channel->close();
        EXPECT_TRUE(f.task->join(f.loop, std::chrono::seconds(3)).has_value());
    });
    main_level = saved_level;

    EXPECT_NE(err.find("WARN"), std::string::npos) << err;
    EXPECT_NE(err.find("post queue full, dropping 1 oldest snapshot to queue the final record"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("dropping snapshot"), std::string::npos) << err;  // not a refused periodic record
    EXPECT_EQ(f.queue->pop(), "{\"event\":\"final\"}");
    EXPECT_EQ(f.queue->pop(), std::nullopt);  // the oldest is gone and the queue closed
}

TEST(StatsTask, RecordsFollowTheIntervalAndARefusedOfferIsReported) {
    Fixture f;
    const auto start = SteadyClock::now();
    std::string err;
    f.spawn(1);  // room for one record: the second is refused
    err = captured_stderr([&] { ASSERT_TRUE(f.run_until_ticks(2)); });
    // No record for the immediate first tick; the second record is due 2 s
    // after the start and never earlier, however loaded the machine is.
    EXPECT_GE(SteadyClock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(err, "post queue full, dropping snapshot\n");
    EXPECT_EQ(f.queue->pop(), "{\"n\":1}");
    f.task->cancel();
    EXPECT_TRUE(f.task->join(f.loop, std::chrono::seconds(3)).has_value());
}

TEST(StatsTask, ARecordThatCannotBeBuiltIsLoggedAndTheTaskGoesOn) {
    Fixture f;
    f.spawn(8, [](int n) {
        if (n == 1) throw std::runtime_error("boom");
        return StatsRecord{"{\"n\":" + std::to_string(n) + "}", ""};
    });
    auto& main_level = log::detail::g_min_level[static_cast<int>(log::Target::Main)];
    const auto saved_level = main_level.load();
    main_level = static_cast<std::uint8_t>(log::Level::Error);
    const std::string err = captured_stderr([&] { ASSERT_TRUE(f.run_until_ticks(2)); });
    main_level = saved_level;

    EXPECT_NE(err.find("statistics record not built: boom"), std::string::npos) << err;
    EXPECT_EQ(f.queue->pop(), "{\"n\":2}");  // the record after the failed one

    // The final record still goes through and ends the task.
    EXPECT_TRUE(f.channel->try_send("{\"event\":\"final\"}"));
    f.channel->close();
    auto outcome = f.task->join(f.loop, std::chrono::seconds(3));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, TaskOutcome::Kind::Completed);
    EXPECT_EQ(f.queue->pop(), "{\"event\":\"final\"}");
}

}  // namespace
}  // namespace qb
