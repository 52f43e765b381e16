// The run's hand-over of the final record to its statistics task: a channel
// of capacity 1 with a non-blocking send and a close that wakes the receiver.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qb {

class FinalRecordChannel {
public:
    // The receiver's wake-up; called (from the sender's thread) after a send
    // and after close. It must only post work to the receiver's executor.
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
    }

    // False when the slot is taken or the channel is closed: the text is dropped.
    bool try_send(std::string text) {
        std::function<void()> waker;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || message_) return false;
            message_ = std::move(text);
            waker = waker_;
        }
        if (waker) waker();
        return true;
    }

    // The sender is gone.
    void close() {
        std::function<void()> waker;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            waker = waker_;
        }
        if (waker) waker();
    }

    std::optional<std::string> try_receive() {
        std::lock_guard lock(mutex_);
        std::optional<std::string> out = std::move(message_);
        message_.reset();
        return out;
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> message_;
    bool closed_ = false;
    std::function<void()> waker_;
};

}  // namespace qb
