// The fatal path: located ABORT lines, the abort callback and exit code 1.
#include "core/core.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The check sits in a function of its own so that the expected location is this file.
// FailingCallback uses it as well to fail in the middle of a stop.
void NullCheck(const void *p) {
    CHECK_POINTER(p);
}

TEST(Fatal, NullPointerStopsWithLocatedMessage) {
    EXPECT_EXIT(NullCheck(nullptr), ::testing::ExitedWithCode(1),
                "ABORT - Pointer is NULL \\(.*core_fatal_test\\.cpp:[0-9]+\\)");
}

TEST(Fatal, AssertionNamesTheCondition) {
    int started = 1;
    EXPECT_EXIT(CHECK_ASSERT(started == 0, "Platform already initialized"), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(started == 0\\) Platform already initialized");
}

// The brackets set the callback's output apart from an ABORT line printed directly, so the match
// proves that the callback ran and got the formatted message.
void AbortCallback(const char *, int, const char *message) {
    fprintf(stderr, "callback saw [%s]\n", message);
}

TEST(Fatal, CallbackReceivesTheWholeLine) {
    EXPECT_EXIT(
        {
            Debug_SetAbortCallback(AbortCallback);
            FATAL("Key length too long (%d > %d)", 300, 256);
        },
        ::testing::ExitedWithCode(1), "callback saw \\[ABORT - Key length too long \\(300 > 256\\)");
}

// Raises a second fatal error while the first is being handled. The stop must then end with its
// own message and exit code 1 instead of calling back again without end.
void FailingCallback(const char *, int, const char *) {
    NullCheck(nullptr);
}

TEST(Fatal, CheckFailingDuringTheStopStillEnds) {
    EXPECT_EXIT(
        {
            Debug_SetAbortCallback(FailingCallback);
            FATAL("first");
        },
        ::testing::ExitedWithCode(1), "ABORT - first .*ABORT - fatal error while stopping");
}

TEST(Fatal, MessageUsesTheSystemFormatter) {
    // The value is 2 to the power of 40, too large for 32 bits, so a shortened argument would show
    // in the text.
    EXPECT_EXIT(FATAL("Size %lli of %s", 1ll << 40, "block"), ::testing::ExitedWithCode(1),
                "ABORT - Size 1099511627776 of block \\(");
}

} // namespace
