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

}  // namespace
}  // namespace qb::log
