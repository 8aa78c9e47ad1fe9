// The rounds a task stands in for are kept as runs; what comes off is exactly what went on, the nearest first,
// whatever the ids and results, and a loop's steady rounds are one run however many there are.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/str.h"
#include "workflow/task_internal.h"
#include "workflow/taskfixture.h"
#include "workflow/taskid.h"
#include "workflow/taskidrun.h"

namespace {

// The result stays as JSON text, so that what comes off can be checked against a fresh parse and
// not against a dictionary the list has handled.
struct Round {
    std::string id;
    std::string result; // JSON
};

class TaskRoundsTest : public ::testing::Test {
protected:
    void SetUp() override { tasktest::StartServices(); }
    void TearDown() override { tasktest::StopServices(); }
};

// The id is written into a local buffer; the returned std::string copies the text before that
// buffer goes out of scope.
std::string LaneId(uint64_t lane, uint64_t seq) {
    char id[CLASS_INSTANCE_ID_SIZE];
    return TaskId_Format({lane, seq}, id);
}

// Both sides of a comparison go through DescribeDictionary, so spacing in the JSON text makes no
// difference.
std::string Described(const std::string &json) {
    Dictionary *root = tasktest::ParseJson(json.c_str());
    std::string text = xjqtest::DescribeDictionary(root);
    Dictionary_Release(&root);
    return text;
}

// Pushes the rounds; the runs kept; then pops them all and checks each against what went on.
size_t PushAndPopAll(const std::vector<Round> &rounds, std::vector<size_t> popBetween = {}) {
    TaskRoundList list;
    // Mirrors the list as a plain stack: its back is the round the next Pop must give.
    std::vector<Round> kept;
    size_t runs = 0;
    // Takes one round off both stacks and compares id and result. It reads kept.back(), so at
    // least one round must be on; the dictionary that Pop returns is released here.
    auto popOne = [&] {
        char id[CLASS_INSTANCE_ID_SIZE];
        Dictionary *result = list.Pop(id);
        EXPECT_EQ(id, kept.back().id);
        EXPECT_EQ(xjqtest::DescribeDictionary(result), Described(kept.back().result)) << id;
        Dictionary_Release(&result);
        kept.pop_back();
    };
    for (size_t i = 0; i < rounds.size(); ++i) {
        Dictionary *result = tasktest::ParseJson(rounds[i].result.c_str());
        EXPECT_TRUE(list.Push(rounds[i].id.c_str(), result));
        Dictionary_Release(&result); // the list keeps its own
        kept.push_back(rounds[i]);
        // An index in popBetween takes a round off right after that push, so the round removed is
        // the one just pushed.
        for (size_t at : popBetween)
            if (at == i)
                popOne();
        // Taken after the pops of this step, so a round that went on and came off at once is not
        // seen here.
        runs = std::max(runs, list.Runs());
    }
    // Must be read before the list is drained below. This final count is the result when nothing
    // is popped between pushes; otherwise the result is the peak.
    const size_t runsAtEnd = list.Runs();
    while (!kept.empty())
        popOne();
    EXPECT_TRUE(list.Empty());
    return popBetween.empty() ? runsAtEnd : runs;
}

TEST_F(TaskRoundsTest, WhatComesOffIsWhatWentOnAndSteadyLoopsAreOneRun) {
    const uint64_t lane = TaskId_NewLane();
    const uint64_t other = TaskId_NewLane();
    const std::string failed = R"({"successful": false, "errors": ["X_Error_Round"]})";
    const std::string retried = R"({"successful": false, "errors": ["X_Error_Retry"]})";
    const std::string third = R"({"successful": false, "code": 3})";
    // Builds n rounds by calling make with 0 to n - 1, so a row can state id and result as a
    // function of the position.
    auto rounds = [](size_t n, const std::function<Round(size_t)> &make) {
        std::vector<Round> made;
        for (size_t i = 0; i < n; ++i)
            made.push_back(make(i));
        return made;
    };
    struct Row {
        const char *what;
        std::vector<Round> rounds;
        // The expected number of runs; 0 means that the exact number is left open and only more
        // than one is required.
        size_t runs;
    } rows[] = {
        {"a task failing back to itself", rounds(1000, [&](size_t i) { return Round{LaneId(lane, i), failed}; }), 1},
        {"a Queue's rounds, a step of three",
         rounds(1000, [&](size_t i) { return Round{LaneId(lane, 5 + 3 * i), failed}; }), 1},
        {"two tasks taking turns", rounds(1000, [&](size_t i) {
             return Round{LaneId(lane, i), i % 2 == 0 ? failed : retried};
         }),
         1},
        {"three results in turn", rounds(999, [&](size_t i) {
             return Round{LaneId(lane, i), i % 3 == 0 ? failed : i % 3 == 1 ? retried : third};
         }),
         1},
        {"a first round that ended otherwise", rounds(500, [&](size_t i) {
             return Round{LaneId(lane, i), i == 0 ? third : failed};
         }),
         2},
        {"a result that changes half way", rounds(600, [&](size_t i) {
             return Round{LaneId(lane, i), i < 300 ? failed : retried};
         }),
         2},
        {"a gap in the numbers", rounds(600, [&](size_t i) {
             // Round 299 has number 299 and round 300 has 307: a distance of 8 among distances of
             // 1, so a second run begins.
             return Round{LaneId(lane, i < 300 ? i : i + 7), failed};
         }),
         2},
        {"numbers counting down", rounds(300, [&](size_t i) { return Round{LaneId(lane, 1000 - i), failed}; }), 1},
        {"numbers at the top of the range", rounds(20, [&](size_t i) {
             // Round 9 has UINT64_MAX and round 10 has 0. Unsigned arithmetic wraps, so the
             // distance is still 1 and the run must not break there.
             return Round{LaneId(lane, UINT64_MAX - 9 + i), failed}; // wraps to 0 after ten
         }),
         1},
        {"two lanes in turn", rounds(40, [&](size_t i) {
             // The numbers go 0, 0, 1, 1 and so on, but neighbours differ in lane and a run holds
             // one lane, so no two rounds join.
             return Round{LaneId(i % 2 == 0 ? lane : other, i / 2), failed};
         }),
         40},
        {"ids made elsewhere", rounds(40, [&](size_t) {
             char id[CLASS_INSTANCE_ID_SIZE];
             return Round{Class_NewInstanceId(id), failed};
         }),
         40},
        {"nine results in turn", rounds(90, [&](size_t i) {
             return Round{LaneId(lane, i), R"({"code": )" + std::to_string(i % 9) + "}"};
         }),
         1},
        {"a loop through a Queue: numbers one and two apart in turn, results in threes",
         rounds(600, [&](size_t i) {
             // The numbers go 0, 1, 3, 4, 6, 7: distances 1, 2, 1, 2. With results repeating in
             // threes, the pair of distance and result repeats only after six rounds.
             return Round{LaneId(lane, 3 * (i / 2) + i % 2), i % 3 == 0 ? failed : i % 3 == 1 ? retried : third};
         }),
         1},
        {"a cycle that shows itself late (two alike, then one other)", rounds(300, [&](size_t i) {
             // The first two rounds look like a cycle of one, which the third contradicts; the run
             // has to take up the longer cycle without splitting.
             return Round{LaneId(lane, i), i % 3 == 2 ? retried : failed};
         }),
         1},
        {"a cycle longer than is learnt",
         rounds(4 * (TaskIdRun::kLongestCycle + 1), [&](size_t i) {
             // The codes repeat after kLongestCycle + 1 rounds, one more than a run can learn, and
             // four full turns are pushed.
             return Round{LaneId(lane, i),
                          R"({"code": )" + std::to_string(i % (TaskIdRun::kLongestCycle + 1)) + "}"};
         }),
         0},
        {"the same number twice", {{LaneId(lane, 4), failed}, {LaneId(lane, 4), failed}, {LaneId(lane, 5), failed}},
         2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t runs = PushAndPopAll(row.rounds);
        if (row.runs != 0)
            EXPECT_EQ(runs, row.runs);
        else
            EXPECT_GT(runs, 1u);
    }
}

// A round taken off again at once (a hand-over refused) and rounds taken off between pushes leave the rest intact.
TEST_F(TaskRoundsTest, RoundsTakenOffBetweenPushesLeaveTheRestIntact) {
    const uint64_t lane = TaskId_NewLane();
    std::vector<Round> rounds;
    // Numbers 0, 2, 4 with two results in turn. Taking round 1 off leaves number 0 followed by 4,
    // so later pushes meet gaps as well as shortened runs.
    for (size_t i = 0; i < 60; ++i)
        rounds.push_back({LaneId(lane, 2 * i), i % 2 == 0 ? R"({"a": 1})" : R"({"b": 2})"});
    PushAndPopAll(rounds, {1, 2, 9, 10, 11, 30});
    TaskRoundList list;
    Dictionary *result = tasktest::ParseJson("{}");
    EXPECT_FALSE(list.Push("not an id", result));
    // Thirty-two characters, hexadecimal but for the last. A refused push leaves the list empty,
    // and the dictionary is still released by this test.
    EXPECT_FALSE(list.Push("0123456789abcdef0123456789abcdeg", result));
    EXPECT_TRUE(list.Empty());
    Dictionary_Release(&result);
}

// A run of rising numbers answers as the list of its ids would, whatever is appended, cut off or split away: each id
// and tag by index, each number's index, the count below any number; appends refused leave it as it was.
TEST_F(TaskRoundsTest, ARunOfRisingIdsAnswersAsTheListOfItsIds) {
    // Fixed seeds make a failing sequence of operations repeatable.
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // Gives 0 to n - 1; n must not be zero, which the size checks before the calls below
        // ensure.
        auto below = [&](uint64_t n) { return static_cast<uint64_t>(random() % n); };
        struct Id {
            uint64_t seq;
            uint32_t tag;
        };
        // The plain list that the run is compared with. Both start with number 10 and tag 0, and
        // neither is ever emptied.
        std::vector<Id> model{{10, 0}};
        TaskIdRun run({7, 10}, 0);
        // A cycle of distances and tags, now and then another; now and then an id off the cycle.
        std::vector<Id> cycle{{1, 0}};
        // Not reset when the cycle is replaced, so a new cycle may be entered part way through;
        // the modulo keeps the index in range.
        size_t at = 0;
        for (int op = 0; op < 3000; ++op) {
            // Of 100 values, 3 replace the cycle, 77 append, 12 truncate and 8 cut off the front.
            // With a single id left, the last two kinds do nothing.
            const uint64_t kind = below(100);
            if (kind < 3) {
                cycle.assign(1 + below(TaskIdRun::kLongestCycle / 8), Id{});
                for (Id &each : cycle)
                    each = {1 + below(3), static_cast<uint32_t>(below(2))};
            } else if (kind < 80) {
                // About one append in twenty leaves the cycle, and then the cycle's position does
                // not advance. Distances are at least 1, so the numbers rise strictly.
                const Id step = below(20) == 0 ? Id{1 + below(5), static_cast<uint32_t>(below(2))} : cycle[at++ % cycle.size()];
                const Id next{model.back().seq + step.seq, step.tag};
                // A refusal is allowed; the model then stays as it is, and the checks below show
                // whether the run did too.
                if (run.Append({7, next.seq}, next.tag))
                    model.push_back(next);
                EXPECT_FALSE(run.Append({8, next.seq + 1}, 0)) << "another lane";
            } else if (kind < 92 && model.size() > 1) {
                // Between 1 and size - 1: at least one id goes and at least one stays.
                const uint64_t keep = 1 + below(model.size() - 1);
                run.Truncate(keep);
                model.resize(keep);
            } else if (model.size() > 1) {
                // Index 0 keeps the whole run; the highest index keeps only the last id.
                const uint64_t from = below(model.size());
                run = run.From(from);
                model.erase(model.begin(), model.begin() + static_cast<ptrdiff_t>(from));
            }
            ASSERT_EQ(run.Count(), model.size()) << "op " << op;
            ASSERT_EQ(run.Lane(), 7u);
            // Counts are checked after each operation, but the full comparison, which searches the
            // model for each number in its span, only after every tenth.
            if (op % 10 != 0)
                continue;
            for (uint64_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(run.SeqAt(i), model[i].seq) << "op " << op << ", id " << i;
                ASSERT_EQ(run.TagAt(i), model[i].tag) << "op " << op << ", id " << i;
            }
            // Goes from one below the first number to two past the last, so gaps and both outsides
            // are asked for too. The first number is at least 10, so the subtraction cannot wrap.
            for (uint64_t seq = model.front().seq - 1; seq <= model.back().seq + 2; ++seq) {
                const auto found = std::find_if(model.begin(), model.end(), [&](const Id &id) { return id.seq == seq; });
                // The first id not below seq; as the numbers rise, its index is the count below.
                // With 10, 11, 13, asking for 12 finds no index and a count of 2.
                const auto lower = std::find_if(model.begin(), model.end(), [&](const Id &id) { return id.seq >= seq; });
                ASSERT_EQ(run.IndexOf(seq), found != model.end() ? std::optional<uint64_t>(found - model.begin())
                                                                 : std::nullopt)
                    << "op " << op << ", number " << seq;
                ASSERT_EQ(run.CountBelow(seq), static_cast<uint64_t>(lower - model.begin())) << "op " << op;
            }
        }
    }
}

TEST_F(TaskRoundsTest, NumberedIdsAreDistinctReadBackAndTakenOnlyOnce) {
    // Two fresh lanes and both ends of the range, each combined with small, large and extreme
    // numbers.
    const uint64_t lanes[] = {TaskId_NewLane(), TaskId_NewLane(), 0, UINT64_MAX};
    std::vector<std::string> seen;
    for (uint64_t lane : lanes)
        for (uint64_t seq : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{1} << 40, UINT64_MAX}) {
            const std::string id = LaneId(lane, seq);
            ASSERT_EQ(id.size(), size_t{CLASS_INSTANCE_ID_LENGTH});
            TaskOrdinal back;
            // The id is parsed in upper case, so reading it back must not depend on the case of
            // its letters.
            ASSERT_TRUE(TaskId_ParseOrdinal(Str_ToUpperCopy(id).c_str(), &back));
            EXPECT_EQ(back, (TaskOrdinal{lane, seq}));
            // Compares the first sixteen characters with those of all earlier ids, which is
            // stricter than the whole ids being distinct.
            for (const std::string &earlier : seen)
                ASSERT_NE(earlier.substr(0, 16), id.substr(0, 16)) << "neighbours share no half of their id";
            seen.push_back(id);
        }
    // A workflow's id taken by another object: the task gets a fresh one.
    uint8_t packed[16];
    TaskId_Pack({lanes[0], 7}, packed);
    Task *first = Task_CreateAs(packed);
    // Asks for the same packed id while the first task still holds it.
    Task *second = Task_CreateAs(packed);
    EXPECT_EQ(Class_ConvertToInstanceId(first), LaneId(lanes[0], 7));
    EXPECT_NE(std::string(Class_ConvertToInstanceId(second)), LaneId(lanes[0], 7));
    // The lookup still leads to the first task, so the second neither displaced it nor went
    // unregistered under its own id.
    EXPECT_EQ(Class_ConvertFromInstanceId(LaneId(lanes[0], 7).c_str()), first);
    EXPECT_EQ(Class_ConvertFromInstanceId(Class_ConvertToInstanceId(second)), second);
    Task_Release(&second);
    Task_Release(&first);
}

} // namespace
