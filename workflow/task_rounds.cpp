// The rounds a task stands in for, kept as runs (see TaskRoundList in task_internal.h).
#include <cstring>
#include <string_view>

#include "core/check.h"
#include "core/dictionary.h"
#include "workflow/task_internal.h"
#include "workflow/taskid.h"

namespace {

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

// The index of a result equal to the given one, or the count when none is.
uint32_t IndexOfSame(const std::vector<Dictionary *> &results, Dictionary *result) {
    uint32_t index = 0;
    while (index < results.size() && !SameItems(results[index], result))
        index++;
    return index;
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
    Dictionary *shared = nullptr;
    if (!runs_.empty()) {
        Run &run = runs_.back();
        const uint32_t tag = IndexOfSame(run.results, result);
        if (run.ids.Append(ordinal, tag)) {
            if (tag == run.results.size())
                run.results.push_back(Task_CopyDictionary(result));
            return true;
        }
        if (tag < run.results.size())
            shared = Dictionary_AddRef(run.results[tag]);
    }
    runs_.push_back(Run{TaskIdRun(ordinal, 0), {shared != nullptr ? shared : Task_CopyDictionary(result)}});
    return true;
}

Dictionary *TaskRoundList::Pop(char id[CLASS_INSTANCE_ID_SIZE]) {
    CHECK_ASSERT(!runs_.empty(), "no round to take off");
    Run &run = runs_.back();
    const uint64_t index = run.ids.Count() - 1;
    TaskId_Format({run.ids.Lane(), run.ids.SeqAt(index)}, id);
    Dictionary *result = Dictionary_AddRef(run.results[run.ids.TagAt(index)]);
    if (index > 0) {
        run.ids.Truncate(index);
        return result;
    }
    for (Dictionary *&kept : run.results)
        Dictionary_Release(&kept);
    runs_.pop_back();
    return result;
}

void TaskRoundList::PutInFront(TaskRoundList &&farther) {
    if (&farther == this || farther.runs_.empty())
        return;
    farther.runs_.insert(farther.runs_.end(), runs_.begin(), runs_.end());
    runs_ = std::move(farther.runs_);
    farther.runs_.clear();
}

void TaskRoundList::Clear() {
    for (Run &run : runs_)
        for (Dictionary *&result : run.results)
            Dictionary_Release(&result);
    runs_.clear();
}
