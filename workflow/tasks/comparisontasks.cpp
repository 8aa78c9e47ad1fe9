// The comparison task types: two values in, an outcome of the task's own out.
#include "workflow/tasks/comparisontasks.h"

#include <iterator>
#include <string>

#include "core/str.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"

namespace {

using StringContainsTask = PlainTaskHandler<STRINGCONTAINSTASK_CLASS_ID>;
using StringCompareTask = PlainTaskHandler<STRINGCOMPARETASK_CLASS_ID>;
using NumberCompareTask = PlainTaskHandler<NUMBERCOMPARETASK_CLASS_ID>;
using VersionCompareTask = PlainTaskHandler<VERSIONCOMPARETASK_CLASS_ID>;

// Both arguments present, or the task ended with Task_Error_MissingArg.
bool RequirePair(Task *task, const char *first, const char *second) {
    // The second argument is looked at only once the first is there, so a task missing both is
    // ended a single time. A false return means the task is already over, and the callers then
    // leave without running an outcome.
    return TaskHandler_RequireArg(task, first) && TaskHandler_RequireArg(task, second);
}

// "equalTo" for 0; otherwise "notEqualTo", then "greaterThan" for a positive comparison, else "lessThan".
bool RunComparison(Task *task, int comparison) {
    // Only zero and the sign count, so a comparison of any size will do. -1 runs "notEqualTo" and
    // then "lessThan".
    if (comparison == 0)
        return TaskHandler_RunOutcome(task, "equalTo");
    return TaskHandler_RunOutcomes(task, "notEqualTo", comparison > 0 ? "greaterThan" : "lessThan");
}

unsigned char Fold(char c, bool ignoreCase) {
    // Taken as unsigned first, so bytes from 0x80 up stay positive and sort after ASCII even where
    // char is signed. Only a to z are folded: 'b' is 98 and becomes 98 - 97 + 65 = 66, 'B'. Bytes
    // of multi-byte characters pass through unchanged.
    const unsigned char byte = static_cast<unsigned char>(c);
    return ignoreCase && byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
}

// The caller must keep at + b.size() within a.size(), since nothing here checks it; the loop bound
// in Contains does. An empty b equals the text at any position.
bool FoldedEqual(const std::string &a, size_t at, const std::string &b, bool ignoreCase) {
    for (size_t i = 0; i < b.size(); i++)
        if (Fold(a[at + i], ignoreCase) != Fold(b[i], ignoreCase))
            return false;
    return true;
}

bool Contains(const std::string &text, const std::string &part, bool ignoreCase) {
    if (part.size() > text.size())
        return false;
    // Written as a sum because text.size() - part.size() would wrap around for a longer part. For
    // "abcd" and "cd" the positions tried are 0, 1 and 2, with the match at 2. An empty part
    // matches at 0, even in an empty text.
    for (size_t at = 0; at + part.size() <= text.size(); at++)
        if (FoldedEqual(text, at, part, ignoreCase))
            return true;
    return false;
}

// The common prefix byte by byte as unsigned bytes; with it equal, the shorter text is the lesser.
int Compare(const std::string &a, const std::string &b, bool ignoreCase) {
    // "ab" against "abc" agrees over the common 2 bytes and gives -1 by length. "a" against "B"
    // gives 1 as it stands (97 over 66) but -1 with case ignored (65 under 66).
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; i++) {
        const unsigned char x = Fold(a[i], ignoreCase);
        const unsigned char y = Fold(b[i], ignoreCase);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool StringContainsTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<StringContainsTask>(user)->task;
    if (!RequirePair(task, "stringOne", "stringTwo"))
        return true;
    const std::string one = Task_GetArgString(task, "stringOne").value_or("");
    const std::string two = Task_GetArgString(task, "stringTwo").value_or("");
    // The search is for stringTwo within stringOne, so swapping the two changes the outcome.
    const bool found = Contains(one, two, Task_GetArgBoolDefault(task, "ignoreCase", false));
    Task_Log(task, "String %s contains %s = %d", one.c_str(), two.c_str(), found ? 1 : 0);
    return TaskHandler_RunOutcome(task, found ? "found" : "notFound");
}

bool StringCompareTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<StringCompareTask>(user)->task;
    if (!RequirePair(task, "stringOne", "stringTwo"))
        return true;
    const std::string one = Task_GetArgString(task, "stringOne").value_or("");
    const std::string two = Task_GetArgString(task, "stringTwo").value_or("");
    // The result is -1, 0 or 1, and the same number is logged and turned into outcomes by
    // RunComparison.
    const int comparison = Compare(one, two, Task_GetArgBoolDefault(task, "ignoreCase", false));
    Task_Log(task, "Compare string %s to %s = %d", one.c_str(), two.c_str(), comparison);
    return RunComparison(task, comparison);
}

bool NumberCompareTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<NumberCompareTask>(user)->task;
    if (!RequirePair(task, "numberOne", "numberTwo"))
        return true;
    double one = 0;
    double two = 0;
    // The two numbers are read one after the other, so the log names the argument that failed; a
    // task with both wrong ends on numberOne.
    if (!Task_GetArgNumber(task, "numberOne", &one)) {
        Task_Log(task, "numberOne argument is not numeric");
        return TaskHandler_Fail(task, Task_Error_InvalidArg);
    }
    if (!Task_GetArgNumber(task, "numberTwo", &two)) {
        Task_Log(task, "numberTwo argument is not numeric");
        return TaskHandler_Fail(task, Task_Error_InvalidArg);
    }
    Task_Log(task, "Compare number %f to %f", one, two);
    // The comparison is exact, with no tolerance, while the log shows six decimals: 1 and
    // 1.0000001 both print as 1.000000, yet they run "notEqualTo" and "lessThan".
    return RunComparison(task, one == two ? 0 : (one > two ? 1 : -1));
}

bool VersionCompareTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<VersionCompareTask>(user)->task;
    if (!RequirePair(task, "versionOne", "versionTwo"))
        return true;
    const std::string one = Task_GetArgString(task, "versionOne").value_or("");
    const std::string two = Task_GetArgString(task, "versionTwo").value_or("");
    int comparison = 0;
    // The return value tells whether both texts could be read as versions; the ordering itself
    // comes back through comparison. One message covers both arguments, as the call does not tell
    // which of them was wrong.
    if (!Str_CompareVersions(one.c_str(), two.c_str(), &comparison)) {
        Task_Log(task, "versionOne or versionTwo has incorrect format");
        return TaskHandler_Fail(task, Task_Error_InvalidArg);
    }
    Task_Log(task, "Compare version %s to %s = %d", one.c_str(), two.c_str(), comparison);
    return RunComparison(task, comparison);
}

} // namespace

// Ties a new handler of this kind to its start callback; the other create functions below differ
// only in the kind and callback they name.
void *StringContainsTask_Create(Task *task) {
    return TaskHandler_New<StringContainsTask>(task, StringContainsTask_OnStart);
}

void *StringCompareTask_Create(Task *task) {
    return TaskHandler_New<StringCompareTask>(task, StringCompareTask_OnStart);
}

void *NumberCompareTask_Create(Task *task) {
    return TaskHandler_New<NumberCompareTask>(task, NumberCompareTask_OnStart);
}

void *VersionCompareTask_Create(Task *task) {
    return TaskHandler_New<VersionCompareTask>(task, VersionCompareTask_OnStart);
}

void ComparisonTasks_RegisterTypes() {
    // The rows have static storage, so pointers to them stay valid after this function returns. A
    // new comparison type needs its row here as well as its create function.
    static constexpr TaskTypeDef kTypes[] = {
        {"StringContains", StringContainsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"StringCompare", StringCompareTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"NumberCompare", NumberCompareTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"VersionCompare", VersionCompareTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
