// The post actor's pure helpers: Retry-After, back-off, Base64, headers,
// status texts, body decoding, credential redaction and line formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "collector/base64.h"
#include "collector/http_reason.h"
#include "collector/post_actor.h"
#include "collector/post_headers.h"
#include "collector/redaction.h"
#include "collector/retry_policy.h"
#include "common/utf8_text.h"

namespace qb {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(PostRetryAfter, ParsesOnlyPlainDecimalSeconds) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"120", 120},
        {"0", 0},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", kU64Max},
        {"18446744073709551616", std::nullopt},  // overflow
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"5 ", std::nullopt},
        {" 5", std::nullopt},
        {"5s", std::nullopt},
        {"0x10", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"1\x7f", std::nullopt},
        {"\xc3\xa9", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_retry_after(c.value), c.expected) << "value: '" << c.value << "'";
    }
}

TEST(PostRetryAfter, WaitIsClampedToOneSecondUpToAnHour) {
    EXPECT_EQ(clamp_retry_after(0), 1u);
    EXPECT_EQ(clamp_retry_after(1), 1u);
    EXPECT_EQ(clamp_retry_after(120), 120u);
    EXPECT_EQ(clamp_retry_after(3600), 3600u);
    EXPECT_EQ(clamp_retry_after(3601), 3600u);
    EXPECT_EQ(clamp_retry_after(86400), 3600u);
    EXPECT_EQ(clamp_retry_after(kU64Max), 3600u);
}

TEST(PostBackoff, BaseDoublesPerAttemptUpToTheCap) {
    const std::uint64_t expected[] = {500, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 64000, 64000};
    for (std::uint32_t attempt = 0; attempt < 10; ++attempt) {
        EXPECT_EQ(backoff_base_ms(500, 64000, attempt), expected[attempt]) << "attempt " << attempt;
    }
    // The exponent stops at 32 and the product never wraps.
    EXPECT_EQ(backoff_base_ms(1, kU64Max, 32), std::uint64_t{1} << 32);
    EXPECT_EQ(backoff_base_ms(1, kU64Max, 33), std::uint64_t{1} << 32);
    EXPECT_EQ(backoff_base_ms(1, kU64Max, UINT32_MAX), std::uint64_t{1} << 32);
    EXPECT_EQ(backoff_base_ms(kU64Max, kU64Max, 32), kU64Max);
    EXPECT_EQ(backoff_base_ms(std::uint64_t{1} << 40, 1'000'000, 30), 1'000'000u);
    // A cap below the first delay bases every delay on the cap; 0 stays 0.
    EXPECT_EQ(backoff_base_ms(500, 100, 0), 100u);
    EXPECT_EQ(backoff_base_ms(0, 64000, 20), 0u);
}

TEST(PostBackoff, DelayIsTheBaseTimesTheFactorRoundedDown) {
    EXPECT_EQ(backoff_delay_ms(500, 64000, 0, 0.5), 250u);
    EXPECT_EQ(backoff_delay_ms(500, 64000, 0, 1.0), 500u);
    EXPECT_EQ(backoff_delay_ms(500, 64000, 0, 1.4999), 749u);
    EXPECT_EQ(backoff_delay_ms(500, 64000, 8, 0.5), 32000u);
    EXPECT_EQ(backoff_delay_ms(500, 64000, 8, 1.4999999), 95999u);
    EXPECT_EQ(backoff_delay_ms(0, 64000, 5, 1.4), 0u);
    EXPECT_EQ(backoff_delay_ms(3, 64000, 0, 0.5), 1u);  // 1.5 rounds down
    // A product at or above 2^64 saturates.
    EXPECT_EQ(backoff_delay_ms(kU64Max, kU64Max, 0, 1.2), kU64Max);
    EXPECT_EQ(backoff_delay_ms(kU64Max, kU64Max, 0, 0.5), std::uint64_t{1} << 63);
}

TEST(PostBackoff, FactorSpansHalfToOneAndAHalf) {
    EXPECT_EQ(backoff_factor_from_bits(0), 0.5);
    EXPECT_EQ(backoff_factor_from_bits(std::uint64_t{1} << 63), 1.0);
    EXPECT_LT(backoff_factor_from_bits(kU64Max), 1.5);
    EXPECT_EQ(backoff_factor_from_bits(kU64Max), 1.5 - 0x1p-52);
    // The low 12 bits are not used.
    EXPECT_EQ(backoff_factor_from_bits(0xFFF), 0.5);
    EXPECT_GT(backoff_factor_from_bits(0x1000), 0.5);

    double low = 2.0, high = 0.0;
    for (int i = 0; i < 2000; ++i) {
        const double f = random_backoff_factor();
        ASSERT_GE(f, 0.5);
        ASSERT_LT(f, 1.5);
        low = std::min(low, f);
        high = std::max(high, f);
    }
    // 2000 draws of a uniform factor cover most of its range.
    EXPECT_LT(low, 0.6);
    EXPECT_GT(high, 1.4);
}

TEST(PostBase64, MatchesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
        {"quillbarrow:hunter2-\xce\xa9", "cXVpbGxiYXJyb3c6aHVudGVyMi3OqQ=="},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(base64_encode(input), expected);
}

TEST(PostHeaders, NamesMustBeTokensAndValuesFreeOfControls) {
    for (const char* name : {"X-Quillbarrow-Source", "authorization", "a", "!#$%&'*+-.^_`|~09azAZ"}) {
        EXPECT_TRUE(is_valid_header_name(name)) << name;
    }
    for (const char* name : {"", "Bad Name", "x:y", "x\"", "x(y)", "x/y", "na\xc3\xa9", "x\ty", "x\n"}) {
        EXPECT_FALSE(is_valid_header_name(name)) << name;
    }
    for (const char* value : {"", "plain", "tab\there", " spaced ", "~!", "caf\xc3\xa9", "\x80\xff"}) {
        EXPECT_TRUE(is_valid_header_value(value)) << value;
    }
    for (std::string value : {std::string("a\nb"), std::string("a\rb"), std::string("del\x7f"),
                              std::string("nul\0", 4), std::string("\x1f")}) {
        EXPECT_FALSE(is_valid_header_value(value));
    }
}

TEST(PostHeaders, PreparedSetHasBasicAuthThenValidConfiguredHeaders) {
    const HeaderList prepared =
        prepare_headers(std::string("hunter2-\xce\xa9"), {{"X-Quillbarrow-Source", "quillbarrow"},
                                                          {"X-Bad-Value", "a\nb"},
                                                          {"Bad Name", "v"},
                                                          {"Content-Type", "application/vnd.qb+json"}});
    const HeaderList expected{{"authorization", "Basic cXVpbGxiYXJyb3c6aHVudGVyMi3OqQ=="},
                              {"content-type", "application/vnd.qb+json"},
                              {"x-quillbarrow-source", "quillbarrow"}};
    EXPECT_EQ(prepared, expected);
    // The configured content-type replaces the default in place.
    const HeaderList request = request_headers(prepared);
    const HeaderList expected_request{{"content-type", "application/vnd.qb+json"},
                                      {"authorization", "Basic cXVpbGxiYXJyb3c6aHVudGVyMi3OqQ=="},
                                      {"x-quillbarrow-source", "quillbarrow"}};
    EXPECT_EQ(request, expected_request);
}

TEST(PostHeaders, LaterHeadersReplaceEarlierOnesCaseInsensitively) {
    // std::map order: "AUTHORIZATION" < "Authorization" < "authorization".
    const HeaderList prepared =
        prepare_headers(std::string("s"), {{"AUTHORIZATION", "Bearer one"}, {"authorization", "Bearer two"}});
    EXPECT_EQ(prepared, (HeaderList{{"authorization", "Bearer two"}}));

    // An invalid later value does not remove the earlier valid header.
    const HeaderList kept = prepare_headers(std::nullopt, {{"X-A", "1"}, {"x-a", "bad\n"}});
    EXPECT_EQ(kept, (HeaderList{{"x-a", "1"}}));

    EXPECT_TRUE(prepare_headers(std::nullopt, {}).empty());
    EXPECT_EQ(request_headers({}), (HeaderList{{"content-type", "application/json"}}));
}

TEST(PostStatusText, UsesTheStandardPhraseOrUnknown) {
    const std::pair<unsigned, std::string> cases[] = {
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {429, "429 Too Many Requests"},
        {400, "400 Bad Request"},
        {451, "451 Unavailable For Legal Reasons"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {511, "511 Network Authentication Required"},
        {499, "499 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {200, "200 OK"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

TEST(PostBodyText, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    const std::string r = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"\xff", r},
        {"a\x80"
         "b",
         "a" + r + "b"},
        {"\xe2\x82", r},  // truncated sequence: one replacement
        {"\xe2\x82"
         "a",
         r + "a"},
        {"\xf0\x9f\x98", r},
        {"\xc0\xaf", r + r},                  // overlong lead byte
        {"\xe0\x80\xaf", r + r + r},          // overlong: second byte out of range
        {"\xed\xa0\x80", r + r + r},          // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xf5", r},
        {"\xc3", r},
        {"\xc3\xc3\xa9", r + "\xc3\xa9"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(utf8_lossy(input), expected);
}

TEST(PostBodyText, TrimsUnicodeWhiteSpaceAtBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"no such collector\n", "no such collector"},
        {" \t\r\n\v\f x y \n", "x y"},
        {"\xc2\xa0\xe3\x80\x80wide\xe2\x80\xa8\xc2\x85", "wide"},  // NBSP, ideographic space, LS, NEL
        {"\xe2\x80\x8bzero-width\xe2\x80\x8b", "\xe2\x80\x8bzero-width\xe2\x80\x8b"},  // not White_Space
        {"   ", ""},
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(trim_unicode_space(input), expected);
}

TEST(PostRedaction, UrlsAreNamedWithoutUserInformation) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:pass@127.0.0.1:3000/api?x=1", "http://127.0.0.1:3000/api?x=1"},
        {"https://token@example.test/", "https://example.test/"},
        {"http://u:p@ss@host/path", "http://host/path"},
        {"http://@host/", "http://host/"},
        {"http://127.0.0.1:3000/api/v1/collect", "http://127.0.0.1:3000/api/v1/collect"},
        {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
        {"http://host?q=a@b", "http://host?q=a@b"},
        {"user:pw@host/x", "host/x"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(strip_url_userinfo(url), expected) << url;
    EXPECT_EQ(url_userinfo("http://user:pass@host/"), "user:pass");
    EXPECT_EQ(url_userinfo("http://host/a@b"), "");
}

TEST(PostRedaction, MasksTheSecretAndTheUrlPassword) {
    const std::string secret = "auth-secret-88";
    const Redactor redactor("http://qbuser:url-pass-77@127.0.0.1/x", &secret);
    EXPECT_EQ(redactor.apply("denied auth-secret-88 for qbuser:url-pass-77 (url-pass-77)"),
              "denied *** for *** (***)");
    EXPECT_EQ(redactor.apply("nothing secret here"), "nothing secret here");
    EXPECT_EQ(redactor.apply("auth-secret-88auth-secret-88"), "******");

    const Redactor none("http://127.0.0.1/x", nullptr);
    EXPECT_EQ(none.apply("qbuser url-pass-77"), "qbuser url-pass-77");
    const std::string empty;
    EXPECT_EQ(Redactor("http://h/", &empty).apply("text"), "text");
}

TEST(PostLines, HaveTheExactTextsAndTwoDecimalDelays) {
    EXPECT_EQ(
        rejected_line("HTTP 404 Not Found (client error): no such collector"),
        "post permanent failure (dropping payload): HTTP 404 Not Found (client error): no such collector");
    EXPECT_EQ(overloaded_line(120),
              "post 503 (server overloaded), retrying after 120s per Retry-After header");
    const std::pair<std::uint64_t, std::string> delays[] = {
        {600, "0.60"},    {0, "0.00"},    {250, "0.25"},
        {749, "0.75"},    {1234, "1.23"}, {95999, "96.00"},
        {64000, "64.00"}, {7, "0.01"},    {kU64Max, "18446744073709552.00"},
    };
    for (const auto& [ms, text] : delays) {
        EXPECT_EQ(retry_line("request failed: x", ms),
                  "post error: request failed: x, retrying in " + text + "s");
    }
}

}  // namespace
}  // namespace qb
