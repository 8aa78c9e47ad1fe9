// The application's registry of running tasks and workflows, kept from the Task, WorkflowRun and WorkflowEvent
// notifications of both processes, and the analytics events of connection errors; it reads no task or workflow, so that
// they may ask it.
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/str.h"
#include "net/webget.h"
#include "workflow/taskid.h"
#include "workflow/taskidrun.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowservices.h"

namespace {

// Ids compare without regard to ASCII case. A long event files many tasks and keeps them until it ends (a failure loop
// files a task a round), so a task is one small record keyed by its id's 16 bytes; names and workflow ids, which are
// few, are kept once each. Workflows are few, tasks may be many.

// Texts kept once, each with the count of the records that use it; index 0 is none.
class TextTable {
public:
    uint32_t Add(std::string_view text) {
        auto found = index_.find(text);
        if (found != index_.end()) {
            refs_[found->second]++;
            return found->second;
        }
        uint32_t at = 0;
        if (!free_.empty()) {
            at = free_.back();
            free_.pop_back();
            texts_[at] = text;
        } else {
            at = static_cast<uint32_t>(texts_.size());
            texts_.emplace_back(text);
            refs_.push_back(0);
        }
        refs_[at] = 1;
        index_.emplace(texts_[at], at);
        return at;
    }
    void Retain(uint32_t at) {
        if (at == 0)
            return;
        CHECK_ASSERT(refs_[at] > 0, "a text retained after its last reference went");
        refs_[at]++;
    }
    uint32_t Find(std::string_view text) const {
        auto found = index_.find(text);
        return found != index_.end() ? found->second : 0;
    }
    void Drop(uint32_t at) {
        if (at == 0)
            return;
        CHECK_ASSERT(refs_[at] > 0, "a text dropped more often than it was kept");
        if (--refs_[at] > 0)
            return;
        index_.erase(texts_[at]);
        texts_[at].clear();
        texts_[at].shrink_to_fit();
        free_.push_back(at);
    }
    const std::string &Text(uint32_t at) const { return texts_[at]; }

private:
    // Looked up by a view, without a copy of the text.
    struct ViewHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
    };
    std::vector<std::string> texts_{std::string()};
    std::vector<uint32_t> refs_{0};
    std::vector<uint32_t> free_;
    std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> index_;
};

// A task id as the registry keys it: the lane and number an id of 32 hexadecimal digits stands for (workflow/taskid.h),
// or, for an id of any other form (another process may send one), its lower-cased text's index in the table of other
// ids. Keys sort by lane, then number, so the tasks a workflow numbers in order lie side by side.
struct TaskKey {
    uint32_t other = 0;
    uint64_t lane = 0;
    uint64_t seq = 0;
    auto operator<=>(const TaskKey &) const = default;
};

bool SameLane(const TaskKey &a, const TaskKey &b) {
    return a.other == b.other && a.lane == b.lane;
}

TaskKey KeyAt(const TaskKey &lane, uint64_t seq) {
    return TaskKey{lane.other, lane.lane, seq};
}

// What the registry knows of a task: the workflow it was filed under, until that workflow's event ends, and while it
// runs, under which name. A long event files many tasks and keeps them until it ends (a failure loop files a task a
// round), so neither is a record a task: tasks of one lane filed under one workflow side by side are one segment, and
// running tasks of one lane whose numbers and filings repeat in a cycle (the waiting rounds of a loop through any
// number of tasks) are one progression, tagged by their filings.
enum class Filing : uint8_t { Named, NamedGlobal };

struct Segment {
    uint64_t last = 0;     // the numbers from the key's up to this one
    uint32_t workflow = 0; // in the workflow table, one reference a segment
};

struct Registry {
    std::map<TaskKey, Segment> filed;       // disjoint segments
    std::map<TaskKey, TaskIdRun> running; // progressions whose spans do not overlap
    // A task filed again before it completed (its Start fired twice): the later filings, oldest first.
    std::map<TaskKey, std::vector<Filing>> moreFilings;
    size_t namedNonGlobal = 0; // running filings whose name is not "global"
    TextTable workflowIds;
    TextTable otherIds; // lower-cased; a reference for each segment, progression and started run of such an id
    // workflow id -> id of the task that runs it, in order of recording
    std::vector<std::pair<std::string, std::string>> workflowParents;
    // workflow id -> the tasks it started, in order of start, as runs of consecutive numbers of one lane
    struct StartedRun {
        TaskKey first;
        uint64_t count = 0;
    };
    std::vector<std::pair<std::string, std::vector<StartedRun>>> workflowTasks;
    bool observing = false;
};

Registry gRegistry;
// The runtime's record of a finished task; it reads the task, which this registry does not.
void (*gTaskEndRecorder)(Task *task) = nullptr;

// The key of an id; for an id of another form, found only when known unless add is set (which takes a reference).
std::optional<TaskKey> KeyOf(std::string_view id, bool add) {
    TaskKey key;
    if (TaskOrdinal ordinal; TaskId_ParseOrdinal(id, &ordinal)) {
        key.lane = ordinal.lane;
        key.seq = ordinal.seq;
        return key;
    }
    const std::string lower = Str_ToLowerCopy(id);
    key.other = add ? gRegistry.otherIds.Add(lower) : gRegistry.otherIds.Find(lower);
    if (key.other == 0)
        return std::nullopt;
    return key;
}

void DropKey(const TaskKey &key) {
    gRegistry.otherIds.Drop(key.other);
}

// ---- Filed segments -------------------------------------------------------------------------------------------------

using FiledMap = std::map<TaskKey, Segment>;

FiledMap::iterator FindFiled(const TaskKey &key) {
    auto at = gRegistry.filed.upper_bound(key);
    if (at == gRegistry.filed.begin())
        return gRegistry.filed.end();
    --at;
    return SameLane(at->first, key) && key.seq <= at->second.last ? at : gRegistry.filed.end();
}

// Adds a segment of the lane (its own reference of the workflow and of the lane's other id).
void AddSegment(const TaskKey &first, Segment segment) {
    gRegistry.workflowIds.Retain(segment.workflow);
    gRegistry.otherIds.Retain(first.other);
    gRegistry.filed.emplace(first, segment);
}

FiledMap::iterator EraseSegment(FiledMap::iterator at) {
    const TaskKey first = at->first;
    gRegistry.workflowIds.Drop(at->second.workflow);
    at = gRegistry.filed.erase(at);
    DropKey(first);
    return at;
}

// Unfiles the numbers first.seq..last of first's lane, whatever they are filed under.
void Unfile(const TaskKey &first, uint64_t last) {
    auto at = gRegistry.filed.upper_bound(first);
    if (at != gRegistry.filed.begin()) {
        auto before = std::prev(at);
        if (SameLane(before->first, first) && before->second.last >= first.seq)
            at = before;
    }
    std::vector<FiledMap::iterator> hits;
    for (; at != gRegistry.filed.end() && SameLane(at->first, first) && at->first.seq <= last; ++at)
        hits.push_back(at);
    // The pieces that stay are kept before the whole one lets its references go, which may be the texts' last.
    for (FiledMap::iterator hit : hits) {
        const TaskKey start = hit->first;
        const Segment segment = hit->second;
        if (segment.last > last)
            AddSegment(KeyAt(start, last + 1), segment);
        if (start.seq < first.seq)
            hit->second.last = first.seq - 1;
        else
            EraseSegment(hit);
    }
}

// Files the task under the workflow (an index of the workflow table), in place of any earlier filing.
void File(const TaskKey &key, uint32_t workflow) {
    auto at = FindFiled(key);
    if (at != gRegistry.filed.end()) {
        if (at->second.workflow == workflow)
            return;
        Unfile(key, key.seq);
    }
    auto next = gRegistry.filed.upper_bound(key);
    auto prev = next == gRegistry.filed.begin() ? gRegistry.filed.end() : std::prev(next);
    const bool joinPrev = prev != gRegistry.filed.end() && SameLane(prev->first, key) &&
                          prev->second.last + 1 == key.seq && prev->second.workflow == workflow;
    const bool joinNext = next != gRegistry.filed.end() && SameLane(next->first, key) &&
                          key.seq + 1 == next->first.seq && next->second.workflow == workflow;
    if (joinPrev && joinNext) {
        prev->second.last = next->second.last;
        EraseSegment(next);
    } else if (joinPrev) {
        prev->second.last = key.seq;
    } else if (joinNext) {
        const Segment segment = next->second;
        AddSegment(key, segment);
        EraseSegment(gRegistry.filed.find(KeyAt(key, key.seq + 1)));
    } else {
        AddSegment(key, Segment{key.seq, workflow});
    }
}

// ---- Running progressions -------------------------------------------------------------------------------------------

using RunningMap = std::map<TaskKey, TaskIdRun>;

struct RunningPlace {
    RunningMap::iterator at;
    uint64_t index = 0;
};

Filing FilingAt(const RunningPlace &place) {
    return static_cast<Filing>(place.at->second.TagAt(place.index));
}

uint64_t LastOf(const TaskIdRun &run) {
    return run.SeqAt(run.Count() - 1);
}

std::optional<RunningPlace> FindRunning(const TaskKey &key) {
    auto at = gRegistry.running.upper_bound(key);
    if (at == gRegistry.running.begin())
        return std::nullopt;
    --at;
    if (!SameLane(at->first, key))
        return std::nullopt;
    std::optional<uint64_t> index = at->second.IndexOf(key.seq);
    if (!index)
        return std::nullopt;
    return RunningPlace{at, *index};
}

void AddProgression(const TaskKey &first, TaskIdRun progression) {
    gRegistry.otherIds.Retain(first.other);
    gRegistry.running.emplace(first, std::move(progression));
}

void EraseProgression(RunningMap::iterator at) {
    const TaskKey first = at->first;
    gRegistry.running.erase(at);
    DropKey(first);
}

// The progression without its task at the index: shortened at either end, or split in two. (The pieces that stay
// are kept before the whole one lets its reference go, which may be its id text's last.)
void RemoveRunning(RunningPlace place) {
    const TaskKey first = place.at->first;
    TaskIdRun &whole = place.at->second;
    if (place.index + 1 < whole.Count())
        AddProgression(KeyAt(first, whole.SeqAt(place.index + 1)), whole.From(place.index + 1));
    if (place.index > 0)
        whole.Truncate(place.index);
    else
        EraseProgression(place.at);
}

// Adds a task that is not running: to the progression it continues, or as one of its own (a progression whose span
// it falls in is split around it first, so that spans never overlap).
void AddRunning(const TaskKey &key, Filing filing) {
    const uint32_t tag = static_cast<uint32_t>(filing);
    auto next = gRegistry.running.upper_bound(key);
    if (next != gRegistry.running.begin()) {
        auto prev = std::prev(next);
        if (SameLane(prev->first, key)) {
            TaskIdRun &progression = prev->second;
            if (key.seq < LastOf(progression)) {
                const uint64_t before = progression.CountBelow(key.seq);
                AddProgression(KeyAt(prev->first, progression.SeqAt(before)), progression.From(before));
                progression.Truncate(before);
            }
            if (key.seq > LastOf(progression) && progression.Append({key.lane, key.seq}, tag))
                return;
        }
    }
    AddProgression(key, TaskIdRun({key.lane, key.seq}, tag));
}

// ---- Lookups --------------------------------------------------------------------------------------------------------

const std::string *TaskWorkflow(std::string_view taskId) {
    std::optional<TaskKey> key = KeyOf(taskId, false);
    if (!key)
        return nullptr;
    auto at = FindFiled(*key);
    return at != gRegistry.filed.end() ? &gRegistry.workflowIds.Text(at->second.workflow) : nullptr;
}

template <typename Value>
typename std::vector<std::pair<std::string, Value>>::iterator Find(std::vector<std::pair<std::string, Value>> &list,
                                                                   std::string_view id) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (StringView_EqualNoCase(it->first, id))
            return it;
    return list.end();
}

const std::string *WorkflowParent(std::string_view workflowId) {
    auto found = Find(gRegistry.workflowParents, workflowId);
    return found != gRegistry.workflowParents.end() ? &found->second : nullptr;
}

std::optional<std::string> StringOf(Dictionary *info, const char *key) {
    return info != nullptr ? Dictionary_GetOptionalStringByKey(info, key) : std::nullopt;
}

bool IsRemote(Dictionary *info) {
    bool remote = false;
    return info != nullptr && Dictionary_GetBooleanByKey(info, "isRemote", &remote) && remote;
}

// ---- Observers ------------------------------------------------------------------------------------------------------

bool OnTaskStart(void *, const char *, const char *, const char *target, Dictionary *info) {
    std::optional<std::string> name = StringOf(info, "name");
    if (!name || target == nullptr)
        return true;
    std::string workflow = StringOf(info, "workflow").value_or("");
    // A task filed as the workflow is a task that runs this one: its own workflow is meant.
    if (const std::string *outer = TaskWorkflow(workflow))
        workflow = *outer;
    const TaskKey key = *KeyOf(target, true); // a reference held until the task is kept below
    const Filing filing = StringView_EqualNoCase(*name, "global") ? Filing::NamedGlobal : Filing::Named;
    if (FindRunning(key))
        gRegistry.moreFilings[key].push_back(filing);
    else
        AddRunning(key, filing);
    if (filing == Filing::Named)
        gRegistry.namedNonGlobal++;
    const uint32_t filed = gRegistry.workflowIds.Add(workflow);
    File(key, filed);
    gRegistry.workflowIds.Drop(filed);
    auto tasks = Find(gRegistry.workflowTasks, workflow);
    if (tasks == gRegistry.workflowTasks.end()) {
        gRegistry.workflowTasks.emplace_back(workflow, std::vector<Registry::StartedRun>());
        tasks = std::prev(gRegistry.workflowTasks.end());
    }
    std::vector<Registry::StartedRun> &started = tasks->second;
    if (!started.empty() && SameLane(started.back().first, key) && key.seq > started.back().first.seq &&
        key.seq - started.back().first.seq == started.back().count) {
        started.back().count++;
    } else {
        gRegistry.otherIds.Retain(key.other);
        started.push_back({key, 1});
    }
    DropKey(key);
    return true;
}

bool OnTaskComplete(void *, const char *, const char *, const char *target, Dictionary *) {
    if (target == nullptr)
        return true;
    std::optional<TaskKey> key = KeyOf(target, false);
    std::optional<RunningPlace> place = key ? FindRunning(*key) : std::nullopt;
    if (!place)
        return true;
    if (FilingAt(*place) == Filing::Named)
        gRegistry.namedNonGlobal--;
    gRegistry.otherIds.Retain(key->other); // its id text stays while it is taken off and filed again
    RemoveRunning(*place);
    // The filing it was given again, if any, is what runs now.
    auto more = gRegistry.moreFilings.find(*key);
    if (more != gRegistry.moreFilings.end()) {
        const Filing next = more->second.front();
        more->second.erase(more->second.begin());
        if (more->second.empty())
            gRegistry.moreFilings.erase(more);
        AddRunning(*key, next);
    }
    DropKey(*key);
    return true;
}

bool OnWorkflowRun(void *, const char *, const char *, const char *, Dictionary *info) {
    std::optional<std::string> task = StringOf(info, "task");
    std::optional<std::string> workflow = StringOf(info, "workflow");
    if (!task || !workflow)
        return true;
    auto found = Find(gRegistry.workflowParents, *workflow);
    if (found != gRegistry.workflowParents.end())
        found->second = *task;
    else
        gRegistry.workflowParents.emplace_back(*workflow, *task);
    return true;
}

bool OnWorkflowEventComplete(void *, const char *, const char *, const char *, Dictionary *info) {
    std::optional<std::string> name = StringOf(info, "name");
    std::optional<std::string> workflow = StringOf(info, "workflow");
    if (!name || !workflow)
        return true;
    auto tasks = Find(gRegistry.workflowTasks, *workflow);
    if (tasks != gRegistry.workflowTasks.end()) {
        std::vector<Registry::StartedRun> started = std::move(tasks->second);
        gRegistry.workflowTasks.erase(tasks);
        for (const Registry::StartedRun &run : started) {
            Unfile(run.first, run.first.seq + (run.count - 1));
            DropKey(run.first);
        }
    }
    if (IsRemote(info))
        if (std::optional<TaskKey> key = KeyOf(*workflow, false))
            Unfile(*key, key->seq);
    if (StringView_EqualNoCase(*name, "unload")) {
        auto parent = Find(gRegistry.workflowParents, *workflow);
        if (parent != gRegistry.workflowParents.end())
            gRegistry.workflowParents.erase(parent);
    }
    return true;
}

bool OnWebGetError(void *, const char *, const char *, const char *, Dictionary *info) {
    bool report = false;
    int32_t port = 0;
    uint32_t address = 0;
    std::optional<std::string> ip = StringOf(info, "remoteIp");
    if (info == nullptr || IsRemote(info) || !Dictionary_GetBooleanByKey(info, "reportError", &report) || !report ||
        !ip || !Str_ParseIPv4(ip->c_str(), &address) || !Dictionary_GetInt32ByKey(info, "remotePort", &port) ||
        !WebGet_AllowErrorReport(address, port))
        return true;
    const WorkflowAnalyticsServices &analytics = WorkflowApp_GetAnalyticsServices();
    if (analytics.addEvent != nullptr)
        analytics.addEvent("WebGetError", info);
    return true;
}

struct Observation {
    const char *sender;
    const char *notification;
    NotificationObserver function;
};

constexpr Observation kObservations[] = {
    {"WebGetConnection", "Error", OnWebGetError},
    {"Task", "Start", OnTaskStart},
    {"Task", "Complete", OnTaskComplete},
    {"WorkflowRun", "Run", OnWorkflowRun},
    {"WorkflowEvent", "Complete", OnWorkflowEventComplete},
};

bool CopyOut(const std::string &text, char *buffer, size_t size) {
    CHECK_POINTER(buffer);
    Str_CopyView(buffer, text, size);
    return true;
}

} // namespace

void WorkflowAppRegistry_Start() {
    CHECK_ASSERT(!gRegistry.observing, "registry already started");
    for (const Observation &o : kObservations)
        NotificationCenter_AddObserver(o.sender, o.notification, &gRegistry, o.function);
    gRegistry.observing = true;
}

void WorkflowAppRegistry_Stop() {
    if (gRegistry.observing)
        for (const Observation &o : kObservations)
            NotificationCenter_RemoveObserver(o.sender, o.notification, &gRegistry, o.function);
    gRegistry = Registry();
}

bool WorkflowApp_HasRunningTasks() {
    return gRegistry.namedNonGlobal > 0;
}

namespace {

// Records from the other process may form a cycle: no walk climbs more levels than there are parent records.
size_t MaxDepth() {
    return gRegistry.workflowParents.size() + 1;
}

bool GetTaskWorkflow(const std::string &taskId, bool outermost, char *buffer, size_t size, size_t depth) {
    const std::string *found = TaskWorkflow(taskId);
    if (found == nullptr)
        return false;
    const std::string workflow = *found;
    if (!outermost)
        return CopyOut(workflow, buffer, size);
    const std::string *parent = WorkflowParent(workflow);
    if (parent == nullptr || depth > MaxDepth())
        return CopyOut(workflow, buffer, size);
    const std::string parentTask = *parent;
    const bool answered = GetTaskWorkflow(parentTask, true, buffer, size, depth + 1);
    if (answered && !Str_EqualNoCase(buffer, "Global"))
        return true;
    CopyOut(workflow, buffer, size);
    return answered;
}

bool IsTaskInWorkflow(const std::string &taskId, const char *workflowId, bool throughParents, size_t depth) {
    const std::string *workflow = TaskWorkflow(taskId);
    if (workflow == nullptr)
        return false;
    if (StringView_EqualNoCase(*workflow, workflowId))
        return true;
    if (!throughParents || depth > MaxDepth())
        return false;
    const std::string *parent = WorkflowParent(*workflow);
    return parent != nullptr && IsTaskInWorkflow(std::string(*parent), workflowId, true, depth + 1);
}

} // namespace

bool WorkflowApp_GetTaskWorkflow(const char *taskId, bool outermost, char *buffer, size_t size) {
    CHECK_POINTER(taskId);
    CHECK_POINTER(buffer);
    return GetTaskWorkflow(taskId, outermost, buffer, size, 0);
}

bool WorkflowApp_RecordTaskEnd(Task *task) {
    if (gTaskEndRecorder != nullptr)
        gTaskEndRecorder(task);
    return true;
}

void WorkflowApp_SetTaskEndRecorder(void (*recorder)(Task *task)) {
    gTaskEndRecorder = recorder;
}

bool WorkflowApp_IsTaskInWorkflow(const char *taskId, const char *workflowId, bool throughParents) {
    CHECK_POINTER(taskId);
    CHECK_POINTER(workflowId);
    return IsTaskInWorkflow(taskId, workflowId, throughParents, 0);
}

bool WorkflowApp_IsWorkflowWithin(const char *workflowId, const char *ancestorId) {
    CHECK_POINTER(workflowId);
    CHECK_POINTER(ancestorId);
    std::string current = workflowId;
    for (size_t steps = 0; steps <= MaxDepth(); steps++) {
        if (StringView_EqualNoCase(current, ancestorId))
            return true;
        const std::string *parent = WorkflowParent(current);
        if (parent == nullptr)
            return false;
        const std::string *workflow = TaskWorkflow(*parent);
        if (workflow == nullptr)
            return false;
        current = *workflow;
    }
    return false;
}

bool WorkflowApp_GetChildWorkflow(const char *workflowId, char *buffer, size_t size) {
    CHECK_POINTER(workflowId);
    CHECK_POINTER(buffer);
    auto tasks = Find(gRegistry.workflowTasks, workflowId);
    if (tasks == gRegistry.workflowTasks.end() || tasks->second.empty())
        return false;
    const Registry::StartedRun &run = tasks->second.back();
    const TaskKey last = KeyAt(run.first, run.first.seq + (run.count - 1));
    for (const auto &[workflow, task] : gRegistry.workflowParents)
        if (KeyOf(task, false) == last) {
            if (workflow.empty())
                return false;
            Str_CopyView(buffer, workflow, size);
            return size > workflow.size();
        }
    return false;
}
