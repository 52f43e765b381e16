/*
 * Ends a run: prints the final record, hands its JSON to the final-record channel when a collector
 * is configured, closes that channel, then waits up to 5 seconds for the statistics task and, with
 * a collector, polls until the collector has taken every record. A failure to build either final
 * record is logged and skipped, so the close and both waits still happen. A second shutdown signal
 * or the collector's grace period cuts the last wait short.
 */
#include "runtime/run_end.h"

#include <chrono>
#include <exception>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/output.h"
#include "runtime/final_record_channel.h"
#include "runtime/interrupt.h"
#include "runtime/task.h"

namespace qb {

namespace {

// Polls every 10 ms until the collector reports it has ended; gives up early once
// interrupts_received reaches 2 (it counts the first signal too) or once the grace period,
// measured from entry, has passed.
boost::asio::awaitable<void> drain_collector(log::Target target, const CollectorDrain& collector) {
    const auto deadline = std::chrono::steady_clock::now() + collector.grace;
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    while (!collector.ended()) {
        if (interrupts_received() >= 2) {
            QB_LOG_TO(Info, target, "second shutdown signal: not waiting for the collector");
            co_return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            QB_LOG_TO(Warn, target,
                      fmt::format("collector did not take every record within {}s; dropping the rest",
                                  collector.grace.count()));
            co_return;
        }
        // A few polls during shutdown only; nothing else runs here then.
        poll.expires_after(std::chrono::milliseconds(10));
        boost::system::error_code ignored;
        co_await poll.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    QB_LOG_TO(Debug, target, "post actor delivered every record");
}

}  // namespace

boost::asio::awaitable<void> finish_run(log::Target target, const FinalRecordMakers& make,
                                        const std::optional<CollectorDrain>& collector,
                                        FinalRecordChannel& final_records, Task& stats_task) {
    const bool to_collector = collector.has_value();
    try {
        write_stdout(make.printed());
    } catch (const std::exception& e) {
        QB_LOG_TO(Error, target, fmt::format("final record not built: {}", e.what()));
    }
    if (to_collector) {
        try {
            final_records.try_send(make.json());
        } catch (const std::exception& e) {
            QB_LOG_TO(Error, target, fmt::format("final record for the collector not built: {}", e.what()));
        }
    }
    // Closed even when building a record threw: the statistics task forwards what is left, finds
    // the channel closed and completes, which the join below waits for.
    final_records.close();

    if (co_await stats_task.join(std::chrono::seconds(5))) {
        QB_LOG_TO(Debug, target, "Aggregator drained successfully");
    } else {
        QB_LOG_TO(Warn, target, "Aggregator drain timed out after 5s");
    }
    if (collector) co_await drain_collector(target, *collector);
}

}  // namespace qb
