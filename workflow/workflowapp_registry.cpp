// The application's registry of running tasks and workflows, kept from the Task, WorkflowRun and WorkflowEvent
// notifications of both processes, and the analytics events of connection errors; it reads no task or workflow, so that
// they may ask it.
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/redact.h"
#include "core/str.h"
#include "net/webget.h"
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
        auto found = index_.find(std::string(text));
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
        if (at != 0)
            refs_[at]++;
    }
    uint32_t Find(std::string_view text) const {
        auto found = index_.find(std::string(text));
        return found != index_.end() ? found->second : 0;
    }
    void Drop(uint32_t at) {
        if (at == 0 || --refs_[at] > 0)
            return;
        index_.erase(texts_[at]);
        texts_[at].clear();
        texts_[at].shrink_to_fit();
        free_.push_back(at);
    }
    const std::string &Text(uint32_t at) const { return texts_[at]; }

private:
    std::vector<std::string> texts_{std::string()};
    std::vector<uint32_t> refs_{0};
    std::vector<uint32_t> free_;
    std::unordered_map<std::string, uint32_t> index_;
};

// A task id as the registry keys it: the 16 bytes of an id made by the object model, or the lower-cased text of an id
// of any other form (another process may send one), kept in the table of other ids.
struct TaskKey {
    uint64_t high = 0;
    uint64_t low = 0;
    uint32_t other = 0;
    bool operator==(const TaskKey &) const = default;
};

struct TaskKeyHash {
    size_t operator()(const TaskKey &key) const noexcept {
        return static_cast<size_t>(key.high ^ (key.low * 0x9E3779B97F4A7C15ull) ^ key.other);
    }
};

// What the registry knows of a task: whether it is running, under which name, and the workflow it was filed under.
enum class Filing : uint8_t { None, Named, NamedGlobal };

struct TaskRecord {
    uint32_t workflow = 0;      // in the workflow table; 0: not filed (kept until its workflow's event ends)
    Filing name = Filing::None; // the earliest filing still running; later ones wait in moreFilings
};

struct Registry {
    std::unordered_map<TaskKey, TaskRecord, TaskKeyHash> tasks;
    // A task filed again before it completed (its Start fired twice): the later filings, oldest first.
    std::unordered_map<TaskKey, std::vector<Filing>, TaskKeyHash> moreFilings;
    size_t namedNonGlobal = 0; // running filings whose name is not "global"
    TextTable workflowIds;
    TextTable otherIds; // lower-cased
    // workflow id -> id of the task that runs it, in order of recording
    std::vector<std::pair<std::string, std::string>> workflowParents;
    // workflow id -> the tasks it started, in order of start (each holds its key's other id, when it has one)
    std::vector<std::pair<std::string, std::vector<TaskKey>>> workflowTasks;
    bool observing = false;
};

Registry gRegistry;
// The runtime's record of a finished task; it reads the task, which this registry does not.
void (*gTaskEndRecorder)(Task *task) = nullptr;

// The key of an id; for an id of another form, found only when known unless add is set (which takes a reference).
std::optional<TaskKey> KeyOf(std::string_view id, bool add) {
    TaskKey key;
    uint8_t packed[16];
    char text[CLASS_INSTANCE_ID_SIZE] = {};
    if (id.size() == CLASS_INSTANCE_ID_LENGTH) {
        memcpy(text, id.data(), id.size());
        if (Class_PackInstanceId(text, packed)) {
            memcpy(&key.high, packed, 8);
            memcpy(&key.low, packed + 8, 8);
            return key;
        }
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

TaskRecord *FindTask(std::string_view id) {
    std::optional<TaskKey> key = KeyOf(id, false);
    if (!key)
        return nullptr;
    auto found = gRegistry.tasks.find(*key);
    return found != gRegistry.tasks.end() ? &found->second : nullptr;
}

// The record of a task, made when missing (one reference of its other id held by the record).
TaskRecord &AddTask(std::string_view id, TaskKey *keyOut) {
    const TaskKey key = *KeyOf(id, true);
    auto [at, added] = gRegistry.tasks.try_emplace(key);
    if (!added)
        DropKey(key);
    *keyOut = key;
    return at->second;
}

// Lets a record go once it neither runs nor is filed under a workflow.
void ForgetIfEmpty(std::unordered_map<TaskKey, TaskRecord, TaskKeyHash>::iterator at) {
    if (at->second.name != Filing::None || at->second.workflow != 0)
        return;
    const TaskKey key = at->first;
    gRegistry.tasks.erase(at);
    DropKey(key);
}

void Unfile(std::unordered_map<TaskKey, TaskRecord, TaskKeyHash>::iterator at) {
    gRegistry.workflowIds.Drop(at->second.workflow);
    at->second.workflow = 0;
    ForgetIfEmpty(at);
}

const std::string *TaskWorkflow(std::string_view taskId) {
    const TaskRecord *record = FindTask(taskId);
    return record != nullptr && record->workflow != 0 ? &gRegistry.workflowIds.Text(record->workflow) : nullptr;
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
    TaskKey key;
    TaskRecord &record = AddTask(target, &key);
    const Filing filing = StringView_EqualNoCase(*name, "global") ? Filing::NamedGlobal : Filing::Named;
    if (record.name == Filing::None)
        record.name = filing;
    else
        gRegistry.moreFilings[key].push_back(filing);
    if (filing == Filing::Named)
        gRegistry.namedNonGlobal++;
    const uint32_t filed = gRegistry.workflowIds.Add(workflow);
    gRegistry.workflowIds.Drop(record.workflow);
    record.workflow = filed;
    auto tasks = Find(gRegistry.workflowTasks, workflow);
    if (tasks == gRegistry.workflowTasks.end()) {
        gRegistry.workflowTasks.emplace_back(workflow, std::vector<TaskKey>());
        tasks = std::prev(gRegistry.workflowTasks.end());
    }
    gRegistry.otherIds.Retain(key.other);
    tasks->second.push_back(key);
    return true;
}

bool OnTaskComplete(void *, const char *, const char *, const char *target, Dictionary *) {
    if (target == nullptr)
        return true;
    std::optional<TaskKey> key = KeyOf(target, false);
    auto at = key ? gRegistry.tasks.find(*key) : gRegistry.tasks.end();
    if (at == gRegistry.tasks.end() || at->second.name == Filing::None)
        return true;
    if (at->second.name == Filing::Named)
        gRegistry.namedNonGlobal--;
    at->second.name = Filing::None;
    auto more = gRegistry.moreFilings.find(at->first);
    if (more != gRegistry.moreFilings.end()) {
        at->second.name = more->second.front();
        more->second.erase(more->second.begin());
        if (more->second.empty())
            gRegistry.moreFilings.erase(more);
    }
    ForgetIfEmpty(at);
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
        std::vector<TaskKey> started = std::move(tasks->second);
        gRegistry.workflowTasks.erase(tasks);
        for (const TaskKey &key : started) {
            auto at = gRegistry.tasks.find(key);
            if (at != gRegistry.tasks.end() && at->second.workflow != 0)
                Unfile(at);
            DropKey(key);
        }
    }
    if (IsRemote(info)) {
        std::optional<TaskKey> key = KeyOf(*workflow, false);
        auto at = key ? gRegistry.tasks.find(*key) : gRegistry.tasks.end();
        if (at != gRegistry.tasks.end() && at->second.workflow != 0)
            Unfile(at);
    }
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
    const TaskKey last = tasks->second.back();
    for (const auto &[workflow, task] : gRegistry.workflowParents)
        if (KeyOf(task, false) == last) {
            if (workflow.empty())
                return false;
            Str_CopyView(buffer, workflow, size);
            return size > workflow.size();
        }
    return false;
}
