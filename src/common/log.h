// Levelled, structured diagnostics on standard error.
//
// Events carry a level, a target (the emitting module), a message and named
// fields. The filter comes from QUILLBARROW_LOG and is compiled at install time
// into one level per target, so a disabled event costs one array lookup and no
// formatting: always emit through QB_LOG, which evaluates its arguments only
// when the event passes the filter.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qb::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

enum class Target : std::uint8_t { Main = 0, Client, Server, Ringbuffer, Socket };
inline constexpr int kTargetCount = 5;

std::string_view target_name(Target t);

enum class OutputFormat : std::uint8_t { Pretty, Json };

// One named field of an event. Text values are quoted in the text form;
// display values (addresses, texts already quoted) and numbers are written
// plainly.
struct Field {
    enum class Kind : std::uint8_t { Text, Display, Unsigned, Signed, Bool };
    std::string_view name;
    Kind kind;
    std::string text;  // Text and Display
    std::uint64_t u = 0;
    std::int64_t i = 0;
    bool b = false;
};

inline Field text(std::string_view name, std::string_view value) {
    return Field{name, Field::Kind::Text, std::string(value)};
}
inline Field display(std::string_view name, std::string value) {
    return Field{name, Field::Kind::Display, std::move(value)};
}
inline Field num(std::string_view name, std::uint64_t value) {
    return Field{name, Field::Kind::Unsigned, {}, value};
}
inline Field boolean(std::string_view name, bool value) {
    Field f{name, Field::Kind::Bool, {}};
    f.b = value;
    return f;
}

// A parsed filter: directives in the order given. An empty list admits nothing.
struct Directive {
    std::optional<std::string> target;  // absent: applies to every target
    int max_level;                      // 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace
};
using Filter = std::vector<Directive>;

// Parses a whole filter value; nullopt when any directive is malformed.
std::optional<Filter> parse_filter(std::string_view value);
// The filter for the environment value (nullptr when unset): invalid or
// non-UTF-8 values fall back to "info"; an empty value admits nothing.
Filter filter_from_env(const char* value);
// Whether the filter admits an event of this level for this target.
bool admits(const Filter& filter, Level level, std::string_view target);

// Installs the process-wide pipeline. Called once by start-up.
void install(OutputFormat format, const char* filter_env, const char* no_color_env);

// Puts the whole pipeline back as it is before install(): nothing admitted,
// the text form, no colour. For tests, which must not see each other's.
void reset();

// Formats one event as a complete line (newline included); exposed for tests.
std::string format_line(OutputFormat format, bool color, std::string_view timestamp, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

namespace detail {
// Per target: the least severe level admitted (5 = nothing admitted).
extern std::atomic<std::uint8_t> g_min_level[kTargetCount];
void emit(Level level, Target target, std::string_view message, std::initializer_list<Field> fields);
}  // namespace detail

inline bool enabled(Level level, Target target) {
    return static_cast<std::uint8_t>(level) >=
           detail::g_min_level[static_cast<int>(target)].load(std::memory_order_relaxed);
}

}  // namespace qb::log

namespace qb {
using OutputFormat = log::OutputFormat;
}  // namespace qb

// QB_LOG(Level, Target, message-expression, fields...)
#define QB_LOG(LEVEL, TARGET, MESSAGE, ...)                                                 \
    do {                                                                                   \
        if (::qb::log::enabled(::qb::log::Level::LEVEL, ::qb::log::Target::TARGET)) {       \
            ::qb::log::detail::emit(::qb::log::Level::LEVEL, ::qb::log::Target::TARGET,     \
                                    MESSAGE, {__VA_ARGS__});                               \
        }                                                                                  \
    } while (0)

// QB_LOG_TO(Level, target-value, message-expression, fields...): the same for a
// target chosen at run time (code shared by both modes).
#define QB_LOG_TO(LEVEL, TARGET_VALUE, MESSAGE, ...)                                         \
    do {                                                                                   \
        const ::qb::log::Target qb_log_target_ = (TARGET_VALUE);                           \
        if (::qb::log::enabled(::qb::log::Level::LEVEL, qb_log_target_)) {                 \
            ::qb::log::detail::emit(::qb::log::Level::LEVEL, qb_log_target_, MESSAGE, {__VA_ARGS__}); \
        }                                                                                  \
    } while (0)
