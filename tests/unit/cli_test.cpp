/*
 * Tests the command-line layer: target and tag validation, argument parsing into a Cli with its
 * defaults, the early and late check groups, and RTT bucket parsing. Failures are compared by
 * their message text through failure_of. parse_cli yields either a Cli or an int exit status, and
 * each test picks the alternative it expects. early_checks may write a default target into the Cli
 * it is given. late_checks takes a flag that decides whether a bad tag fails or only warns.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

// The failure's text, or nullopt on success: the checks' texts are what the
// user reads.
template <class T>
std::optional<std::string> failure_of(const Result<T>& result) {
    // Success maps to nullopt, so a single EXPECT_EQ against std::optional<std::string> covers
    // both the accepted rows and the refused ones.
    if (result) return std::nullopt;
    return result.error().message;
}

TEST(ValidateTarget, LiteralsAndHostNames) {
    struct Case {
        std::string target;
        std::optional<std::string> reason;
    };
    // A label may hold 63 characters but not 64. A trailing dot or an empty string counts as an
    // empty label. The 254-character single label reports 'too long' rather than 'invalid label',
    // so the whole-name length check runs before the per-label checks.
    const Case cases[] = {
        {"::1", std::nullopt},
        {"192.0.2.7", std::nullopt},
        {"1.2.3.4x", std::nullopt},
        {"example.com", std::nullopt},
        {"a-b.c", std::nullopt},
        {"a.b.", "invalid label"},
        {"a..b", "invalid label"},
        {"", "invalid label"},
        {std::string(64, 'a'), "invalid label"},
        {std::string(63, 'a'), std::nullopt},
        {"-a.b", "label cannot start/end with hyphen"},
        {"a-.b", "label cannot start/end with hyphen"},
        {"my_host", "invalid characters"},
        {"fe80::1%eth0", "invalid characters"},
        {"[::1]", "invalid characters"},
        {std::string(254, 'a'), "too long"},
    };
    // Streaming c.target names the row that failed, since the loop otherwise reports only the two
    // mismatched values.
    for (const auto& c : cases) EXPECT_EQ(failure_of(validate_target(c.target)), c.reason) << c.target;
}

TEST(ValidateTag, LengthAndCharacters) {
    EXPECT_EQ(failure_of(validate_tag("")), "tag must not be empty");
    EXPECT_EQ(failure_of(validate_tag(std::string(64, 'x'))), std::nullopt);
    // The message carries the actual length, so 65 bytes reads "(got 65)".
    EXPECT_EQ(failure_of(validate_tag(std::string(65, 'x'))), "tag exceeds 64 characters (got 65)");
    EXPECT_EQ(failure_of(validate_tag("a b")), "tag contains invalid character ' '; only [a-zA-Z0-9_-] allowed");
    EXPECT_EQ(failure_of(validate_tag("edge_1-A")), std::nullopt);
    // The offending multi-byte character is quoted whole in the message, not as its first byte.
    EXPECT_EQ(failure_of(validate_tag("caf\xc3\xa9")), "tag contains invalid character '\xc3\xa9'; only [a-zA-Z0-9_-] allowed");
    // Length is counted in bytes before characters are looked at.
    EXPECT_EQ(failure_of(validate_tag(std::string(33, '\xc3') + std::string(33, '\xa9'))).value().substr(0, 25),
              "tag exceeds 64 characters");
}

// Prepends the program name as the first argument, as argv would hold it. If parse_cli returns an
// exit status instead, the EXPECT records a failure and std::get then throws.
Cli parse_ok(std::vector<std::string> args) {
    args.insert(args.begin(), "quillbarrow");
    auto r = parse_cli(args);
    EXPECT_TRUE(std::holds_alternative<Cli>(r));
    return std::get<Cli>(r);
}

TEST(ParseCli, DefaultsAndOptionalConfig) {
    Cli c = parse_ok({});
    EXPECT_FALSE(c.server);
    EXPECT_EQ(c.output, OutputFormat::Pretty);
    EXPECT_EQ(c.timeout, 1u);
    EXPECT_EQ(c.base_port, 9000);
    EXPECT_EQ(c.num_sessions, 32);
    EXPECT_EQ(c.interval, 1u);
    EXPECT_EQ(c.rate, 32u);
    EXPECT_FALSE(c.key || c.tag || c.config || c.recv_buffer || c.send_buffer || c.target);

    // A bare --config yields an empty string: present but empty, which is distinct from the
    // nullopt left when the option is absent.
    EXPECT_EQ(parse_ok({"--config"}).config, "");
    EXPECT_EQ(parse_ok({"--config=/x.json"}).config, "/x.json");
    Cli word = parse_ok({"--key", "1", "--config", "10.0.0.5"});
    EXPECT_EQ(word.config, "10.0.0.5");
    EXPECT_FALSE(word.target);
    // Here the word after --config is an option, so config stays empty and --key is parsed
    // normally. A leading '+' is accepted on a number, so "+4096" gives 4096.
    Cli flagged = parse_ok({"--config", "--key", "0", "-T", "3", "-t", "x", "--recv-buffer", "+4096", "h"});
    EXPECT_EQ(flagged.config, "");
    EXPECT_EQ(flagged.key, 0u);
    EXPECT_EQ(flagged.timeout, 3u);
    EXPECT_EQ(flagged.tag, "x");
    EXPECT_EQ(flagged.recv_buffer, 4096u);
    EXPECT_EQ(flagged.target, "h");
    EXPECT_EQ(parse_ok({"--key", "18446744073709551615"}).key, 18446744073709551615ull);
    // Both edges of the 0..=65535 range are accepted: 65535 for the port and 0 for the session
    // count.
    EXPECT_EQ(parse_ok({"-p", "65535", "-n", "0"}).base_port, 65535);
}

// Each option's own check names what is wrong with its word; the usage error
// goes to standard error with status 2.
TEST(ParseCli, OptionChecksNameTheProblemWithTheWord) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Malformed numbers report the number parser's wording, while range failures name the value
    // and the inclusive range. -p is reported under its long name. "-1" for --rate fails as a bad
    // digit, whereas "-7" for --num-sessions parses and then fails the range check.
    const Case cases[] = {
        {{"--rate", "x"}, "--rate: invalid digit found in string"},
        {{"--rate=-1"}, "--rate: invalid digit found in string"},
        {{"--rate", "99999999999999999999"}, "--rate: number too large to fit in target type"},
        {{"--recv-buffer=+"}, "--recv-buffer: invalid digit found in string"},
        {{"-p", "65536"}, "--base-port: 65536 is not in 0..=65535"},
        {{"--num-sessions=-7"}, "--num-sessions: -7 is not in 0..=65535"},
        {{"--dscp", "64"}, "--dscp: 64 is not in 0..=63"},
        {{"--dscp", "+"}, "--dscp: invalid digit found in string"},
        {{"--metrics-listen", "127.0.0.1"},
         "--metrics-listen: expected ADDR:PORT with an IPv4 address, a bracketed IPv6 address or none (all "
         "addresses) and a port 1-65535"},
        {{"--tag", "\xff"}, "--tag: not valid UTF-8"},
    };
    for (const Case& c : cases) {
        // Each row gets a valid key and a target, so the option under test is the only thing that
        // can fail.
        std::vector<std::string> args{"quillbarrow", "--key", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("h");
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Capture starts before parsing, because parse_cli itself prints the message and the hint
        // before returning status 2.
        testing::internal::CaptureStderr();
        const auto parsed = parse_cli(args);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<int>(parsed));
        EXPECT_EQ(std::get<int>(parsed), 2);
        EXPECT_EQ(err, c.message + "\nRun with --help for more information.\n");
    }
}

// The checks fire in a fixed order: missing key, then a tag missing while --config is set, then a
// missing target in client mode. Each step fixes one fault to reach the next.
TEST(Checks, EarlyGroupOrder) {
    Cli c;
    EXPECT_EQ(failure_of(early_checks(c)), "--key is required");
    c.key = 1;
    c.config = "cfg.json";
    EXPECT_EQ(failure_of(early_checks(c)), "--tag is required when --config is set");
    c.tag = "t";
    EXPECT_EQ(failure_of(early_checks(c)), "target address is required in client mode");
    c.server = true;
    EXPECT_EQ(failure_of(early_checks(c)), std::nullopt);
    // early_checks writes the server's default listen address into the Cli it was given.
    EXPECT_EQ(c.target, "0.0.0.0");
    c.target = "bad_name";
    // The reason in parentheses is validate_target's own text for the same name.
    EXPECT_EQ(failure_of(early_checks(c)), "target 'bad_name' is not a valid IP address or hostname (invalid characters)");
}

TEST(Checks, TargetsFileStandsForTheTargetInClientModeOnly) {
    Cli c;
    c.key = 1;
    c.targets = "fleet.json";
    EXPECT_EQ(failure_of(early_checks(c)), std::nullopt);
    EXPECT_EQ(c.target, std::nullopt);  // no target is made up
    c.target = "192.0.2.1";
    auto both = early_checks(c);
    EXPECT_EQ(failure_of(both), "--targets excludes TARGET ('192.0.2.1')");
    // The usage flag marks this as a usage error rather than a runtime one.
    EXPECT_TRUE(both.error().usage);
    c.target.reset();
    c.server = true;
    auto served = early_checks(c);
    EXPECT_EQ(failure_of(served), "--targets is a client option: a server takes no targets file");
    EXPECT_TRUE(served.error().usage);

    // The parser accepts --targets with no positional target.
    auto parsed = parse_cli({"quillbarrow", "-k", "1", "--targets", "fleet.json"});
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    EXPECT_EQ(std::get<Cli>(parsed).targets, "fleet.json");
}

TEST(Checks, LateGroupLimitsAndTag) {
    Cli c;
    c.key = 1;
    c.target = "h";
    c.timeout = 4;
    c.rate = 4194304;
    // 4 × 4194304 = 16777216, exactly 2^24 slots, so the capacity limit is inclusive.
    EXPECT_EQ(failure_of(late_checks(c, false)), std::nullopt);
    c.rate = 1'000'000'000;  // accepted by the rate check, refused by the capacity check
    c.timeout = 1;
    EXPECT_EQ(failure_of(late_checks(c, false)),
              "ringbuffer capacity too large (timeout=1 × rate=1000000000 = 1000000000 slots, max 2^24)");
    // One more than 1,000,000,000 per second is refused by the rate check itself, which therefore
    // runs before the capacity check.
    c.rate = 1'000'000'001;
    EXPECT_EQ(failure_of(late_checks(c, false)), "--rate too high (1000000001), would produce zero packet interval");
    c.rate = 32;
    c.tag = "";
    // With the strict flag false, a bad tag still succeeds, and the success carries a warning text
    // instead.
    auto warned = late_checks(c, false);
    ASSERT_TRUE(warned);
    EXPECT_EQ(*warned, "--tag may be rejected by collector: tag must not be empty");
    EXPECT_EQ(failure_of(late_checks(c, true)), "--tag validation failed: tag must not be empty");
    c.server = true;
    // In server mode, a zero rate and zero timeout raise nothing before the tag check.
    c.rate = 0;
    c.timeout = 0;
    EXPECT_EQ(failure_of(late_checks(c, true)), "--tag validation failed: tag must not be empty");
    c.interval = 0;
    // The tag is still empty, yet the interval failure is reported, so the interval check comes
    // before the tag check.
    EXPECT_EQ(failure_of(late_checks(c, true)), "--interval must be greater than zero");
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST(ParseRttBuckets, AscendingSecondsWithinTheHistogramsReach) {
    struct Case {
        const char* text;
        std::vector<double> bounds;
        const char* failure;
    };
    // Bounds are plain seconds in (0, 100] and must strictly ascend. Exponent notation is
    // accepted, while empty items, unit suffixes, nan and inf are refused.
    const Case cases[] = {
        {"0.05,0.06,0.08", {0.05, 0.06, 0.08}, nullptr},
        {"6e-2", {0.06}, nullptr},
        {"100", {100}, nullptr},
        {"0.0000001", {1e-7}, nullptr},
        {"", {}, "'' is not a number of seconds"},
        {"0.05,,0.06", {}, "'' is not a number of seconds"},
        {"0.05,", {}, "'' is not a number of seconds"},
        {"0.05ms", {}, "'0.05ms' is not a number of seconds"},
        {"nan", {}, "'nan' is not a number of seconds"},
        {"inf", {}, "'inf' is not a number of seconds"},
        {"0", {}, "bound 0 is outside (0, 100] seconds"},
        {"-0.1", {}, "bound -0.1 is outside (0, 100] seconds"},
        {"100.5", {}, "bound 100.5 is outside (0, 100] seconds"},
        {"0.06,0.06", {}, "bounds must ascend (0.06 after 0.06)"},
        {"0.2,0.1", {}, "bounds must ascend (0.1 after 0.2)"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rtt_buckets(c.text);
        if (c.failure) {
            EXPECT_EQ(failure_of(parsed), c.failure) << c.text;
            // The guard keeps error() from being called on a row that unexpectedly parsed.
            if (!parsed) {
                EXPECT_TRUE(parsed.error().usage);
            }
        } else {
            // The streamed error() is evaluated only when the assertion fails, that is, when there
            // is no value.
            ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
            EXPECT_EQ(*parsed, c.bounds) << c.text;
        }
    }
    std::string many;
    // Builds "1,2,…,65": 65 ascending bounds all within range, so only the count can fail.
    for (std::size_t i = 1; i <= kMaxRttBuckets + 1; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
    EXPECT_EQ(failure_of(parse_rtt_buckets(many)), "at most 64 bounds");
    // Cutting at the last comma leaves exactly 64 bounds, which are accepted.
    many.resize(many.rfind(','));
    EXPECT_EQ(parse_rtt_buckets(many)->size(), kMaxRttBuckets);
}

}  // namespace
}  // namespace qb
