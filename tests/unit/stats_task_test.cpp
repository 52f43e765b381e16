// The statistics task shared by both modes, on a real event loop (records on
// the interval grid, offered to the post queue), and the end of a run (the
// final record offered, the queue closed, the bounded wait for delivery).
#include "run/stats_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "collector/post_actor.h"
#include "collector/post_queue.h"
#include "common/log.h"
#include "run/collector_link.h"
#include "run/run_end.h"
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
    std::shared_ptr<PostQueue> queue;
    CollectorLink collector;
    std::atomic<int> ticks{0};
    std::shared_ptr<Task> task;

    void spawn(std::uint64_t capacity, std::function<StatsRecord(int)> make = nullptr) {
        queue = std::make_shared<PostQueue>(capacity);
        collector = CollectorLink{PostSender(queue), std::chrono::seconds(3)};
        task = spawn_stats_task(
            loop, 1,
            [this, make] {
                int n = ++ticks;
                if (make) return std::vector{make(n)};
                return std::vector{StatsRecord{"{\"n\":" + std::to_string(n) + "}", ""}};
            },
            &collector.sender);
    }

    // Runs the loop until `n` records were asked for, for at most 10 s.
    bool run_until_ticks(int n) {
        return loop.run_until([&] { return ticks.load() >= n; },
                              SteadyClock::now() + std::chrono::seconds(10));
    }
};

// Stands in for the post actor: takes every text until the queue closes,
// then ends the way the actor does.
struct Consumer {
    explicit Consumer(std::shared_ptr<PostQueue> queue)
        : thread([this, queue] {
              while (auto text = queue->pop()) taken.push_back(*text);
              queue->close_receiver();
          }) {}
    ~Consumer() {
        if (thread.joinable()) thread.join();
    }
    std::vector<std::string> taken;  // read after join
    std::thread thread;
};

const FinalRecordMakers kFinal{[] { return std::string("final line\n"); },
                               [] { return std::vector<std::string>{"{\"event\":\"final\"}"}; }};

TEST(RunEnd, FinalRecordIsDeliveredLastAndTheQueueClosesWhileTheRunStillHoldsIt) {
    Fixture f;
    f.spawn(8);
    ASSERT_TRUE(f.run_until_ticks(1));
    Consumer consumer(f.queue);
    const auto start = SteadyClock::now();
    (void)captured_stderr([&] {
        finish_run(f.loop, log::Target::Client, kFinal, *f.task, &f.collector);
    });
    // The consumer saw the queue close although the run's handle still exists,
    // so the end did not wait out the grace period.
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(2));
    consumer.thread.join();
    ASSERT_EQ(consumer.taken.size(), 2u);
    EXPECT_EQ(consumer.taken[0], "{\"n\":1}");
    EXPECT_EQ(consumer.taken[1], "{\"event\":\"final\"}");
    auto outcome = f.task->outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, TaskOutcome::Kind::Cancelled);
    EXPECT_FALSE(f.collector.sender.offer("late"));  // closed
}

TEST(RunEnd, FinalRecordTakesThePlaceOfTheOldestInAFullQueueWithAWarning) {
    Fixture f;
    f.spawn(1);
    ASSERT_TRUE(f.queue->offer("{\"n\":0}"));  // the queue is full
    f.collector.grace = std::chrono::seconds(0);  // no consumer: do not wait
    auto& main_level = log::detail::g_min_level[static_cast<int>(log::Target::Main)];
    const auto saved_level = main_level.load();
    main_level = static_cast<std::uint8_t>(log::Level::Warn);
    const std::string err = captured_stderr([&] {
        finish_run(f.loop, log::Target::Client, kFinal, *f.task, &f.collector);
    });
    main_level = saved_level;

    EXPECT_NE(err.find("WARN"), std::string::npos) << err;
    EXPECT_NE(err.find("post queue full, dropping 1 oldest snapshot to queue the final record"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("dropping snapshot"), std::string::npos) << err;  // not a refused periodic record
    EXPECT_EQ(f.queue->pop(), "{\"event\":\"final\"}");
    EXPECT_EQ(f.queue->pop(), std::nullopt);  // the oldest is gone and the queue closed
}

TEST(RunEnd, AnActorThatNeverEndsIsGivenUpAfterTheGrace) {
    Fixture f;
    f.spawn(8);
    f.collector.grace = std::chrono::seconds(1);
    auto& client_level = log::detail::g_min_level[static_cast<int>(log::Target::Client)];
    const auto saved_level = client_level.load();
    client_level = static_cast<std::uint8_t>(log::Level::Warn);
    const auto start = SteadyClock::now();
    const std::string err = captured_stderr([&] {
        finish_run(f.loop, log::Target::Client, kFinal, *f.task, &f.collector);
    });
    client_level = saved_level;
    const auto waited = SteadyClock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_NE(err.find("collector did not take every record within 1s; dropping the rest"), std::string::npos)
        << err;
    EXPECT_EQ(f.queue->pop(), "{\"event\":\"final\"}");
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
    f.task->cancel();
    EXPECT_TRUE(f.task->join(f.loop, std::chrono::seconds(3)).has_value());
}

}  // namespace
}  // namespace qb
