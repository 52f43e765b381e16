/*
 * Runs delivery on a detached thread. start_post_actor creates the shared PostQueue and an
 * ActorState, and the thread pops texts one at a time, posting each with PostClient until it is
 * delivered or rejected. PostSender is the producers' move-only handle: closing it calls
 * close_senders on the queue. wait_ended waits for the receiver side, which finish closes when the
 * thread ends. Retry delays come from backoff_delay_ms, or from a clamped Retry-After on overload,
 * and every output line passes through the Redactor before it is written.
 */
#include "collector/post_actor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "collector/post_client.h"
#include "collector/post_queue.h"
#include "collector/redaction.h"
#include "collector/retry_policy.h"
#include "common/output.h"

namespace qb {

PostSender::PostSender(std::shared_ptr<PostQueue> queue) : queue_(std::move(queue)) {}

// The moved-from handle is marked closed, so its destructor does not close the queue that now
// belongs to this handle.
PostSender::PostSender(PostSender&& other) noexcept
    : queue_(std::move(other.queue_)), closed_(std::exchange(other.closed_, true)) {}

PostSender& PostSender::operator=(PostSender&& other) noexcept {
    if (this != &other) {
        // The queue this handle held is closed before it takes the other one, so that queue's
        // actor can deliver what it holds and end.
        close();
        queue_ = std::move(other.queue_);
        closed_ = std::exchange(other.closed_, true);
    }
    return *this;
}

bool PostSender::offer(std::string text) {
    return queue_ && !closed_ && queue_->offer(std::move(text));
}

std::optional<std::size_t> PostSender::offer_replacing_oldest(std::string text) {
    if (!queue_ || closed_) return std::nullopt;
    return queue_->offer_replacing_oldest(std::move(text));
}

void PostSender::close() {
    // closed_ stops a second close_senders call when an explicit close is followed by the
    // destructor.
    if (queue_ && !closed_) queue_->close_senders();
    closed_ = true;
}

bool PostSender::wait_ended(std::chrono::steady_clock::time_point deadline) const {
    // A default or moved-from handle has no queue, so it counts as ended at once.
    return !queue_ || queue_->wait_receiver_closed(deadline);
}

std::chrono::seconds delivery_grace(const PostConfig& config) {
    constexpr std::uint64_t kMaxSecs = 10;
    // 0 means no request time limit; the grace still has one.
    return std::chrono::seconds(config.timeout_secs == 0 ? kMaxSecs : std::min(config.timeout_secs, kMaxSecs));
}

std::string rejected_line(std::string_view reason) {
    return fmt::format("post permanent failure (dropping payload): {}", reason);
}

std::string overloaded_line(std::uint64_t wait_secs) {
    return fmt::format("post 503 (server overloaded), retrying after {}s per Retry-After header", wait_secs);
}

std::string retry_line(std::string_view reason, std::uint64_t delay_ms) {
    // A delay_ms of 1500 prints as "1.50s".
    return fmt::format("post error: {}, retrying in {:.2f}s", reason, static_cast<double>(delay_ms) / 1000.0);
}

namespace {

// Everything the actor thread uses, owned by that thread alone, so nothing it
// touches is freed under it when the process exits while it works or sleeps.
struct ActorState {
    std::shared_ptr<PostQueue> queue;
    PostConfig config;
    PostActorHooks hooks;

    // With no stop flag this is always false, so the actor ends only when pop gives nothing.
    bool stopped() const { return hooks.stop && hooks.stop->load(); }

    void sleep_ms(std::uint64_t ms) const {
        // Slices keep chrono from overflowing on enormous delays and let a
        // test's stop request end the sleep early.
        const std::uint64_t slice = hooks.stop ? 20 : 86'400'000;
        while (ms > 0 && !stopped()) {
            const std::uint64_t step = std::min(ms, slice);
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
            ms -= step;
        }
    }

    void run() {
        PostClient client(config);
        const Redactor redactor(config.url, config.auth_secret ? &*config.auth_secret : nullptr);
        auto emit = [&](std::string line) { hooks.write_line(redactor.apply(std::move(line))); };

        while (!stopped()) {
            // An empty result ends run, after which the thread calls finish.
            std::optional<std::string> text = queue->pop();
            if (!text) return;
            // Counts the failed attempts for this text only; it restarts at zero for the next
            // text.
            std::uint32_t attempt = 0;
            while (!stopped()) {
                const PostOutcome outcome = client.post_once(*text);
                if (outcome.kind == PostOutcomeKind::Delivered) break;
                if (outcome.kind == PostOutcomeKind::Rejected) {
                    emit(rejected_line(outcome.reason));
                    break;
                }
                // Overload waits do not increase attempt.
                if (outcome.kind == PostOutcomeKind::Overloaded) {
                    const std::uint64_t wait = clamp_retry_after(outcome.retry_after_secs);
                    emit(overloaded_line(wait));
                    sleep_ms(wait * 1000);
                    continue;
                }
                const std::uint64_t delay = backoff_delay_ms(config.initial_sleep_ms, config.max_sleep_ms,
                                                             attempt, random_backoff_factor());
                emit(retry_line(outcome.reason, delay));
                sleep_ms(delay);
                // Saturates at UINT32_MAX instead of wrapping back to zero.
                if (attempt < UINT32_MAX) ++attempt;
            }
        }
    }

    void finish() {
        // This is what wait_ended observes, whether run returned normally or threw.
        queue->close_receiver();
        if (hooks.on_exit) hooks.on_exit();
    }
};

}  // namespace

PostSender start_post_actor(PostConfig config) {
    return start_post_actor(std::move(config), {});
}

PostSender start_post_actor(PostConfig config, PostActorHooks hooks) {
    init_http_once();
    auto queue = std::make_shared<PostQueue>(config.max_queue_size);
    if (!hooks.write_line) hooks.write_line = write_stderr_line;
    // The lambda holds the other reference, so once this function returns, the detached thread is
    // the state's only owner.
    auto state = std::make_shared<ActorState>(ActorState{queue, std::move(config), std::move(hooks)});
    try {
        std::thread([state] {
            try {
                state->run();
            } catch (...) {
                // Out of memory or similar: the actor is gone and later offers
                // fail; the measurement goes on.
            }
            state->finish();
        }).detach();
    } catch (const std::system_error&) {
        state->finish();  // no thread: offers fail from now on
    }
    // The handle keeps its own reference to the queue, independent of the thread's.
    return PostSender(std::move(queue));
}

}  // namespace qb
