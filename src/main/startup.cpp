#include "main/startup.h"

#include <cstdlib>

#include "common/log.h"
#include "common/output.h"
#include "main/cli.h"
#include "main/key_file.h"
#include "main/plan.h"
#include "protocol/cpu_features.h"
#include "runtime/runtime.h"

namespace qb {

int startup(Runtime& runtime, std::vector<std::string> args) {
    auto parsed = parse_cli(args);
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    Cli cli = std::get<Cli>(std::move(parsed));

    if (cli.config && cli.config->empty()) {
        std::string text(example_config());
        text += '\n';
        write_stdout(text);
        return 0;
    }

    if (cli.key_file) {
        auto read = read_key_file(*cli.key_file);
        if (auto* error = std::get_if<KeyFileError>(&read)) {
            if (!error->usage) fatal_exit(error->message);
            write_stderr(error->message + "\nRun with --help for more information.\n");
            return 2;
        }
        cli.key = std::get<std::uint64_t>(read);
    }
    if (auto error = early_checks(cli)) fatal_exit(*error);

    log::install(cli.output, std::getenv("QUILLBARROW_LOG"), std::getenv("NO_COLOR"));

    QB_LOG(Info, Main, fmt::format("dispatch mode: {}", dispatch_mode_name()));

    std::optional<PostConfig> post_config;
    if (cli.config) {
        auto loaded = load_post_config(*cli.config);
        if (!loaded) fatal_exit(loaded.error().message);
        post_config = std::move(loaded).value();
    }

    auto plan = make_plan(std::move(cli), std::move(post_config), runtime.size());
    if (!plan) fatal_exit(plan.error().message);
    if (plan->warning) write_stderr("Warning: " + *plan->warning + "\n");

    if (const auto* server = std::get_if<ServerPlan>(&plan->mode)) {
        run_server(runtime, *server);
    } else {
        run_client(runtime, std::get<ClientPlan>(plan->mode));
    }
    return 0;
}

}  // namespace qb
