#include "main/startup.h"

#include <cstdlib>

#include "client/client_run.h"
#include "common/log.h"
#include "common/output.h"
#include "main/cli.h"
#include "main/key_file.h"
#include "protocol/cpu_features.h"
#include "server/server_run.h"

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

    auto late = late_checks(cli, post_config.has_value());
    if (late.error) fatal_exit(*late.error);
    if (late.warning) write_stderr("Warning: " + *late.warning + "\n");

    if (cli.server) {
        ServerRunConfig config{cli.recv_buffer, cli.send_buffer, std::move(*cli.target), std::move(cli.tag),
                               std::move(post_config), *cli.key, cli.interval, cli.base_port,
                               cli.num_sessions, cli.output, cli.metrics_listen};
        run_server(runtime, config);
    } else {
        ClientRunConfig config{cli.recv_buffer, cli.send_buffer, std::move(*cli.target), std::move(cli.tag),
                               std::move(post_config), *cli.key, cli.interval, cli.rate, cli.timeout,
                               cli.base_port, cli.num_sessions, cli.output, cli.no_probe, cli.metrics_listen,
                               cli.percentiles, cli.per_session, cli.dscp, !cli.no_kernel_timestamps};
        run_client(runtime, config);
    }
    return 0;
}

}  // namespace qb
