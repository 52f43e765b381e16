#include "main/plan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

namespace qb {
namespace {

using std::chrono::nanoseconds;

// A command line that has passed the early checks, with the tool's defaults.
Cli checked_cli(const std::function<void(Cli&)>& edit) {
    Cli cli;
    cli.key = 7;
    cli.target = "192.0.2.1";
    edit(cli);
    return cli;
}

TEST(Plan, ClientDerivedValues) {
    struct Case {
        const char* what;
        std::function<void(Cli&)> edit;
        std::size_t processors;
        std::uint64_t ring_capacity;
        std::size_t workers;
        nanoseconds spacing;
        std::optional<PortRange> ports;
    };
    const Case cases[] = {
        {"defaults: 32 sessions at 32/s", [](Cli&) {}, 4, 32, 1, nanoseconds(1'000'000'000 / 1024),
         PortRange{9000, 9031}},
        {"one session: no spacing", [](Cli& c) { c.num_sessions = 1; }, 4, 32, 1, nanoseconds(0),
         PortRange{9000, 9000}},
        {"two sessions at 1/s start half a second apart",
         [](Cli& c) { c.num_sessions = 2; c.rate = 1; c.timeout = 3; }, 4, 3, 1, nanoseconds(500'000'000),
         PortRange{9000, 9001}},
        {"50,000 Tracers a second fill one worker", [](Cli& c) { c.num_sessions = 1; c.rate = 50'000; }, 4,
         50'000, 1, nanoseconds(0), PortRange{9000, 9000}},
        {"one more asks for a second", [](Cli& c) { c.num_sessions = 1; c.rate = 50'001; }, 4, 50'001, 2,
         nanoseconds(0), PortRange{9000, 9000}},
        {"1,000,000 a second want 20 workers, capped at the processors",
         [](Cli& c) { c.num_sessions = 1000; c.rate = 1000; c.timeout = 2; }, 3, 2000, 3, nanoseconds(1000),
         PortRange{9000, 9999}},
        {"the largest ring: timeout × rate = 2^24",
         [](Cli& c) { c.num_sessions = 1; c.timeout = 4; c.rate = 4'194'304; }, 128, 16'777'216, 84,
         nanoseconds(0), PortRange{9000, 9000}},
        {"the fastest rate with the smallest timeout", [](Cli& c) { c.num_sessions = 1; c.rate = 16'777'216; },
         1, 16'777'216, 1, nanoseconds(0), PortRange{9000, 9000}},
        {"the ports may reach 65534", [](Cli& c) { c.base_port = 65'534; c.num_sessions = 1; }, 4, 32, 1,
         nanoseconds(0), PortRange{65'534, 65'534}},
        {"65535 itself is past the range", [](Cli& c) { c.base_port = 65'535; c.num_sessions = 1; }, 4, 32, 1,
         nanoseconds(0), std::nullopt},
        {"every session a port from 1", [](Cli& c) { c.base_port = 1; c.num_sessions = 65'534; c.rate = 1; }, 2,
         1, 2, nanoseconds(1'000'000'000 / 65'534), PortRange{1, 65'534}},
        {"one session too many", [](Cli& c) { c.base_port = 1; c.num_sessions = 65'535; c.rate = 1; }, 2, 1, 2,
         nanoseconds(1'000'000'000 / 65'535), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = make_plan(checked_cli(c.edit), std::nullopt, c.processors);
        ASSERT_TRUE(plan.has_value()) << plan.error().message;
        ASSERT_TRUE(std::holds_alternative<ClientPlan>(plan->mode));
        const auto& client = std::get<ClientPlan>(plan->mode);
        EXPECT_EQ(client.ring_capacity, c.ring_capacity);
        EXPECT_EQ(client.workers, c.workers);
        EXPECT_EQ(client.session_spacing, c.spacing);
        EXPECT_EQ(client.ports, c.ports);
        EXPECT_FALSE(plan->warning);
    }
}

TEST(Plan, CarriesTheCommandLine) {
    const ListenAddress metrics = *parse_listen_address("127.0.0.1:9100");
    PostConfig post;
    post.url = "http://collector/";
    const Cli cli = checked_cli([&](Cli& c) {
        c.tag = "edge";
        c.interval = 5;
        c.rate = 10;
        c.output = OutputFormat::Json;
        c.recv_buffer = 1 << 20;
        c.no_probe = true;
        c.percentiles = true;
        c.dscp = 46;
        c.no_kernel_timestamps = true;
        c.metrics_listen = metrics;
    });
    auto plan = make_plan(cli, post, 2);
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    const auto& client = std::get<ClientPlan>(plan->mode);
    EXPECT_EQ(client.target, "192.0.2.1");
    EXPECT_EQ(client.key, 7u);
    EXPECT_EQ(client.tag, "edge");
    EXPECT_EQ(client.interval, 5u);
    EXPECT_EQ(client.rate, 10u);
    EXPECT_EQ(client.output, OutputFormat::Json);
    EXPECT_EQ(client.recv_buffer, std::uint64_t{1} << 20);
    EXPECT_EQ(client.send_buffer, std::nullopt);
    ASSERT_TRUE(client.post_config);
    EXPECT_EQ(client.post_config->url, "http://collector/");
    ASSERT_TRUE(client.metrics_listen);
    EXPECT_EQ(client.metrics_listen->text, metrics.text);
    EXPECT_EQ(client.metrics_listen->endpoint.port(), metrics.endpoint.port());
    EXPECT_TRUE(client.no_probe);
    EXPECT_TRUE(client.percentiles);
    EXPECT_FALSE(client.per_session);
    EXPECT_EQ(client.dscp, 46);
    EXPECT_FALSE(client.kernel_timestamps);

    // The server's plan takes the same shared part and ignores rate and timeout.
    auto served = make_plan(checked_cli([](Cli& c) {
                                c.server = true;
                                c.rate = 0;
                                c.timeout = 0;
                                c.base_port = 7000;
                                c.num_sessions = 3;
                            }),
                            std::nullopt, 2);
    ASSERT_TRUE(served.has_value()) << served.error().message;
    const auto& server = std::get<ServerPlan>(served->mode);
    EXPECT_EQ(server.ports, (PortRange{7000, 7002}));
    EXPECT_EQ(server.num_sessions, 3);
    EXPECT_EQ(server.key, 7u);
}

TEST(Plan, RefusalsAndTheTagWarning) {
    struct Case {
        std::function<void(Cli&)> edit;
        bool post_config;
        std::optional<std::string> error;
        std::optional<std::string> warning;
    };
    const auto server = [](Cli& c) { c.server = true; };
    const Case cases[] = {
        {[](Cli& c) { c.interval = 0; }, false, "--interval must be greater than zero", {}},
        {[&](Cli& c) { server(c); c.interval = 0; }, false, "--interval must be greater than zero", {}},
        {[](Cli& c) { c.rate = 0; }, false, "--rate must be greater than zero", {}},
        {[](Cli& c) { c.timeout = 0; }, false, "--timeout must be greater than zero", {}},
        {[](Cli& c) { c.num_sessions = 0; }, false, "--num-sessions must be greater than zero", {}},
        {[](Cli& c) { c.base_port = 0; }, false, "--base-port must be greater than zero", {}},
        {[&](Cli& c) { server(c); c.num_sessions = 0; }, false, "--num-sessions must be greater than zero", {}},
        {[&](Cli& c) { server(c); c.base_port = 0; }, false, "--base-port must be greater than zero", {}},
        {[](Cli& c) { c.rate = kMaxRate + 1; }, false,
         "--rate too high (1000000001), would produce zero packet interval", {}},
        {[](Cli& c) { c.rate = kMaxRate; }, false,
         "ringbuffer capacity too large (timeout=1 × rate=1000000000 = 1000000000 slots, max 2^24)", {}},
        {[](Cli& c) { c.timeout = 4; c.rate = 4'194'305; }, false,
         "ringbuffer capacity too large (timeout=4 × rate=4194305 = 16777220 slots, max 2^24)", {}},
        {[](Cli& c) { c.timeout = std::numeric_limits<std::uint64_t>::max(); c.rate = kMaxRate; }, false,
         "ringbuffer capacity too large (timeout=18446744073709551615 × rate=1000000000 = "
         "18446744073709551615000000000 slots, max 2^24)",
         {}},
        {[](Cli& c) { c.tag = "a+b"; }, true,
         "--tag validation failed: tag contains invalid character '+'; only [a-zA-Z0-9_-] allowed", {}},
        {[](Cli& c) { c.tag = "a+b"; }, false, {},
         "--tag may be rejected by collector: tag contains invalid character '+'; only [a-zA-Z0-9_-] allowed"},
    };
    for (const Case& c : cases) {
        const Cli cli = checked_cli(c.edit);
        SCOPED_TRACE(c.error.value_or(c.warning.value_or("")));
        auto plan = make_plan(cli, c.post_config ? std::optional<PostConfig>(PostConfig{}) : std::nullopt, 4);
        if (c.error) {
            ASSERT_FALSE(plan.has_value());
            EXPECT_EQ(plan.error().message, *c.error);
            EXPECT_FALSE(plan.error().usage);  // an "Error: " line with status 1
        } else {
            ASSERT_TRUE(plan.has_value()) << plan.error().message;
            EXPECT_EQ(plan->warning, c.warning);
        }
    }
}

TEST(Plan, TargetsFileGivesAFleetPlanOrAUsageFailureNamingThePlace) {
    const std::string path = testing::TempDir() + "plan_targets.json";
    const auto write = [&](const std::string& text) { std::ofstream(path) << text; };
    const auto fleet_cli = [&](Cli& c) {
        c.target.reset();
        c.targets = path;
        c.base_port = 7000;
        c.num_sessions = 32;
        c.rate = 1000;
    };

    write(R"([{"targets": ["192.0.2.1", "192.0.2.2:8000"], "labels": {"site": "fra"}}])");
    auto planned = make_plan(checked_cli(fleet_cli), std::nullopt, 4);
    ASSERT_TRUE(planned.has_value()) << planned.error().message;
    const auto& fleet = std::get<FleetPlan>(planned->mode);
    EXPECT_EQ(fleet.targets_path, path);
    ASSERT_EQ(fleet.targets.size(), 2u);
    EXPECT_EQ(fleet.targets[0].base_port, 7000);  // --base-port where the entry names none
    EXPECT_EQ(fleet.targets[1].base_port, 8000);
    EXPECT_EQ(fleet.targets[1].labels, (TargetLabels{{"site", "fra"}}));
    // Workers by the whole list's rate: 2 × 32 × 1,000/s needs 2.
    EXPECT_EQ(fleet.client.workers, 2u);
    EXPECT_EQ(fleet.client.target, "");

    write("[{\"targets\": [\"192.0.2.1\"]\n,,]");
    auto broken = make_plan(checked_cli(fleet_cli), std::nullopt, 4);
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().usage);  // status 2, with the usage hint
    EXPECT_EQ(broken.error().message.rfind("targets file '" + path + "': invalid JSON at line 2 column", 0), 0u)
        << broken.error().message;

    std::remove(path.c_str());
    auto missing = make_plan(checked_cli(fleet_cli), std::nullopt, 4);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().usage);
    EXPECT_EQ(missing.error().message.rfind("targets file '" + path + "': ", 0), 0u);
}

}  // namespace
}  // namespace qb
