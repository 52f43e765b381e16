/*
 * Turns a filter value into one admitted level per target, and writes each admitted event to
 * standard error as one text or JSON line. install() runs filter_from_env, which parses through
 * parse_filter. It then asks admits() about every level for every target name and stores the least
 * severe admitted level in detail::g_min_level, which enabled() in the header compares against. It
 * also stores the output form and colour choice in g_pipeline. detail::emit reads g_pipeline,
 * stamps the event with the current UTC time, builds the line with format_line and writes it in
 * one call; reset() puts g_min_level and g_pipeline back to their initial values.
 */
#include "common/log.h"

#include <array>
#include <cctype>
#include <chrono>

#include "common/output.h"
#include "common/timefmt.h"
#include "common/utf8_text.h"

namespace qb::log {

namespace detail {
// Nothing is admitted until install() has run.
std::atomic<std::uint8_t> g_min_level[kTargetCount] = {5, 5, 5, 5, 5};
}  // namespace detail

namespace {

// Indexed by the numeric value of Target, so the order must follow Main, Client, Server,
// Ringbuffer, Socket; these are also the names that directive targets are matched against by
// prefix.
constexpr std::array<std::string_view, kTargetCount> kTargetNames = {
    "quillbarrow", "quillbarrow::client", "quillbarrow::server", "quillbarrow::ringbuffer",
    "quillbarrow::socket"};

// What install() sets besides the levels. Atomic because reset() may run
// while a thread left over from an earlier test is still logging.
struct Pipeline {
    std::atomic<OutputFormat> format{OutputFormat::Pretty};
    std::atomic<bool> color{false};
};
Pipeline g_pipeline;

// One above Error (4), so the level >= min test in enabled() fails for every level.
constexpr std::uint8_t kNothingAdmitted = 5;

// Blanks around filter directives and their parts.
constexpr std::string_view kBlank = " \t";

// Returns the directive rank, off=0 to trace=5. A single digit 0 to 5 is taken as written;
// anything else is a name compared after ASCII lowering, so "WARN" gives 2 while "7" or "verbose"
// give nullopt.
std::optional<int> parse_level(std::string_view s) {
    static constexpr std::array<std::string_view, 6> names = {"off", "error", "warn", "info", "debug", "trace"};
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
    const std::string l = ascii_lower(s);
    for (int i = 0; i < 6; ++i)
        if (l == names[static_cast<std::size_t>(i)]) return i;
    return std::nullopt;
}

// Target names may hold only letters and digits as std::isalnum classifies them, plus _ : - and
// the dot; an empty name is rejected.
bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

// Our levels run Trace=0..Error=4; directive levels run off=0..trace=5.
int directive_rank(Level l) { return 5 - static_cast<int>(l); }

// Padded to five characters so the pretty columns line up; the JSON form trims the leading space.
std::string_view level_padded(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "";
}

// One terminal colour escape per level; format_line closes each with kReset after the level text.
std::string_view level_color(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Text values are quoted and escaped, Display values go out as they are, numbers in decimal and
// booleans as true or false.
void append_value_plain(std::string& out, const Field& f) {
    switch (f.kind) {
        case Field::Kind::Text: append_quoted(out, f.text); break;
        case Field::Kind::Display: out += f.text; break;
        case Field::Kind::Unsigned: out += fmt::format("{}", f.u); break;
        case Field::Kind::Signed: out += fmt::format("{}", f.i); break;
        case Field::Kind::Bool: out += f.b ? "true" : "false"; break;
    }
}

// Text and Display alike become JSON strings; numbers and booleans are written as bare JSON
// values.
void append_value_json(std::string& out, const Field& f) {
    switch (f.kind) {
        case Field::Kind::Text:
        case Field::Kind::Display: append_json_string(out, f.text); break;
        case Field::Kind::Unsigned: out += fmt::format("{}", f.u); break;
        case Field::Kind::Signed: out += fmt::format("{}", f.i); break;
        case Field::Kind::Bool: out += f.b ? "true" : "false"; break;
    }
}

}  // namespace

std::string_view target_name(Target t) { return kTargetNames[static_cast<std::size_t>(t)]; }

// Splits on commas, trims blanks from each piece and skips empty pieces, so "" or " , " yield an
// empty filter. One bad piece rejects the whole value. Example: "warn, quillbarrow::server=debug"
// gives {none,2} then {"quillbarrow::server",4}.
std::optional<Filter> parse_filter(std::string_view value) {
    Filter filter;
    while (true) {
        auto comma = value.find(',');
        std::string_view piece = trim(value.substr(0, comma), kBlank);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                // A bare piece is tried as a level first, so "info" or "3" is never read as a
                // target name; any other valid name becomes a target admitted up to trace.
                if (auto lvl = parse_level(piece)) {
                    filter.push_back({std::nullopt, *lvl});
                } else if (valid_target(piece)) {
                    filter.push_back({std::string(piece), 5});
                } else {
                    return std::nullopt;
                }
            } else {
                std::string_view tgt = trim(piece.substr(0, eq), kBlank);
                std::string_view lvl_text = trim(piece.substr(eq + 1), kBlank);
                auto lvl = parse_level(lvl_text);
                if (!valid_target(tgt) || !lvl) return std::nullopt;
                filter.push_back({std::string(tgt), *lvl});
            }
        }
        if (comma == std::string_view::npos) break;
        // Skips the comma itself; the last piece is whatever follows the final comma.
        value.remove_prefix(comma + 1);
    }
    return filter;
}

// An unset, non-UTF-8 or unparsable value gives the info default for every target. An empty string
// parses to an empty filter, which admits nothing.
Filter filter_from_env(const char* value) {
    static const Filter kDefault = {{std::nullopt, 3}};
    if (value == nullptr) return kDefault;
    std::string_view v(value);
    if (!valid_utf8(v)) return kDefault;
    auto parsed = parse_filter(v);
    if (!parsed) return kDefault;
    return *parsed;
}

bool admits(const Filter& filter, Level level, std::string_view target) {
    // The most specific directive wins: the longest matching target prefix,
    // a bare level being the least specific; among equals the later one.
    const Directive* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& d : filter) {
        if (!d.target) {
            // A bare level replaces only nothing or an earlier bare level, so the last bare level
            // wins but never displaces a target directive.
            if (best == nullptr || !best->target) best = &d;
            continue;
        }
        // Byte prefix match: "quillbarrow" matches all five names, and "quillbarrow::s" matches
        // both server and socket. A directive longer than the name compares unequal.
        if (target.substr(0, d.target->size()) != *d.target) continue;
        // The >= lets a later directive of equal length win. best_len means something only while
        // best has a target, hence the !best->target test.
        if (best == nullptr || !best->target || d.target->size() >= best_len) {
            best = &d;
            best_len = d.target->size();
        }
    }
    // Compares in directive ranks. With the example filter, Info for "quillbarrow::server" picks
    // the debug directive (3 <= 4) and is admitted. Info for "quillbarrow::client" falls back to
    // warn (3 > 2) and is rejected. When no directive matches, nothing is admitted.
    return best != nullptr && directive_rank(level) <= best->max_level;
}

std::string format_line(OutputFormat format, bool color, std::string_view timestamp, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
    std::string out;
    out.reserve(128);
    // The JSON line holds timestamp, level, a fields object with message first and then the fields
    // in the order given, and last the target.
    if (format == OutputFormat::Json) {
        out += "{\"timestamp\":";
        append_json_string(out, timestamp);
        out += ",\"level\":";
        // level_padded gives " INFO"; trimming writes "INFO".
        append_json_string(out, trim(level_padded(level), " "));
        out += ",\"fields\":{\"message\":";
        append_json_string(out, message);
        for (const auto& f : fields) {
            out.push_back(',');
            append_json_string(out, f.name);
            out.push_back(':');
            append_value_json(out, f);
        }
        out += "},\"target\":";
        append_json_string(out, target);
        out += "}\n";
        return out;
    }
    // The pretty form is "timestamp LEVEL target: message name=value ...". With colour, the
    // timestamp, target and '=' are dimmed, field names are italic and the level is coloured, each
    // part followed by kReset.
    if (color) {
        out += kDim; out += timestamp; out += kReset; out.push_back(' ');
        out += level_color(level); out += level_padded(level); out += kReset; out.push_back(' ');
        out += kDim; out += target; out += ':'; out += kReset; out.push_back(' ');
        out += message;
        for (const auto& f : fields) {
            out.push_back(' ');
            out += kItalic; out += f.name; out += kReset;
            out += kDim; out += '='; out += kReset;
            append_value_plain(out, f);
        }
    } else {
        out += timestamp; out.push_back(' ');
        out += level_padded(level); out.push_back(' ');
        out += target; out += ": ";
        out += message;
        for (const auto& f : fields) {
            out.push_back(' ');
            out += f.name;
            out.push_back('=');
            append_value_plain(out, f);
        }
    }
    out.push_back('\n');
    return out;
}

void install(OutputFormat format, const char* filter_env, const char* no_color_env) {
    Filter filter = filter_from_env(filter_env);
    g_pipeline.format.store(format, std::memory_order_relaxed);
    // Colour is on unless no_color_env is set to a non-empty value; an empty value counts as
    // unset.
    g_pipeline.color.store(!(no_color_env != nullptr && no_color_env[0] != '\0'), std::memory_order_relaxed);
    for (int t = 0; t < kTargetCount; ++t) {
        std::uint8_t min = kNothingAdmitted;
        // Walks from Error down to Trace and keeps the last admitted level, which is the least
        // severe one. With the info default, Error, Warn and Info are admitted and min ends at 2.
        // When nothing is admitted, min stays kNothingAdmitted.
        for (int l = 4; l >= 0; --l) {
            if (admits(filter, static_cast<Level>(l), kTargetNames[static_cast<std::size_t>(t)]))
                min = static_cast<std::uint8_t>(l);
        }
        // Each slot is stored on its own with relaxed order; enabled() reads one slot per check.
        detail::g_min_level[t].store(min, std::memory_order_relaxed);
    }
}

// Restores the values the globals start with, so a test sees no filter or form left by an earlier
// one.
void reset() {
    for (auto& level : detail::g_min_level) level.store(kNothingAdmitted, std::memory_order_relaxed);
    g_pipeline.format.store(OutputFormat::Pretty, std::memory_order_relaxed);
    g_pipeline.color.store(false, std::memory_order_relaxed);
}

namespace detail {
// Reached through the macros only after enabled() passed. The timestamp is taken here, at
// formatting time, in UTC with microseconds.
void emit(Level level, Target target, std::string_view message, std::initializer_list<Field> fields) {
    const std::string line =
        format_line(g_pipeline.format.load(std::memory_order_relaxed), g_pipeline.color.load(std::memory_order_relaxed),
                    timefmt::utc_micros(std::chrono::system_clock::now()), level, target_name(target), message, fields);
    // One write per line keeps lines whole across threads; a failed write loses the event.
    write_stderr(line);
}
}  // namespace detail

}  // namespace qb::log
