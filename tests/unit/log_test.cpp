#include "common/log.h"

#include <gtest/gtest.h>

namespace qb::log {
namespace {

struct FilterCase {
    const char* env;  // nullptr: unset
    Level level;
    const char* target;
    bool admitted;
};

TEST(LogFilter, DirectiveGrammarAndMostSpecificPrefix) {
    const FilterCase cases[] = {
        {nullptr, Level::Info, "quillbarrow::client", true},
        {nullptr, Level::Debug, "quillbarrow::client", false},
        {nullptr, Level::Error, "quillbarrow", true},
        {"quillbarrow::client=debug", Level::Debug, "quillbarrow::client", true},
        {"quillbarrow::client=debug", Level::Trace, "quillbarrow::client", false},
        {"quillbarrow::client=debug", Level::Error, "quillbarrow::server", false},
        {"debug,bogus=loud", Level::Debug, "quillbarrow", false},  // discarded whole: info
        {"debug,bogus=loud", Level::Info, "quillbarrow", true},
        {"", Level::Error, "quillbarrow", false},  // empty admits nothing
        {"warn,quillbarrow::server=trace", Level::Trace, "quillbarrow::server", true},
        {"warn,quillbarrow::server=trace", Level::Info, "quillbarrow::client", false},
        {"trace,quillbarrow=error", Level::Warn, "quillbarrow::socket", false},  // prefix beats bare level
        {"quillbarrow=error,quillbarrow::socket=warn", Level::Warn, "quillbarrow::socket", true},
        {"DEBUG", Level::Debug, "quillbarrow", true},
        {"4", Level::Debug, "quillbarrow", true},
        {"0", Level::Error, "quillbarrow", false},
        {"off", Level::Error, "quillbarrow", false},
        {"quillbarrow::ringbuffer", Level::Trace, "quillbarrow::ringbuffer", true},  // bare target: all
        {",,info,,", Level::Info, "quillbarrow", true},
        {"info,a b", Level::Debug, "quillbarrow", false},
        {"info,=debug", Level::Info, "quillbarrow", true},  // bad directive: default info
        {"\xff", Level::Info, "quillbarrow", true},           // not UTF-8: default info
    };
    for (const auto& c : cases) {
        Filter f = filter_from_env(c.env);
        EXPECT_EQ(admits(f, c.level, c.target), c.admitted)
            << "env=" << (c.env ? c.env : "<unset>") << " target=" << c.target << " level=" << int(c.level);
    }
}

TEST(LogFilter, InvalidDirectivesAreRejected) {
    EXPECT_FALSE(parse_filter("bogus=loud"));
    EXPECT_FALSE(parse_filter("=info"));
    EXPECT_FALSE(parse_filter("a{b}"));
    EXPECT_TRUE(parse_filter("quillbarrow::client=TRACE,warn"));
}

TEST(LogLine, TextForm) {
    EXPECT_EQ(format_line(OutputFormat::Pretty, false, "2025-03-04T05:06:07.123456Z", Level::Info, "quillbarrow",
                          "dispatch mode: x86_64/avx2", {}),
              "2025-03-04T05:06:07.123456Z  INFO quillbarrow: dispatch mode: x86_64/avx2\n");
    EXPECT_EQ(format_line(OutputFormat::Pretty, false, "T", Level::Warn, "quillbarrow::socket",
                          "recv buffer size capped by OS",
                          {display("addr", "0.0.0.0:9000"), num("requested_recv_buffer", 16777216),
                           text("target", "a\"b"), boolean("no_probe", false)}),
              "T  WARN quillbarrow::socket: recv buffer size capped by OS addr=0.0.0.0:9000 "
              "requested_recv_buffer=16777216 target=\"a\\\"b\" no_probe=false\n");
    EXPECT_EQ(format_line(OutputFormat::Pretty, false, "T", Level::Error, "t", "m", {}), "T ERROR t: m\n");
    EXPECT_EQ(format_line(OutputFormat::Pretty, false, "T", Level::Trace, "t", "m", {}), "T TRACE t: m\n");
    // Colour only adds escape codes around the same characters.
    std::string colored = format_line(OutputFormat::Pretty, true, "T", Level::Debug, "t", "m", {num("n", 1)});
    std::string stripped;
    for (std::size_t i = 0; i < colored.size(); ++i) {
        if (colored[i] == '\x1b') {
            while (colored[i] != 'm') ++i;
            continue;
        }
        stripped += colored[i];
    }
    EXPECT_NE(colored, stripped);
    EXPECT_EQ(stripped, "T DEBUG t: m n=1\n");
}

TEST(LogLine, JsonForm) {
    EXPECT_EQ(format_line(OutputFormat::Json, true, "2025-03-04T05:06:07.123456Z", Level::Info, "quillbarrow",
                          "dispatch mode: x86_64/scalar", {}),
              "{\"timestamp\":\"2025-03-04T05:06:07.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":"
              "\"dispatch mode: x86_64/scalar\"},\"target\":\"quillbarrow\"}\n");
    EXPECT_EQ(format_line(OutputFormat::Json, false, "T", Level::Warn, "x", "m\n",
                          {num("a", 7), boolean("b", true), display("c", "1.2.3.4:5"), text("d", "q\"")}),
              "{\"timestamp\":\"T\",\"level\":\"WARN\",\"fields\":{\"message\":\"m\\n\",\"a\":7,\"b\":true,"
              "\"c\":\"1.2.3.4:5\",\"d\":\"q\\\"\"},\"target\":\"x\"}\n");
}

// One Info event for the main target, through the filter as it stands; what
// reached standard error.
std::string capture_info_event() {
    testing::internal::CaptureStderr();
    QB_LOG(Info, Main, "m", text("k", "v"));
    return testing::internal::GetCapturedStderr();
}

// The same with only the main target's level raised for it, so the format
// and colour in force show.
std::string emit_one_info_event() {
    auto& slot = detail::g_min_level[static_cast<int>(Target::Main)];
    const std::uint8_t saved = slot.load();
    slot.store(static_cast<std::uint8_t>(Level::Info));
    std::string out = capture_info_event();
    slot.store(saved);
    return out;
}

bool admits_nothing() {
    for (int t = 0; t < kTargetCount; ++t) {
        if (enabled(Level::Error, static_cast<Target>(t))) return false;
    }
    return true;
}

constexpr std::string_view kPlainInfoEnd = " INFO quillbarrow: m k=\"v\"\n";

// Whatever ran before (another test installing the JSON form, say), a test
// starts from the state before install(): nothing admitted, the text form,
// no colour. The unit binary resets the pipeline around every test.
TEST(LogPipeline, EveryTestStartsFromTheStateBeforeInstall) {
    EXPECT_TRUE(admits_nothing());
    const std::string line = emit_one_info_event();
    EXPECT_TRUE(line.ends_with(kPlainInfoEnd)) << line;
}

TEST(LogPipeline, InstallSetsFormatColourAndFilterAndResetUndoesAllOfThem) {
    struct Case {
        const char* name;
        OutputFormat format;
        const char* filter;
        const char* no_color;
        std::string_view start;  // of the Info line, empty when not admitted
        std::string_view end;
    };
    const Case cases[] = {
        {"json", OutputFormat::Json, "quillbarrow::socket=warn,info", "1", "{\"timestamp\":\"",
         "\"level\":\"INFO\",\"fields\":{\"message\":\"m\",\"k\":\"v\"},\"target\":\"quillbarrow\"}\n"},
        {"text in colour", OutputFormat::Pretty, "quillbarrow=debug", nullptr, "\x1b[2m", "\x1b[0m\"v\"\n"},
        {"text without colour", OutputFormat::Pretty, "trace", "1", "", kPlainInfoEnd},
        {"nothing admitted", OutputFormat::Json, "off", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.format, c.filter, c.no_color);
        const std::string line = capture_info_event();
        EXPECT_EQ(line.empty(), c.end.empty());
        EXPECT_TRUE(line.starts_with(c.start) && line.ends_with(c.end)) << line;
        EXPECT_EQ(line.find('\x1b') != std::string::npos, c.start.starts_with('\x1b')) << line;

        reset();
        EXPECT_TRUE(admits_nothing());
        EXPECT_EQ(capture_info_event(), "");
        const std::string after = emit_one_info_event();
        EXPECT_TRUE(after.ends_with(kPlainInfoEnd)) << after;
        EXPECT_EQ(after.find('\x1b'), std::string::npos) << after;
    }
}

}  // namespace
}  // namespace qb::log
