// The log filter: parse_filter, filter_from_env and admits on arbitrary
// values, and format_line on arbitrary messages.
//
// Input layout: up to the first NUL byte, the filter value (what the
// environment variable can hold); after it, an event target, then after a
// second NUL a message. Missing parts default to the known targets.
//
// Checks:
// - a value parse_filter accepts gives the same directives from
//   filter_from_env; a value it refuses gives the default "info";
// - a filter with no directives (the empty value, or only commas and blanks)
//   admits nothing;
// - admits is monotonic in severity: if it admits a level for a target it
//   admits every more severe level;
// - admits agrees with the rule "the most specific directive whose target is
//   a prefix of the event's target decides; a bare level is the least
//   specific; among equals the last";
// - a JSON log line is one valid JSON object carrying the message and target
//   back unchanged, ending in one newline (for UTF-8 text, which is all the
//   tool ever logs).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace {

using qb::log::Directive;
using qb::log::Filter;
using qb::log::Level;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz_log_filter: %s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool same(const Filter& a, const Filter& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].target != b[i].target || a[i].max_level != b[i].max_level) return false;
    }
    return true;
}

constexpr Level kLevels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};

// Directive levels count off=0 .. trace=5; an event of level L passes a
// directive of level d when d >= 5 - L.
bool reference_admits(const Filter& f, Level level, std::string_view target) {
    std::optional<std::size_t> best;     // index of the deciding directive
    std::size_t best_len = 0;
    bool best_is_target = false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const Directive& d = f[i];
        if (!d.target) {
            if (!best_is_target) best = i;
            continue;
        }
        if (target.substr(0, d.target->size()) != *d.target) continue;
        if (!best_is_target || d.target->size() >= best_len) {
            best = i;
            best_len = d.target->size();
            best_is_target = true;
        }
    }
    return best && f[*best].max_level >= 5 - static_cast<int>(level);
}

bool valid_utf8(std::string_view s) {
    try {
        (void)nlohmann::json(std::string(s)).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

void check_filter(const Filter& f, const std::vector<std::string>& targets) {
    for (const auto& t : targets) {
        bool admitted_less_severe = false;
        for (Level l : kLevels) {  // least severe first
            const bool a = qb::log::admits(f, l, t);
            if (admitted_less_severe && !a) fail("admits a level but not a more severe one", t);
            admitted_less_severe = admitted_less_severe || a;
            if (a != reference_admits(f, l, t)) fail("admits disagrees with the most-specific rule", t);
            if (f.empty() && a) fail("an empty filter admitted an event", t);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul1 = input.find('\0');
    const std::string value = input.substr(0, nul1);
    std::string extra_target, message = "dispatch mode: x86_64/avx2";
    if (nul1 != std::string::npos) {
        const std::size_t nul2 = input.find('\0', nul1 + 1);
        extra_target = input.substr(nul1 + 1, nul2 == std::string::npos ? std::string::npos : nul2 - nul1 - 1);
        if (nul2 != std::string::npos) message = input.substr(nul2 + 1);
    }

    std::vector<std::string> targets = {"quillbarrow",         "quillbarrow::client", "quillbarrow::server",
                                        "quillbarrow::ringbuffer", "quillbarrow::socket", "", "quill",
                                        "quillbarrow::clientele"};
    if (!extra_target.empty()) targets.push_back(extra_target);

    const auto parsed = qb::log::parse_filter(value);
    const Filter from_env = qb::log::filter_from_env(value.c_str());
    if (parsed) {
        if (!same(*parsed, from_env)) fail("filter_from_env differs from an accepted parse", value);
        for (const auto& d : *parsed) {
            if (d.max_level < 0 || d.max_level > 5) fail("directive level out of range", value);
            if (d.target && d.target->empty()) fail("directive with an empty target", value);
        }
        check_filter(*parsed, targets);
    } else {
        const Filter info = {{std::nullopt, 3}};
        if (!same(from_env, info)) fail("a refused value does not fall back to info", value);
    }
    check_filter(from_env, targets);

    // The empty value, and one of only separators, admit nothing.
    if (value.find_first_not_of(", \t") == std::string::npos) {
        if (!parsed || !parsed->empty() || !from_env.empty()) fail("a blank value is not the empty filter", value);
    }
    static const Filter empty_env = qb::log::filter_from_env("");
    if (!empty_env.empty()) fail("the empty value has directives");
    if (!same(qb::log::filter_from_env(nullptr), {{std::nullopt, 3}})) fail("unset is not info");

    // Log lines: the JSON form parses back to the same texts.
    if (valid_utf8(message) && valid_utf8(extra_target)) {
        const std::string line = qb::log::format_line(
            qb::log::OutputFormat::Json, false, "2025-03-04T05:06:07.123456Z", Level::Warn, extra_target, message,
            {qb::log::text("peer", message), qb::log::num("n", size)});
        if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
            fail("a JSON line is not exactly one line", line);
        nlohmann::ordered_json j;
        try {
            j = nlohmann::ordered_json::parse(line);
        } catch (const nlohmann::json::exception& e) {
            fail("a JSON line does not parse", line);
        }
        if (j["fields"]["message"] != message || j["fields"]["peer"] != message || j["target"] != extra_target ||
            j["level"] != "WARN" || j["fields"]["n"] != size)
            fail("a JSON line does not carry its texts back", line);
        const std::string text_line = qb::log::format_line(qb::log::OutputFormat::Pretty, false, "t", Level::Info,
                                                           extra_target, message, {qb::log::text("peer", message)});
        if (text_line.back() != '\n' || text_line.rfind("t  INFO ", 0) != 0) fail("a text line's frame", text_line);
    }
    return 0;
}
