// The checked form of ORVI_ASSERT and ORVI_UNREACHABLE, in every build: this
// file turns the checks on for itself.
#ifndef ORVI_CHECKS
#define ORVI_CHECKS 1
#endif
#include "debug.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

// The child re-runs the binary (threadsafe style), as the other death tests
// do; under qemu-user, where the binary cannot be re-run, it is a fork.
class CheckDeathTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* emulated = getenv("ORVI_EMULATED");
        GTEST_FLAG_SET(death_test_style, emulated && *emulated == '1' ? "fast" : "threadsafe");
    }
};

int identity(int x) { return x; }

TEST_F(CheckDeathTest, FailedAssertionNamesFileLineAndMessage) {
    EXPECT_EXIT(ORVI_ASSERT(identity(2) == 3, "two is not three"), testing::KilledBySignal(SIGABRT),
                "test_debug\\.cpp:[0-9]+: check failed: two is not three");
    EXPECT_EXIT(ORVI_UNREACHABLE(), testing::KilledBySignal(SIGABRT),
                "test_debug\\.cpp:[0-9]+: check failed: reached code thought unreachable");
}

TEST(Checks, HoldingAssertionGoesOn) {
    int evaluated = 0;
    ORVI_ASSERT(++evaluated == 1, "evaluated once");
    EXPECT_EQ(evaluated, 1);
}

}  // namespace
