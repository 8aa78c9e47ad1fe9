// The dependency chain: pairs refused when already present in other letter case, walks in both directions and
// orders, names without pairs, and pairs that form a cycle.
#include "workflow/dependencychain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/dictionary.h"

namespace {

// Handed to the walk as its user pointer. Each call appends to names, repeats included, so a test
// can check order as well as the absence of second visits.
struct Visits {
    std::vector<std::string> names;
    std::string accept; // the one name answered true
};

// The answer feeds the walk's count and does not end the walk: with B accepted on the first visit
// from A, C is still visited. The comparison here is case-sensitive, unlike the chain's own.
bool Visit(void *user, const char *name) {
    Visits *visits = static_cast<Visits *>(user);
    visits->names.emplace_back(name);
    return visits->accept == name;
}

class DependencyChainTest : public ::testing::Test {
protected:
    // The class system has to be up before the chain is created, so TearDown goes in reverse and
    // releases the chain before Class_Uninit.
    void SetUp() override {
        Class_Init();
        chain = DependencyChain_Create();
    }
    void TearDown() override {
        EXPECT_TRUE(DependencyChain_Release(&chain));
        EXPECT_EQ(chain, nullptr);
        Class_Uninit();
    }
    DependencyChain *chain = nullptr;
};

TEST_F(DependencyChainTest, APairInOtherLetterCaseIsADuplicate) {
    EXPECT_TRUE(DependencyChain_Add(chain, "A", "B"));
    EXPECT_FALSE(DependencyChain_Add(chain, "A", "b"));
    EXPECT_FALSE(DependencyChain_Add(chain, "a", "B"));
    EXPECT_TRUE(DependencyChain_Add(chain, "A", "C"));
    // Four adds leave two entries, A-B and A-C, because both respelled pairs were refused.
    EXPECT_EQ(Dictionary_GetCount(DependencyChain_GetDictionary(chain)), 2u);
    const char *dependency = nullptr;
    ASSERT_TRUE(DependencyChain_Get(chain, "A", &dependency));
    // A has two dependencies by now, and Get answers the one added first, in its original
    // spelling.
    EXPECT_STREQ(dependency, "B");
    EXPECT_FALSE(DependencyChain_Get(chain, "Z", &dependency));
}

TEST_F(DependencyChainTest, WalksInBothDirectionsAndOrders) {
    DependencyChain_Add(chain, "A", "B");
    DependencyChain_Add(chain, "B", "C");
    // One expected walk over A -> B -> C: names holds the visits in order, count the value Walk
    // returns.
    struct Row {
        const char *start;
        int32_t direction;
        int32_t mode;
        const char *accept;
        std::vector<std::string> names;
        int32_t count;
    } rows[] = {
        // Dependencies, deepest first: only the direct neighbour B counts.
        {"A", DependencyChain_Dependencies, DependencyChain_VisitLast, "B", {"C", "B"}, 1},
        {"A", DependencyChain_Dependencies, DependencyChain_VisitLast, "C", {"C", "B"}, 0},
        {"A", DependencyChain_Dependencies, DependencyChain_VisitFirst, "B", {"B", "C"}, 1},
        // Dependents, nearest first; names compare without regard to case.
        {"c", DependencyChain_Dependents, DependencyChain_VisitFirst, "B", {"B", "A"}, 1},
        // Any other mode walks without visiting.
        {"A", DependencyChain_Dependencies, 0, "B", {}, 0},
        // A name without pairs.
        {"Z", DependencyChain_Dependencies, DependencyChain_VisitFirst, "Z", {}, 0},
    };
    for (const Row &row : rows) {
        Visits visits{{}, row.accept};
        EXPECT_EQ(DependencyChain_Walk(chain, row.start, row.direction, row.mode, &visits, Visit), row.count)
            << row.start << " " << row.direction << " " << row.mode << " " << row.accept;
        EXPECT_EQ(visits.names, row.names) << row.start << " " << row.direction << " " << row.mode;
    }
}

TEST_F(DependencyChainTest, ACycleIsWalkedOncePerName) {
    DependencyChain_Add(chain, "A", "B");
    DependencyChain_Add(chain, "B", "A");
    DependencyChain_Add(chain, "B", "C");
    // The lower-case b closes a second loop, B -> C -> b, so a visited check that minded letter
    // case would visit B again.
    DependencyChain_Add(chain, "C", "b");
    for (int32_t direction : {DependencyChain_Dependencies, DependencyChain_Dependents})
        for (int32_t mode : {DependencyChain_VisitFirst, DependencyChain_VisitLast}) {
            Visits visits;
            DependencyChain_Walk(chain, "A", direction, mode, &visits, Visit);
            std::vector<std::string> sorted = visits.names;
            // Sorting leaves the order open but keeps repeats, so a name visited twice still
            // fails. A is missing from the expected names because the start is not visited, even
            // when a cycle leads back to it.
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, (std::vector<std::string>{"B", "C"})) << direction << " " << mode;
        }
}

// Runs without the fixture, so it sets up the class system itself. EXPECT_DEATH runs its statement
// in a child process, which lets the parent go on to Class_Uninit.
TEST(DependencyChainDeathTest, NullsAndForeignPointersAreFatal) {
    Class_Init();
    EXPECT_DEATH(DependencyChain_Add(nullptr, "A", "B"), "Pointer is NULL");
    // Real, readable memory that is no chain, so the call gets past the null check and fails on
    // the class check.
    int foreign[16] = {};
    EXPECT_DEATH(DependencyChain_Add(reinterpret_cast<DependencyChain *>(foreign), "A", "B"), "Class mismatch");
    Class_Uninit();
}

} // namespace
