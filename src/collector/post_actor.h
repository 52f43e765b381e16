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

// The sending handle of the actor's bounded queue. One owner (the run), so
// the queue closes when the run says so, not when a last copy happens to go:
// after close() (or the handle's end) the actor delivers what is queued and ends.
class PostSender {
public:
    // A handle to nothing: every offer fails and the actor counts as ended.
    PostSender() = default;
    explicit PostSender(std::shared_ptr<PostQueue> queue);
    PostSender(PostSender&& other) noexcept;
    PostSender& operator=(PostSender&& other) noexcept;
    PostSender(const PostSender&) = delete;
    PostSender& operator=(const PostSender&) = delete;
    ~PostSender() { close(); }

    // Never waits (no blocking beyond a brief uncontended lock): false when the
    // queue holds max_queue_size texts, the handle is closed or the actor has gone.
    bool offer(std::string text);

    // For the final record: queued even when the queue is full, in place of
    // the oldest queued records. Gives how many it displaced; nullopt when the
    // handle is closed or the actor has gone.
    std::optional<std::size_t> offer_replacing_oldest(std::string text);

    // No more records: the actor delivers what is queued, then ends.
    void close();

    // Waits until the actor has ended (everything delivered, or the actor
    // gone), at most until `deadline`; whether it has.
    bool wait_ended(std::chrono::steady_clock::time_point deadline) const;

private:
    std::shared_ptr<PostQueue> queue_;
    bool closed_ = false;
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
