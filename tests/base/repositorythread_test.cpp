// tsan
// The repository on an owner thread of its own: pause and resume from the main thread (as the script class does)
// while the owner ticks reach the owner through its queue, and the owner sleeps between ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/repository.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "support/webpooltest.h"

namespace {

struct Owner {
    Repository *repository = nullptr;
    std::atomic<bool> ready{false};
    std::atomic<bool> quit{false};
    std::atomic<int64_t> pumps{0};
    uint32_t finalFlags = 0;
};

uint64_t RunOwner(void *user) {
    auto *owner = static_cast<Owner *>(user);
    Repository *repository = owner->repository;
    Repository_SetOwnerThread(repository, Thread_GetCurrentId());
    EventQueue *queue = Thread_GetEventQueue(Thread_GetCurrentId());
    Repository_SetEventQueue(repository, queue);
    EventQueue_Release(&queue);
    Repository_SetRefresh(repository, true);
    owner->ready = true;
    while (!owner->quit.load()) {
        Repository_Pump(repository, 50);
        owner->pumps++;
    }
    return 0;
}

TEST(RepositoryThread, SetActiveFromTheMainThreadIsAppliedByTheOwner) {
    xjqtest::WebPoolScope services;
    Dictionary *root = Dictionary_Create();
    Json json;
    Json_Init(&json, root, false);
    ASSERT_TRUE(Json_ParseText(&json, R"({"repository": "game", "remoteId": "build2"})"));
    Owner owner;
    owner.repository = Repository_Create();
    ASSERT_TRUE(Repository_Configure(owner.repository, Dictionary_Unwrap(root)));
    Repository_SetRequireCatalog(owner.repository, false);
    Thread *thread = nullptr;
    ASSERT_TRUE(Thread_Create(&thread, &owner, RunOwner));
    ASSERT_TRUE(xjqtest::PumpUntil([&] { return owner.ready.load(); }));
    for (int i = 0; i < 200; ++i)
        Repository_SetActive(owner.repository, i % 2 == 0);
    Repository_SetActive(owner.repository, true);
    // Refresh needs no document here, so it ends once the owner has applied the last change.
    EXPECT_TRUE(xjqtest::PumpUntil([&] {
        return (Repository_GetActionFlags(owner.repository) &
                (REPOSITORY_ACTIONFLAG_ACTIVE | REPOSITORY_ACTIONFLAG_REFRESH)) == REPOSITORY_ACTIONFLAG_ACTIVE;
    }));
    // Idle and active, the owner sleeps on its wake signal: a few pumps in 0.3 s, not thousands.
    const int64_t before = owner.pumps.load();
    xjqtest::PumpFor(0.3);
    EXPECT_LT(owner.pumps.load() - before, 50);
    owner.quit = true;
    Thread_Wake(Thread_GetThreadId(thread));
    ASSERT_TRUE(Thread_Join(-1, &thread));
    Class_Release(&owner.repository);
    Dictionary_Release(&root);
}

} // namespace
