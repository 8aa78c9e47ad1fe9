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

// Ids compare without regard to ASCII case: the hashed maps are keyed by the lower-cased id, the ordered ones are
// searched with Str_EqualNoCase. Workflows are few, tasks may be many.
struct Registry {
    // task id -> task name; a task may be filed more than once.
    std::unordered_multimap<std::string, std::string> taskNames;
    size_t namedNonGlobal = 0; // entries of taskNames whose name is not "global"
    // task id -> workflow id
    std::unordered_map<std::string, std::string> taskWorkflows;
    // workflow id -> id of the task that runs it, in order of recording
    std::vector<std::pair<std::string, std::string>> workflowParents;
    // workflow id -> ids of the tasks it started, in order of start
    std::vector<std::pair<std::string, std::vector<std::string>>> workflowTasks;
    bool observing = false;
};

Registry gRegistry;
// The runtime's record of a finished task; it reads the task, which this registry does not.
void (*gTaskEndRecorder)(Task *task) = nullptr;

std::string Key(std::string_view id) {
    return Str_ToLowerCopy(id);
}

bool IsGlobalName(const std::string &name) {
    return StringView_EqualNoCase(name, "global");
}

template <typename Value>
typename std::vector<std::pair<std::string, Value>>::iterator Find(std::vector<std::pair<std::string, Value>> &list,
                                                                   std::string_view id) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (StringView_EqualNoCase(it->first, id))
            return it;
    return list.end();
}

const std::string *TaskWorkflow(std::string_view taskId) {
    auto found = gRegistry.taskWorkflows.find(Key(taskId));
    return found != gRegistry.taskWorkflows.end() ? &found->second : nullptr;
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
    const std::string key = Key(target);
    gRegistry.taskNames.emplace(key, *name);
    if (!IsGlobalName(*name))
        gRegistry.namedNonGlobal++;
    std::string workflow = StringOf(info, "workflow").value_or("");
    // A task filed as the workflow is a task that runs this one: its own workflow is meant.
    if (const std::string *outer = TaskWorkflow(workflow))
        workflow = *outer;
    gRegistry.taskWorkflows[key] = workflow;
    auto tasks = Find(gRegistry.workflowTasks, workflow);
    if (tasks == gRegistry.workflowTasks.end()) {
        gRegistry.workflowTasks.emplace_back(workflow, std::vector<std::string>());
        tasks = std::prev(gRegistry.workflowTasks.end());
    }
    tasks->second.emplace_back(target);
    return true;
}

bool OnTaskComplete(void *, const char *, const char *, const char *target, Dictionary *) {
    if (target == nullptr)
        return true;
    auto found = gRegistry.taskNames.find(Key(target));
    if (found != gRegistry.taskNames.end()) {
        if (!IsGlobalName(found->second))
            gRegistry.namedNonGlobal--;
        gRegistry.taskNames.erase(found);
    }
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
        for (const std::string &task : tasks->second)
            gRegistry.taskWorkflows.erase(Key(task));
        gRegistry.workflowTasks.erase(tasks);
    }
    if (IsRemote(info))
        gRegistry.taskWorkflows.erase(Key(*workflow));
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
    const std::string &last = tasks->second.back();
    for (const auto &[workflow, task] : gRegistry.workflowParents)
        if (StringView_EqualNoCase(task, last)) {
            if (workflow.empty())
                return false;
            Str_CopyView(buffer, workflow, size);
            return size > workflow.size();
        }
    return false;
}
