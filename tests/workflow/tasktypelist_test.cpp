// Task-type lists: key rules (upper-cased, first 39 characters), replacement and removal by name and by row, the
// observer, rows that outlive their entry while a task holds them, and the built-in table.
#include "workflow/tasktypelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core-class.h"

namespace {

void *CreateA(Task *) {
    return nullptr;
}
void *CreateB(Task *) {
    return nullptr;
}
void ReleaseAny(void **handler) {
    *handler = nullptr;
}

class TaskTypeListTest : public ::testing::Test {
protected:
    void SetUp() override {
        TaskTypeListObserver observer{this, [](void *user, const TaskTypeDef *row) {
                                          static_cast<TaskTypeListTest *>(user)->removed.push_back(row->name);
                                      }};
        TaskTypeList_Init(&list, &observer);
    }
    void TearDown() override { TaskTypeList_Destroy(&list); }

    TaskTypeList list{};
    std::vector<std::string> removed;
};

TEST_F(TaskTypeListTest, KeysIgnoreCaseAndStopAfter39Characters) {
    const std::string longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmEXTRA"; // 44 characters
    TaskTypeDef row{longName.c_str(), CreateA, nullptr, ReleaseAny};
    TaskTypeList_Add(&list, false, &row);

    const TaskTypeDef *found = TaskTypeList_Find(&list, longName.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found->name), longName.substr(0, 39)); // the list's own key, not the caller's text
    EXPECT_NE(found->name, row.name);
    EXPECT_EQ(TaskTypeList_Find(&list, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMother"), found);
    EXPECT_EQ(TaskTypeList_Find(&list, longName.substr(0, 38).c_str()), nullptr);
    EXPECT_EQ(TaskTypeList_GetCount(&list), 1u);
}

TEST_F(TaskTypeListTest, AddingAnExistingKeyReplacesRowAndFlagWithoutTellingTheObserver) {
    TaskTypeDef first{"sleep", CreateA, nullptr, ReleaseAny};
    TaskTypeDef second{"Sleep", CreateB, nullptr, ReleaseAny};
    TaskTypeList_Add(&list, false, &first);
    EXPECT_FALSE(TaskTypeList_IsScriptDefined(&list, "SLEEP"));
    TaskTypeList_Add(&list, true, &second);
    const TaskTypeDef *found = TaskTypeList_Find(&list, "sleep");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->create, CreateB);
    EXPECT_TRUE(TaskTypeList_IsScriptDefined(&list, "sleep"));
    EXPECT_TRUE(TaskTypeList_IsScriptDefined(&list, "NotThere"));
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(TaskTypeList_GetCount(&list), 1u);
}

TEST_F(TaskTypeListTest, RemoveByRowNeedsTheSameTypeAndTellsTheObserverFirst) {
    TaskTypeDef row{"Unzip", CreateA, nullptr, ReleaseAny};
    TaskTypeDef other{"Unzip", CreateB, nullptr, ReleaseAny};
    TaskTypeDef renamed{"unzip", CreateA, nullptr, ReleaseAny};
    TaskTypeList_Add(&list, false, &row);

    EXPECT_FALSE(TaskTypeList_Remove(&list, &other));
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(TaskTypeList_Remove(&list, &renamed)); // the name is not part of the type
    EXPECT_EQ(removed, std::vector<std::string>{"Unzip"});
    EXPECT_EQ(TaskTypeList_Find(&list, "Unzip"), nullptr);
    EXPECT_FALSE(TaskTypeList_RemoveByName(&list, "Unzip"));

    TaskTypeList_Add(&list, false, &row);
    EXPECT_TRUE(TaskTypeList_RemoveByName(&list, "UNZIP"));
    EXPECT_EQ(removed.size(), 2u);

    TaskTypeList_Add(&list, false, &row);
    TaskTypeList_Add(&list, false, &other);
    TaskTypeList_Clear(&list);
    EXPECT_EQ(TaskTypeList_GetCount(&list), 0u);
    EXPECT_EQ(removed.size(), 2u);
}

TEST_F(TaskTypeListTest, AHeldRowOutlivesRemovalAndReplacement) {
    TaskTypeDef row{"ScriptDefinedType", CreateA, nullptr, ReleaseAny};
    TaskTypeList_Add(&list, true, &row);
    const TaskTypeDef *held = TaskTypeList_RetainRow(TaskTypeList_Find(&list, "ScriptDefinedType"));
    const TaskTypeDef *replacedHeld = nullptr;
    {
        TaskTypeDef replacement{"scriptdefinedtype", CreateB, nullptr, ReleaseAny};
        replacedHeld = TaskTypeList_RetainRow(held);
        TaskTypeList_Add(&list, true, &replacement);
    }
    // The task made with the old type still sees its own functions, not the replacement's.
    EXPECT_EQ(replacedHeld->create, CreateA);
    EXPECT_EQ(TaskTypeList_Find(&list, "ScriptDefinedType")->create, CreateB);
    TaskTypeList_ReleaseRow(&replacedHeld);
    EXPECT_EQ(replacedHeld, nullptr);

    ASSERT_TRUE(TaskTypeList_RemoveByName(&list, "ScriptDefinedType"));
    EXPECT_EQ(std::string(held->name), "ScriptDefinedType"); // read under AddressSanitizer: still valid
    EXPECT_EQ(held->create, CreateA);
    TaskTypeList_ReleaseRow(&held);
}

TEST_F(TaskTypeListTest, MoveTakesEntriesAndObserver) {
    TaskTypeDef row{"Log", CreateA, nullptr, ReleaseAny};
    TaskTypeList_Add(&list, false, &row);
    TaskTypeList target{};
    TaskTypeList_Init(&target, nullptr);
    TaskTypeList_Add(&target, false, &row);
    TaskTypeDef stale{"Stale", CreateB, nullptr, ReleaseAny};
    TaskTypeList_Add(&target, false, &stale);

    TaskTypeList_Move(&target, &list);
    EXPECT_EQ(TaskTypeList_GetCount(&list), 0u);
    EXPECT_EQ(TaskTypeList_Find(&target, "Stale"), nullptr);
    EXPECT_TRUE(TaskTypeList_RemoveByName(&target, "log"));
    EXPECT_EQ(removed, std::vector<std::string>{"Log"});
    TaskTypeList_Destroy(&target);
}

TEST(TaskTypeBuiltins, TableHas83RowsOf79RegisteredInOrder) {
    size_t count = 0;
    const TaskTypeDef *rows = TaskTypeDef_GetBuiltins(&count);
    ASSERT_EQ(count, 83u);
    EXPECT_STREQ(rows[0].name, "InteropLoad");
    EXPECT_STREQ(rows[78].name, "WorkflowRun");
    for (const char *unregistered : {"AnalyticsTask", "RepositoryTask", "ProgramList", "ScriptTask"})
        EXPECT_NE(TaskTypeDef_FindBuiltin(unregistered), nullptr) << unregistered;

    TaskTypeList list{};
    TaskTypeList_Init(&list, nullptr);
    TaskTypeDef_RegisterBuiltins(&list);
    EXPECT_EQ(TaskTypeList_GetCount(&list), 79u);
    EXPECT_EQ(TaskTypeList_Find(&list, "ScriptTask"), nullptr);
    EXPECT_NE(TaskTypeList_Find(&list, "restorePointSet"), nullptr);
    EXPECT_FALSE(TaskTypeList_IsScriptDefined(&list, "sleep"));

    // Download has its own reference pair, so it is a type of its own.
    const TaskTypeDef *download = TaskTypeDef_FindBuiltin("Download");
    const TaskTypeDef *unzip = TaskTypeDef_FindBuiltin("Unzip");
    EXPECT_FALSE(TaskTypeDef_IsSameType(download, unzip));
    EXPECT_TRUE(TaskTypeDef_IsSameType(TaskTypeDef_FindBuiltin("End"), TaskTypeDef_FindBuiltin("Shutdown")));

    // A replacement of "sleep" survives the unregistration of the built-ins.
    TaskTypeDef sleep{"Sleep", CreateA, nullptr, ReleaseAny};
    TaskTypeList_Add(&list, false, &sleep);
    TaskTypeDef_UnregisterBuiltins(&list);
    EXPECT_EQ(TaskTypeList_GetCount(&list), 1u);
    EXPECT_EQ(TaskTypeList_Find(&list, "sleep")->create, CreateA);
    TaskTypeList_Destroy(&list);
}

} // namespace
