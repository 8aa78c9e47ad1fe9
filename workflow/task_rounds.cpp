// The rounds a task stands in for, kept as runs (see TaskRoundList in task_internal.h).
#include <cstring>
#include <string_view>

#include "core/check.h"
#include "core/dictionary.h"
#include "workflow/task_internal.h"
#include "workflow/taskid.h"

namespace {

// The longest cycle of results a run learns: a loop through that many tasks that each end their own way.
constexpr size_t kLongestCycle = 8;

bool SameItems(Dictionary *a, Dictionary *b);

bool SameItem(Dictionary *a, DictionaryItem *itemA, Dictionary *b, DictionaryItem *itemB) {
    const char *keyA = nullptr;
    const char *keyB = nullptr;
    Dictionary_GetItemKey(a, itemA, &keyA);
    Dictionary_GetItemKey(b, itemB, &keyB);
    if ((keyA == nullptr) != (keyB == nullptr) || (keyA != nullptr && strcmp(keyA, keyB) != 0) ||
        Dictionary_GetItemType(a, itemA) != Dictionary_GetItemType(b, itemB))
        return false;
    Dictionary *childA = nullptr;
    Dictionary *childB = nullptr;
    if (Dictionary_GetItemChild(a, itemA, &childA) && Dictionary_GetItemChild(b, itemB, &childB))
        return SameItems(childA, childB);
    const char *textA = nullptr;
    const char *textB = nullptr;
    size_t lengthA = 0;
    size_t lengthB = 0;
    const bool hasA = Dictionary_GetItemValue(a, itemA, &textA, &lengthA);
    const bool hasB = Dictionary_GetItemValue(b, itemB, &textB, &lengthB);
    return hasA == hasB && std::string_view(textA != nullptr ? textA : "", hasA ? lengthA : 0) ==
                               std::string_view(textB != nullptr ? textB : "", hasB ? lengthB : 0);
}

// The same keys, types and values in the same order.
bool SameItems(Dictionary *a, Dictionary *b) {
    if (a == b)
        return true;
    if (Dictionary_GetCount(a) != Dictionary_GetCount(b))
        return false;
    DictionaryItem *itemA = nullptr;
    DictionaryItem *itemB = nullptr;
    for (bool more = Dictionary_GetFirstItem(a, &itemA) && Dictionary_GetFirstItem(b, &itemB); more;
         more = Dictionary_GetNextItem(a, itemA, &itemA) && Dictionary_GetNextItem(b, itemB, &itemB))
        if (!SameItem(a, itemA, b, itemB))
            return false;
    return true;
}

} // namespace

TaskRoundList &TaskRoundList::operator=(TaskRoundList &&other) noexcept {
    if (this != &other) {
        Clear();
        runs_ = std::move(other.runs_);
        other.runs_.clear();
    }
    return *this;
}

bool TaskRoundList::Push(const char *id, Dictionary *result) {
    CHECK_POINTER(id);
    CHECK_POINTER(result);
    TaskOrdinal ordinal;
    if (!TaskId_ParseOrdinal(id, &ordinal))
        return false;
    if (!runs_.empty()) {
        Run &run = runs_.back();
        const uint64_t step = run.count == 1 ? ordinal.seq - run.firstSeq : run.step;
        const size_t cycle = run.results.size();
        if (ordinal.lane == run.lane && step != 0 && ordinal.seq == run.firstSeq + step * run.count) {
            Dictionary *expected = run.results[run.count % cycle];
            // A run learns its cycle while it has not yet repeated itself.
            const bool learning = run.count == cycle && cycle < kLongestCycle;
            if (SameItems(expected, result) || learning) {
                if (!SameItems(expected, result))
                    run.results.push_back(Task_CopyDictionary(result));
                run.step = step;
                run.count++;
                return true;
            }
        }
    }
    Dictionary *shared = nullptr;
    if (!runs_.empty())
        for (Dictionary *kept : runs_.back().results)
            if (SameItems(kept, result)) {
                shared = Dictionary_AddRef(kept);
                break;
            }
    runs_.push_back(Run{ordinal.lane, ordinal.seq, 0, 1, {shared != nullptr ? shared : Task_CopyDictionary(result)}});
    return true;
}

Dictionary *TaskRoundList::Pop(char id[CLASS_INSTANCE_ID_SIZE]) {
    CHECK_ASSERT(!runs_.empty(), "no round to take off");
    Run &run = runs_.back();
    const uint64_t index = run.count - 1;
    TaskId_Format({run.lane, run.firstSeq + run.step * index}, id);
    Dictionary *result = Dictionary_AddRef(run.results[index % run.results.size()]);
    run.count--;
    // Results the rounds left need no more.
    while (run.results.size() > run.count) {
        Dictionary_Release(&run.results.back());
        run.results.pop_back();
    }
    if (run.count == 0)
        runs_.pop_back();
    return result;
}

void TaskRoundList::Clear() {
    for (Run &run : runs_)
        for (Dictionary *&result : run.results)
            Dictionary_Release(&result);
    runs_.clear();
}
