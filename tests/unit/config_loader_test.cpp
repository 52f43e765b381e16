/*
 * Checks `parse_post_config`, which reads a delivery configuration from JSON text. The fields are
 * a required url, an optional auth secret, a header map, a timeout, a queue size and two backoff
 * sleeps. The text is either an object or a positional array. Failures come back as message
 * strings ending in a line and column. `parse_ok` and `parse_err` unwrap the result and record a
 * failure on the wrong outcome, so one case table can drive many documents. A fixture writes real
 * files into a fresh temporary directory to check `load_post_config`, which adds read failures,
 * UTF-8 validation and a path prefix on errors.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "collector/post_config.h"

namespace {

using qb::PostConfig;

// On an unexpected error this records a non-fatal failure and returns a default config, so the
// comparison still runs and the remaining cases in the loop are still checked.
PostConfig parse_ok(std::string_view text) {
    auto r = qb::parse_post_config(text);
    if (!r) {
        ADD_FAILURE() << "unexpected error: " << r.error().message;
        return {};
    }
    return std::move(r).value();
}

// On an unexpected success this returns an empty string, which matches no expected reason, so the
// case fails twice with both messages shown.
std::string parse_err(std::string_view text) {
    auto r = qb::parse_post_config(text);
    if (r) {
        ADD_FAILURE() << "parsed although an error was expected";
        return {};
    }
    return r.error().message;
}

// Compares field by field, so `PostConfig` needs no equality operator, and a failure names the
// field that differs.
void expect_same(const PostConfig& got, const PostConfig& want) {
    EXPECT_EQ(got.url, want.url);
    EXPECT_EQ(got.auth_secret, want.auth_secret);
    EXPECT_EQ(got.headers, want.headers);
    EXPECT_EQ(got.timeout_secs, want.timeout_secs);
    EXPECT_EQ(got.max_queue_size, want.max_queue_size);
    EXPECT_EQ(got.initial_sleep_ms, want.initial_sleep_ms);
    EXPECT_EQ(got.max_sleep_ms, want.max_sleep_ms);
}

// url is the only required field, so a config with just the url set stands for any document that
// relies on the defaults for the rest.
PostConfig with_url(std::string url) {
    PostConfig c;
    c.url = std::move(url);
    return c;
}

TEST(ParsePostConfig, AcceptedDocuments) {
    PostConfig full;
    full.url = "u";
    full.auth_secret = "s";
    full.headers = {{"h", "v"}};
    full.timeout_secs = 1;
    full.max_queue_size = 2;
    full.initial_sleep_ms = 3;
    full.max_sleep_ms = 4;

    // An empty url, zero timeout and queue size, and an initial sleep larger than the maximum
    // sleep all load as written.
    PostConfig unchecked;  // values are loaded without range checks
    unchecked.url = "";
    unchecked.timeout_secs = 0;
    unchecked.max_queue_size = 0;
    unchecked.initial_sleep_ms = 18446744073709551615u;
    unchecked.max_sleep_ms = 1;

    PostConfig headers = with_url("u");
    // The A header is written twice, first as 1 and then as 3; the map keeps 3. An empty header
    // name is accepted.
    headers.headers = {{"A", "3"}, {"B", "2"}, {"", "é😀"}};

    // Only the exact framing header names are refused. Names that merely contain them, or other
    // standard names such as Content-Type, pass.
    PostConfig near_framing = with_url("u");
    near_framing.headers = {{"X-Content-Length", "5"}, {"Transfer-Encodings", "x"}, {"Content-Type", "text/plain"}};

    struct Case {
        const char* what;
        std::string text;
        PostConfig want;
    };
    const Case cases[] = {
        {"url only: defaults", R"({"url":"u"})", with_url("u")},
        {"unknown key skipped", R"({"url":"u","colour":[1,2,{"x":null}]})", with_url("u")},
        {"nested field names inside an unknown key are not fields",
         R"({"extra":{"url":5,"headers":[{"timeout_secs":"x"}],"deep":[[[{}]]]},"url":"u","z":-1.5e3})",
         with_url("u")},
        {"null secret is absent", R"({"url":"u","auth_secret":null})", with_url("u")},
        {"zero timeout, empty url, max u64, sleeps inverted",
         R"({"url":"","timeout_secs":0,"max_queue_size":0,"initial_sleep_ms":18446744073709551615,"max_sleep_ms":1})",
         unchecked},
        {"all fields, any order",
         R"({"max_sleep_ms":4,"initial_sleep_ms":3,"max_queue_size":2,"timeout_secs":1,"headers":{"h":"v"},"auth_secret":"s","url":"u"})",
         full},
        {"later header wins, escapes decoded",
         R"({"url":"u","headers":{"A":"1","B":"2","A":"3","":"\u00e9\ud83d\ude00"}})", headers},
        {"whitespace around and inside", " \r\n\t{ \"url\" :\n\"u\" }\n\n ", with_url("u")},
        {"array: url only", R"(["u"])", with_url("u")},
        {"array: null secret", R"(["u",null])", with_url("u")},
        {"array: all seven", R"(["u","s",{"h":"v"},1,2,3,4])", full},
        {"names near the framing headers are headers like any other",
         R"({"url":"u","headers":{"X-Content-Length":"5","Transfer-Encodings":"x","Content-Type":"text/plain"}})",
         near_framing},
        {"framing headers inside an unknown key are skipped",
         R"({"url":"u","extra":{"Content-Length":"5","headers":{"Transfer-Encoding":"chunked"}}})", with_url("u")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same(parse_ok(c.text), c.want);
    }
}

// Positions are 1-based columns. For a value error the column is that of the last character
// consumed. In {"url":"u","timeout_secs":-1} the final 1 is the 28th character, hence column 28. A
// duplicate field points at the closing quote of the second key, column 16. A missing field points
// at the closing brace, so "{}" reports column 2. "-0" and any number with a fraction or exponent
// are taken as floating point and refused. Integers beyond the uint64 range are refused as
// floating point too. Framing headers are refused in any letter case and named as written after
// escape decoding. When more than one fault is present, the first one in reading order is
// reported.
TEST(ParsePostConfig, RejectedDocumentsWithPositions) {
    struct Case {
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        // Field rules.
        {R"({"url":"u","url":"v"})", "duplicate field `url` at line 1 column 16"},
        {R"({"url":"u","timeout_secs":1,"timeout_secs":1})", "duplicate field `timeout_secs` at line 1 column 42"},
        {"{\n  \"timeout_secs\": 1\n}", "missing field `url` at line 3 column 1"},
        {"{}", "missing field `url` at line 1 column 2"},
        {R"({"auth_secret":"s"})", "missing field `url` at line 1 column 19"},
        // Numbers.
        {R"({"url":"u","timeout_secs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
        {R"({"url":"u","timeout_secs":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
        {R"({"url":"u","timeout_secs":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 29"},
        {R"({"url":"u","timeout_secs":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 29"},
        {R"({"url":"u","timeout_secs":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 28"},
        {R"({"url":"u","max_sleep_ms":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 46"},
        {R"({"url":"u","max_queue_size":null})", "invalid type: null, expected u64 at line 1 column 32"},
        {R"({"url":"u","max_queue_size":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 31"},
        {R"({"url":"u","max_queue_size":true})", "invalid type: boolean `true`, expected u64 at line 1 column 32"},
        {R"({"url":"u","max_queue_size":[5]})", "invalid type: sequence, expected u64 at line 1 column 28"},
        {R"({"url":"u","timeout_secs":1e400})", "number out of range at line 1 column 31"},
        {R"({"url":"u","timeout_secs":01})", "invalid number at line 1 column 28"},
        {R"({"url":"u","timeout_secs":-01})", "invalid number at line 1 column 29"},
        {R"({"url":"u","timeout_secs":-})", "invalid number at line 1 column 28"},
        {"{\n  \"url\": \"u\",\n  \"timeout_secs\": 1.5\n}",
         "invalid type: floating point `1.5`, expected u64 at line 3 column 21"},
        {"{\"url\":\"u\",\"timeout_secs\":\n[1]}", "invalid type: sequence, expected u64 at line 2 column 0"},
        // Strings and maps.
        {R"({"url":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"url":null})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"url":"u","auth_secret":{}})", "invalid type: map, expected a string at line 1 column 25"},
        {R"({"url":"u","headers":[]})", "invalid type: sequence, expected a map at line 1 column 21"},
        {R"({"url":"u","headers":"a\"b\n"})",
         "invalid type: string \"a\\\"b\\n\", expected a map at line 1 column 29"},
        {R"({"url":"u","headers":{"h":1}})", "invalid type: integer `1`, expected a string at line 1 column 27"},
        {R"({"url":"u","headers":{"h":{}}})", "invalid type: map, expected a string at line 1 column 26"},
        // Headers that set the message framing, in any case, named as written.
        {R"({"url":"u","headers":{"Content-Length":"5"}})",
         "header `Content-Length` is not allowed (message framing is set by quillbarrow) at line 1 column 38"},
        {R"({"url":"u","headers":{"transfer-encoding":"chunked"}})",
         "header `transfer-encoding` is not allowed (message framing is set by quillbarrow) at line 1 column 41"},
        {"{\n  \"url\": \"u\",\n  \"headers\": {\n    \"X-Ok\": \"1\",\n    \"CONTENT-LENGTH\": \"5\"\n  }\n}",
         "header `CONTENT-LENGTH` is not allowed (message framing is set by quillbarrow) at line 5 column 20"},
        {R"(["u",null,{"TrAnSfEr-EnCoDiNg":"chunked"}])",
         "header `TrAnSfEr-EnCoDiNg` is not allowed (message framing is set by quillbarrow) at line 1 column 30"},
        {R"({"url":"u","headers":{"Content\u002dLength":"5"}})",
         "header `Content-Length` is not allowed (message framing is set by quillbarrow) at line 1 column 43"},
        {R"({"url":"u","headers":{"Transfer-Encoding":"chunked","Content-Length":"5"}})",
         "header `Transfer-Encoding` is not allowed (message framing is set by quillbarrow) at line 1 column 41"},
        // Top level and array form.
        {"5", "invalid type: integer `5`, expected struct PostConfig at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct PostConfig at line 1 column 3"},
        {"[]", "invalid length 0, expected struct PostConfig with 7 elements at line 1 column 2"},
        {R"(["u",null,{},1,2,3,4,5])", "trailing characters at line 1 column 22"},
        {R"(["u",null,{},1,2,3,4, [5]])", "trailing characters at line 1 column 23"},
        {R"(["u",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
        {R"(["u",null,[]])", "invalid type: sequence, expected a map at line 1 column 10"},
        // Syntax.
        {R"({"url":"u"} x)", "trailing characters at line 1 column 13"},
        {R"({"url":"u"}{})", "trailing characters at line 1 column 12"},
        {std::string("{\"url\":\"u\"}\0", 12), "trailing characters at line 1 column 12"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {R"({"url":"u")", "EOF while parsing an object at line 1 column 10"},
        {R"({"url":)", "EOF while parsing a value at line 1 column 7"},
        {R"(["u",)", "EOF while parsing a value at line 1 column 5"},
        {R"({"url":"u)", "EOF while parsing a string at line 1 column 9"},
        {R"({"url":})", "expected value at line 1 column 8"},
        {R"({"url":x})", "expected value at line 1 column 8"},
        {R"({"url" "u"})", "expected `:` at line 1 column 8"},
        {R"({"url":"u" "x":1})", "expected `,` or `}` at line 1 column 12"},
        {R"({"url":"u" true})", "expected `,` or `}` at line 1 column 12"},
        {R"({"url":"u",})", "trailing comma at line 1 column 12"},
        {R"({url:"u"})", "key must be a string at line 1 column 2"},
        {R"(["u" 1])", "expected `,` or `]` at line 1 column 6"},
        {R"(["u",])", "trailing comma at line 1 column 6"},
        {"{\"url\":\"u\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        {"\xEF\xBB\xBF{\"url\":\"u\"}", "expected value at line 1 column 1"},
        // The first fault in reading order wins.
        {R"({"url":5,)", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"url":"u","url":"v","timeout_secs":-1})", "duplicate field `url` at line 1 column 16"},
    };
    // Tracing the document itself means a failure shows which input produced the wrong message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_err(c.text), c.reason);
    }
}

// The example text must load exactly as the default config plus the url, secret and header it
// sets. `expect_same` compares the parsed numbers against the untouched defaults in `want`, and
// the checks after it pin those defaults to the example's values, so changing either one alone
// fails here.
TEST(ExampleConfig, ElevenLinesThatLoadAsTheDefaultsPlusSecretAndHeader) {
    const std::string_view text = qb::example_config();
    EXPECT_EQ(text,
              "{\n"
              "  \"url\": \"http://127.0.0.1:3000/api/v1/collect\",\n"
              "  \"auth_secret\": \"pogwumdelbax\",\n"
              "  \"headers\": {\n"
              "    \"X-Quillbarrow-Source\": \"quillbarrow\"\n"
              "  },\n"
              "  \"timeout_secs\": 5,\n"
              "  \"max_queue_size\": 86400,\n"
              "  \"initial_sleep_ms\": 500,\n"
              "  \"max_sleep_ms\": 64000\n"
              "}");

    PostConfig want;  // the record's own defaults
    want.url = "http://127.0.0.1:3000/api/v1/collect";
    want.auth_secret = "pogwumdelbax";
    want.headers = {{"X-Quillbarrow-Source", "quillbarrow"}};
    expect_same(parse_ok(text), want);
    // `want` never sets these four fields, so these lines check the defaults of a freshly
    // constructed `PostConfig` directly.
    EXPECT_EQ(want.timeout_secs, 5u);
    EXPECT_EQ(want.max_queue_size, 86400u);
    EXPECT_EQ(want.initial_sleep_ms, 500u);
    EXPECT_EQ(want.max_sleep_ms, 64000u);
}

// Each test gets its own directory from `mkdtemp`, which rewrites the XXXXXX in place and
// therefore needs a writable char array. TearDown removes the directory and all its contents. A
// failed ASSERT in SetUp stops the test before its body runs.
class LoadPostConfig : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qb_config_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Binary mode writes the bytes unchanged. The temporary stream is closed and flushed at the
    // end of the statement, before the path is returned and loaded.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Same pattern as `parse_err`: an unexpected success records a failure and returns an empty
    // string.
    std::string load_err(const std::string& path) {
        auto r = qb::load_post_config(path);
        if (r) {
            ADD_FAILURE() << "loaded although an error was expected";
            return {};
        }
        return r.error().message;
    }

    std::string dir_;
};

// Non-ASCII UTF-8 in values passes through unchanged, and the trailing newline is accepted as
// whitespace.
TEST_F(LoadPostConfig, LoadsAFile) {
    const std::string path = write("ok.json", "{\"url\":\"http://h/é\",\"headers\":{\"k\":\"😀\"}}\n");
    auto r = qb::load_post_config(path);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->url, "http://h/é");
    EXPECT_EQ(r->headers.at("k"), "😀");
}

// A read error has the form "failed to read config '<path>': <system message> (os error <errno>)".
// Reading a directory gives errno 21, and a missing file gives errno 2.
TEST_F(LoadPostConfig, ReadErrorsNameTheSystemError) {
    EXPECT_EQ(load_err(dir_ + "/missing.json"),
              "failed to read config '" + dir_ + "/missing.json': No such file or directory (os error 2)");
    EXPECT_EQ(load_err(dir_), "failed to read config '" + dir_ + "': Is a directory (os error 21)");
    // The path is used as given, not normalised.
    EXPECT_EQ(load_err(dir_ + "/./missing.json"),
              "failed to read config '" + dir_ + "/./missing.json': No such file or directory (os error 2)");
    if (::geteuid() != 0) {  // root reads regardless of permissions
        const std::string locked = write("locked.json", "{\"url\":\"u\"}");
        // Mode 0 clears every permission bit, so a non-root read fails with errno 13.
        ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
        EXPECT_EQ(load_err(locked), "failed to read config '" + locked + "': Permission denied (os error 13)");
    }
}

// Bytes that are not valid UTF-8 anywhere in the file are reported as a read error, before any
// JSON parsing. This includes a stray byte after the closing brace, which would otherwise be a
// trailing-characters error.
TEST_F(LoadPostConfig, InvalidUtf8IsAReadError) {
    const char* bad[] = {
        "{\"url\":\"\xff\"}",          // never valid
        "{\"url\":\"\xc0\xaf\"}",      // overlong
        "{\"url\":\"\xed\xa0\x80\"}",  // surrogate
        "{\"url\":\"\xf4\x90\x80\x80\"}",  // above U+10FFFF
        "{\"url\":\"\xe2\x82\"}",      // truncated sequence
        "{\"url\":\"u\"} \xc3",        // truncated at the end, outside the value
    };
    for (const char* bytes : bad) {
        SCOPED_TRACE(bytes);
        const std::string path = write("bad.json", bytes);
        EXPECT_EQ(load_err(path), "failed to read config '" + path + "': stream did not contain valid UTF-8");
    }
}

TEST_F(LoadPostConfig, ParseErrorsCarryPathAndPosition) {
    const std::string path = write("empty_object.json", "{\n}\n");
    EXPECT_EQ(load_err(path), "failed to parse config '" + path + "': missing field `url` at line 2 column 1");
    const std::string empty = write("empty.json", "");
    EXPECT_EQ(load_err(empty), "failed to parse config '" + empty + "': EOF while parsing a value at line 1 column 0");
}

}  // namespace
