#include "main/cli.h"


#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/decimal.h"
#include "common/frozen_texts.h"
#include "common/result.h"
#include "common/utf8_text.h"
#include "common/version.h"
#include "roundtrip/sequence_ring.h"

namespace qb {
namespace {

constexpr std::uint64_t kPortMax = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kDscpMax = 63;  // six bits of the traffic class

// CLI11's own integer conversion accepts "-1", "0x10" and values past the
// type's range; ours admits only an optional "+" and decimal digits.
Result<std::uint64_t> parse_u64(std::string_view text) { return parse_decimal(text); }

// A port or a count of ports. A "-" is read only so that "-0" is 0 and "-5"
// is out of range rather than a stray character.
Result<std::uint16_t> parse_u16(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    auto value = parse_decimal(digits);
    if (!value) return value.error();
    if ((negative && *value != 0) || *value > kPortMax)
        return usage_failure(fmt::format(frozen::kNotAPort, text));
    return static_cast<std::uint16_t>(*value);
}

Result<std::uint8_t> parse_dscp(std::string_view text) {
    auto value = parse_decimal(text);
    if (!value) return value.error();
    if (*value > kDscpMax) return usage_failure(fmt::format(frozen::kNotADscp, text));
    return static_cast<std::uint8_t>(*value);
}

// A CLI11 check from a function that names the problem with a word, or
// returns an empty text when there is none.
template <typename Problem>
CLI::Validator check_by(Problem problem) {
    return CLI::Validator([problem](std::string& input) -> std::string { return problem(input); }, "");
}

// The check of a number option. CLI11 hands every word to an option's checks
// before anything else reads it, so the check is where the word is parsed,
// once, and its number kept in `slot` (a field of the Cli being built).
template <typename Slot, typename Parse>
CLI::Validator parsed_into(Slot& slot, Parse parse) {
    return check_by([&slot, parse](const std::string& input) {
        auto value = parse(input);
        if (!value) return value.error().message;
        slot = *value;
        return std::string();
    });
}

// Text reaches records, log lines and the collector as JSON strings, which
// must be UTF-8: anything else is refused here rather than failing later.
CLI::Validator utf8_validator() {
    return check_by([](const std::string& input) { return valid_utf8(input) ? std::string() : "not valid UTF-8"; });
}

bool is_flag(const CLI::Option& opt) { return opt.get_items_expected_max() == 0; }
bool value_is_optional(const CLI::Option& opt) { return opt.get_items_expected_min() == 0; }
bool looks_like_option(const std::string& word) { return !word.empty() && word.front() == '-'; }

std::string missing_value(const CLI::Option& opt) {
    return fmt::format("{}: 1 required {} missing", opt.get_name(), opt.get_type_name());
}

// CLI11 takes any next word as an option's value ("--tag --server" makes
// "--server" the tag), accepts "=VALUE" on flags ("--server=false"), and turns
// the rest of a short-flag cluster into a new word ("-s0.0.0.0" leaves
// "-0.0.0.0" as the target). The words are read once before it parses, so each
// of these is a usage error instead. A word that begins with "-" is never an
// option's value unless it is joined to the option ("--tag=-x", "-t-x").
std::optional<std::string> misread_word(const CLI::App& app, const std::vector<std::string>& words) {
    const auto not_expected = [](const std::string& word) {
        return "The following argument was not expected: " + word;
    };
    // Whether the word after position i can serve as a required value.
    const auto value_follows = [&](std::size_t i) { return i + 1 < words.size() && !looks_like_option(words[i + 1]); };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") break;  // everything after it is positional
        if (word.size() < 2 || word.front() != '-') continue;
        if (word[1] == '-') {
            const auto eq = word.find('=');
            const std::string name = word.substr(0, eq);
            const CLI::Option* opt = app.get_option_no_throw(name);
            if (opt == nullptr) return not_expected(word);
            if (is_flag(*opt)) {
                if (eq != std::string::npos) return fmt::format("{}: takes no value", name);
                continue;
            }
            if (eq != std::string::npos || value_is_optional(*opt)) continue;
            if (!value_follows(i)) return missing_value(*opt);
            ++i;
            continue;
        }
        for (std::size_t j = 1; j < word.size(); ++j) {
            const CLI::Option* opt = app.get_option_no_throw(std::string("-") + word[j]);
            if (opt == nullptr) {
                if (j == 1) return not_expected(word);
                return fmt::format("{}: '{}' is not a short option (a flag takes no value)", word, word[j]);
            }
            if (is_flag(*opt)) continue;
            if (j + 1 < word.size()) break;  // the rest of the word is the value
            if (!value_follows(i)) return missing_value(*opt);
            ++i;
            break;
        }
    }
    return std::nullopt;
}


}  // namespace

std::variant<Cli, int> parse_cli(const std::vector<std::string>& args) {
    CLI::App app{"Server or client launcher", "quillbarrow"};
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.set_version_flag("-V,--version", "quillbarrow " + std::string(kVersion));

    // The defaults are Cli's; the help shows them from there. Number options
    // are parsed by their checks straight into `cli`; the words CLI11 keeps
    // in `word` are not read again.
    Cli cli;
    std::string output = cli.output == OutputFormat::Json ? "json" : "pretty", word;
    std::optional<std::string> config, metrics_listen;

    app.add_flag("-s,--server", cli.server, "Run in server mode")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("-o,--output", output, "Output format: \"json\" or \"pretty\"")
        ->type_name("OUTPUT")
        ->check(CLI::IsMember({"pretty", "json"}))
        ->default_str(output);
    app.add_option("-T,--timeout", word, "Ringbuffer timeout in seconds (capacity = timeout × rate)")
        ->type_name("TIMEOUT")
        ->check(parsed_into(cli.timeout, parse_u64))
        ->default_str(std::to_string(cli.timeout));
    auto* key_opt = app.add_option("-k,--key", word, "Validation key for incoming Tracers")
                        ->type_name("KEY")
                        ->check(parsed_into(cli.key, parse_u64));
    app.add_option("--key-file", cli.key_file,
                   "File holding the validation key in decimal, readable by its owner only; "
                   "for services, where --key would show in every process listing")
        ->type_name("KEY_FILE")
        ->check(utf8_validator())
        ->excludes(key_opt);
    app.add_option("-p,--base-port", word, "First port in the listening range")
        ->type_name("BASE_PORT")
        ->check(parsed_into(cli.base_port, parse_u16))
        ->default_str(std::to_string(cli.base_port));
    app.add_option("-n,--num-sessions", word, "Number of ports to listen on")
        ->type_name("NUM_SESSIONS")
        ->check(parsed_into(cli.num_sessions, parse_u16))
        ->default_str(std::to_string(cli.num_sessions));
    app.add_option("-i,--interval", word, "Stats aggregation interval in seconds")
        ->type_name("INTERVAL")
        ->check(parsed_into(cli.interval, parse_u64))
        ->default_str(std::to_string(cli.interval));
    app.add_option("-t,--tag", cli.tag, "Optional tag included in stats output")
        ->type_name("TAG")
        ->check(utf8_validator());
    app.add_option("-r,--rate", word, "Packets per second (client mode)")
        ->type_name("RATE")
        ->check(parsed_into(cli.rate, parse_u64))
        ->default_str(std::to_string(cli.rate));
    app.add_flag("--no-probe", cli.no_probe, "Skip server probing")->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    auto* config_opt =
        app.add_option("--config", config, "Path to HTTP POST config file (no arg = print example and exit)")
            ->type_name("CONFIG")
            ->expected(0, 1)
            ->check(utf8_validator());
    app.add_option("--recv-buffer", word, "UDP receive buffer size in bytes (uses OS default if not specified)")
        ->type_name("RECV_BUFFER")
        ->check(parsed_into(cli.recv_buffer, parse_u64));
    app.add_option("--send-buffer", word, "UDP send buffer size in bytes (uses OS default if not specified)")
        ->type_name("SEND_BUFFER")
        ->check(parsed_into(cli.send_buffer, parse_u64));
    app.add_option("--metrics-listen", metrics_listen,
                   "Serve Prometheus metrics on GET /metrics at this address (IPv4, [IPv6] or nothing for all "
                   "addresses, with a port)")
        ->type_name("ADDR:PORT")
        ->check(check_by([](const std::string& input) {
            return parse_listen_address(input) ? std::string()
                                               : "expected ADDR:PORT with an IPv4 address, a bracketed "
                                                 "IPv6 address or none (all addresses) and a port 1-65535";
        }));
    app.add_flag("--percentiles", cli.percentiles,
                 "Client: add round-trip percentiles (p50, p90, p99) and jitter to every record")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_flag("--per-session", cli.per_session,
                 "Client: add each session's (server port's) figures to every record")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_flag("--no-kernel-timestamps", cli.no_kernel_timestamps,
                 "Client: time echoes by the clock after the wake-up, not by the kernel's receive stamp")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("--dscp", word, "Client: DSCP (0-63) of every Tracer sent; the server echoes in the same class")
        ->type_name("DSCP")
        ->check(parsed_into(cli.dscp, parse_dscp));
    app.add_option("--targets", cli.targets,
                   "Client: measure every target of this file (Prometheus file-based discovery JSON: "
                   "[{\"targets\": [\"host[:port]\", ...], \"labels\": {...}}]) from one process; "
                   "read again on SIGHUP and when it changes")
        ->type_name("FILE")
        ->check(utf8_validator());
    app.add_flag("--hops", cli.hops,
                 "Client: also send TTL-limited probes on each session's own path and report its hops and where "
                 "answers start to fall off (implies --per-session)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_option("--hop-rate", word,
                   "Client, with --hops: probe rounds a second, one probe per TTL each (routers answer about one a "
                   "second)")
        ->type_name("ROUNDS")
        ->check(parsed_into(cli.hop_rate, parse_u64))
        ->default_str(std::to_string(cli.hop_rate));
    app.add_option("--rtt-buckets", word,
                   "Client: upper bounds in seconds of the round-trip histogram's buckets in the metrics, "
                   "comma-separated and ascending (default: 25 µs doubling to 26.2 s)")
        ->type_name("SECONDS,...")
        ->check(parsed_into(cli.rtt_buckets, parse_rtt_buckets));
    // A positional is listed by its name; a type name beside it would print
    // the word twice ("TARGET TARGET").
    app.add_option("TARGET", cli.target, "Target address (server bind address or client destination)")
        ->type_name("")
        ->check(utf8_validator());

    const std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (auto error = misread_word(app, words)) {
        std::cerr << *error << "\nRun with --help for more information.\n";
        std::cerr.flush();
        return 2;
    }
    // CLI11 wants the arguments reversed.
    std::vector<std::string> rest(words.rbegin(), words.rend());
    try {
        app.parse(rest);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e, std::cout, std::cerr);
        std::cout.flush();
        std::cerr.flush();
        return code == 0 ? 0 : 2;
    }

    cli.output = output == "json" ? OutputFormat::Json : OutputFormat::Pretty;
    if (config_opt->count() > 0) cli.config = config.value_or(std::string());
    if (metrics_listen) cli.metrics_listen = parse_listen_address(*metrics_listen);
    return cli;
}


Result<std::vector<double>> parse_rtt_buckets(std::string_view text) {
    std::vector<double> bounds;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string word(text.substr(start, comma - start));
        // strtod reads the forms people write for seconds ("0.06", "6e-2");
        // the whole word must be the number.
        char* end = nullptr;
        const double value = word.empty() ? 0 : std::strtod(word.c_str(), &end);
        if (word.empty() || end != word.c_str() + word.size() || !std::isfinite(value))
            return usage_failure(fmt::format("'{}' is not a number of seconds", word));
        if (value <= 0 || value > 100)
            return usage_failure(fmt::format("bound {} is outside (0, 100] seconds", word));
        if (!bounds.empty() && value <= bounds.back())
            return usage_failure(fmt::format("bounds must ascend ({} after {})", word, bounds.back()));
        bounds.push_back(value);
        if (bounds.size() > kMaxRttBuckets)
            return usage_failure(fmt::format("at most {} bounds", kMaxRttBuckets));
        if (comma == text.size()) return bounds;
        start = comma + 1;
    }
}

Result<void> validate_tag(std::string_view tag) {
    if (tag.empty()) return Failure{"tag must not be empty"};
    if (tag.size() > 64) return Failure{fmt::format("tag exceeds 64 characters (got {})", tag.size())};
    for (std::size_t i = 0; i < tag.size();) {
        auto c = static_cast<unsigned char>(tag[i]);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (ok) {
            ++i;
            continue;
        }
        // Report the whole character, also when it takes several UTF-8 bytes.
        return Failure{fmt::format("tag contains invalid character '{}'; only [a-zA-Z0-9_-] allowed",
                                   tag.substr(i, utf8_char_length(tag, i)))};
    }
    return {};
}

Result<void> early_checks(Cli& cli) {
    if (!cli.key) return Failure{"--key is required"};
    if (cli.config && !cli.config->empty() && !cli.tag) return Failure{"--tag is required when --config is set"};
    if (cli.targets) {
        if (cli.server) return usage_failure("--targets is a client option: a server takes no targets file");
        if (cli.target) return usage_failure(fmt::format("--targets excludes TARGET ('{}')", *cli.target));
        return {};
    }
    if (!cli.target) {
        if (cli.server) cli.target = "0.0.0.0";
        else return Failure{"target address is required in client mode"};
    }
    if (auto valid = validate_target(*cli.target); !valid) {
        return Failure{fmt::format("target '{}' is not a valid IP address or hostname ({})", *cli.target,
                                   valid.error().message)};
    }
    return {};
}

Result<std::optional<std::string>> late_checks(const Cli& cli, bool config_loaded) {
    const auto fail = [](std::string message) { return Failure{std::move(message)}; };
    if (cli.interval == 0) return fail("--interval must be greater than zero");
    if (cli.server) {
        if (cli.num_sessions == 0) return fail("--num-sessions must be greater than zero");
        if (cli.base_port == 0) return fail("--base-port must be greater than zero");
    } else {
        if (cli.rate == 0) return fail("--rate must be greater than zero");
        if (cli.hop_rate == 0 || cli.hop_rate > 1000) return fail("--hop-rate must be 1 to 1000");
        if (cli.timeout == 0) return fail("--timeout must be greater than zero");
        if (cli.num_sessions == 0) return fail("--num-sessions must be greater than zero");
        if (cli.base_port == 0) return fail("--base-port must be greater than zero");
        if (cli.rate > kMaxRate) return fail(fmt::format("--rate too high ({}), would produce zero packet interval", cli.rate));
        unsigned __int128 product = static_cast<unsigned __int128>(cli.timeout) * cli.rate;
        if (product > kMaxRingCapacity) {
            return fail(fmt::format(
                "ringbuffer capacity too large (timeout={} × rate={} = {} slots, max 2^24)", cli.timeout, cli.rate,
                product));
        }
    }
    if (cli.tag) {
        if (auto valid = validate_tag(*cli.tag); !valid) {
            if (config_loaded) return fail(fmt::format("--tag validation failed: {}", valid.error().message));
            return std::optional<std::string>(fmt::format("--tag may be rejected by collector: {}", valid.error().message));
        }
    }
    return std::optional<std::string>();
}

}  // namespace qb
