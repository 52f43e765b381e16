// Process entry: ignore SIGPIPE, build the runtime, block on start-up.
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/frozen_texts.h"
#include "common/output.h"
#include "main/startup.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
    // Writing to a closed stream must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<qb::Runtime> runtime;
    try {
        runtime = std::make_unique<qb::Runtime>(qb::available_processors());
    } catch (const std::exception& e) {
        qb::write_stderr_line(fmt::format(qb::frozen::kRuntimeNotBuilt, e.what()));
        qb::exit_now(qb::frozen::kAbnormalStatus);
    }

    std::vector<std::string> args(argv, argv + argc);
    int status = 0;
    try {
        status = qb::startup(*runtime, std::move(args));
    } catch (const std::exception& e) {
        qb::write_stderr_line(fmt::format(qb::frozen::kAbnormalEnd, e.what()));
        status = qb::frozen::kAbnormalStatus;
    }
    // Tasks still pending (a post actor with queued records) are dropped.
    qb::exit_now(status);
}
