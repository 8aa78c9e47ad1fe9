/*
 * Keeps a list of named entries and starts them in order of addition, as far as their mode and the
 * slot limits allow. An entry is added, given its callbacks, declared ready with Queue, started by
 * PickNext and freed by Complete. No function here calls PickNext by itself, so the owner has to
 * call it after queueing or completing to keep entries moving. The running and queued counts
 * decide when the busy and idle callbacks run, while separate active counts, global or per name,
 * track the slots.
 */
#include "workflow/taskscheduler.h"

#include <list>
#include <map>
#include <string>

#include "core/callback.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"

struct TaskSchedulerItem {
    uint32_t tag;
    std::string name;
    void *parent; // no reference
    Dictionary *args;
    int32_t mode;
    double startTime;
    double endTime;
    Callback startCallback;
    Callback completeCallback;
    // Set by Queue and not cleared afterwards; together with isRunning it tells Complete which
    // counter the entry is in.
    bool ready;
    bool isRunning;
    // Where the slot taken at start came from: none, the global limit or the entry's name limit.
    enum class Slot { None, Global, Named } slot;
};

namespace {

// One row per limited name. The active count survives a change of the limit, so lowering it below
// the number active only holds back new starts until enough entries complete.
struct NameLimit {
    int32_t active;
    int32_t limit;
};

} // namespace

struct TaskScheduler {
    Class header;
    int32_t running;
    int32_t queued;
    // Counts just the entries holding a global slot, so it can be below running: one immediate
    // entry, one with a name limit and one ordinary entry give running 3 and active 1.
    int32_t active;
    int32_t limit;
    std::map<std::string, NameLimit> nameLimits;
    std::list<TaskSchedulerItem *> entries;
    Callback busyCallback;
    Callback idleCallback;
};

namespace {

void FreeEntry(TaskSchedulerItem *entry) {
    if (entry->args != nullptr)
        Dictionary_Release(&entry->args);
    Callback_Clear(&entry->startCallback);
    Callback_Clear(&entry->completeCallback);
    entry->tag = 0;
    delete entry;
}

// The list holds plain pointers, so the entries are freed first and the list emptied after.
void ClearEntries(TaskScheduler *scheduler) {
    for (TaskSchedulerItem *entry : scheduler->entries)
        FreeEntry(entry);
    scheduler->entries.clear();
    scheduler->nameLimits.clear();
}

void Delete(void **object) {
    TaskScheduler *scheduler = static_cast<TaskScheduler *>(*object);
    *object = nullptr;
    ClearEntries(scheduler);
    Callback_Clear(&scheduler->busyCallback);
    Callback_Clear(&scheduler->idleCallback);
    delete scheduler;
}

TaskScheduler *Checked(TaskScheduler *scheduler) {
    CHECK_POINTER(scheduler);
    CHECK_TAG(scheduler, TASKSCHEDULER_CLASS_ID, scheduler->header.ClassId);
    return scheduler;
}

// Used where an entry is changed or ended; the getters below test for null only.
TaskSchedulerItem *CheckedEntry(TaskSchedulerItem *entry) {
    CHECK_POINTER(entry);
    CHECK_TAG(entry, TASKSCHEDULERITEM_CLASS_ID, entry->tag);
    return entry;
}

void CallSchedulerCallback(TaskScheduler *scheduler, const Callback &slot) {
    void *user = nullptr;
    TaskSchedulerFunction function = nullptr;
    if (Callback_GetAs(&slot, &user, &function))
        function(scheduler, user);
}

// Takes a slot for the entry when one is free: its name's when the name has a limit, else the global one.
bool TakeSlot(TaskScheduler *scheduler, TaskSchedulerItem *entry) {
    auto named = scheduler->nameLimits.find(entry->name);
    // A row for the name replaces the global limit entirely: with a name limit of -1 the entry
    // gets a slot even when the global limit is used up.
    if (named != scheduler->nameLimits.end()) {
        NameLimit &row = named->second;
        if (row.limit != -1 && row.active >= row.limit)
            return false;
        row.active++;
        entry->slot = TaskSchedulerItem::Slot::Named;
        return true;
    }
    // With limit 2 and active 2 the entry is refused; a limit of 0 refuses every entry that needs
    // a global slot.
    if (scheduler->limit != -1 && scheduler->active >= scheduler->limit)
        return false;
    scheduler->active++;
    entry->slot = TaskSchedulerItem::Slot::Global;
    return true;
}

// Goes by the slot recorded at start, not by the present limits. If an entry took a global slot
// and its name was given a limit while it ran, the global count must drop, not the new row's. An
// entry started without a slot returns nothing.
void ReturnSlot(TaskScheduler *scheduler, TaskSchedulerItem *entry) {
    if (entry->slot == TaskSchedulerItem::Slot::Global) {
        scheduler->active--;
    } else if (entry->slot == TaskSchedulerItem::Slot::Named) {
        auto named = scheduler->nameLimits.find(entry->name);
        if (named != scheduler->nameLimits.end())
            named->second.active--;
    }
    entry->slot = TaskSchedulerItem::Slot::None;
}

} // namespace

TaskScheduler *TaskScheduler_Create() {
    TaskScheduler *scheduler = new TaskScheduler();
    Class_Construct(scheduler, TASKSCHEDULER_CLASS_ID, Delete);
    // The value-initialised counters are 0, but a limit of 0 would block slots, so "no limit" has
    // to be set explicitly.
    scheduler->limit = -1;
    return scheduler;
}

void TaskScheduler_SetLimit(TaskScheduler *scheduler, int32_t limit) {
    Checked(scheduler)->limit = limit;
}

void TaskScheduler_SetNameLimit(TaskScheduler *scheduler, const char *name, int32_t limit) {
    Checked(scheduler);
    CHECK_POINTER(name);
    // Creates the row with active 0 when the name is new. Entries of that name already running on
    // global slots are not counted in it.
    scheduler->nameLimits[name].limit = limit;
}

void TaskScheduler_SetBusyCallback(TaskScheduler *scheduler, void *user, TaskSchedulerFunction function) {
    Callback_Set(&Checked(scheduler)->busyCallback, false, user, reinterpret_cast<void *>(function));
}

void TaskScheduler_SetIdleCallback(TaskScheduler *scheduler, void *user, TaskSchedulerFunction function) {
    Callback_Set(&Checked(scheduler)->idleCallback, false, user, reinterpret_cast<void *>(function));
}

TaskSchedulerItem *TaskScheduler_Add(TaskScheduler *scheduler, const char *name, int32_t mode, void *parent,
                                     Dictionary *args) {
    Checked(scheduler);
    CHECK_POINTER(name);
    TaskSchedulerItem *entry = new TaskSchedulerItem();
    entry->tag = TASKSCHEDULERITEM_CLASS_ID;
    entry->name = name;
    entry->parent = parent;
    entry->mode = mode;
    // The entry gets a dictionary of its own, so the caller keeps its reference to the one passed
    // in. Without arguments the field stays null.
    if (args != nullptr) {
        entry->args = Dictionary_Create();
        Dictionary_Merge(entry->args, args, DictionaryMerge_Overwrite);
    }
    scheduler->entries.push_back(entry);
    return entry;
}

void TaskSchedulerItem_SetStartCallback(TaskScheduler *scheduler, TaskSchedulerItem *entry, void *user,
                                        TaskSchedulerStartFunction function) {
    Checked(scheduler);
    Callback_Set(&CheckedEntry(entry)->startCallback, false, user, reinterpret_cast<void *>(function));
}

void TaskSchedulerItem_SetCompleteCallback(TaskScheduler *scheduler, TaskSchedulerItem *entry, void *user,
                                           TaskSchedulerCompleteFunction function) {
    Checked(scheduler);
    Callback_Set(&CheckedEntry(entry)->completeCallback, false, user, reinterpret_cast<void *>(function));
}

void TaskScheduler_Queue(TaskScheduler *scheduler, TaskSchedulerItem *entry) {
    Checked(scheduler);
    CheckedEntry(entry);
    entry->ready = true;
    // Tested before the count is raised, since afterwards queued could not be 0 and the busy
    // callback would not run.
    if (scheduler->running == 0 && scheduler->queued == 0)
        CallSchedulerCallback(scheduler, scheduler->busyCallback);
    scheduler->queued++;
}

TaskSchedulerItem *TaskScheduler_PickNext(TaskScheduler *scheduler) {
    Checked(scheduler);
    if (scheduler->entries.empty())
        return nullptr;
    // Read once, so the whole pass compares against the same time, which also becomes the start
    // time.
    double now = Time_GetMonotonic();
    TaskSchedulerItem *taken = nullptr;
    for (TaskSchedulerItem *entry : scheduler->entries) {
        if (!entry->ready || entry->isRunning)
            continue;
        // A mode of 120 starts without a slot at 120.5 but not at exactly 120.0. Until then the
        // entry may still start earlier by taking a free slot below.
        if (entry->mode == TASKSCHEDULER_MODE_NOW || (entry->mode > 0 && now > entry->mode)) {
            taken = entry;
            break;
        }
        // A refusal does not end the pass: a later entry with a free name limit or an immediate
        // mode can overtake this one.
        if (TakeSlot(scheduler, entry)) {
            taken = entry;
            break;
        }
    }
    if (taken == nullptr)
        return nullptr;
    scheduler->queued--;
    taken->isRunning = true;
    taken->startTime = now;
    void *user = nullptr;
    TaskSchedulerStartFunction start = nullptr;
    // The entry is already marked as running here, so a nested PickNext would skip it, but the
    // running count rises only after the callback.
    if (Callback_GetAs(&taken->startCallback, &user, &start))
        start(scheduler, taken, user);
    scheduler->running++;
    return taken;
}

void TaskScheduler_Complete(TaskScheduler *scheduler, TaskSchedulerItem *entry, Dictionary *result) {
    Checked(scheduler);
    CheckedEntry(entry);
    entry->endTime = Time_GetMonotonic();
    // An entry that was never queued is in neither counter, so both stay as they are; one queued
    // but not started leaves only the queued count.
    if (entry->ready) {
        if (entry->isRunning) {
            ReturnSlot(scheduler, entry);
            scheduler->running--;
            entry->isRunning = false;
        } else {
            scheduler->queued--;
        }
    }
    void *user = nullptr;
    TaskSchedulerCompleteFunction complete = nullptr;
    if (Callback_GetAs(&entry->completeCallback, &user, &complete))
        complete(scheduler, entry, user, result);
    // Tested after the complete callback, so an entry queued from that callback keeps the
    // scheduler from being reported idle. The completed entry is still in the list during both
    // callbacks, and HasItem and GetItemCount still see it.
    if (scheduler->running == 0 && scheduler->queued == 0)
        CallSchedulerCallback(scheduler, scheduler->idleCallback);
    scheduler->entries.remove(entry);
    FreeEntry(entry);
}

bool TaskScheduler_HasItem(TaskScheduler *scheduler, const char *name) {
    Checked(scheduler);
    CHECK_POINTER(name);
    for (TaskSchedulerItem *entry : scheduler->entries)
        if (entry->name == name)
            return true;
    return false;
}

int32_t TaskScheduler_GetRunningCount(TaskScheduler *scheduler) {
    return Checked(scheduler)->running;
}

int32_t TaskScheduler_GetItemCount(TaskScheduler *scheduler) {
    // Includes entries not yet queued as well as queued and running ones.
    return static_cast<int32_t>(Checked(scheduler)->entries.size());
}

void TaskScheduler_Clear(TaskScheduler *scheduler) {
    ClearEntries(Checked(scheduler));
}

const char *TaskSchedulerItem_GetName(TaskScheduler *scheduler, TaskSchedulerItem *entry) {
    Checked(scheduler);
    CHECK_POINTER(entry);
    // Points into the entry's own string, so it must not be used after the entry is freed.
    return entry->name.c_str();
}

void *TaskSchedulerItem_GetParent(TaskScheduler *scheduler, TaskSchedulerItem *entry) {
    Checked(scheduler);
    CHECK_POINTER(entry);
    return entry->parent;
}

Dictionary *TaskSchedulerItem_GetArgs(TaskScheduler *scheduler, TaskSchedulerItem *entry) {
    Checked(scheduler);
    CHECK_POINTER(entry);
    return entry->args;
}

double TaskSchedulerItem_GetStartTime(TaskScheduler *scheduler, TaskSchedulerItem *entry) {
    Checked(scheduler);
    CHECK_POINTER(entry);
    // 0 until PickNext starts the entry.
    return entry->startTime;
}

double TaskSchedulerItem_GetEndTime(TaskScheduler *scheduler, TaskSchedulerItem *entry) {
    Checked(scheduler);
    CHECK_POINTER(entry);
    // Set at the beginning of Complete, which frees the entry at its end, so the value is of use
    // only within the callbacks Complete runs.
    return entry->endTime;
}
