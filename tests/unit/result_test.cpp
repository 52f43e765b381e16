#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace qb {
namespace {

Result<int> half(int n) {
    if (n % 2 != 0) return Failure{"odd: " + std::to_string(n)};
    return n / 2;
}

TEST(Result, CarriesTheValueOrTheFailure) {
    const auto even = half(8);
    ASSERT_TRUE(even);
    EXPECT_EQ(*even, 4);

    const auto odd = half(7);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "odd: 7");
    EXPECT_FALSE(odd.error().usage);
    EXPECT_TRUE(usage_failure("bad value").usage);
}

TEST(Result, ReadingTheValueOfAFailureIsAProgrammingError) {
    const auto odd = half(3);
    EXPECT_THROW((void)odd.value(), std::logic_error);
}

TEST(Result, MovesAValueThatCannotBeCopied) {
    Result<std::unique_ptr<int>> made = std::make_unique<int>(5);
    std::unique_ptr<int> taken = std::move(made).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 5);
}

TEST(Result, VoidResultIsSuccessUnlessGivenAFailure) {
    Result<void> fine;
    EXPECT_TRUE(fine.has_value());
    Result<void> failed = Failure{"no", true};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no");
    EXPECT_TRUE(failed.error().usage);
}

}  // namespace
}  // namespace qb
