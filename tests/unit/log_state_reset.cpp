// Every test of the unit binary starts and ends with the log pipeline as it is
// before install(), so a test that installs one (the JSON form, a filter) can
// neither leak it into the next nor depend on the order the tests run in.
#include <gtest/gtest.h>

#include "common/log.h"

namespace {

class LogStateReset : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override { qb::log::reset(); }
    void OnTestEnd(const testing::TestInfo& /*test*/) override { qb::log::reset(); }
};

// Registered while the binary loads: gtest_main owns main().
[[maybe_unused]] const bool kRegistered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new LogStateReset);
    return true;
}();

}  // namespace
