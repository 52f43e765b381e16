// Process entry: ignore SIGPIPE, build the runtime, block on start-up.
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <vector>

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
        qb::write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
        qb::exit_now(101);
    }

    std::vector<std::string> args(argv, argv + argc);
    int status = 0;
    try {
        status = qb::startup(*runtime, std::move(args));
    } catch (const std::exception& e) {
        qb::write_stderr(std::string("fatal: ") + e.what() + "\n");
        status = 101;
    }
    // Tasks still pending (a post actor with queued records) are dropped.
    qb::exit_now(status);
}
