// The rounds a task stands in for, kept as runs (see TaskRoundList in task_internal.h).
#include <cstring>
#include <string_view>

#include "core/check.h"
#include "core/dictionary.h"
#include "workflow/task_internal.h"
#include "workflow/taskid.h"

namespace {

// Keeps a stack of rounds in compact form: a run holds the ids of consecutive pushes and one entry
// for each distinct round, and a tag on each id says which entry it stands for. Push compares the
// new round by content with those of the last run and copies it only when none matches; PopRound
// turns the last id's tag back into a round. The Dictionaries are raw counted pointers, so code
// that drops a round must release it or hand it on.
bool SameItems(Dictionary *a, Dictionary *b);

bool SameItem(Dictionary *a, DictionaryItem *itemA, Dictionary *b, DictionaryItem *itemB) {
    const char *keyA = nullptr;
    const char *keyB = nullptr;
    Dictionary_GetItemKey(a, itemA, &keyA);
    Dictionary_GetItemKey(b, itemB, &keyB);
    // Null keys are paired off first, so strcmp is called with two strings or not at all.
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
    // An absent value equals only another absent one, not an empty one. The explicit lengths make
    // bytes after a zero byte count too.
    return hasA == hasB && std::string_view(textA != nullptr ? textA : "", hasA ? lengthA : 0) ==
                               std::string_view(textB != nullptr ? textB : "", hasB ? lengthB : 0);
}

// The same keys, types and values in the same order.
bool SameItems(Dictionary *a, Dictionary *b) {
    // Rounds taken over with Shared can be the same object, which needs no walk.
    if (a == b)
        return true;
    // With equal counts neither side can have items left over when the loop ends.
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

bool SameOrNone(Dictionary *a, Dictionary *b) {
    return a == nullptr || b == nullptr ? a == b : SameItems(a, b);
}

// The index of a round equal to the given one, or the count when none is.
uint32_t IndexOfSame(const std::vector<TaskRound> &rounds, const TaskRound &round) {
    uint32_t index = 0;
    while (index < rounds.size() &&
           !(SameOrNone(rounds[index].result, round.result) && SameOrNone(rounds[index].report, round.report) &&
             SameOrNone(rounds[index].over, round.over)))
        index++;
    return index;
}

Dictionary *CopyOrNone(Dictionary *source) {
    return source != nullptr ? Task_CopyDictionary(source) : nullptr;
}

TaskRound Copied(const TaskRound &round) {
    return {CopyOrNone(round.result), CopyOrNone(round.report), CopyOrNone(round.over)};
}

TaskRound Shared(const TaskRound &round) {
    return {round.result != nullptr ? Dictionary_AddRef(round.result) : nullptr,
            round.report != nullptr ? Dictionary_AddRef(round.report) : nullptr,
            round.over != nullptr ? Dictionary_AddRef(round.over) : nullptr};
}

void Release(TaskRound &round) {
    for (Dictionary **each : {&round.result, &round.report, &round.over})
        if (*each != nullptr)
            Dictionary_Release(each);
}

} // namespace

TaskRoundList &TaskRoundList::operator=(TaskRoundList &&other) noexcept {
    if (this != &other) {
        // The vector's assignment would drop the old pointers without releasing them, so they are
        // released first.
        Clear();
        runs_ = std::move(other.runs_);
        other.runs_.clear();
    }
    return *this;
}

// Returns false, with nothing stored, when the id does not parse.
bool TaskRoundList::Push(const char *id, const TaskRound &round) {
    CHECK_POINTER(id);
    TaskOrdinal ordinal;
    if (!TaskId_ParseOrdinal(id, &ordinal))
        return false;
    if (!runs_.empty()) {
        Run &run = runs_.back();
        const uint32_t tag = IndexOfSame(run.rounds, round);
        if (run.ids.Append(ordinal, tag)) {
            // A tag equal to the size means the round is new to this run. It is stored only after
            // Append took the id, so a refusal leaves the rounds as they were. Pushing A, A, B, A
            // into one run gives the tags 0, 0, 1, 0 and two stored rounds.
            if (tag == run.rounds.size())
                run.rounds.push_back(Copied(round));
            return true;
        }
        // The last run refused the id but holds this content, so the new run takes references to
        // it instead of another copy.
        if (tag < run.rounds.size()) {
            runs_.push_back(Run{TaskIdRun(ordinal, 0), {Shared(run.rounds[tag])}});
            return true;
        }
    }
    runs_.push_back(Run{TaskIdRun(ordinal, 0), {Copied(round)}});
    return true;
}

TaskRound TaskRoundList::PopRound(char id[CLASS_INSTANCE_ID_SIZE]) {
    CHECK_ASSERT(!runs_.empty(), "no round to take off");
    Run &run = runs_.back();
    const uint64_t index = run.ids.Count() - 1;
    TaskId_Format({run.ids.Lane(), run.ids.SeqAt(index)}, id);
    // The caller's own references are taken before the run's are released below.
    TaskRound round = Shared(run.rounds[run.ids.TagAt(index)]);
    // While ids remain, only the id goes; a round that no tag names any more stays until the run's
    // last id is popped.
    if (index > 0) {
        run.ids.Truncate(index);
        return round;
    }
    for (TaskRound &kept : run.rounds)
        Release(kept);
    runs_.pop_back();
    return round;
}

// The caller owns the returned Dictionary; the round's report and over are released here.
Dictionary *TaskRoundList::Pop(char id[CLASS_INSTANCE_ID_SIZE]) {
    TaskRound round = PopRound(id);
    CHECK_ASSERT(round.result != nullptr, "a round that kept no result");
    Dictionary *result = round.result;
    round.result = nullptr;
    Release(round);
    return result;
}

void TaskRoundList::PutInFront(TaskRoundList &&farther) {
    if (&farther == this || farther.runs_.empty())
        return;
    // The pointers change lists without a change of count, so farther must end up empty. F1, F2
    // put in front of N1 gives F1, F2, N1, and N1 is still popped first.
    farther.runs_.insert(farther.runs_.end(), runs_.begin(), runs_.end());
    runs_ = std::move(farther.runs_);
    farther.runs_.clear();
}

void TaskRoundList::Clear() {
    for (Run &run : runs_)
        for (TaskRound &round : run.rounds)
            Release(round);
    runs_.clear();
}
