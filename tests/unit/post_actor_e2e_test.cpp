// The post actor against the real test collector (tests/e2e/collector.py) on
// loopback: delivery order, retries, rejections, Retry-After, headers, time
// limit, TLS refusal and credential hygiene in the standard-error lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "collector/post_actor.h"

extern char** environ;

namespace qb {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Loopback only, whatever proxy the environment names.
const bool kNoProxy = [] { return ::setenv("no_proxy", "*", 1) == 0; }();

// The collector as a child process, recording requests to a JSON-lines file.
class CollectorProcess {
public:
    explicit CollectorProcess(const json& script, bool tls = false) {
        static std::atomic<int> serial{0};
        record_ = fs::temp_directory_path() /
                  ("qb-post-actor-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".jsonl");
        const std::string collector =
            (fs::path(__FILE__).parent_path().parent_path() / "e2e" / "collector.py").string();
        // The system interpreter starts much faster than a version-manager shim.
        const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        // --parent: the collector ends by itself should this process die first.
        std::vector<std::string> args{python, collector, "--record", record_.string(), "--script", script.dump()};
        args.insert(args.end(), {"--parent", std::to_string(::getpid())});
        if (tls) args.emplace_back("--tls");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int rc = ::posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the collector");
        }
        // Wait (bounded) for the line "PORT <n>", which comes last.
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        auto port_line = [&] { return text.find("PORT ") != std::string::npos && text.back() == '\n'; };
        while (!port_line() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (!port_line()) {
            stop();
            throw std::runtime_error("collector did not start: " + text);
        }
        port_ = std::stoi(text.substr(text.find("PORT ") + 5));
    }

    ~CollectorProcess() { stop(); }

    // SIGTERM lets the collector remove its certificate directory; SIGKILL
    // only if it does not end within a few seconds. Once reaped, the id is
    // forgotten so it is never signalled again.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool reaped = false;
        for (int i = 0; i < 150 && !reaped; ++i) {
            reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!reaped) std::this_thread::sleep_for(20ms);
        }
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        std::error_code ignored;
        fs::remove(record_, ignored);
    }

    int port() const { return port_; }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + "/collect";
    }

    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(json::parse(line));
        }
        return out;
    }

    std::vector<json> wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto got = requests();
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            got = requests();
        }
        return got;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    fs::path record_;
};

// All values of a header in a recorded request (names compared case-insensitively).
std::vector<std::string> header_values(const json& request, std::string name) {
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::vector<std::string> values;
    for (const auto& pair : request.at("headers")) {
        if (lower(pair.at(0).get<std::string>()) == lower(name))
            values.push_back(pair.at(1).get<std::string>());
    }
    return values;
}

std::vector<std::string> bodies(const std::vector<json>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.at("body").get<std::string>());
    return out;
}

// Runs one actor with its lines captured; always stopped and awaited at the end.
class ActorRun {
public:
    explicit ActorRun(PostConfig config) {
        PostActorHooks hooks;
        auto capture = capture_;
        hooks.write_line = [capture](std::string_view line) {
            std::lock_guard lock(capture->mutex);
            capture->lines.emplace_back(line);
            capture->changed.notify_all();
        };
        hooks.on_exit = [capture] {
            std::lock_guard lock(capture->mutex);
            capture->exited = true;
            capture->changed.notify_all();
        };
        hooks.stop = stop_;
        sender_ = start_post_actor(std::move(config), std::move(hooks));
    }

    ~ActorRun() {
        stop_->store(true);
        close_and_wait(5s);
    }

    bool offer(std::string text) { return sender_.offer(std::move(text)); }

    // Drops the sending handle; true when the actor drained its queue and ended.
    bool close_and_wait(std::chrono::milliseconds timeout = 10s) {
        sender_ = PostSender();
        std::unique_lock lock(capture_->mutex);
        return capture_->changed.wait_for(lock, timeout, [&] { return capture_->exited; });
    }

    std::vector<std::string> wait_lines(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(capture_->mutex);
        capture_->changed.wait_for(lock, timeout, [&] { return capture_->lines.size() >= count; });
        return capture_->lines;
    }

    std::vector<std::string> lines() { return wait_lines(0, 0ms); }

private:
    struct Capture {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
        bool exited = false;
    };
    std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    PostSender sender_;
};

PostConfig quick_config(const std::string& url, std::uint64_t initial_ms = 10, std::uint64_t max_ms = 20) {
    PostConfig config;
    config.url = url;
    config.timeout_secs = 5;
    config.max_queue_size = 16;
    config.initial_sleep_ms = initial_ms;
    config.max_sleep_ms = max_ms;
    return config;
}

// The seconds printed by a "post error" line.
double printed_delay(const std::string& line) {
    static const std::regex delay(R"(, retrying in (\d+\.\d\d)s$)");
    std::smatch m;
    if (!std::regex_search(line, m, delay)) return -1;
    return std::stod(m[1]);
}

TEST(PostActorE2E, DeliversRecordsInOrderUnchangedOverOneConnection) {
    CollectorProcess collector(json::array({{{"status", 201}}, {{"status", 204}}}));
    PostConfig config = quick_config(collector.url());
    config.timeout_secs = 0;  // no overall limit, not "fail at once"
    ActorRun actor(config);
    const std::vector<std::string> records{
        R"({"event":"stats","n":1})", R"({"event":"stats","n":2,"tag":"caf\u00e9 \u2603"})", "",
        R"({"event":"final","pad":")" + std::string(200'000, 'x') + "\"}", R"({"n":5})"};
    for (const auto& r : records) ASSERT_TRUE(actor.offer(r));
    ASSERT_TRUE(actor.close_and_wait());

    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), records.size());
    EXPECT_EQ(bodies(requests), records);
    for (const auto& r : requests) {
        EXPECT_EQ(r.at("method"), "POST");
        EXPECT_EQ(r.at("path"), "/collect");
        EXPECT_EQ(header_values(r, "content-type"), std::vector<std::string>{"application/json"});
        EXPECT_TRUE(header_values(r, "expect").empty());
        EXPECT_TRUE(header_values(r, "authorization").empty());
        // The handle keeps its connection: every post comes from one client port.
        EXPECT_EQ(r.at("client_port"), requests.front().at("client_port"));
    }
    EXPECT_TRUE(actor.lines().empty());
}

TEST(PostActorE2E, ServerErrorsRetryTheSameRecordWithGrowingBackoff) {
    CollectorProcess collector(json::array(
        {{{"status", 500}, {"repeat", 3}}, {{"status", 200}}, {{"status", 500}}, {{"status", 200}}}));
    ActorRun actor(quick_config(collector.url(), 100, 100000));
    ASSERT_TRUE(actor.offer("first"));
    ASSERT_TRUE(actor.offer("second"));
    ASSERT_TRUE(actor.close_and_wait());

    EXPECT_EQ(bodies(collector.requests()),
              (std::vector<std::string>{"first", "first", "first", "first", "second", "second"}));
    const auto lines = actor.lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string prefix =
        "post error: HTTP error: HTTP status server error (500 Internal Server Error) for url (" +
        collector.url() + "), retrying in ";
    for (const auto& line : lines) EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    // Bases 100, 200, 400 ms for the first record, then 100 ms again for the
    // second; each delay is half to one and a half times its base.
    const double bases[] = {0.1, 0.2, 0.4, 0.1};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GE(printed_delay(lines[i]), bases[i] * 0.5) << lines[i];
        EXPECT_LE(printed_delay(lines[i]), bases[i] * 1.5) << lines[i];
    }
}

TEST(PostActorE2E, ClientErrorsDropTheRecordWithTheDecodedBody) {
    CollectorProcess collector(json::array({
        {{"status", 404}, {"body", "no such collector\n"}},
        {{"status", 499}, {"body", "  spaced out \t\n"}},
        {{"status", 418}, {"body_hex", "ff61e282"}},
        {{"status", 429}},
    }));
    ActorRun actor(quick_config(collector.url()));
    for (const char* r : {"r1", "r2", "r3", "r4", "r5"}) ASSERT_TRUE(actor.offer(r));
    ASSERT_TRUE(actor.close_and_wait());

    EXPECT_EQ(bodies(collector.requests()), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
    const std::string p = "post permanent failure (dropping payload): ";
    EXPECT_EQ(actor.lines(), (std::vector<std::string>{
                                 p + "HTTP 404 Not Found (client error): no such collector",
                                 p + "HTTP 499 <unknown status code> (client error): spaced out",
                                 p + "HTTP 418 I'm a teapot (client error): \xef\xbf\xbd"
                                     "a\xef\xbf\xbd",
                                 p + "HTTP 429 Too Many Requests (client error): ",
                             }));
}

TEST(PostActorE2E, Overloaded503WaitsAsToldWithoutCountingAnAttempt) {
    CollectorProcess collector(json::array({
        {{"status", 503}, {"retry_after", "0"}},
        {{"status", 503}},
        {{"status", 503}, {"retry_after", "Wed, 21 Oct 2015 07:28:00 GMT"}},
        {{"status", 200}},
    }));
    ActorRun actor(quick_config(collector.url(), 100, 100000));
    ASSERT_TRUE(actor.offer("busy"));
    ASSERT_TRUE(actor.close_and_wait());

    const auto requests = collector.requests();
    ASSERT_EQ(bodies(requests), (std::vector<std::string>{"busy", "busy", "busy", "busy"}));
    // Retry-After 0 still waits one second before the same record is posted again.
    EXPECT_GE(requests[1].at("time").get<double>() - requests[0].at("time").get<double>(), 0.9);

    const auto lines = actor.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "post 503 (server overloaded), retrying after 1s per Retry-After header");
    const std::string prefix =
        "post error: HTTP error: HTTP status server error (503 Service Unavailable) for url (" +
        collector.url() + "), retrying in ";
    EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind(prefix, 0), 0u) << lines[2];
    // The wait did not advance the back-off: bases 100 then 200 ms.
    EXPECT_LE(printed_delay(lines[1]), 0.15) << lines[1];
    EXPECT_GE(printed_delay(lines[2]), 0.10) << lines[2];
    EXPECT_LE(printed_delay(lines[2]), 0.30) << lines[2];
}

TEST(PostActorE2E, SendsBasicAuthorizationAndValidConfiguredHeaders) {
    struct Case {
        std::optional<std::string> secret;
        std::map<std::string, std::string> headers;
        std::vector<std::string> authorization;
        std::vector<std::string> content_type;
    };
    const Case cases[] = {
        {std::string("hunter2-\xce\xa9"),
         {{"X-Quillbarrow-Source", "quillbarrow"},
          {"X-Bad-Value", "a\nb"},
          {"Bad Name", "v"},
          {"X-Empty", ""},
          {"Content-Type", "application/vnd.qb+json"}},
         {"Basic cXVpbGxiYXJyb3c6aHVudGVyMi3OqQ=="},
         {"application/vnd.qb+json"}},
        {std::string("s"), {{"Authorization", "Bearer token-1"}}, {"Bearer token-1"}, {"application/json"}},
        {std::nullopt, {}, {}, {"application/json"}},
    };
    for (const Case& c : cases) {
        CollectorProcess collector(json::array());
        PostConfig config = quick_config(collector.url());
        config.auth_secret = c.secret;
        config.headers = c.headers;
        {
            ActorRun actor(config);
            ASSERT_TRUE(actor.offer("{}"));
            ASSERT_TRUE(actor.close_and_wait());
        }
        const auto requests = collector.requests();
        ASSERT_EQ(requests.size(), 1u);
        const json& r = requests[0];
        EXPECT_EQ(header_values(r, "authorization"), c.authorization);
        EXPECT_EQ(header_values(r, "content-type"), c.content_type);
        if (c.headers.count("X-Quillbarrow-Source")) {
            EXPECT_EQ(header_values(r, "x-quillbarrow-source"), std::vector<std::string>{"quillbarrow"});
            EXPECT_EQ(header_values(r, "x-empty"), std::vector<std::string>{""});
            EXPECT_TRUE(header_values(r, "x-bad-value").empty());
            EXPECT_TRUE(header_values(r, "bad name").empty());
        }
    }
}

TEST(PostActorE2E, ExceededTimeLimitIsARetryableRequestFailure) {
    CollectorProcess collector(json::array({{{"stall", 3}}}));
    PostConfig config = quick_config(collector.url());
    config.timeout_secs = 1;
    ActorRun actor(config);
    ASSERT_TRUE(actor.offer("slow"));
    ASSERT_TRUE(actor.close_and_wait());

    EXPECT_EQ(bodies(collector.requests()), (std::vector<std::string>{"slow", "slow"}));
    const auto lines = actor.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("post error: request failed: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("timed out"), std::string::npos) << lines[0];
    EXPECT_GE(printed_delay(lines[0]), 0.0) << lines[0];
}

TEST(PostActorE2E, SelfSignedCertificateIsRefused) {
    CollectorProcess collector(json::array(), /*tls=*/true);
    ActorRun actor(quick_config(collector.url("https")));
    ASSERT_TRUE(actor.offer("secret record"));
    const auto lines = actor.wait_lines(2);
    ASSERT_GE(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("post error: request failed: ", 0), 0u) << line;
        EXPECT_NE(line.find("certificate"), std::string::npos) << line;
    }
    EXPECT_TRUE(collector.requests().empty());  // nothing was sent over the untrusted connection
}

TEST(PostActorE2E, FollowsRedirectsWithTheSameBody) {
    CollectorProcess collector(json::array({{{"status", 307}, {"location", "/moved"}}}));
    ActorRun actor(quick_config(collector.url()));
    ASSERT_TRUE(actor.offer("travelling"));
    ASSERT_TRUE(actor.close_and_wait());
    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].at("method"), "POST");
    EXPECT_EQ(requests[1].at("path"), "/moved");
    EXPECT_EQ(bodies(requests), (std::vector<std::string>{"travelling", "travelling"}));
    EXPECT_TRUE(actor.lines().empty());
}

TEST(PostActorE2E, StandardErrorNeverShowsCredentials) {
    CollectorProcess collector(json::array({
        {{"status", 400}, {"body", "denied auth-secret-88 for qbuser:url-pass-77"}},
        {{"status", 500}},
    }));
    PostConfig config =
        quick_config("http://qbuser:url-pass-77@127.0.0.1:" + std::to_string(collector.port()) + "/collect");
    config.auth_secret = "auth-secret-88";
    ActorRun actor(config);
    ASSERT_TRUE(actor.offer("r1"));
    ASSERT_TRUE(actor.offer("r2"));
    ASSERT_TRUE(actor.close_and_wait());

    // A closed port gives a connection failure as well.
    const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
    config.url = "http://qbuser:url-pass-77@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    ActorRun refused(config);
    ASSERT_TRUE(refused.offer("r3"));
    const auto refused_lines = refused.wait_lines(1);
    ::close(closed);

    auto lines = actor.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        "post permanent failure (dropping payload): HTTP 400 Bad Request (client error): denied *** for ***");
    EXPECT_EQ(lines[1].rfind(
                  "post error: HTTP error: HTTP status server error (500 Internal Server Error) for url (" +
                      collector.url() + "), retrying in ",
                  0),
              0u)
        << lines[1];
    ASSERT_GE(refused_lines.size(), 1u);
    EXPECT_EQ(refused_lines[0].rfind("post error: request failed: ", 0), 0u) << refused_lines[0];
    lines.insert(lines.end(), refused_lines.begin(), refused_lines.end());
    for (const auto& line : lines) {
        for (const char* secret : {"auth-secret-88", "url-pass-77", "qbuser"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace qb
