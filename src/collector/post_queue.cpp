/*
 * A mutex-guarded deque of texts with two one-way flags. Once senders_closed_ is set, pop still
 * hands out what remains and returns nullopt only when the queue is empty. receiver_closed_
 * empties the queue and refuses every later offer. ready_ wakes the consumer on a new text or
 * either close, and ended_ wakes a thread in wait_receiver_closed.
 */
#include "collector/post_queue.h"

#include <algorithm>
#include <limits>

namespace qb {

// A capacity of 0 becomes 1, and on a narrower size_t a larger value is capped rather than
// truncated.
PostQueue::PostQueue(std::uint64_t capacity)
    : capacity_(static_cast<std::size_t>(
          std::clamp<std::uint64_t>(capacity, 1, std::numeric_limits<std::size_t>::max()))) {}

bool PostQueue::offer(std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_ || texts_.size() >= capacity_) return false;
        texts_.push_back(std::move(text));
    }
    // The notify comes after the lock is released, so the woken pop does not block at once on the
    // mutex.
    ready_.notify_one();
    return true;
}

std::optional<std::size_t> PostQueue::offer_replacing_oldest(std::string text) {
    std::deque<std::string> dropped;  // freed outside the lock
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) return std::nullopt;
        while (texts_.size() >= capacity_) {
            dropped.push_back(std::move(texts_.front()));
            texts_.pop_front();
        }
        texts_.push_back(std::move(text));
    }
    ready_.notify_one();
    // e.g. with capacity 1 and one text queued, that text is dropped and 1 is returned.
    return dropped.size();
}

void PostQueue::close_senders() {
    {
        std::lock_guard lock(mutex_);
        senders_closed_ = true;
    }
    ready_.notify_all();
}

void PostQueue::close_receiver() {
    std::deque<std::string> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        // Swapped out so the queued texts are destroyed after the lock is released.
        dropped.swap(texts_);
    }
    ready_.notify_all();
    ended_.notify_all();
}

bool PostQueue::receiver_closed() {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
}

bool PostQueue::wait_receiver_closed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return ended_.wait_until(lock, deadline, [&] { return receiver_closed_; });
}

std::optional<std::string> PostQueue::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return receiver_closed_ || senders_closed_ || !texts_.empty(); });
    // A closed receiver wins over queued texts, while closed senders alone still let remaining
    // texts through.
    if (receiver_closed_ || texts_.empty()) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

}  // namespace qb
