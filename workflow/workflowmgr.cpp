// The workflow manager: adding workflows, actions with their queues, limits and dependencies, the available actions
// of each workflow, flow control, unloading, and the per-tick pass with its progress and notifications.
#include "workflow/workflowmgr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/interopcallback.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/platform-machine.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "workflow/dependencychain.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// Serves as the sender of the notifications the manager fires, as the "type" of the unload message
// and as the name its verbose flag is looked up by, so changing it changes what pages must listen
// for.
constexpr const char *kSender = "WorkflowManager";
constexpr const char *kState = "state";
constexpr const char *kUnload = "unload";
// The manager's own delayed tell of an add that joined a run (not one of the notifications pages hear).
constexpr const char *kJoinSender = "WorkflowManagerAdd";
// The errors a failed "state" reports to say what the product needs; they steer the available actions and are
// never relayed as task errors.
constexpr const char *kApplicationErrors[] = {"Application_NotInstalled", "Application_RepairRequired",
                                              "Application_UpdateRequired"};
// In seconds. WorkflowManager_SetStateInterval raises smaller values to this, except -1, which
// passes through and switches the periodic check off.
constexpr int32_t kMinimumStateInterval = 30;

// One queued action: the workflow, the action and the macros it is to be given (owned; null for none).
struct QueuedAction {
    // An instance id rather than a pointer, so a waiting entry keeps no workflow alive; WorkflowOf
    // looks the object up again when the entry's turn comes.
    std::string workflow;
    std::string name;
    Dictionary *arguments = nullptr;
};

// The page callback of one add request, kept until the run it started announces its workflow.
struct AddRequest {
    // Holds a reference of its own, taken in WorkflowManager_Add and given back in DropAddRequest.
    InteropCallback *callback;
};

// A run an add started, from the add until the run ends (its workflow begins to unload, its document could not be
// had, or the run stops). An add of the same request meanwhile joins it instead of starting a second run into the
// same place: its callback is told of this run's workflow, whose progress and outcome every page hears.
struct AddedRun {
    std::string key;                       // the request as compact JSON, without its callback id
    std::string requester;                 // the target of its WorkflowRun/Start, back as "arguments.workflow"
    std::string callbackId;                // the id its own callback is told under
    Dictionary *arrival = nullptr;         // the run's RunStart info, once its workflow exists
    std::vector<InteropCallback *> joined; // callbacks of the adds that joined, not told yet
};

// An available-action entry: a List of names, or none (Null) while an action runs.
using Available = std::optional<std::vector<std::string>>;

// A map that keeps insertion order, which decides the order of status output and which match is
// found first. Nothing here enforces unique keys: code that wants them calls Find before
// appending. Lookups are linear.
template <typename V> using Ordered = std::vector<std::pair<std::string, V>>;

// The pointer goes into the vector's storage, so it is good only until the next insertion into or
// removal from that map. Null when the key is absent.
template <typename V> V *Find(Ordered<V> &map, std::string_view key) {
    for (auto &[k, v] : map)
        if (k == key)
            return &v;
    return nullptr;
}

// Removes the first match and stops there, because the erase invalidates the iterator.
template <typename V> bool Erase(Ordered<V> &map, std::string_view key) {
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it->first == key) {
            map.erase(it);
            return true;
        }
    return false;
}

} // namespace

// All state of the manager, in one process-wide instance reached through Record(). The Class
// functions are handed the record's own address, so the header has to stay the first member.
struct WorkflowManagerRecord {
    Class header{};
    // Task id to the accumulated record that is relayed to pages. The dictionaries are owned here
    // and released when the task completes, on unsubscribing or on reset.
    Ordered<Dictionary *> tasks;
    // Empty while no callback waits for the unload to finish; ReleaseWorkflow tests this before it
    // sends the completion.
    std::string unloadCallbackId;
    // -1 means no limit. The limit covers actions other than "state", which have the separate
    // limit below.
    int32_t maximumActiveTasks = -1;
    int32_t maximumActiveStateTasks = 4;
    // Instance ids of the workflows taken up in OnRunStart. An id in this list stands for one
    // reference on its workflow, so removing an id goes together with a release.
    std::vector<std::string> workflows;
    std::vector<QueuedAction> queued;
    std::string queueTaskNames = WORKFLOWMANAGER_QUEUE_TASK_NAMES;
    // Workflow id to the queueable action it is running, at most one per workflow. Actions that
    // are not in queueTaskNames never get in, so they use up no limit.
    Ordered<std::string> active;
    // Progress of workflows that run an action named in progressTaskNames. An entry begins at 0 in
    // StartAction, is updated by task status and disappears when the action completes.
    Ordered<double> progressByWorkflow;
    std::string progressTaskNames = WORKFLOWMANAGER_PROGRESS_TASK_NAMES;
    int32_t stateInterval = 0;
    double lastStateTime = 0;
    Ordered<Available> available;
    // What was available just before the current action began. OnEventStart has to save it because
    // it then clears the live entry; UpdateAvailable reads it to decide whether "update" is
    // offered again after a repair.
    Ordered<std::vector<std::string>> availableAtStart;
    double lastUpdateTime = 0;
    int32_t progress = 0;
    // Workflow id to the queueable action that failed last. Starting an action or completing a
    // queueable one successfully removes the entry, and while it exists the workflow no longer
    // blocks its dependents.
    Ordered<std::string> failed;
    // Workflow instance id to the id given in the add request. The dependency chain speaks in
    // added ids and the other maps in instance ids, so this is the bridge between the two.
    Ordered<std::string> workflowId;
    // Actions queued on a workflow because another one depends on it. They are kept apart so that
    // UpdateProgress can serve them before the ordinary queue.
    std::vector<QueuedAction> queuedDependencies;
    std::string dependencyTaskNames = WORKFLOWMANAGER_DEPENDENCY_TASK_NAMES;
    // Exists only between Subscribe and Unsubscribe, hence the null tests wherever it is used.
    DependencyChain *chain = nullptr;
    void *filterUser = nullptr;
    WorkflowManagerUrlFilter filter = nullptr;
    std::vector<AddRequest *> addRequests;
    std::vector<std::unique_ptr<AddedRun>> runs;
    bool verbose = false;
    // Set by whatever alters the state pages see. It lets the next UpdateProgress run before its
    // one second is over and makes that pass fire a status.
    bool changed = false;
    bool flowControl = true;
    bool autoStart = true;
    bool autoPreventSystemSleep = true;
    bool unloading = false;
    // True from the first active action other than "state" until the last one ends with the queue
    // empty; it pairs the "Activate" and "Deactivate" notifications.
    bool activated = false;
    bool initialised = false;
    bool subscribed = false;
    bool flowControlInstalled = false;
    bool keptAwake = false;
};

namespace {

// The record has static storage and must not be freed, so the last release merely clears the
// caller's pointer.
void NoDelete(void **object) {
    *object = nullptr;
}

// The record and its one-time Class_Construct are both function-local statics: the first caller
// builds them, whatever the order of start-up.
WorkflowManagerRecord &Record() {
    static WorkflowManagerRecord record;
    static const bool constructed = [] {
        Class_Construct(&record, WORKFLOWMANAGER_CLASS_ID, NoDelete);
        return true;
    }();
    (void)constructed;
    return record;
}

// Observers receive the record as an untyped pointer; the class tag is checked before the cast so
// that a wrong registration shows up here and not as damaged state.
WorkflowManagerRecord &Checked(void *user) {
    CHECK_POINTER(user);
    CHECK_TAG(user, WORKFLOWMANAGER_CLASS_ID, Class_GetClassId(user));
    return *static_cast<WorkflowManagerRecord *>(user);
}

const char *ManagerId() {
    return Record().header.InstanceId;
}

const char *Id(Workflow *workflow) {
    return Class_ConvertToInstanceId(workflow);
}

// Turns an id into a live workflow, or null when the id is empty, names no object or names an
// object of another class. Since ids are stored here in many places and may outlive their
// workflow, callers have to handle null.
Workflow *WorkflowOf(std::string_view id) {
    if (id.empty())
        return nullptr;
    const std::string text(id);
    void *object = Class_ConvertFromInstanceId(text.c_str());
    return Workflow_IsWorkflow(object) ? static_cast<Workflow *>(object) : nullptr;
}

// A missing key reads as DictionaryType_Unknown, so callers can compare types without a separate
// test for presence.
uint32_t TypeOf(Dictionary *dict, const char *key) {
    uint32_t type = DictionaryType_Unknown;
    return Dictionary_GetTypeByKey(dict, key, &type) ? type : DictionaryType_Unknown;
}

bool InList(const std::string &list, const std::string &name) {
    return Str_ListContains(list.c_str(), ',', name.c_str());
}

bool IsQueueable(const std::string &name) {
    return InList(Record().queueTaskNames, name);
}

// The action in force's limit and count.
std::pair<int32_t, int32_t> LimitOf(const std::string &name) {
    // "state" actions are counted and limited apart from the others, so checks never use up room
    // for real work. With the initial settings and two checks and one install running, "state"
    // gives {4, 2} and "install" gives {-1, 1}.
    if (name == kState)
        return {Record().maximumActiveStateTasks, WorkflowManager_CountActiveStateActions()};
    return {Record().maximumActiveTasks, WorkflowManager_CountActiveActions()};
}

void SetKeepAwake(bool on) {
    WorkflowManagerRecord &m = Record();
    // Calls to the platform are made only on a change, so on and off stay paired however often
    // either is asked for.
    if (m.keptAwake == on)
        return;
    m.keptAwake = on;
    Platform_SetKeepAwake(on);
}

// ---- Available actions ---------------------------------------------------------------------------------------------

Available &AvailableEntry(const std::string &workflow) {
    // Finds the entry or creates one in the "none" form. The reference points into a vector and is
    // invalid once another workflow's entry is added.
    WorkflowManagerRecord &m = Record();
    if (Available *entry = Find(m.available, workflow))
        return *entry;
    m.available.emplace_back(workflow, std::nullopt);
    m.changed = true;
    return m.available.back().second;
}

void ClearAvailable(const std::string &workflow) {
    Available &entry = AvailableEntry(workflow);
    // "None" differs from an empty list: none is reported as null while an action runs, an empty
    // list means that nothing is on offer. An entry already at none is left alone, so no needless
    // status is fired.
    if (entry) {
        entry.reset();
        Record().changed = true;
    }
}

bool HasAvailable(const std::string &workflow, const std::string &name) {
    Available *entry = Find(Record().available, workflow);
    return entry != nullptr && *entry && std::find((*entry)->begin(), (*entry)->end(), name) != (*entry)->end();
}

// Adds or removes one name, never leaving a duplicate. An entry at none becomes a list first, even
// when the name is to be absent. The changed flag is raised only when the list itself gained or
// lost the name.
void SetAvailable(const std::string &workflow, const std::string &name, bool present) {
    Available &entry = AvailableEntry(workflow);
    if (!entry)
        entry.emplace();
    auto it = std::find(entry->begin(), entry->end(), name);
    if (present && it == entry->end())
        entry->push_back(name);
    else if (!present && it != entry->end())
        entry->erase(it);
    else
        return;
    Record().changed = true;
}

// ---- Queues --------------------------------------------------------------------------------------------------------

bool IsQueuedIn(const std::vector<QueuedAction> &queue, const std::string &workflow) {
    return std::any_of(queue.begin(), queue.end(), [&](const QueuedAction &a) { return a.workflow == workflow; });
}

// The first dependency id of the workflow's added id, and the workflow id that was added under it.
std::string DependencyWorkflowOf(const std::string &workflow) {
    // Goes from instance id to added id, through the chain to the dependency's added id, and back
    // to an instance id. If w1 was added as "a", w2 as "b", and "b" depends on "a", then w2 gives
    // w1. The result is empty when any step finds nothing, for instance when the dependency has
    // not been added yet.
    WorkflowManagerRecord &m = Record();
    const std::string *added = Find(m.workflowId, workflow);
    const char *dependency = nullptr;
    if (added == nullptr || m.chain == nullptr || !DependencyChain_Get(m.chain, added->c_str(), &dependency))
        return {};
    for (const auto &[id, name] : m.workflowId)
        if (name == dependency)
            return id;
    return {};
}

// A workflow waits while the workflow it depends on is queued or active and has not failed.
bool IsBlocked(const std::string &workflow) {
    WorkflowManagerRecord &m = Record();
    const std::string dependency = DependencyWorkflowOf(workflow);
    if (dependency.empty())
        return false;
    // Both queues count, as does a running action. A dependency that has finished is in none of
    // the three places and so stops holding its dependents back.
    const bool busy = IsQueuedIn(m.queued, dependency) || IsQueuedIn(m.queuedDependencies, dependency) ||
                      Find(m.active, dependency) != nullptr;
    return busy && Find(m.failed, dependency) == nullptr;
}

// Puts a copy of the action at the end of the given queue and tells pages that the workflow is
// waiting. Nothing starts here; StartNextQueued takes entries out again.
void QueueAction(Workflow *workflow, const std::string &name, Dictionary *arguments,
                 std::vector<QueuedAction> &queue) {
    WorkflowManagerRecord &m = Record();
    const std::string id = Id(workflow);
    // A repeat of the workflow's first entry in this queue is dropped along with its new
    // arguments. The search ends at that first entry, so a different action is appended behind it.
    for (const QueuedAction &entry : queue)
        if (entry.workflow == id) {
            if (entry.name == name)
                return;
            break;
        }
    // Withdraws the action from the offer while it waits. PropagateVisit also relies on this: it
    // queues only actions that are still available, so a dependency shared by several workflows is
    // not queued again for each of them.
    SetAvailable(id, name, false);
    LOG_DEBUG("WorkflowManager - Task Queue - %s - Wait - %s", id.c_str(), name.c_str());
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "queued", true);
    Dictionary_SetBooleanByKey(info, "queuedDependencies", IsQueuedIn(m.queuedDependencies, DependencyWorkflowOf(id)));
    NotificationCenter_FireAfterDelay("Workflow", "Status", id.c_str(), 0, info);
    Dictionary_Release(&info);
    QueuedAction action{id, name, nullptr};
    // The entry gets its own dictionary because the caller may release its arguments long before
    // the action starts. StartNextQueued or FreeQueue releases the copy.
    if (arguments != nullptr) {
        action.arguments = Dictionary_Create();
        Dictionary_Merge(action.arguments, arguments, DictionaryMerge_Overwrite);
    }
    queue.push_back(std::move(action));
    m.changed = true;
}

void FreeQueue(std::vector<QueuedAction> &queue) {
    for (QueuedAction &action : queue)
        if (action.arguments != nullptr)
            Dictionary_Release(&action.arguments);
    queue.clear();
}

// Starts at most one entry, the first that qualifies, and reports whether one was taken. With
// stateOnly it considers "state" entries alone, without it all the others, so one queue can serve
// both limits. Entries passed over keep their place.
bool StartNextQueued(std::vector<QueuedAction> &queue, bool skipBlocked, bool stateOnly) {
    for (size_t i = 0; i < queue.size(); i++) {
        QueuedAction &entry = queue[i];
        if ((entry.name == kState) != stateOnly)
            continue;
        if (skipBlocked && IsBlocked(entry.workflow))
            continue;
        Workflow *workflow = WorkflowOf(entry.workflow);
        if (workflow == nullptr)
            continue;
        // The entry is moved out and erased before the action runs, because RunAction may append
        // to the same queue and because the reference is dead after the erase.
        QueuedAction taken = std::move(entry);
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
        Record().changed = true;
        // Dependencies are not followed here: that was done when the action was first asked for.
        // RunAction checks the limit again and may put the action back at the end of the queue.
        WorkflowManager_RunAction(workflow, taken.name.c_str(), taken.arguments, true, false);
        if (taken.arguments != nullptr)
            Dictionary_Release(&taken.arguments);
        return true;
    }
    return false;
}

// ---- Dependencies --------------------------------------------------------------------------------------------------

struct Propagation {
    std::string action;
    bool queuedAny = false;
};

// Called by the chain walk for each dependency's added id. It takes the first workflow added under
// that id that offers the action, queues the action there without arguments and returns true;
// false means that nothing was queued.
bool PropagateVisit(void *user, const char *dependencyId) {
    Propagation *p = static_cast<Propagation *>(user);
    WorkflowManagerRecord &m = Record();
    for (const auto &[id, name] : m.workflowId) {
        if (name != dependencyId || !HasAvailable(id, p->action))
            continue;
        Workflow *workflow = WorkflowOf(id);
        if (workflow == nullptr)
            continue;
        LOG_DEBUG("WorkflowManager - Dependency - Queue - %s -  %s (%s)", dependencyId, id.c_str(), p->action.c_str());
        QueueAction(workflow, p->action, nullptr, m.queuedDependencies);
        return true;
    }
    return false;
}

// Queues the action on the workflows the given one depends on; true when a direct dependency took it.
bool Propagate(Workflow *workflow, const std::string &action, int32_t mode) {
    WorkflowManagerRecord &m = Record();
    // The walk needs the added id, so a workflow that did not come through an add with an id has
    // no dependencies to propagate to.
    const std::string *added = Find(m.workflowId, std::string(Id(workflow)));
    if (added == nullptr || m.chain == nullptr)
        return false;
    Propagation p{action, false};
    return DependencyChain_Walk(m.chain, added->c_str(), DependencyChain_Dependencies, mode, &p, PropagateVisit) > 0;
}

// ---- Starting actions ----------------------------------------------------------------------------------------------

void StartAction(Workflow *workflow, const std::string &name, Dictionary *arguments) {
    WorkflowManagerRecord &m = Record();
    const std::string id = Id(workflow);
    // Taken before the action enters the active map, so that the step from none to one can be
    // recognised below.
    const int32_t before = WorkflowManager_CountActiveActions();
    // A new attempt wipes the earlier failure, so dependents wait for this workflow again while it
    // runs.
    Erase(m.failed, id);
    const bool queueable = IsQueueable(name);
    if (queueable) {
        if (std::string *entry = Find(m.active, id))
            *entry = name;
        else
            m.active.emplace_back(id, name);
        m.changed = true;
        const auto [limit, count] = LimitOf(name);
        LOG_DEBUG("WorkflowManager - Task Queue - %s - Ready - %s (%d/%d)", id.c_str(), name.c_str(), count, limit);
        ClearAvailable(id);
    } else {
        // These two clear the offer even when the configured queue names leave them out. Other
        // actions outside the queue leave it as it is until their start event arrives.
        if (name == kState || name == kUnload)
            ClearAvailable(id);
        LOG_DEBUG("WorkflowManager - Task Queue - %s - Ready - %s", id.c_str(), name.c_str());
    }
    // Only the step from zero counts: a first install finds before at 0 and activates the manager,
    // a second one finds 1 and does not. "state" is left out, so periodic checks neither keep the
    // machine awake nor announce activity.
    if (!m.activated && before == 0 && queueable && name != kState) {
        LOG_DEBUG("WorkflowManager - Activate - %d->%d", before, WorkflowManager_CountActiveActions());
        if (m.autoPreventSystemSleep)
            SetKeepAwake(true);
        m.activated = true;
        NotificationCenter_Fire(kSender, "Activate", ManagerId(), nullptr);
    }
    // Restarts the figure at 0 so that the end value of an earlier action does not count in the
    // average. The test of the active map keeps actions outside the queue from leaving an entry
    // that OnEventComplete would not remove.
    if (InList(m.progressTaskNames, name) && Find(m.active, id) != nullptr) {
        if (double *value = Find(m.progressByWorkflow, id))
            *value = 0;
        else
            m.progressByWorkflow.emplace_back(id, 0);
    }
    Workflow_QueueTaskWithArgs(workflow, name.c_str(), arguments, nullptr, nullptr, nullptr);
}

// ---- Completion messages -------------------------------------------------------------------------------------------

void SendUnloadCompletion() {
    WorkflowManagerRecord &m = Record();
    if (InteropCallback *callback = Interop_FindCallback(m.unloadCallbackId.c_str())) {
        Dictionary *message = Dictionary_Create();
        Dictionary_SetStringByKey(message, "callbackId", m.unloadCallbackId.c_str());
        Dictionary_SetStringByKey(message, "type", kSender);
        Dictionary_SetStringByKey(message, "sender", ManagerId());
        Dictionary_AddChildDictionary(message, "info", nullptr);
        InteropCallback_Invoke(callback, message);
        Dictionary_Release(&message);
        // Gives back the reference that WorkflowManager_Unload took to keep the callback alive
        // until now.
        InteropCallback_Release(&callback);
    }
    m.unloadCallbackId.clear();
    m.unloading = false;
}

// ---- Available actions after an action ---------------------------------------------------------------------------

bool HasError(Dictionary *info, const char *id) {
    Dictionary *errors = nullptr;
    if (info == nullptr || !Dictionary_GetListByKey(info, "errors", &errors))
        return false;
    bool found = false;
    // Returning false ends the walk at the first match.
    Dictionary_ForEachString(errors, [&](const std::string &text) {
        found = found || text == id;
        return !found;
    });
    return found;
}

// Recomputes what a workflow offers from the action that just ended and its outcome. An action is
// offered only if the workflow defines a task for it. Names are compared exactly, and an action
// not listed here leaves the offer alone.
void UpdateAvailable(Workflow *workflow, Dictionary *info, const std::string &name, bool successful) {
    const std::string id = Id(workflow);
    const auto defines = [&](const char *action) { return Workflow_HasTaskDefinition(workflow, action); };
    // The five actions in order: install, uninstall, update, repair, launch.
    struct Set {
        bool install, uninstall, update, repair, launch;
    };
    std::optional<Set> set;
    if (name == kState) {
        // A successful check means that the product is present and current, so neither install nor
        // update is offered.
        if (successful) {
            set = Set{false, defines("uninstall"), false, defines("repair"), defines("launch")};
        } else {
            // A failed check is judged by its error ids, in this order: not installed offers
            // install; repair required offers uninstall and repair; update required offers
            // uninstall, update and repair. Without an error list nothing can be concluded and the
            // offer stays as it was.
            Dictionary *errors = nullptr;
            if (info == nullptr || !Dictionary_GetListByKey(info, "errors", &errors))
                return;
            if (HasError(info, kApplicationErrors[0])) {
                set = Set{defines("install"), false, false, false, false};
            } else if (HasError(info, kApplicationErrors[1])) {
                set = Set{false, defines("uninstall"), false, defines("repair"), false};
            } else if (HasError(info, kApplicationErrors[2])) {
                set = Set{false, defines("uninstall"), defines("update"), defines("repair"), false};
            } else {
                // The check failed for a reason that says nothing about the product, so the check
                // itself is offered again.
                SetAvailable(id, kState, true);
                return;
            }
        }
    } else if (name == "install") {
        set = successful ? Set{false, defines("uninstall"), false, defines("repair"), defines("launch")}
                         : Set{defines("install"), false, false, false, false};
    } else if (name == "uninstall") {
        set = successful ? Set{defines("install"), false, false, false, false}
                         : Set{false, defines("uninstall"), false, defines("repair"), false};
    } else if (name == "update") {
        set = successful ? Set{false, defines("uninstall"), false, defines("repair"), defines("launch")}
                         : Set{false, defines("uninstall"), defines("update"), false, false};
    } else if (name == "repair") {
        // A repair does not tell whether an update is still due. The list saved at the start of
        // the action does: if "update" was on offer then, it is offered again now.
        const std::vector<std::string> *atStart = Find(Record().availableAtStart, id);
        const bool update = atStart != nullptr && std::find(atStart->begin(), atStart->end(), "update") != atStart->end();
        set = Set{false, defines("uninstall"), update, defines("repair"), successful && defines("launch")};
    } else if (name == "start") {
        set = Set{false, false, false, defines("repair"), successful && defines("launch")};
    } else if (name == "launch") {
        set = Set{false, defines("uninstall"), false, defines("repair"), defines("launch")};
    } else if (name == kUnload) {
        set = Set{false, false, false, false, false};
    } else {
        return;
    }
    // All five are set one by one, so names from an earlier state are removed as well as new ones
    // added. "state" goes too, since the outcome is now known.
    SetAvailable(id, "install", set->install);
    SetAvailable(id, "uninstall", set->uninstall);
    SetAvailable(id, "update", set->update);
    SetAvailable(id, "repair", set->repair);
    SetAvailable(id, "launch", set->launch);
    SetAvailable(id, kState, false);
}

// ---- Observers: runs and workflow events --------------------------------------------------------------------------

AddedRun *RunOf(Dictionary *info);
AddedRun *FindRun(bool (*matches)(const AddedRun &, std::string_view), std::string_view value);
bool ByWorkflow(const AddedRun &run, std::string_view workflow);
void EndRun(AddedRun *run);

// Takes a new workflow under management and, if an add started the run, keeps the run's
// information for the adds that join it.
bool OnRunStart(void *user, const char *, const char *, const char *, Dictionary *info) {
    WorkflowManagerRecord &m = Checked(user);
    if (info == nullptr)
        return true;
    // The first RunStart of a run is the one kept. It is copied because the notification's
    // dictionary is not ours to hold.
    if (AddedRun *run = RunOf(info); run != nullptr && run->arrival == nullptr) {
        run->arrival = Dictionary_Create();
        Dictionary_Merge(run->arrival, info, DictionaryMerge_Overwrite);
        if (!run->joined.empty())
            NotificationCenter_FireAfterDelay(kJoinSender, "Join", run->requester.c_str(), 0, nullptr);
    }
    // A run asked for at another elevation than this process has is not taken into the list here.
    // Without the argument the run counts as ours.
    bool elevated = false;
    if (Dictionary_GetBooleanByPath(info, "arguments.elevated", &elevated) &&
        elevated != Platform_IsProcessElevated())
        return true;
    const std::string id = Dictionary_GetOptionalStringByKey(info, "workflow").value_or("");
    Workflow *workflow = WorkflowOf(id);
    if (workflow == nullptr)
        return true;
    // The reference taken next belongs to this list entry; ReleaseWorkflow or Unsubscribe gives it
    // back.
    m.workflows.push_back(id);
    Workflow_AddRef(workflow);
    Available &entry = AvailableEntry(id);
    // An empty list, not none: no action is running, but nothing is known to be available until a
    // check has completed.
    entry.emplace();
    m.changed = true;
    return true;
}

bool OnRun(void *user, const char *, const char *, const char *, Dictionary *info) {
    WorkflowManagerRecord &m = Checked(user);
    // A run whose document could not be had waits for a retry that nothing asks for: a new add starts afresh.
    bool successful = true;
    // A missing "successful" counts as success; only an explicit false ends the run.
    if (info != nullptr && Dictionary_GetBooleanByKey(info, "successful", &successful) && !successful)
        EndRun(RunOf(info));
    // Restarts the interval, so a periodic check does not follow right after a run.
    if (m.stateInterval > 0)
        m.lastStateTime = Time_GetMonotonic();
    return true;
}

bool OnEventStart(void *user, const char *, const char *, const char *, Dictionary *info) {
    WorkflowManagerRecord &m = Checked(user);
    if (info == nullptr)
        return true;
    const std::string id = Dictionary_GetOptionalStringByKey(info, "workflow").value_or("");
    const std::string name = Dictionary_GetOptionalStringByKey(info, "name").value_or("");
    if (id.empty())
        return true;
    // Once unloading begins the workflow can no longer serve a later add of the same request, so
    // that add has to start a new run.
    if (StringView_EqualNoCase(name, kUnload))
        EndRun(FindRun(ByWorkflow, id));
    // Takes back the "queued": true that QueueAction announced, but only when the event belongs to
    // the action the manager itself has active.
    if (const std::string *active = Find(m.active, id); active != nullptr && StringView_EqualNoCase(*active, name))
        NotificationCenter_FireAfterDelayWithJSON("Workflow", "Status", id.c_str(), 0, "{\"queued\": false}");
    // The order matters: the list is copied to availableAtStart before ClearAvailable wipes it.
    Available &entry = AvailableEntry(id);
    std::vector<std::string> copy = entry ? *entry : std::vector<std::string>{};
    if (std::vector<std::string> *atStart = Find(m.availableAtStart, id))
        *atStart = std::move(copy);
    else
        m.availableAtStart.emplace_back(id, std::move(copy));
    ClearAvailable(id);
    return true;
}

// True if the name stands in the list in any of its three forms: plain, with "!" or with "~".
// WorkflowManager_RunAction gives the prefixes their meaning.
bool IsDependencyAction(const std::string &name) {
    const std::string &list = Record().dependencyTaskNames;
    return InList(list, name) || InList(list, "!" + name) || InList(list, "~" + name);
}

struct FailedDependents {
    std::string name;
};

// Called for each dependent of a workflow whose action failed. It removes the dependent's first
// entry from the ordinary queue, reports a dependency failure on it and works out its offer as if
// the same action had failed there: after a failed "install" the dependent offers "install" again,
// if it defines it.
bool FailDependent(void *user, const char *dependentId) {
    FailedDependents *f = static_cast<FailedDependents *>(user);
    WorkflowManagerRecord &m = Record();
    for (const auto &[id, added] : m.workflowId) {
        if (added != dependentId)
            continue;
        LOG_DEBUG("WorkflowManager - Failed Dependent - Queue - %s -  %s (%s)", dependentId, id.c_str(),
                  f->name.c_str());
        // The arguments are released before the erase because the entry owns them, and the loop
        // ends there because the iterator is no longer valid.
        for (auto it = m.queued.begin(); it != m.queued.end(); ++it)
            if (it->workflow == id) {
                if (it->arguments != nullptr)
                    Dictionary_Release(&it->arguments);
                m.queued.erase(it);
                m.changed = true;
                break;
            }
        if (Workflow *workflow = WorkflowOf(id)) {
            Workflow_ReportError(workflow, "Task_Error_DependencyFailure");
            UpdateAvailable(workflow, nullptr, f->name, false);
        }
        return true;
    }
    return false;
}

// Closes the books on an action: removes it from the active map, deactivates the manager if it was
// the last, recomputes the offer and records success or failure for the dependents.
bool OnEventComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
    WorkflowManagerRecord &m = Checked(user);
    if (info == nullptr)
        return true;
    const std::string id = Dictionary_GetOptionalStringByKey(info, "workflow").value_or("");
    const std::string name = Dictionary_GetOptionalStringByKey(info, "name").value_or("");
    bool successful = false;
    Dictionary_GetBooleanByKey(info, "successful", &successful);
    if (id.empty())
        return true;
    if (std::string *active = Find(m.active, id)) {
        if (StringView_EqualNoCase(*active, name)) {
            const int32_t before = WorkflowManager_CountActiveActions();
            // A copy, because the erase on the next line invalidates the pointer into the map.
            const std::string was = *active;
            Erase(m.active, id);
            m.changed = true;
            if (InList(m.progressTaskNames, was))
                Erase(m.progressByWorkflow, id);
            const auto [limit, count] = LimitOf(name);
            LOG_DEBUG("WorkflowManager - Task Queue - %s - Complete - %s (%d/%d)", id.c_str(), name.c_str(), count,
                      limit);
            const int32_t after = WorkflowManager_CountActiveActions();
            // The counterpart of the activation in StartAction. A finished "state" does not get
            // here, since it leaves the count as it was. Waiting entries in the ordinary queue
            // keep the manager active, so it does not switch off and on between two queued
            // installs.
            if (before > 0 && after == 0 && m.queued.empty()) {
                NotificationCenter_FireAfterDelay(kSender, "Deactivate", ManagerId(), 0, nullptr);
                LOG_DEBUG("WorkflowManager - Deactivate - %d->%d (queued %d)", before, after,
                          static_cast<int>(m.queued.size()));
                m.activated = false;
                if (m.autoPreventSystemSleep)
                    SetKeepAwake(false);
            }
            LOG_DEBUG("WorkflowManager - Task Queue - %s - Ready - %s (%d/%d)", id.c_str(), name.c_str(), count,
                      limit);
        }
    }
    Workflow *workflow = WorkflowOf(id);
    // OnEventStart had set the offer to none; this fills it again from the outcome.
    if (workflow != nullptr)
        UpdateAvailable(workflow, info, name, successful);
    if (IsQueueable(name)) {
        if (successful) {
            Erase(m.failed, id);
        } else {
            // Recorded before the walk over the dependents; from here on IsBlocked no longer holds
            // them back for this workflow.
            if (std::string *entry = Find(m.failed, id))
                *entry = name;
            else
                m.failed.emplace_back(id, name);
            const std::string *added = Find(m.workflowId, id);
            if (IsDependencyAction(name) && added != nullptr && m.chain != nullptr) {
                FailedDependents f{name};
                DependencyChain_Walk(m.chain, added->c_str(), DependencyChain_Dependents, DependencyChain_VisitLast,
                                     &f, FailDependent);
            }
        }
    }
    return true;
}

// ---- Flow control ----------------------------------------------------------------------------------------------------

void UnloadWorkflow(Workflow *workflow) {
    // Several paths can ask for the same unload; the test keeps the task from being queued twice.
    if (!Workflow_IsTaskQueued(workflow, kUnload))
        Workflow_QueueTask(workflow, kUnload, nullptr, nullptr, nullptr);
}

// Gives up the manager's hold on a workflow. An id that is not in the list is ignored, so a
// repeated unload event cannot release twice. When the last one leaves and a callback is waiting,
// the unload is complete.
void ReleaseWorkflow(const std::string &id) {
    WorkflowManagerRecord &m = Record();
    auto it = std::find(m.workflows.begin(), m.workflows.end(), id);
    if (it == m.workflows.end())
        return;
    m.workflows.erase(it);
    if (Workflow *workflow = WorkflowOf(id))
        Workflow_Release(&workflow);
    if (m.workflows.empty() && !m.unloadCallbackId.empty())
        SendUnloadCompletion();
}

// Drives a workflow through its life by reacting to completed events. After "load" comes a check
// or a start, after "start" or "apply" an unload for workers and for workflows that are not
// global, and after "unload" the release. Remote events are skipped, as are events lacking a
// workflow, a name or an outcome.
bool OnFlowControl(void *user, const char *, const char *, const char *, Dictionary *info) {
    WorkflowManagerRecord &m = Checked(user);
    bool remote = false;
    if (info == nullptr || (Dictionary_GetBooleanByKey(info, "isRemote", &remote) && remote))
        return true;
    std::optional<std::string> id = Dictionary_GetOptionalStringByKey(info, "workflow");
    std::optional<std::string> name = Dictionary_GetOptionalStringByKey(info, "name");
    bool successful = false;
    if (!id || !name || !Dictionary_GetBooleanByKey(info, "successful", &successful))
        return true;
    Workflow *workflow = WorkflowOf(*id);
    if (workflow == nullptr)
        return true;
    const bool worker = WorkflowApp_IsWorker() || WorkflowApp_IsSelfUpdateWorker();
    const bool global = Workflow_IsGlobal(workflow);
    if (*name == "load") {
        // A workflow that failed to load, or one that finished loading while everything is being
        // unloaded, goes straight to "unload".
        if (!successful || m.unloading) {
            // Calls the task directly instead of WorkflowManager_RunAction, which refuses
            // everything while the manager is unloading.
            UnloadWorkflow(workflow);
        } else if (!global || worker) {
            // Queued on the workflow itself, past the manager's queue and limits.
            Workflow_QueueTask(workflow, WorkflowApp_IsSelfUpdateWorker() ? "apply" : "start", nullptr, nullptr,
                               nullptr);
        } else if (Workflow_HasTaskDefinition(workflow, kState)) {
            // Passing false for mayStart puts the check in the queue, where UpdateProgress starts
            // the checks within their limit. Loading ten workflows at once thus does not run ten
            // checks at once. "start" is chosen only for workflows without a "state" task, and
            // only with autoStart on.
            WorkflowManager_RunAction(workflow, kState, nullptr, false, true);
        } else if (Workflow_HasTaskDefinition(workflow, "start") && m.autoStart) {
            WorkflowManager_RunAction(workflow, "start", nullptr, false, true);
        }
    } else if (*name == "start" || *name == "apply") {
        if (worker || !global)
            UnloadWorkflow(workflow);
    } else if (*name == kUnload) {
        Workflow_Complete(workflow, nullptr);
        // A worker does not subscribe in WorkflowManager_Init, so OnRunStart takes no reference
        // there that would have to be given back.
        if (!WorkflowApp_IsWorker())
            ReleaseWorkflow(*id);
    }
    return true;
}

void InstallFlowControl(bool on) {
    WorkflowManagerRecord &m = Record();
    // Makes the call repeatable: the observer is never added twice, and it is removed only if it
    // was added.
    if (m.flowControlInstalled == on)
        return;
    m.flowControlInstalled = on;
    if (on)
        NotificationCenter_AddObserver("WorkflowEvent", "Complete", &m, OnFlowControl);
    else
        NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", &m, OnFlowControl);
}

// ---- Task relays ------------------------------------------------------------------------------------------------------

void RemoveApplicationErrors(Dictionary *record) {
    Dictionary *errors = nullptr;
    if (!Dictionary_GetListByKey(record, "errors", &errors))
        return;
    // Removal is repeated until the list reports no further match, so duplicates of an id go as
    // well.
    for (const char *id : kApplicationErrors)
        while (Dictionary_RemoveValue(errors, id)) {
        }
}

// The record of a task, created empty on first mention. It stays owned by the map.
Dictionary *TaskRecord(const std::string &taskId) {
    WorkflowManagerRecord &m = Record();
    if (Dictionary **found = Find(m.tasks, taskId))
        return *found;
    m.tasks.emplace_back(taskId, Dictionary_Create());
    return m.tasks.back().second;
}

// Merges the new information into the task's record and sends pages the whole record, so one
// message holds everything known so far. With intoStatus it goes into the child "status", which
// keeps status, error and warning fields apart from those of the task itself.
void RelayTask(const char *name, const std::string &taskId, Dictionary *info, bool intoStatus) {
    WorkflowManagerRecord &m = Record();
    Dictionary *record = TaskRecord(taskId);
    Dictionary *target = record;
    if (intoStatus)
        Dictionary_EnsureDictionaryByKey(record, "status", nullptr, &target);
    if (info != nullptr) {
        Dictionary_Merge(target, info, DictionaryMerge_Overwrite);
        Dictionary_RemoveKey(target, "isRemote");
    }
    RemoveApplicationErrors(target);
    if (std::optional<std::string> workflow =
            info != nullptr ? Dictionary_GetOptionalStringByKey(info, "workflow") : std::nullopt) {
        // The record is filed under the outermost workflow, the one pages know. If a nested
        // workflow reported, its own id is kept as "remoteWorkflow". When no outer one can be
        // found the reported id is used.
        char outermost[CLASS_INSTANCE_ID_SIZE] = {};
        const bool known = WorkflowApp_GetTaskWorkflow(taskId.c_str(), true, outermost, sizeof outermost);
        const std::string top = known && outermost[0] != '\0' ? std::string(outermost) : *workflow;
        Dictionary_SetStringByKey(record, "workflow", top.c_str());
        if (top != *workflow)
            Dictionary_SetStringByKey(record, "remoteWorkflow", workflow->c_str());
        Dictionary_SetStringByKey(record, "task", taskId.c_str());
    }
    // "Start" becomes "TaskStart", "Status" becomes "TaskStatus", and so on; these are the names
    // pages listen for.
    const std::string notification = std::string("Task") + name;
    if (m.verbose) {
        LOG_DEBUG("WorkflowManager - Task %s - %s", name, taskId.c_str());
        Dictionary_Dump(record);
    }
    NotificationCenter_Fire(kSender, notification.c_str(), ManagerId(), record);
}

bool OnTaskStart(void *user, const char *, const char *, const char *target, Dictionary *info) {
    Checked(user);
    RelayTask("Start", target != nullptr ? target : "", info, false);
    return true;
}

// Accepts only values stored as Float64. A key that is missing or has another type gives false and
// leaves the value as it was.
bool ReadNumber(Dictionary *info, const char *key, double *value) {
    return TypeOf(info, key) == DictionaryType_Float64 &&
           Dictionary_GetFloat64ByKey(info, key, value);
}

// Relays the status and takes the workflow's progress from it, preferring "aggregateProgress" and
// using "overallProgress" only when that is absent.
bool OnTaskStatus(void *user, const char *, const char *, const char *target, Dictionary *info) {
    WorkflowManagerRecord &m = Checked(user);
    const std::string taskId = target != nullptr ? target : "";
    RelayTask("Status", taskId, info, true);
    double value = 0;
    if (info == nullptr || !(ReadNumber(info, "aggregateProgress", &value) || ReadNumber(info, "overallProgress", &value)))
        return true;
    // Looked up after the relay on purpose: RelayTask has by then written the outermost workflow
    // into the record, and that is the id progress is kept under.
    Dictionary **record = Find(m.tasks, taskId);
    const std::string workflow =
        record != nullptr ? Dictionary_GetOptionalStringByKey(*record, "workflow").value_or("") : std::string();
    // Only an existing entry is updated, so status from tasks outside a progress action does not
    // count in the overall figure.
    if (double *entry = Find(m.progressByWorkflow, workflow))
        *entry = value;
    return true;
}

bool OnTaskError(void *user, const char *, const char *, const char *target, Dictionary *info) {
    WorkflowManagerRecord &m = Checked(user);
    const std::string taskId = target != nullptr ? target : "";
    Dictionary **record = Find(m.tasks, taskId);
    // An error is relayed only for a task already known with both a workflow and a name; without
    // them a page could not place it.
    if (record == nullptr || TypeOf(*record, "workflow") != DictionaryType_String ||
        TypeOf(*record, "name") != DictionaryType_String)
        return true;
    const std::string message =
        info != nullptr ? Dictionary_GetOptionalStringByKey(info, "message").value_or("") : std::string();
    for (const char *id : kApplicationErrors)
        if (message == id)
            return true;
    // Works on a copy, because the dictionary belongs to the notification and dropping "message"
    // from it would change what others see.
    Dictionary *copy = Dictionary_Create();
    if (info != nullptr)
        Dictionary_Merge(copy, info, DictionaryMerge_Overwrite);
    Dictionary_RemoveKey(copy, "message");
    RelayTask("Error", taskId, copy, true);
    Dictionary_Release(&copy);
    return true;
}

bool OnTaskWarning(void *user, const char *, const char *, const char *target, Dictionary *info) {
    Checked(user);
    Dictionary *copy = Dictionary_Create();
    if (info != nullptr)
        Dictionary_Merge(copy, info, DictionaryMerge_Overwrite);
    Dictionary_RemoveKey(copy, "message");
    RelayTask("Warning", target != nullptr ? target : "", copy, true);
    Dictionary_Release(&copy);
    return true;
}

bool OnTaskComplete(void *user, const char *, const char *, const char *target, Dictionary *info) {
    WorkflowManagerRecord &m = Checked(user);
    const std::string taskId = target != nullptr ? target : "";
    // The relay comes before the removal: it needs the accumulated record, and called afterwards
    // it would create a fresh one that nothing removes.
    RelayTask("Complete", taskId, info, false);
    for (auto it = m.tasks.begin(); it != m.tasks.end(); ++it)
        if (it->first == taskId) {
            Dictionary_Release(&it->second);
            m.tasks.erase(it);
            break;
        }
    return true;
}

// ---- The add callback -------------------------------------------------------------------------------------------------

bool OnAddRunStart(void *user, const char *, const char *, const char *, Dictionary *info);

// The observer is registered with the request itself as its context, so it has to be removed
// before the request is deleted. The pointer is dead when this returns.
void DropAddRequest(AddRequest *request) {
    WorkflowManagerRecord &m = Record();
    NotificationCenter_RemoveObserver("WorkflowRun", "RunStart", request, OnAddRunStart);
    m.addRequests.erase(std::remove(m.addRequests.begin(), m.addRequests.end(), request), m.addRequests.end());
    InteropCallback_Release(&request->callback);
    delete request;
}

void AddDependencies(const std::string &added, Dictionary *arguments) {
    WorkflowManagerRecord &m = Record();
    if (m.chain == nullptr)
        return;
    // "dependencies" may be one string or a list of strings; both hold added ids. Anything else
    // adds nothing.
    const uint32_t type = TypeOf(arguments, "dependencies");
    if (type == DictionaryType_String) {
        const std::string dependency = Dictionary_GetOptionalStringByKey(arguments, "dependencies").value_or("");
        DependencyChain_Add(m.chain, added.c_str(), dependency.c_str());
        return;
    }
    Dictionary *list = nullptr;
    if (Dictionary_GetListByKey(arguments, "dependencies", &list))
        Dictionary_ForEachString(list, [&](const std::string &text) {
            DependencyChain_Add(m.chain, added.c_str(), text.c_str());
            return true;
        });
}

// The add callback message for a run's RunStart info: the workflow it produced, the run's task and arguments, and
// the errors of its start; sets changed when there are errors.
Dictionary *AddMessage(const char *callbackId, Dictionary *info) {
    Dictionary *arguments = nullptr;
    Dictionary_GetDictionaryByKey(info, "arguments", &arguments);
    const std::string workflow = Dictionary_GetOptionalStringByKey(info, "workflow").value_or("");
    Dictionary *message = Dictionary_Create();
    Dictionary_SetStringByKey(message, "callbackId", callbackId);
    Dictionary_SetStringByKey(message, "type", "Workflow");
    Dictionary_SetStringByKey(message, "sender", workflow.c_str());
    Dictionary *body = Dictionary_AddChildDictionary(message, "info", nullptr);
    Dictionary_SetStringByKey(body, "workflow", workflow.c_str());
    if (std::optional<std::string> task = Dictionary_GetOptionalStringByKey(info, "task"))
        Dictionary_SetStringByKey(body, "task", task->c_str());
    // Merged without the overwrite flag, after the run's own workflow and task have been set.
    if (arguments != nullptr)
        Dictionary_Merge(body, arguments, 0);
    Dictionary *errors = nullptr;
    if (Dictionary_GetListByKey(info, "errors", &errors)) {
        // The errors are copied into a list of the message's own, so releasing the message leaves
        // the run's information intact.
        Dictionary *copy = nullptr;
        Dictionary_AddList(body, "errors", &copy, nullptr);
        Dictionary_Merge(copy, errors, DictionaryMerge_Overwrite);
        Record().changed = true;
    }
    return message;
}

void InvokeAddCallback(InteropCallback *callback, Dictionary *info) {
    const char *id = InteropCallback_GetId(callback);
    Dictionary *message = AddMessage(id, info);
    if (Record().verbose)
        LOG_DEBUG("WorkflowManager - Trigger add callback - %s [0x%p]", id, static_cast<void *>(callback));
    InteropCallback_Invoke(callback, message);
    Dictionary_Release(&message);
}

// Every waiting add sees every RunStart, so the callback id in the arguments decides whose run it
// is. The matching request records the added id and its dependencies, tells the callback and then
// removes itself.
bool OnAddRunStart(void *user, const char *, const char *, const char *, Dictionary *info) {
    AddRequest *request = static_cast<AddRequest *>(user);
    WorkflowManagerRecord &m = Record();
    // "called" marks information whose callback has been told, so no second request answers the
    // same notification.
    if (info == nullptr || Dictionary_HasKey(info, "called"))
        return true;
    Dictionary *arguments = nullptr;
    Dictionary_GetDictionaryByKey(info, "arguments", &arguments);
    std::optional<std::string> callbackId =
        arguments != nullptr ? Dictionary_GetOptionalStringByKey(arguments, "callbackId") : std::nullopt;
    if (!callbackId || !StringView_EqualNoCase(*callbackId, InteropCallback_GetId(request->callback)))
        return true;
    Dictionary_SetBooleanByKey(info, "called", true);
    const std::string workflow = Dictionary_GetOptionalStringByKey(info, "workflow").value_or("");
    if (arguments != nullptr)
        if (std::optional<std::string> added = Dictionary_GetOptionalStringByKey(arguments, "id")) {
            // Done before the callback is invoked, so whatever the callback asks of the manager
            // already finds the workflow under its added id with its dependencies.
            m.workflowId.emplace_back(workflow, *added);
            AddDependencies(*added, arguments);
        }
    InvokeAddCallback(request->callback, info);
    // Deletes the request this function was called with; nothing may use it after this line.
    DropAddRequest(request);
    return true;
}

// ---- Runs that adds started, and the adds that join them ---------------------------------------------------------

// What makes two adds the same workflow: the request as given, but for the callback id that names its caller.
std::string RequestKey(Dictionary *source) {
    // The callback id is removed from a copy, since the caller still needs the source unchanged.
    Dictionary *copy = Dictionary_Create();
    Dictionary_Merge(copy, source, DictionaryMerge_Overwrite);
    Dictionary_RemoveKey(copy, "callbackId");
    Json json;
    Json_Init(&json, copy, true);
    std::ostringstream text;
    Json_WriteToOutputStream(text, &json);
    Dictionary_Release(&copy);
    return text.str();
}

AddedRun *FindRun(bool (*matches)(const AddedRun &, std::string_view), std::string_view value) {
    for (const std::unique_ptr<AddedRun> &run : Record().runs)
        if (matches(*run, value))
            return run.get();
    return nullptr;
}

bool ByKey(const AddedRun &run, std::string_view key) {
    return run.key == key;
}
bool ByRequester(const AddedRun &run, std::string_view requester) {
    return run.requester == requester;
}
// A run whose workflow does not exist yet has no arrival and never matches.
bool ByWorkflow(const AddedRun &run, std::string_view workflow) {
    return run.arrival != nullptr &&
           Dictionary_GetOptionalStringByKey(run.arrival, "workflow").value_or("") == workflow;
}

// The run a WorkflowRun notification speaks of: the global run carries its requester as "arguments.workflow".
AddedRun *RunOf(Dictionary *info) {
    if (info == nullptr)
        return nullptr;
    const std::string requester = Dictionary_GetOptionalStringByPath(info, "arguments.workflow").value_or("");
    // An empty requester is not searched for; it means that the information names no run.
    return requester.empty() ? nullptr : FindRun(ByRequester, requester);
}

// Tells the joined callbacks of a run whose workflow exists which workflow that is.
void TellJoined(AddedRun &run) {
    // Without the arrival there is no workflow to name. The callbacks stay in the list until
    // OnRunStart or EndRun deals with them.
    if (run.arrival == nullptr)
        return;
    // The list is taken out before any callback runs, because a callback may add the same request
    // again and so append to run.joined during the loop.
    std::vector<InteropCallback *> joined = std::move(run.joined);
    run.joined.clear();
    for (InteropCallback *callback : joined) {
        InvokeAddCallback(callback, run.arrival);
        // Gives back the reference taken when the add joined.
        InteropCallback_Release(&callback);
    }
}

// The run ends: joined callbacks are told when it produced a workflow; a later add of the same starts a new run.
void EndRun(AddedRun *run) {
    // Accepts null and runs that have already ended: neither is found in the list, so callers can
    // pass on a failed search as it is.
    std::vector<std::unique_ptr<AddedRun>> &runs = Record().runs;
    auto held = std::find_if(runs.begin(), runs.end(), [run](const auto &each) { return each.get() == run; });
    if (held == runs.end())
        return;
    // Out of the list first, so that an add a callback makes meanwhile starts a run of its own.
    std::unique_ptr<AddedRun> ended = std::move(*held);
    runs.erase(held);
    TellJoined(*ended);
    // Only callbacks of a run that never produced a workflow are still here. They are released
    // without being told.
    for (InteropCallback *&callback : ended->joined)
        InteropCallback_Release(&callback);
    Dictionary_Release(&ended->arrival);
}

// A delayed tell for an add that joined a run whose workflow already exists: the add returns before its callback.
bool OnJoin(void *user, const char *, const char *, const char *target, Dictionary *) {
    Checked(user);
    // The run may have ended during the delay. Nothing is lost then, since EndRun has already told
    // the joined callbacks.
    if (AddedRun *run = target != nullptr ? FindRun(ByRequester, target) : nullptr)
        TellJoined(*run);
    return true;
}

bool OnRunStop(void *user, const char *, const char *, const char *target, Dictionary *info) {
    Checked(user);
    // The requester is read from the information, with the notification's target as the fallback.
    std::string requester = info != nullptr ? Dictionary_GetOptionalStringByKey(info, "workflow").value_or("") : "";
    if (requester.empty() && target != nullptr)
        requester = target;
    EndRun(FindRun(ByRequester, requester));
    return true;
}

// ---- Subscriptions ----------------------------------------------------------------------------------------------------

struct Subscription {
    const char *sender;
    const char *notification;
    NotificationObserver function;
};

// Subscribe and Unsubscribe both walk this table, so a row added here is registered and removed
// without further code.
const Subscription kSubscriptions[] = {
    {"Task", "Start", OnTaskStart},
    {"Task", "Status", OnTaskStatus},
    {"Task", "Complete", OnTaskComplete},
    {"Task", "Error", OnTaskError},
    {"Task", "Warning", OnTaskWarning},
    {"WorkflowEvent", "Start", OnEventStart},
    {"WorkflowEvent", "Complete", OnEventComplete},
    {"WorkflowRun", "Run", OnRun},
    {"WorkflowRun", "RunStart", OnRunStart},
    {"WorkflowRun", "Stop", OnRunStop},
    {kJoinSender, "Join", OnJoin},
};

// ---- Status ---------------------------------------------------------------------------------------------------------

void AddQueueNames(Dictionary *into, const std::vector<QueuedAction> &queue) {
    for (const QueuedAction &action : queue) {
        Dictionary *list = nullptr;
        // Reuses the workflow's list if there is one, so names from a second queue are appended to
        // those of the first instead of replacing them.
        Dictionary_EnsureListByKey(into, action.workflow.c_str(), nullptr, &list);
        Dictionary_AddString(list, nullptr, action.name.c_str(), nullptr);
    }
}

// Everything back to its constructed state but the record's header (its tag; the caller untracked its id).
void ResetRecord() {
    WorkflowManagerRecord &m = Record();
    for (auto &[id, record] : m.tasks)
        Dictionary_Release(&record);
    FreeQueue(m.queued);
    FreeQueue(m.queuedDependencies);
    const Class header = m.header;
    // Assigning a fresh record brings back every default, but frees nothing that is held by a raw
    // pointer; that is why the task records and queues are released above. The chain and the add
    // requests are freed by Unsubscribe.
    m = WorkflowManagerRecord{};
    m.header = header;
}

} // namespace

WorkflowManagerRecord *WorkflowManager_Get() {
    return &Record();
}

const char *WorkflowManager_GetInstanceId() {
    return ManagerId();
}

// Safe to repeat: a second call does nothing. A worker gets flow control only, and none of the
// queues, relays and status that come with subscribing.
bool WorkflowManager_Init() {
    WorkflowManagerRecord &m = Record();
    if (m.initialised)
        return true;
    // Tracked before any observer is added, because the instance id is the target of the
    // notifications those observers fire.
    Class_TrackSelf(&m);
    InstallFlowControl(m.flowControl);
    m.verbose = Debug_IsVerbose(kSender, 2);
    m.initialised = true;
    if (!WorkflowApp_IsWorker())
        WorkflowManager_Subscribe();
    return true;
}

// Puts the limits, autoStart and the three name lists back to their defaults, so settings made
// earlier are lost; hosts set them after this call. Subscribing again first tears down the
// previous state, waiting adds included.
bool WorkflowManager_Subscribe() {
    WorkflowManagerRecord &m = Record();
    if (m.subscribed)
        WorkflowManager_Unsubscribe();
    m.maximumActiveTasks = -1;
    m.maximumActiveStateTasks = 4;
    m.autoStart = true;
    m.chain = DependencyChain_Create();
    m.queueTaskNames = WORKFLOWMANAGER_QUEUE_TASK_NAMES;
    m.progressTaskNames = WORKFLOWMANAGER_PROGRESS_TASK_NAMES;
    m.dependencyTaskNames = WORKFLOWMANAGER_DEPENDENCY_TASK_NAMES;
    for (const Subscription &s : kSubscriptions)
        NotificationCenter_AddObserver(s.sender, s.notification, &m, s.function);
    m.subscribed = true;
    return true;
}

bool WorkflowManager_Unsubscribe() {
    WorkflowManagerRecord &m = Record();
    if (!m.subscribed)
        return true;
    // The observers go first, so that no notification can refill the state while it is being torn
    // down.
    for (const Subscription &s : kSubscriptions)
        NotificationCenter_RemoveObserver(s.sender, s.notification, &m, s.function);
    // DropAddRequest removes the request from the vector, which is what ends this loop.
    while (!m.addRequests.empty())
        DropAddRequest(m.addRequests.back());
    for (std::unique_ptr<AddedRun> &run : m.runs) {
        // Adds still waiting to be told of a workflow are dropped without an answer; only their
        // references are given back.
        for (InteropCallback *&callback : run->joined)
            InteropCallback_Release(&callback);
        Dictionary_Release(&run->arrival);
    }
    m.runs.clear();
    DependencyChain_Release(&m.chain);
    for (auto &[id, record] : m.tasks)
        Dictionary_Release(&record);
    m.tasks.clear();
    // Returns the references OnRunStart took, one for each id.
    for (const std::string &id : m.workflows)
        if (Workflow *workflow = WorkflowOf(id))
            Workflow_Release(&workflow);
    m.workflows.clear();
    FreeQueue(m.queued);
    FreeQueue(m.queuedDependencies);
    m.active.clear();
    m.available.clear();
    m.availableAtStart.clear();
    m.progressByWorkflow.clear();
    m.failed.clear();
    m.workflowId.clear();
    m.subscribed = false;
    return true;
}

bool WorkflowManager_Uninit() {
    WorkflowManagerRecord &m = Record();
    if (!m.initialised)
        return true;
    if (!WorkflowApp_IsWorker())
        WorkflowManager_Unsubscribe();
    InstallFlowControl(false);
    SetKeepAwake(false);
    // The id is withdrawn before the record is reset; ResetRecord then carries over the header as
    // it is now.
    Class_UntrackSelf(&m);
    ResetRecord();
    return true;
}

// Starts a run for the request, or joins one already started for an identical request. True means
// accepted: the run itself starts later, and its outcome comes through the callback and
// notifications. False means refused, for inline content that is not allowed, a missing url or a
// url the filter turns down.
bool WorkflowManager_Add(Dictionary *request, InteropCallback *callback) {
    CHECK_POINTER(request);
    WorkflowManagerRecord &m = Record();
    Dictionary *source = Dictionary_Unwrap(request);
    const bool content = Dictionary_HasKey(source, "content");
    if (content && !WorkflowApp_GetAllowUnsecureWorkflows()) {
        LOG_ERROR("WorkflowManager - Cannot add insecure workflows");
        return false;
    }
    std::optional<std::string> url;
    if (!content) {
        // Only a value of type string counts as a url; a number or a dictionary under that key is
        // treated as missing.
        if (TypeOf(source, "url") == DictionaryType_String)
            url = Dictionary_GetOptionalStringByKey(source, "url");
        if (!url) {
            LOG_ERROR("WorkflowManager - Cannot add workflow without url");
            return false;
        }
    }
    // The request stays untouched; what the run needs in addition is put into this copy.
    Dictionary *arguments = Dictionary_Create();
    Dictionary_Merge(arguments, source, DictionaryMerge_Overwrite);
    Dictionary_SetStringByKey(arguments, "cache", "workflow");
    if (Dictionary_GetOptionalStringByKey(arguments, "id").value_or("").empty())
        Dictionary_SetStringByKey(arguments, "id", Str_Expand("{guid}", nullptr, nullptr).c_str());
    const std::string id = Dictionary_GetOptionalStringByKey(arguments, "id").value_or("");
    LOG_DEBUG("WorkflowManager - Add - %s - %s", id.c_str(), url ? Output_Url(*url).c_str() : "null");
    if (!Dictionary_HasKey(arguments, "callbackId")) {
        const std::string callbackId =
            callback != nullptr ? InteropCallback_GetId(callback) : Str_Expand("{guid}", nullptr, nullptr);
        Dictionary_SetStringByKey(arguments, "#callbackId", callbackId.c_str());
    }
    // For a request with inline content the filter is asked with a null url, so a filter has to
    // cope with null.
    if (m.filter != nullptr && !m.filter(url ? url->c_str() : nullptr, m.filterUser)) {
        LOG_ERROR("WorkflowManager - Cannot add workflow with url %s", url ? Output_Url(*url).c_str() : "null");
        Dictionary_Release(&arguments);
        return false;
    }
    // Built from the request as given and not from the completed arguments. Those may contain a
    // freshly generated id, which would make two otherwise equal requests differ and never join.
    std::string key = RequestKey(source);
    if (AddedRun *run = FindRun(ByKey, key)) {
        const std::string workflow =
            run->arrival != nullptr ? Dictionary_GetOptionalStringByKey(run->arrival, "workflow").value_or("") : "";
        LOG_INFO("WorkflowManager - Add - %s - joins the run of the same request (workflow %s)",
                 url ? Output_Url(*url).c_str() : "null", workflow.empty() ? "not created yet" : workflow.c_str());
        Dictionary_Release(&arguments);
        // The callback the run was started with is told through its own AddRequest; joining it as
        // well would tell it twice.
        if (callback == nullptr || StringView_EqualNoCase(InteropCallback_GetId(callback), run->callbackId))
            return true;
        run->joined.push_back(InteropCallback_AddRef(callback));
        // If the workflow already exists no further RunStart will come, so the telling is
        // scheduled here. Otherwise OnRunStart schedules it once the workflow has been created.
        if (run->arrival != nullptr)
            NotificationCenter_FireAfterDelay(kJoinSender, "Join", run->requester.c_str(), 0, nullptr);
        return true;
    }
    if (callback != nullptr) {
        // Registered before the start is fired below, so the run cannot announce its workflow
        // unheard.
        AddRequest *add = new AddRequest{InteropCallback_AddRef(callback)};
        m.addRequests.push_back(add);
        NotificationCenter_AddObserver("WorkflowRun", "RunStart", add, OnAddRunStart);
    }
    // A fresh id that identifies this run. It is the target of the start notification and comes
    // back in later ones, which is how RunOf and OnRunStop recognise the run.
    char requester[CLASS_INSTANCE_ID_SIZE] = {};
    Class_NewInstanceId(requester);
    // A request the local run is told to leave to another process ("canLocal" false) is no run of this one to join.
    bool canLocal = true;
    // Local unless the request explicitly says otherwise.
    const bool local = !Dictionary_GetBooleanByKey(source, "canLocal", &canLocal) || canLocal;
    // Runs are remembered only while subscribed, because the observers are what completes and ends
    // them; without these a remembered run would swallow every later add of the same request.
    if (m.subscribed && local) {
        const std::string callbackId = Dictionary_GetOptionalStringByKey(arguments, "callbackId").value_or("");
        m.runs.push_back(std::make_unique<AddedRun>(AddedRun{std::move(key), requester, callbackId, nullptr, {}}));
    }
    NotificationCenter_FireAfterDelay("WorkflowRun", "Start", requester, 0, arguments);
    Dictionary_Release(&arguments);
    return true;
}

namespace {

// Binds a native function to its context, since the interop callback passes on a single pointer.
struct NativeCallback {
    void *user;
    WorkflowManagerCallback function;
};

void CallNative(void *user, Dictionary *message) {
    NativeCallback *native = static_cast<NativeCallback *>(user);
    native->function(native->user, message);
}

// A callback object over a native function; the pair lives as long as the process (one per call of the host).
InteropCallback *NativeCallbackObject(void *user, WorkflowManagerCallback function) {
    NativeCallback *native = new NativeCallback{user, function};
    static std::vector<std::unique_ptr<NativeCallback>> kept;
    // The vector owns the pair. The callback object holds only the bare pointer and can be invoked
    // long after this function has returned.
    kept.emplace_back(native);
    return Interop_AddCallback(nullptr, native, CallNative);
}

} // namespace

bool WorkflowManager_AddUrl(const char *url, void *user, WorkflowManagerCallback function) {
    CHECK_POINTER(url);
    Dictionary *request = Dictionary_Create();
    Dictionary_SetStringByKey(request, "url", url);
    InteropCallback *callback = NativeCallbackObject(user, function);
    const bool added = WorkflowManager_Add(request, callback);
    // WorkflowManager_Add has taken its own reference if it needs one, so the one from the
    // creation is given back here.
    InteropCallback_Release(&callback);
    Dictionary_Release(&request);
    return added;
}

bool WorkflowManager_SetUrlFilter(void *user, WorkflowManagerUrlFilter filter) {
    Record().filterUser = user;
    Record().filter = filter;
    return true;
}

// Queues "unload" on the global workflows and returns; the completion follows when the list of
// workflows is empty. A second call during an unload returns true and leaves the first call's
// callback as the one that is told.
bool WorkflowManager_Unload(InteropCallback *callback) {
    WorkflowManagerRecord &m = Record();
    if (m.unloading)
        return true;
    m.unloading = true;
    m.unloadCallbackId = callback != nullptr ? InteropCallback_GetId(callback) : "";
    // Held until SendUnloadCompletion, because only the id is stored and the caller may release
    // its own reference meanwhile.
    if (callback != nullptr)
        InteropCallback_AddRef(callback);
    // Walks a copy, so the loop stays valid if an id leaves the list meanwhile.
    for (const std::string &id : std::vector<std::string>(m.workflows)) {
        Workflow *workflow = WorkflowOf(id);
        if (workflow != nullptr && Workflow_IsGlobal(workflow) && !Workflow_IsTaskQueued(workflow, kUnload))
            Workflow_QueueTask(workflow, kUnload, nullptr, nullptr, nullptr);
    }
    // With nothing to unload no event would ever arrive to finish the job, so the completion is
    // sent at once.
    if (m.workflows.empty())
        SendUnloadCompletion();
    return true;
}

bool WorkflowManager_UnloadNative(void *user, WorkflowManagerCallback function) {
    InteropCallback *callback = NativeCallbackObject(user, function);
    const bool done = WorkflowManager_Unload(callback);
    InteropCallback_Release(&callback);
    return done;
}

// The central entry for actions: picks one, queues what it depends on, then starts it or puts it
// in the queue. False means that nothing was done, because the manager is unloading, none of the
// names is defined or that very action is already running.
bool WorkflowManager_RunAction(Workflow *workflow, const char *names, Dictionary *arguments, bool mayStart,
                               bool followDependencies) {
    CHECK_POINTER(workflow);
    CHECK_POINTER(names);
    WorkflowManagerRecord &m = Record();
    if (m.unloading)
        return false;
    std::string name;
    // The names are alternatives in order of preference and the first defined one is taken:
    // "state,update" runs "state" where it exists and "update" otherwise. "unload" is accepted
    // without a definition.
    for (std::string_view entry : Str_Split(names, ',')) {
        const std::string candidate(entry);
        if (candidate == kUnload || Workflow_HasTaskDefinition(workflow, candidate.c_str())) {
            name = candidate;
            break;
        }
    }
    if (name.empty())
        return false;
    const std::string id = Id(workflow);
    if (const std::string *active = Find(m.active, id); active != nullptr && *active == name)
        return false;
    const bool queueable = IsQueueable(name);
    bool waitsForDependencies = false;
    if (followDependencies && InList(m.dependencyTaskNames, name)) {
        // Plain entries are propagated whichever listed action is running. With the list
        // "install,update", running "update" passes both on, so a dependency that offers only
        // "install" gets "install". An entry with "~" counts only for the action it names, and one
        // with "!" is left for the end of this function.
        for (std::string_view raw : Str_Split(m.dependencyTaskNames, ',')) {
            std::string entry(raw);
            if (!entry.empty() && entry[0] == '~') {
                if (entry.substr(1) != name)
                    continue;
                entry = entry.substr(1);
            }
            if (!entry.empty() && entry[0] == '!')
                continue;
            // Propagate stands on the left of the "or" so that it runs for every entry, even after
            // an earlier one has succeeded.
            waitsForDependencies = Propagate(workflow, entry, DependencyChain_VisitLast) || waitsForDependencies;
        }
    }
    const auto [limit, count] = LimitOf(name);
    // Zero and negative limits never hold an action back here. With a limit of 4, a count of 3
    // lets the action start and a count of 4 queues it.
    const bool limitReached = limit > 0 && count >= limit;
    // Without mayStart the action is queued whatever the limits say. Otherwise waiting applies
    // only to queueable actions; the others start even when dependencies were queued or the limit
    // is reached.
    if (!mayStart || ((waitsForDependencies || limitReached) && queueable)) {
        QueueAction(workflow, name, arguments, m.queued);
        // When a positive limit leaves room, one dependency is started right away instead of on
        // the next pass.
        if (waitsForDependencies && count < limit)
            StartNextQueued(m.queuedDependencies, false, false);
    } else {
        StartAction(workflow, name, arguments);
    }
    // An entry with "!" reverses the order: the workflow's own action is started or queued first,
    // and only then is it passed on to the dependencies.
    if (followDependencies && InList(m.dependencyTaskNames, "!" + name))
        Propagate(workflow, name, DependencyChain_VisitFirst);
    return true;
}

// Runs the named action wherever it is on offer, compared without regard to case. For one workflow
// the result is false if it offers nothing at all; over all workflows it is always true.
bool WorkflowManager_RunAvailable(const char *name, const char *workflowId) {
    CHECK_POINTER(name);
    WorkflowManagerRecord &m = Record();
    const auto runOn = [&](const std::string &id) {
        Available *entry = Find(m.available, id);
        if (entry == nullptr || !*entry || (*entry)->empty())
            return false;
        // A copy, because RunAction removes names from the list or clears it while this loop is
        // running.
        const std::vector<std::string> copy = **entry;
        Workflow *workflow = WorkflowOf(id);
        for (const std::string &action : copy)
            if (workflow != nullptr && StringView_EqualNoCase(action, name))
                WorkflowManager_RunAction(workflow, action.c_str(), nullptr, true, true);
        return true;
    };
    if (workflowId != nullptr)
        return runOn(workflowId);
    // The ids are collected first, since running an action can add entries to the map and
    // invalidate its iterators.
    std::vector<std::string> ids;
    for (const auto &[id, entry] : m.available)
        ids.push_back(id);
    for (const std::string &id : ids)
        runOn(id);
    return true;
}

bool WorkflowManager_SetAvailable(Workflow *workflow, const char *name, bool available) {
    CHECK_POINTER(workflow);
    CHECK_POINTER(name);
    SetAvailable(Id(workflow), name, available);
    return true;
}

bool WorkflowManager_ClearAvailable(Workflow *workflow) {
    CHECK_POINTER(workflow);
    ClearAvailable(Id(workflow));
    return true;
}

// Both ids are added ids, as in the request, not instance ids. False before subscribing, when
// there is no chain yet.
bool WorkflowManager_AddDependency(const char *id, const char *dependencyId) {
    WorkflowManagerRecord &m = Record();
    if (m.chain == nullptr || id == nullptr || dependencyId == nullptr)
        return false;
    const bool added = DependencyChain_Add(m.chain, id, dependencyId);
    m.changed = m.changed || added;
    return added;
}

bool WorkflowManager_IsActive() {
    return Record().activated;
}

bool WorkflowManager_IsUnloading() {
    return Record().unloading;
}

// Leaves out "state", which WorkflowManager_CountActiveStateActions counts. The two add up to the
// size of the active map.
int32_t WorkflowManager_CountActiveActions() {
    int32_t count = 0;
    for (const auto &[id, name] : Record().active)
        count += name != kState ? 1 : 0;
    return count;
}

int32_t WorkflowManager_CountActiveStateActions() {
    int32_t count = 0;
    for (const auto &[id, name] : Record().active)
        count += name == kState ? 1 : 0;
    return count;
}

int32_t WorkflowManager_CountQueuedActions() {
    return static_cast<int32_t>(Record().queued.size() + Record().queuedDependencies.size());
}

// The regular pass: starts waiting actions, recomputes the overall progress, triggers periodic
// checks and fires a status if anything changed. It starts at most one check and one other action
// per call, so long queues drain over several passes.
bool WorkflowManager_UpdateProgress() {
    WorkflowManagerRecord &m = Record();
    const double now = Time_GetMonotonic();
    if (WorkflowApp_IsWorker() || !m.subscribed)
        return true;
    // Without changes the work is done at most once a second; a change lets the next call through
    // at once.
    if (now - m.lastUpdateTime < 1.0 && !m.changed)
        return true;
    m.lastUpdateTime = now;
    bool started = false;
    if (WorkflowManager_CountActiveStateActions() < m.maximumActiveStateTasks)
        started = StartNextQueued(m.queued, false, true) || started;
    // Dependencies go first, and the short-circuit means the ordinary queue is tried only when no
    // dependency was started. Blocked workflows are skipped in the ordinary queue alone. The
    // explicit -1 is needed because no count is below it.
    if (WorkflowManager_CountActiveActions() < m.maximumActiveTasks || m.maximumActiveTasks == -1)
        started = StartNextQueued(m.queuedDependencies, false, false) || StartNextQueued(m.queued, true, false) ||
                  started;
    m.changed = m.changed || started;

    const size_t n = m.progressByWorkflow.size();
    // -2 stands for no progress at all, so pages can tell an idle manager from one at 0.
    double figure = -2.0;
    double average = 0;
    if (n > 0) {
        double sum = 0;
        std::optional<double> negative;
        for (const auto &[id, value] : m.progressByWorkflow) {
            // Left out of the sum but still counted in n: 0.5, 1.0 and one such value give 1.5 /
            // 3, thus 50.
            if (std::isnan(value))
                continue;
            // A single negative value marks the whole as unknown and is passed on as it is,
            // without the factor of 100.
            if (value < 0) {
                negative = value;
                break;
            }
            sum += value;
        }
        average = sum == 0 ? 0 : sum / static_cast<double>(n);
        figure = negative ? *negative : average * 100;
    }
    // Cut towards zero, so 99.9 stays 99 and 100 appears only when everything is done. Comparing
    // whole numbers also keeps tiny steps from firing a status.
    const int32_t progress = static_cast<int32_t>(std::trunc(figure));
    if (progress != m.progress) {
        if (progress < 0)
            LOG_DEBUG("WorkflowManager - Overall Progress - Unknown - %.02f (%d)", figure, static_cast<int>(n));
        else
            LOG_DEBUG("WorkflowManager - Overall Progress - %.02f (%d)", average, static_cast<int>(n));
        m.progress = progress;
        m.changed = true;
    }
    // Zero and -1 both leave the periodic check off.
    if (m.stateInterval > 0 && now - m.lastStateTime > m.stateInterval) {
        // A copy of the list, so actions started here cannot disturb the loop.
        for (const std::string &id : std::vector<std::string>(m.workflows))
            if (Workflow *workflow = WorkflowOf(id))
                WorkflowManager_RunAction(workflow, "state,update", nullptr, true, true);
        m.lastStateTime = now;
    }
    if (m.changed) {
        WorkflowManager_FireStatus();
        m.changed = false;
    }
    return true;
}

// Builds a snapshot of the manager for pages: progress, active, available and queued actions,
// dependencies and the added ids. Apart from "progress" and "dependencies" the entries are keyed
// by workflow instance id.
bool WorkflowManager_FireStatus() {
    WorkflowManagerRecord &m = Record();
    Dictionary *info = Dictionary_Create();
    Dictionary_SetFloat64ByKey(info, "progress", m.progress);
    Dictionary *active = Dictionary_AddChildDictionary(info, "active", nullptr);
    for (const auto &[id, name] : m.active)
        Dictionary_SetStringByKey(active, id.c_str(), name.c_str());
    Dictionary *available = Dictionary_AddChildDictionary(info, "available", nullptr);
    for (const auto &[id, entry] : m.available) {
        if (!entry) {
            // Null tells pages that an action is running, as opposed to an empty list, which means
            // that nothing is on offer.
            Dictionary_AddNull(available, id.c_str(), nullptr);
            continue;
        }
        Dictionary *list = nullptr;
        Dictionary_AddList(available, id.c_str(), &list, nullptr);
        for (const std::string &name : *entry)
            Dictionary_AddString(list, nullptr, name.c_str(), nullptr);
    }
    Dictionary *dependencies = Dictionary_AddChildDictionary(info, "dependencies", nullptr);
    if (m.chain != nullptr)
        Dictionary_Merge(dependencies, DependencyChain_GetDictionary(m.chain), DictionaryMerge_Overwrite);
    Dictionary *queued = Dictionary_AddChildDictionary(info, "queued", nullptr);
    // "queued" covers both queues; "queuedDependencies" below repeats the second one alone, so
    // pages can tell why an action is waiting.
    AddQueueNames(queued, m.queued);
    AddQueueNames(queued, m.queuedDependencies);
    Dictionary *queuedDependencies = Dictionary_AddChildDictionary(info, "queuedDependencies", nullptr);
    AddQueueNames(queuedDependencies, m.queuedDependencies);
    Dictionary *ids = Dictionary_AddChildDictionary(info, "workflowId", nullptr);
    for (const auto &[id, added] : m.workflowId)
        Dictionary_SetStringByKey(ids, id.c_str(), added.c_str());
    const bool fired = NotificationCenter_FireCoalesced(kSender, "Status", ManagerId(), 0, info);
    Dictionary_Release(&info);
    return fired;
}

int32_t WorkflowManager_GetProgress() {
    return Record().progress;
}

bool WorkflowManager_SetMaximumActiveTasks(int32_t count) {
    Record().maximumActiveTasks = count;
    LOG_DEBUG("WorkflowManager - Maximum Active Tasks - %d", count);
    return true;
}

int32_t WorkflowManager_GetMaximumActiveTasks() {
    return Record().maximumActiveTasks;
}

bool WorkflowManager_SetMaximumActiveStateTasks(int32_t count) {
    Record().maximumActiveStateTasks = count;
    LOG_DEBUG("WorkflowManager - Maximum Active State Tasks - %d", count);
    return true;
}

int32_t WorkflowManager_GetMaximumActiveStateTasks() {
    return Record().maximumActiveStateTasks;
}

bool WorkflowManager_SetStateInterval(int32_t seconds) {
    WorkflowManagerRecord &m = Record();
    // 10 and 0 become 30, 90 stays 90, and -1 stays -1 and turns the check off.
    m.stateInterval = seconds == -1 ? -1 : std::max(seconds, kMinimumStateInterval);
    // Counts from now, so the first check comes a full interval after the setting.
    m.lastStateTime = Time_GetMonotonic();
    LOG_DEBUG("WorkflowManager - State Interval - %d", m.stateInterval);
    return true;
}

int32_t WorkflowManager_GetStateInterval() {
    return Record().stateInterval;
}

// A comma-separated list that replaces the old one entirely. It decides which actions are tracked
// as active and held to the limits; actions already running keep their entries.
bool WorkflowManager_SetQueueTaskNames(const char *names) {
    CHECK_POINTER(names);
    Record().queueTaskNames = names;
    return true;
}

bool WorkflowManager_SetProgressTaskNames(const char *names) {
    CHECK_POINTER(names);
    Record().progressTaskNames = names;
    return true;
}

// Comma-separated, with the "!" and "~" prefixes that WorkflowManager_RunAction reads.
// WorkflowManager_Subscribe puts the default back.
bool WorkflowManager_SetDependencyTaskNames(const char *names) {
    CHECK_POINTER(names);
    Record().dependencyTaskNames = names;
    return true;
}

bool WorkflowManager_SetAutoStart(bool on) {
    Record().autoStart = on;
    return true;
}

bool WorkflowManager_GetAutoStart() {
    return Record().autoStart;
}

// Read when the manager activates or deactivates, so a change takes effect at the next such step
// and not immediately.
bool WorkflowManager_SetAutoPreventSystemSleep(bool on) {
    Record().autoPreventSystemSleep = on;
    return true;
}

bool WorkflowManager_GetAutoPreventSystemSleep() {
    return Record().autoPreventSystemSleep;
}

bool WorkflowManager_SetFlowControl(bool on) {
    WorkflowManagerRecord &m = Record();
    m.flowControl = on;
    // Before Init the wish is only stored, and Init then installs the observer accordingly.
    if (m.initialised)
        InstallFlowControl(on);
    return true;
}

bool WorkflowManager_GetFlowControl() {
    return Record().flowControl;
}
