// The targets file: Prometheus' file-based discovery format, every entry form,
// and each kind of refusal with the place it names.
#include "targets/target_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qb {
namespace {

// Port given to entries that name none.
constexpr std::uint16_t kBase = 9000;

TEST(TargetList, ReadsEveryEntryFormWithItsGroupsLabels) {
    // Covers every form: a bare IPv4 address, host:port, a bracketed IPv6 address with a port, a
    // bare IPv6 address, and a bracketed IPv6 address without a port.
    const auto list = parse_target_list(R"([
  {"targets": ["10.0.0.1", "edge-1.example:9100", "[2001:db8::1]:9200", "2001:db8::2", "[::1]"],
   "labels": {"site": "ams", "rack": "r1"}},
  {"targets": ["10.0.0.1:9001"]}
])",
                                        kBase);
    ASSERT_TRUE(list) << list.error().message;
    const TargetLabels ams = {{"rack", "r1"}, {"site", "ams"}};
    // Each entry holds the original text, the host, the port, the group's labels, then the group
    // number and target position, both counted from 1. Brackets are stripped from IPv6 hosts, and
    // entries without a port get kBase.
    const std::vector<TargetEntry> want = {
        {"10.0.0.1", "10.0.0.1", 9000, ams, 1, 1},
        {"edge-1.example:9100", "edge-1.example", 9100, ams, 1, 2},
        {"[2001:db8::1]:9200", "2001:db8::1", 9200, ams, 1, 3},
        {"2001:db8::2", "2001:db8::2", 9000, ams, 1, 4},
        {"[::1]", "::1", 9000, ams, 1, 5},
        {"10.0.0.1:9001", "10.0.0.1", 9001, {}, 2, 1},
    };
    EXPECT_EQ(*list, want);

    // An empty array parses to an empty list rather than an error.
    const auto empty = parse_target_list("[]", kBase);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Each refusal must match its message exactly, naming the group, target and label by their 1-based
// position.
TEST(TargetList, RefusalsNameThePlace) {
    struct Case {
        const char* text;
        const char* failure;
    };
    const Case cases[] = {
        // Syntax: line and column.
        {"[\n  {\"targets\": [\"a\",]}\n]", "invalid JSON at line 2 column 20"},
        {"", "invalid JSON at line 1 column 0"},
        // Shape.
        {R"({"targets": ["a"]})", "expected a JSON array of target groups"},
        {R"(["a"])", "group 1: expected an object with \"targets\""},
        {R"([{"labels": {}}])", "group 1: \"targets\" must be an array of strings"},
        {R"([{"targets": ["a"], "label": {}}])", "group 1: unknown field \"label\""},
        {R"([{"targets": ["a", 5]}])", "group 1 target 2: must be a string"},
        // Entries.
        {R"([{"targets": ["a"]}, {"targets": ["b", "a:9000"]}])",
         "group 2 target 2 \"a:9000\": the same server as group 1 target 1"},
        {R"([{"targets": ["a:0"]}])", "group 1 target 1 \"a:0\": port '0' is not in 1..65535"},
        {R"([{"targets": ["a:65536"]}])", "group 1 target 1 \"a:65536\": port '65536' is not in 1..65535"},
        {R"([{"targets": ["a:+80"]}])", "group 1 target 1 \"a:+80\": port '+80' is not in 1..65535"},
        {R"([{"targets": ["a:"]}])", "group 1 target 1 \"a:\": port is empty"},
        {R"([{"targets": ["bad_host"]}])",
         "group 1 target 1 \"bad_host\": not an IP address or host name (invalid characters)"},
        {R"([{"targets": [""]}])", "group 1 target 1 \"\": not an IP address or host name (invalid label)"},
        {R"([{"targets": ["[10.0.0.1]:80"]}])",
         "group 1 target 1 \"[10.0.0.1]:80\": only an IPv6 address goes in brackets"},
        {R"([{"targets": ["[::1"]}])", "group 1 target 1 \"[::1\": '[' without ']'"},
        {R"([{"targets": ["[::1]80"]}])", "group 1 target 1 \"[::1]80\": expected ':' and a port after ']'"},
        {R"([{"targets": ["::1:x"]}])", "group 1 target 1 \"::1:x\": not an IPv6 address; write [address]:port"},
        // Labels.
        {R"([{"targets": ["a"], "labels": {"__meta": "x"}}])",
         "group 1 label \"__meta\": names beginning with __ are reserved"},
        {R"([{"targets": ["a"], "labels": {"port": "x"}}])", "group 1 label \"port\": the tool sets this label itself"},
        {R"([{"targets": ["a"], "labels": {"target": "x"}}])",
         "group 1 label \"target\": the tool sets this label itself"},
        {R"([{"targets": ["a"], "labels": {"1st": "x"}}])",
         "group 1 label \"1st\": not a label name ([a-zA-Z_][a-zA-Z0-9_]*)"},
        {R"([{"targets": ["a"], "labels": {"site-a": "x"}}])",
         "group 1 label \"site-a\": not a label name ([a-zA-Z_][a-zA-Z0-9_]*)"},
        {R"([{"targets": ["a"], "labels": {"n": 1}}])", "group 1 label \"n\": the value must be a string"},
        {R"([{"targets": ["a"], "labels": []}])", "group 1: \"labels\" must be an object of strings"},
    };
    for (const auto& c : cases) {
        const auto list = parse_target_list(c.text, kBase);
        ASSERT_FALSE(list) << c.text;
        EXPECT_EQ(list.error().message, c.failure) << c.text;
        // None of these refusals sets the usage flag.
        EXPECT_FALSE(list.error().usage);
    }
}

TEST(TargetList, LoadNamesTheFile) {
    char dir_template[] = "/tmp/qb-targets-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string good = dir + "/good.json", bad = dir + "/bad.json", latin1 = dir + "/latin1.json";
    // The good file's second target carries its own port, 9100.
    std::ofstream(good) << R"([{"targets": ["127.0.1.1", "127.0.1.2:9100"]}])";
    std::ofstream(bad) << "[{\"targets\": [\"a\"]},\n{";
    // The label value is a single byte that is not valid UTF-8.
    std::ofstream(latin1) << "[{\"targets\": [\"a\"], \"labels\": {\"site\": \"\xe9\"}}]";

    const auto loaded = load_target_list(good, kBase);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[1].base_port, 9100);

    const auto failed = load_target_list(bad, kBase);
    ASSERT_FALSE(failed);
    // Load errors are the parse message prefixed with the file's path.
    EXPECT_EQ(failed.error().message, "targets file '" + bad + "': invalid JSON at line 2 column 1");
    EXPECT_EQ(load_target_list(latin1, kBase).error().message, "targets file '" + latin1 + "': not valid UTF-8");
    // A missing file reports the system's error text and its number.
    EXPECT_EQ(load_target_list(dir + "/none", kBase).error().message,
              "targets file '" + dir + "/none': No such file or directory (os error 2)");
    // Removes the files before the directory, because rmdir needs the directory to be empty.
    for (const auto& path : {good, bad, latin1}) ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace qb
