// The command line: parse_cli on argument vectors, and the checks start-up
// runs on the parsed record.
//
// Input layout: the whole input split at NUL bytes is the argument vector
// (argv cannot hold a NUL, so it is the natural separator; at most 48
// arguments). Each argument is also fed to validate_target and validate_tag
// directly. The first 40 bytes, read as five little-endian unsigned 64-bit integers, also fill a
// Cli whose numbers go through late_checks.
//
// The checks are compared with the rules written out again here: a tag is
// 1..64 bytes of [A-Za-z0-9_-]; a target is an inet_pton literal or dot
// separated labels of 1..63 letters, digits and inner hyphens, 253 bytes at
// most; the early and late checks stop at the first failing rule, in order;
// parsed text values are UTF-8 taken from the arguments as they stand.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/utf8_text.h"
#include "main/cli.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz_cli: %s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool tag_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_literal(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The reason validate_target must give, written from the rules.
std::optional<std::string> expected_target_reason(const std::string& t) {
    if (is_literal(t)) return std::nullopt;
    if (t.size() > 253) return "too long";
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = t.find('.', start);
        const std::string label = t.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63) return "invalid label";
        if (label.front() == '-' || label.back() == '-') return "label cannot start/end with hyphen";
        for (unsigned char c : label) {
            if (!(tag_char(c) && c != '_')) return "invalid characters";
        }
        if (dot == std::string::npos) return std::nullopt;
        start = dot + 1;
    }
}

// A check's failure text, or nullopt when it passed.
template <class T>
std::optional<std::string> reason_of(const qb::Result<T>& result) {
    if (result) return std::nullopt;
    return result.error().message;
}

void check_tag(const std::string& tag) {
    const auto reason = reason_of(qb::validate_tag(tag));
    bool valid = !tag.empty() && tag.size() <= 64;
    std::size_t bad = tag.size();
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (!tag_char(static_cast<unsigned char>(tag[i]))) {
            bad = i;
            valid = false;
            break;
        }
    }
    if (valid != !reason.has_value()) fail("validate_tag verdict", tag);
    if (!reason) return;
    if (tag.empty()) {
        if (*reason != "tag must not be empty") fail("empty tag reason", *reason);
    } else if (tag.size() > 64) {
        if (*reason != "tag exceeds 64 characters (got " + std::to_string(tag.size()) + ")")
            fail("long tag reason", *reason);
    } else {
        // The reason quotes the first bad character, starting at its first byte.
        const std::string head = "tag contains invalid character '" + tag.substr(bad, 1);
        const std::string tail = "'; only [a-zA-Z0-9_-] allowed";
        if (reason->rfind(head, 0) != 0 || reason->size() < head.size() + tail.size() ||
            reason->compare(reason->size() - tail.size(), tail.size(), tail) != 0)
            fail("invalid character reason", *reason);
        const std::size_t quoted = reason->size() - head.size() - tail.size() + 1;
        if (quoted < 1 || quoted > 4 || bad + quoted > tag.size() || tag.compare(bad, quoted, *reason, head.size() - 1, quoted) != 0)
            fail("quoted character is not the tag's", *reason);
    }
}

void check_target(const std::string& target) {
    const auto got = reason_of(qb::validate_target(target));
    const auto want = expected_target_reason(target);
    if (got != want) fail("validate_target", target);
}

// early_checks, in its order, on a copy; returns what it must say.
std::optional<std::string> expected_early(const qb::Cli& cli, std::optional<std::string>& target_after) {
    target_after = cli.target;
    if (!cli.key) return "--key is required";
    if (cli.config && !cli.config->empty() && !cli.tag) return "--tag is required when --config is set";
    if (!target_after) {
        if (!cli.server) return "target address is required in client mode";
        target_after = "0.0.0.0";
    }
    if (auto r = expected_target_reason(*target_after))
        return "target '" + *target_after + "' is not a valid IP address or hostname (" + *r + ")";
    return std::nullopt;
}

std::optional<std::string> expected_late_error(const qb::Cli& c, bool config_loaded) {
    if (c.interval == 0) return "--interval must be greater than zero";
    if (c.server) {
        if (c.num_sessions == 0) return "--num-sessions must be greater than zero";
        if (c.base_port == 0) return "--base-port must be greater than zero";
    } else {
        if (c.rate == 0) return "--rate must be greater than zero";
        if (c.timeout == 0) return "--timeout must be greater than zero";
        if (c.num_sessions == 0) return "--num-sessions must be greater than zero";
        if (c.base_port == 0) return "--base-port must be greater than zero";
        if (c.rate > 1'000'000'000) return "--rate too high (" + std::to_string(c.rate) + "), would produce zero packet interval";
        const unsigned __int128 p = static_cast<unsigned __int128>(c.timeout) * c.rate;  // cannot overflow
        if (p > (std::uint64_t{1} << 24)) {
            // Decimal text of the 128-bit product.
            std::string digits;
            unsigned __int128 v = p;
            do {
                digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
                v /= 10;
            } while (v != 0);
            return "ringbuffer capacity too large (timeout=" + std::to_string(c.timeout) + " × rate=" +
                   std::to_string(c.rate) + " = " + digits + " slots, max 2^24)";
        }
    }
    if (c.tag && config_loaded) {
        if (auto r = reason_of(qb::validate_tag(*c.tag))) return "--tag validation failed: " + *r;
    }
    return std::nullopt;
}

void check_checks(qb::Cli cli) {
    for (bool loaded : {false, true}) {
        const auto late = qb::late_checks(cli, loaded);
        const auto error = reason_of(late);
        const std::optional<std::string> warning = late ? *late : std::nullopt;
        if (error != expected_late_error(cli, loaded)) fail("late_checks error", error.value_or("none"));
        const auto tag_reason = cli.tag ? reason_of(qb::validate_tag(*cli.tag)) : std::nullopt;
        const bool warn = !error && tag_reason && !loaded;
        if (warning.has_value() != warn) fail("late_checks warning", warning.value_or("none"));
        if (warn && *warning != "--tag may be rejected by collector: " + *tag_reason)
            fail("late_checks warning text", *warning);
    }
    std::optional<std::string> target_after;
    const auto want = expected_early(cli, target_after);
    const auto got = reason_of(qb::early_checks(cli));
    if (got != want) fail("early_checks", got.value_or("none"));
    if (!got && cli.target != target_after) fail("early_checks target", cli.target.value_or("none"));
}

// Discards what parse_cli prints for help, version and usage errors.
struct NullBuf : std::streambuf {
    int overflow(int c) override { return c == EOF ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> args{"quillbarrow"};
    std::size_t start = 0;
    while (start <= input.size() && args.size() < 49) {
        const std::size_t nul = input.find('\0', start);
        args.push_back(input.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    if (input.empty()) args.pop_back();

    for (std::size_t i = 1; i < args.size(); ++i) {
        check_tag(args[i]);
        check_target(args[i]);
    }

    static NullBuf null_buf;
    std::streambuf* out = std::cout.rdbuf(&null_buf);
    std::streambuf* err = std::cerr.rdbuf(&null_buf);
    auto parsed = qb::parse_cli(args);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);

    if (auto* status = std::get_if<int>(&parsed)) {
        if (*status != 0 && *status != 2) fail("parse_cli status", std::to_string(*status));
    } else {
        const qb::Cli& cli = std::get<qb::Cli>(parsed);
        // A present option value came from one of the arguments.
        auto from_args = [&](const std::optional<std::string>& v) {
            if (!v || v->empty()) return true;
            for (std::size_t i = 1; i < args.size(); ++i) {
                if (args[i].find(*v) != std::string::npos) return true;
            }
            return false;
        };
        // A short-flag cluster's rest is never made into a word of its own,
        // so every text value is in some argument, and all of it is UTF-8.
        if (!from_args(cli.tag) || !from_args(cli.config) || !from_args(cli.target))
            fail("parsed text that is in no argument");
        for (const auto* v : {&cli.tag, &cli.config, &cli.target}) {
            if (*v && !qb::valid_utf8(**v)) fail("parsed text that is not UTF-8", **v);
        }
        check_checks(cli);
    }

    // Numbers no command line reaches quickly: straight into the checks.
    if (size >= 40) {
        std::uint64_t v[5];
        std::memcpy(v, data, sizeof v);
        qb::Cli cli;
        cli.server = (v[4] & 1) != 0;
        cli.interval = v[0] % 3;
        cli.rate = (v[4] & 2) ? v[1] : v[1] % 2'000'000'001;
        cli.timeout = (v[4] & 4) ? v[2] : v[2] % 40;
        cli.base_port = static_cast<std::uint16_t>(v[3]);
        cli.num_sessions = static_cast<std::uint16_t>(v[3] >> 16);
        cli.key = v[3];
        if (v[4] & 8) cli.tag = args.size() > 1 ? args[1] : std::string();
        if (v[4] & 16) cli.config = args.size() > 2 ? args[2] : std::string();
        if (v[4] & 32) cli.target = args.size() > 3 ? args[3] : std::string("h");
        check_checks(cli);
    }
    return 0;
}
