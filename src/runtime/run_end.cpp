#include "runtime/run_end.h"

#include <chrono>
#include <exception>

#include "main/output.h"
#include "runtime/final_record_channel.h"
#include "runtime/task.h"

namespace qb {

boost::asio::awaitable<void> finish_run(log::Target target, const FinalRecordMakers& make, bool to_collector,
                                        FinalRecordChannel& final_records, Task& stats_task) {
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
    final_records.close();

    if (co_await stats_task.join(std::chrono::seconds(5))) {
        QB_LOG_TO(Debug, target, "Aggregator drained successfully");
    } else {
        QB_LOG_TO(Warn, target, "Aggregator drain timed out after 5s");
    }
}

}  // namespace qb
