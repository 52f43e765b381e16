/*
 * Checks parse_decimal against a table of texts, each with a plus-sign policy and either the
 * expected value or the expected refusal message. Every refusal must also carry the usage flag.
 * The scoped trace names each case by its quoted text and policy, so a failing row can be found.
 */
#include "common/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qb {
namespace {

// The three refusal texts are compared verbatim, so any change in their wording fails these cases.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";

TEST(ParseDecimal, DigitsOptionalPlusAndTheReasonOfEachRefusal) {
    struct Case {
        std::string text;
        PlusSign plus;
        std::optional<std::uint64_t> value;
        std::string reason;  // when refused
    };
    // kMax is 2^64 − 1, spelled 18446744073709551615. The next number up must be refused as too
    // large, and a leading plus sign does not count as a digit.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {"0", PlusSign::Allowed, 0, ""},
        {"007", PlusSign::Allowed, 7, ""},
        {"+5", PlusSign::Allowed, 5, ""},
        {"18446744073709551615", PlusSign::Allowed, kMax, ""},
        {"+18446744073709551615", PlusSign::Allowed, kMax, ""},
        {"18446744073709551616", PlusSign::Allowed, std::nullopt, kLarge},
        {"99999999999999999999999", PlusSign::Allowed, std::nullopt, kLarge},
        {"", PlusSign::Allowed, std::nullopt, kEmpty},
        {"", PlusSign::Refused, std::nullopt, kEmpty},
        {"+", PlusSign::Allowed, std::nullopt, kDigit},
        {"++5", PlusSign::Allowed, std::nullopt, kDigit},
        {"+5", PlusSign::Refused, std::nullopt, kDigit},
        {"5", PlusSign::Refused, 5, ""},
        {"-1", PlusSign::Allowed, std::nullopt, kDigit},
        {"-0", PlusSign::Allowed, std::nullopt, kDigit},
        {"0x10", PlusSign::Allowed, std::nullopt, kDigit},
        {" 5", PlusSign::Allowed, std::nullopt, kDigit},
        {"5 ", PlusSign::Allowed, std::nullopt, kDigit},
        {"5\n", PlusSign::Allowed, std::nullopt, kDigit},
        {"1.5", PlusSign::Allowed, std::nullopt, kDigit},
        {"\xd9\xa3", PlusSign::Allowed, std::nullopt, kDigit},  // a digit, but not an ASCII one
        // A bad character is named before a length that would overflow.
        {"99999999999999999999x", PlusSign::Allowed, std::nullopt, kDigit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'" + (c.plus == PlusSign::Allowed ? " plus allowed" : " plus refused"));
        const auto parsed = parse_decimal(c.text, c.plus);
        if (c.value) {
            // This message is evaluated only on failure, and it prints the reason for the
            // unexpected refusal.
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
            EXPECT_EQ(*parsed, *c.value);
        } else {
            // If the parse unexpectedly succeeded, the streamed value shows what it produced.
            ASSERT_FALSE(parsed.has_value()) << *parsed;
            EXPECT_EQ(parsed.error().message, c.reason);
            // Every refusal, empty, bad digit or too large, is expected to be a usage error.
            EXPECT_TRUE(parsed.error().usage);
        }
    }
}

}  // namespace
}  // namespace qb
