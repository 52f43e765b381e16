// The asynchronous runtime: one io_context per worker thread.
//
// Each worker thread runs its own io_context, so a task placed on one runs on
// that thread alone and needs no strand; sessions are spread over the
// contexts round-robin. The root task and the runs live on context 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qb {

// Processors this process may run on (its affinity mask), at least 1.
std::size_t available_processors();

class Runtime {
public:
    // Throws std::system_error when a context's descriptors or a worker
    // thread cannot be had.
    explicit Runtime(std::size_t threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor main_executor() { return contexts_[0]->get_executor(); }
    // The next context in round-robin order, for spreading sessions.
    boost::asio::any_io_executor next_executor();
    std::size_t size() const { return contexts_.size(); }

    // The runtime the current process runs on (set by the constructor).
    static Runtime& current();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace qb
