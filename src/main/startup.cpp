/*
 * Drives one process from its arguments to an exit status: parse, optionally print the example
 * configuration, read the key file, run the early checks, install logging, load the collector
 * configuration, build the plan and run its mode. Each failure after parsing goes through
 * reported, so the status is 1 or 2 and the message reaches stderr once.
 */
#include "main/startup.h"

#include <cstdlib>
#include <type_traits>
#include <variant>

#include "common/log.h"
#include "common/output.h"
#include "main/cli.h"
#include "main/key_file.h"
#include "main/plan.h"
#include "protocol/cpu_features.h"
#include "runtime/runtime.h"

namespace qb {

namespace {

// The one place a failure becomes what the user sees and the process status.
int reported(const Failure& failure) {
    // A failure already logged gets status 1 and no further text.
    if (failure.logged) return 1;
    if (failure.usage) {
        write_stderr(failure.message + "\nRun with --help for more information.\n");
        return 2;
    }
    write_stderr_line("Error: " + failure.message);
    return 1;
}

}  // namespace

int startup(Runtime& runtime, std::vector<std::string> args) {
    auto parsed = parse_cli(args);
    // An int from parse_cli is already the exit status, with nothing more to run.
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    Cli cli = std::get<Cli>(std::move(parsed));

    if (cli.config && cli.config->empty()) {
        std::string text(example_config());
        text += '\n';
        write_stdout(text);
        return 0;
    }

    // The key is read before early_checks, which requires it to be set.
    if (cli.key_file) {
        auto key = read_key_file(*cli.key_file);
        if (!key) return reported(key.error());
        cli.key = *key;
    }
    if (auto checked = early_checks(cli); !checked) return reported(checked.error());

    // Logging exists only from here on, so every earlier failure is written straight to stderr.
    log::install(cli.output, std::getenv("QUILLBARROW_LOG"), std::getenv("NO_COLOR"));

    QB_LOG(Info, Main, fmt::format("dispatch mode: {}", dispatch_mode_name()));

    std::optional<PostConfig> post_config;
    if (cli.config) {
        auto loaded = load_post_config(*cli.config);
        if (!loaded) return reported(loaded.error());
        post_config = std::move(loaded).value();
    }

    // runtime.size() becomes the cap on the client's workers.
    auto plan = make_plan(std::move(cli), std::move(post_config), runtime.size());
    if (!plan) return reported(plan.error());
    if (plan->warning) write_stderr_line("Warning: " + *plan->warning);

    // Each branch returns Result<void>, so the lambda has one return type whatever the plan's
    // mode.
    const Result<void> ran = std::visit(
        [&](const auto& mode) {
            using Mode = std::decay_t<decltype(mode)>;
            if constexpr (std::is_same_v<Mode, ServerPlan>) return run_server(runtime, mode);
            else if constexpr (std::is_same_v<Mode, FleetPlan>) return run_fleet(runtime, mode);
            else return run_client(runtime, mode);
        },
        plan->mode);
    return ran ? 0 : reported(ran.error());
}

}  // namespace qb
