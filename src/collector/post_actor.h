// The post actor: delivers every statistics record to the collector, one at a
// time and in order, retrying until the collector accepts or rejects it.
// Producers only offer texts to its bounded queue and never wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/post_config.h"
#include "collector/post_outcome.h"

namespace qb {

class PostQueue;

// Sending handle of the actor's bounded queue. Copyable; the actor ends when
// every PostSender copy is gone and the queue is drained.
class PostSender {
public:
    // A handle to nothing: every offer fails.
    PostSender() = default;
    explicit PostSender(std::shared_ptr<PostQueue> queue);

    // Never waits (no blocking beyond a brief uncontended lock): false when the
    // queue holds max_queue_size texts or the actor has gone.
    bool offer(std::string text);

    // For the final record: queued even when the queue is full, in place of
    // the oldest queued records. Gives how many it displaced; nullopt when the
    // actor has gone (or this handle is to nothing).
    std::optional<std::size_t> offer_replacing_oldest(std::string text);

    // Whether the actor has ended: every sender gone and the queue delivered
    // (or the actor gone). Does not keep the queue open.
    std::function<bool()> ended_probe() const;

private:
    struct Link;  // closes the queue's sending side when the last copy goes
    std::shared_ptr<Link> link_;
};

// Seams for tests; a default-constructed set gives the production behaviour.
struct PostActorHooks {
    // Receives each line without its newline; default: write_stderr_line
    // (common/output.h).
    std::function<void(std::string_view)> write_line;
    // Called on the actor thread as its last action.
    std::function<void()> on_exit;
    // When set to true the actor ends after its current attempt or sleep,
    // so a test can end an actor that would otherwise retry forever.
    std::shared_ptr<std::atomic<bool>> stop;
};

// Starts the actor on its own detached thread (its HTTP exchanges and sleeps
// never occupy the runtime's workers) and returns the queue's sending handle.
PostSender start_post_actor(PostConfig config);
PostSender start_post_actor(PostConfig config, PostActorHooks hooks);

// How long a run that is ending gives the actor to deliver what is queued
// (the final record included): the request time limit, at most 10 s.
std::chrono::seconds delivery_grace(const PostConfig& config);

// The actor's standard-error lines, without the newline.
std::string rejected_line(std::string_view reason);
std::string overloaded_line(std::uint64_t wait_secs);
std::string retry_line(std::string_view reason, std::uint64_t delay_ms);

}  // namespace qb
