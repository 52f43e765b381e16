// Each frozen text against the exact text readers match: a failure here means
// a format people's scripts and alerts read was changed.
#include "common/frozen_texts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/utf8_text.h"

namespace qb {
namespace {

// Each case formats a frozen template with sample arguments and compares the result character for
// character.
TEST(FrozenTexts, ProduceTheTextsReadersMatch) {
    struct Case {
        std::string produced;
        const char* exact;
    };
    // kPortRangeOverflow with 65535 and 2 must spell out the u16 ceiling. optional_quoted gives
    // None for an empty optional, and Some with the text quoted and inner quotes backslash-escaped
    // otherwise.
    const Case cases[] = {
        {fmt::format(frozen::kRuntimeNotBuilt, "eventfd"), "Failed building the Runtime: eventfd"},
        {fmt::format(frozen::kAbnormalEnd, "bad_alloc"), "fatal: bad_alloc"},
        {fmt::format(frozen::kTaskFailure, 7, "boom"), "JoinError::Panic(Id(7), \"boom\")"},
        {fmt::format(frozen::kSessionTaskPanicked, "x"), "Session task panicked: x"},
        {fmt::format(frozen::kServerTaskError, "x"), "Server task error: x"},
        {fmt::format(frozen::kPortRangeOverflow, 65535, 2),
         "port range overflow: base_port 65535 + num_sessions 2 exceeds u16::MAX (65535)"},
        {fmt::format(frozen::kNotAPort, 65536), "65536 is not in 0..=65535"},
        {fmt::format(frozen::kNotADscp, 64), "64 is not in 0..=63"},
        {std::string(frozen::kEmptyNumber), "cannot parse integer from empty string"},
        {std::string(frozen::kNotADigit), "invalid digit found in string"},
        {std::string(frozen::kNumberTooLarge), "number too large to fit in target type"},
        {optional_quoted(std::nullopt), "None"},
        {optional_quoted(std::string("edge \"1\"")), "Some(\"edge \\\"1\\\"\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.produced, c.exact);
    // The exit status for an abnormal end is frozen as well, as 101.
    EXPECT_EQ(frozen::kAbnormalStatus, 101);
}

}  // namespace
}  // namespace qb
