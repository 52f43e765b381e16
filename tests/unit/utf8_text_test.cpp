// The shared text helpers: strict UTF-8, character lengths, trimming, ASCII
// case and the two quoted forms.
#include "common/utf8_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qb {
namespace {

using namespace std::string_literals;

TEST(Utf8Text, StrictValidityAtEveryBoundaryAgreesWithTheRepair) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii\x7f", true},
        {"\x00"s, true},
        {"\xc2\x80", true},                // U+0080, the first two-byte character
        {"\xc1\xbf", false},               // overlong U+007F
        {"\xdf\xbf", true},                // U+07FF
        {"\xe0\xa0\x80", true},            // U+0800
        {"\xe0\x9f\xbf", false},           // overlong U+07FF
        {"\xed\x9f\xbf", true},            // U+D7FF
        {"\xed\xa0\x80", false},           // U+D800, a surrogate
        {"\xed\xbf\xbf", false},           // U+DFFF
        {"\xee\x80\x80", true},            // U+E000
        {"\xef\xbf\xbf", true},            // U+FFFF
        {"\xf0\x90\x80\x80", true},        // U+10000
        {"\xf0\x8f\xbf\xbf", false},       // overlong U+FFFF
        {"\xf4\x8f\xbf\xbf", true},        // U+10FFFF
        {"\xf4\x90\x80\x80", false},       // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xe2\x82", false},               // cut short
        {"\xe2\x82\xac", true},            // the euro sign whole
        {"\xe2\x82\x41", false},           // third byte not a continuation
        {"a\x80", false},                  // stray continuation byte
        {"\xc3\xa9\xc3", false},           // valid, then a lead byte at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(valid_utf8(c.bytes), c.valid);
        // The repair leaves exactly the valid texts as they are.
        EXPECT_EQ(utf8_lossy(c.bytes) == c.bytes, c.valid);
    }
}

TEST(Utf8Text, CharacterLengthFollowsTheFirstByteAndStopsAtTheEnd) {
    struct Case {
        std::string text;
        std::size_t at;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", 0, 1},
        {"caf\xc3\xa9", 3, 2},
        {"\xe2\x82\xac!", 0, 3},
        {"\xf0\x9f\x98\x80", 0, 4},
        {"x\xf0\x9f", 1, 2},  // cut at the end of the text
        {"\xc3", 0, 1},
        {"\xa9x", 0, 1},      // a continuation byte counts alone
        {"\xff", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(utf8_char_length(c.text, c.at), c.length);
    }
}

TEST(Utf8Text, TrimsOnlyTheGivenBytesFromTheChosenEnds) {
    struct Case {
        std::string_view text;
        std::string_view bytes;
        std::string_view left, right, both;
    };
    const Case cases[] = {
        {" \tx y\t ", " \t", "x y\t ", " \tx y", "x y"},
        {"\r 5 \r\n", " \t", "\r 5 \r\n", "\r 5 \r\n", "\r 5 \r\n"},  // nothing to take at either end
        {"\r 5 \r\n", " \r\n", "5 \r\n", "\r 5", "5"},
        {"   ", " ", "", "", ""},
        {"", " ", "", "", ""},
        {"abc", "", "abc", "abc", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(trim_left(c.text, c.bytes), c.left);
        EXPECT_EQ(trim_right(c.text, c.bytes), c.right);
        EXPECT_EQ(trim(c.text, c.bytes), c.both);
    }
}

TEST(Utf8Text, AsciiCaseFoldingLeavesEveryOtherByte) {
    EXPECT_EQ(ascii_lower("Retry-AFTER: 5 @[`{"), "retry-after: 5 @[`{");
    EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // É stays: ASCII only
    EXPECT_EQ(ascii_lower('Z'), 'z');
    EXPECT_EQ(ascii_lower('['), '[');

    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Retry-After", "retry-after", true},
        {"RETRY-after", "retry-AFTER", true},
        {"retry-after", "retry-afte", false},
        {"retry_after", "retry-after", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit yet are no letters
        {"\xc3\x89", "\xc3\xa9", false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " vs " + testing::PrintToString(std::string(c.b)));
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal);
    }
}

TEST(Utf8Text, QuotedFormAndJsonStringEscapeTheirOwnWays) {
    struct Case {
        std::string text;
        std::string quoted;
        std::string json;
    };
    const Case cases[] = {
        {"plain", R"("plain")", R"("plain")"},
        {"", R"("")", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
        {"\x00"s, R"("\0")", R"("\u0000")"},
        {"\b\f", R"("\u{8}\u{c}")", R"("\b\f")"},
        {"\x01\x1f", R"("\u{1}\u{1f}")", R"("\u0001\u001f")"},
        {"\x7f", R"("\u{7f}")", "\"\x7f\""},
        {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\"", "\"caf\xc3\xa9 \xff\""},  // bytes from 0x80 as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(quoted_text(c.text), c.quoted);
        std::string out = "x=";
        append_quoted(out, c.text);
        EXPECT_EQ(out, "x=" + c.quoted);  // appended after what is there
        out = "x=";
        append_json_string(out, c.text);
        EXPECT_EQ(out, "x=" + c.json);
    }
}

TEST(Utf8Text, OptionalTextIsNoneOrSomeQuoted) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "None"},
        {"edge1", R"(Some("edge1"))"},
        {"", R"(Some(""))"},
        {"a\"b\\", R"(Some("a\"b\\"))"},
        {"a\nb", R"(Some("a\nb"))"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(optional_quoted(text), expected);
}

}  // namespace
}  // namespace qb
