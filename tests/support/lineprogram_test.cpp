// The line reader the window program tests share: a forward wait takes up where the last one matched, a wait over
// every line so far also finds what came before, and a program that could not be given its pipe answers every wait
// at once instead of after the hang limit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include "support/lineprogram.h"

namespace {

TEST(LineProgram, ForwardWaitsAndWaitsOverEveryLineSoFar) {
    xjqtest::LineProgram program({"/bin/sh", "-c", "echo one; echo two; echo three; read x; echo $x"});
    ASSERT_TRUE(program.Started());
    EXPECT_TRUE(program.WaitForLine("two"));
    EXPECT_EQ(program.Lines().back(), "two");
    // "one" has been passed by the forward wait, not by the wait over every line.
    EXPECT_TRUE(program.WaitForLineSoFar("one"));
    EXPECT_TRUE(program.WaitForLine("three"));
    EXPECT_EQ(program.Lines().back(), "three");
    // A line read by the wait over every line so far is still ahead of the forward wait.
    ASSERT_TRUE(program.Send("four"));
    EXPECT_TRUE(program.WaitForLineSoFar("four"));
    EXPECT_TRUE(program.WaitForLine("four"));
    // At the end of the output neither wait finds what never came.
    EXPECT_FALSE(program.WaitForLine("five"));
    EXPECT_FALSE(program.WaitForLineSoFar("five"));
    EXPECT_EQ(program.Lines(), (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(program.WaitExit(), 0);
}

TEST(LineProgram, DrainKeepsWhatItReadForTheForwardWait) {
    xjqtest::LineProgram program({"/bin/sh", "-c", "echo one; echo two"});
    ASSERT_TRUE(program.Started());
    program.Drain(xjqtest::kHangLimit); // ends with the output
    EXPECT_EQ(program.Lines(), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(program.WaitForLine("one"));
    EXPECT_TRUE(program.WaitForLine("two"));
    EXPECT_EQ(program.WaitExit(), 0);
}

// Ending with a wait as long as the exit takes: what the program writes while it closes is read, and its code is
// given, or -1 when the signal ended it.
TEST(LineProgram, TerminateWithoutALimitReadsToTheEndAndGivesTheCode) {
    const struct {
        const char *script;
        int code;
        const char *last;
    } rows[] = {
        {"trap 'echo closing; exit 3' TERM; echo ready; while :; do sleep 0.01; done", 3, "closing"},
        {"echo ready; exec sleep 100", -1, "ready"},
    };
    for (const auto &row : rows) {
        xjqtest::LineProgram program({"/bin/sh", "-c", row.script});
        ASSERT_TRUE(program.WaitForLine("ready")) << row.script;
        EXPECT_EQ(program.Terminate(xjqtest::LineProgram::ExitWait::kUnbounded), row.code) << row.script;
        EXPECT_EQ(program.Lines().back(), row.last) << row.script;
        EXPECT_FALSE(program.Started());
    }
}

// No descriptor left for the pipes: nothing starts, and every wait and the ending answer at once.
TEST(LineProgram, WithoutItsPipeNothingWaits) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);
    xjqtest::LineProgram program({"/bin/echo", "never"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(program.Started());
    EXPECT_FALSE(program.WaitForLine(""));
    EXPECT_FALSE(program.WaitForLineSoFar("never"));
    program.Drain(xjqtest::kHangLimit);
    EXPECT_TRUE(program.Lines().empty());
    EXPECT_EQ(program.Terminate(), -1);
    EXPECT_EQ(program.WaitExit(), -1);
}

} // namespace
