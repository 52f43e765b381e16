// The bounded queue of record texts between a statistics task and the post actor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace qb {

class PostQueue {
public:
    // A capacity of 0 could hold nothing and would silently drop every record,
    // so it is treated as 1 (one record waiting at a time).
    explicit PostQueue(std::uint64_t capacity);

    std::size_t capacity() const { return capacity_; }

    // Adds a text unless the queue is full or the actor has gone. Takes the
    // lock only briefly and never waits for the actor.
    bool offer(std::string text);

    // Adds a text even to a full queue, dropping the oldest queued texts to
    // make room: records carry totals since the start, so a newer one
    // supersedes the older ones. Gives how many were dropped; nullopt once
    // the actor has gone. Never waits either.
    std::optional<std::size_t> offer_replacing_oldest(std::string text);

    // The sending handle is closed: the actor drains what is queued, then ends.
    void close_senders();

    // The actor has ended: queued texts are dropped and later offers fail.
    void close_receiver();

    // Whether the actor has ended (drained, or gone).
    bool receiver_closed();

    // Waits until the actor has ended, at most until `deadline`; whether it has.
    bool wait_receiver_closed(std::chrono::steady_clock::time_point deadline);

    // Blocks until a text is available; nullopt once the senders are closed
    // and the queue is empty, or the receiver was closed.
    std::optional<std::string> pop();

private:
    std::mutex mutex_;
    std::condition_variable ready_;  // for the actor: a text, or the senders closed
    std::condition_variable ended_;  // for the run: the actor has ended
    std::deque<std::string> texts_;
    std::size_t capacity_;
    bool senders_closed_ = false;
    bool receiver_closed_ = false;
};

}  // namespace qb
