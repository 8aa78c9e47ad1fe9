// Task lifecycle: templates, start information, the ending with its outcome, "complete" and the final completion,
// optional and missing subtasks, cancelling in and out of worker mode, subtasks during shutdown, page references and
// the result a page's subaction reports. Tasks run in a fake workflow whose test type acts on its own arguments.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/interopcallback.h"

#include "workflow/taskfixture.h"

namespace {

using tasktest::TaskFixture;

// Runs whole tasks from JSON definitions and compares the notifications they fire, the information
// these carry, and the workflow's log. The usual path is to load definitions, make a task, start
// it and pump, because starting only queues the notification on which the test type acts. Subtasks
// are made through the same hook as the first task, so the workflow's creation callback sees them
// too and the fixture records both. A test that replaces the workflow or its callback loses that
// recording unless it installs the watcher again. The last test stands outside the fixture and
// starts the services inside a death test.
class TaskLifecycleTest : public TaskFixture {
protected:
    // Loads the definitions, makes and starts the task, and delivers everything that follows.
    Task *Run(const char *definitions, const char *name) {
        // Loading sets the workflow's definitions as a whole, so tests that run several texts give
        // each one a new FakeWorkflow.
        workflow->Load(definitions);
        Task *task = Make(name);
        // ASSERT_NE returns without a value and does not compile in a function that returns a
        // Task, hence the expectation followed by an explicit return.
        EXPECT_NE(task, nullptr);
        if (task == nullptr)
            return nullptr;
        Task_Start(task);
        Pump();
        return task;
    }
};

// One run of a task named "t". The expected texts are in the notation of DescribeDictionary: S
// marks a string, B a Boolean, F a number, L a list and D a Dictionary.
struct Scenario {
    const char *what;
    const char *definitions;
    const char *sequence;  // task.Notification in order, Status, Error and Warning left out
    const char *end;       // End information of "t"
    const char *complete;  // Complete information of "t"
    const char *logNeedle; // a text the workflow's log holds exactly once (or null)
};

// The error count and the caller's result together choose the outcome. With one error and a
// caller's {successful: true}, End repeats the caller's true, yet "bad" runs because there is an
// error. "bad" then succeeds without errors of its own, so Complete shows true and still lists
// X_Error_Y. Had "bad" added an error, its list would have replaced the first one, as in the row
// with R_Error_Z.
const Scenario kScenarios[] = {
    {"no outcomes: End, then Complete with the same result", R"({"t": {}})", "t.Start t.End t.Complete",
     "successful:Btrue,cancelled:Bfalse", "successful:Btrue,cancelled:Bfalse", nullptr},
    {"a missing optional success task is skipped and the task completes normally", R"({"t": {"success": "later?"}})",
     "t.Start t.End t.Complete", "successful:Btrue,cancelled:Bfalse", "successful:Btrue,cancelled:Bfalse",
     "Skipping subtask later"},
    {"an optional task that exists runs without its question mark",
     R"({"t": {"success": "{which}?"}, "later": {"result": {"successful": false}}})",
     "t.Start t.End later.Start later.End later.Complete t.Complete", "successful:Btrue,cancelled:Bfalse",
     "successful:Bfalse,cancelled:Bfalse", "Running subtask later"},
    {"a failure outcome as a Dictionary passes its extra key on; the outcome task decides success",
     R"({"t": {"addError": "X_Error_Y", "failure": {"action": "recover", "mark": "from-t"}},
         "recover": {"mark": "own"}})",
     "t.Start t.End recover.Start recover.End recover.Complete t.Complete",
     R"(successful:Bfalse,cancelled:Bfalse,errors:L[S"X_Error_Y"])",
     R"(successful:Btrue,cancelled:Bfalse,errors:L[S"X_Error_Y"])", nullptr},
    {"the outcome task's errors replace the task's",
     R"({"t": {"addError": "X_Error_Y", "failure": "recover"}, "recover": {"addError": "R_Error_Z"}})",
     "t.Start t.End recover.Start recover.End recover.Complete t.Complete",
     R"(successful:Bfalse,cancelled:Bfalse,errors:L[S"X_Error_Y"])",
     R"(successful:Bfalse,cancelled:Bfalse,errors:L[S"R_Error_Z"])", nullptr},
    {"one error and a caller result {successful: true}: the failure outcome, End shows true",
     R"({"t": {"addError": "X_Error_Y", "result": {"successful": true}, "success": "good", "failure": "bad"},
         "good": {}, "bad": {}})",
     "t.Start t.End bad.Start bad.End bad.Complete t.Complete",
     R"(successful:Btrue,cancelled:Bfalse,errors:L[S"X_Error_Y"])",
     R"(successful:Btrue,cancelled:Bfalse,errors:L[S"X_Error_Y"])", nullptr},
    {"a caller cannot turn a failure into a success, but can turn success into failure",
     R"({"t": {"result": {"successful": false}, "success": "good", "failure": "bad"}, "good": {}, "bad": {}})",
     "t.Start t.End bad.Start bad.End bad.Complete t.Complete", "successful:Bfalse,cancelled:Bfalse",
     "successful:Btrue,cancelled:Bfalse", nullptr},
    {"success, then complete, each run once",
     R"({"t": {"success": "good", "complete": "last"}, "good": {}, "last": {}})",
     "t.Start t.End good.Start good.End good.Complete last.Start last.End last.Complete t.Complete",
     "successful:Btrue,cancelled:Bfalse", "successful:Btrue,cancelled:Bfalse", "Running subtask last"},
    {"a Boolean subaction key runs nothing", R"({"t": {"success": true, "complete": 5}})", "t.Start t.End t.Complete",
     "successful:Btrue,cancelled:Bfalse", "successful:Btrue,cancelled:Bfalse", nullptr},
    {"a Dictionary outcome without an action runs nothing", R"({"t": {"success": {"mark": "x"}}})",
     "t.Start t.End t.Complete", "successful:Btrue,cancelled:Bfalse", "successful:Btrue,cancelled:Bfalse", nullptr},
    {"a missing subtask records Task_Error_MissingSubTask and the chain goes on",
     R"({"t": {"success": "nothing", "complete": "last"}, "last": {}})",
     "t.Start t.End last.Start last.End last.Complete t.Complete", "successful:Btrue,cancelled:Bfalse",
     "successful:Btrue,cancelled:Bfalse", "Cannot find task nothing"},
};

TEST_F(TaskLifecycleTest, OutcomeScenarios) {
    for (const Scenario &s : kScenarios) {
        SCOPED_TRACE(s.what);
        // A new workflow per row gives an empty log, which the exactly-once check below relies on,
        // and releases the tasks of the row before.
        workflow = std::make_unique<tasktest::FakeWorkflow>();
        // SetUp installed the watcher on the workflow just replaced, so it has to be set again or
        // nothing would be recorded.
        workflow->onCreate = [this](Task *task) { Watch(task); };
        // Needed by the row with "{which}?", which expands to "later?" before the question mark is
        // taken off.
        workflow->macros["which"] = "later";
        fired.clear();
        watched.clear();
        Task *task = Run(s.definitions, "t");
        // Leaves the whole test, not just this row; TearDown then removes the observers still
        // listed in watched.
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(Sequence(), s.sequence);
        EXPECT_EQ(Last("t", "End"), s.end);
        EXPECT_EQ(Last("t", "Complete"), s.complete);
        EXPECT_TRUE(Task_IsCompleted(task));
        // A null needle means the row makes no claim about the log, and it could not be turned
        // into a std::string.
        if (s.logNeedle != nullptr) {
            EXPECT_EQ(workflow->CountLog(s.logNeedle), 1u) << s.logNeedle;
        }
        // The observers have to go while watched still lists their ids: the next row clears the
        // map, and TearDown removes only what it finds there.
        for (auto &[id, watchedTask] : watched)
            for (const char *name : tasktest::kTaskNotifications)
                NotificationCenter_RemoveInstanceObserver("Task", name, id.c_str(), this, OnFired);
    }
}

// Each task of an outcome chain completes only after the outcome it runs: the completions of a long chain come one
// after another from its end, and the first task's result is the last one's.
TEST_F(TaskLifecycleTest, ALongOutcomeChainCompletesFromItsEndToItsStart) {
    // If each completion were called from inside the next one, the calls would nest 10000 links
    // deep on the stack.
    constexpr int kLinks = 10000;
    std::string definitions = "{";
    // Builds {"c0": {"success": "c1"}, "c1": {"success": "c2"}, and so on up to "c9999":
    // {"addError": "X_Error_Last"}}. Only the last link fails, and only it closes the outer
    // object.
    for (int i = 0; i < kLinks; i++) {
        definitions += "\"c" + std::to_string(i) + "\": {";
        definitions +=
            i + 1 < kLinks ? "\"success\": \"c" + std::to_string(i + 1) + "\"" : "\"addError\": \"X_Error_Last\"";
        definitions += i + 1 < kLinks ? "}, " : "}}";
    }
    std::vector<Task *> chain;
    // Replaces the fixture's watcher, so these tasks record no notifications. The callback refers
    // to a local vector, so no task may be made once the test has returned.
    workflow->onCreate = [&chain](Task *task) { chain.push_back(task); };
    workflow->Load(definitions.c_str());
    Task *first = Make("c0");
    ASSERT_NE(first, nullptr);
    Task_Start(first);
    // A single Pump stops after 1000 rounds, which a chain this long may exceed; RunUntil keeps
    // pumping until the first task is done.
    ASSERT_TRUE(RunUntil([&] { return Task_IsCompleted(first); }, 100000));
    // Equal counts show that each link was made once.
    ASSERT_EQ(chain.size(), static_cast<size_t>(kLinks));
    // The first task is the last to complete, so by now the others must have completed as well.
    for (Task *task : chain)
        ASSERT_TRUE(Task_IsCompleted(task)) << Task_GetName(task);
    // The error was added to c9999 alone and reached c0 by being handed back from outcome to task
    // along the chain.
    EXPECT_EQ(xjqtest::DescribeDictionary(Task_GetResult(first)),
              R"(successful:Bfalse,cancelled:Bfalse,errors:L[S"X_Error_Last"])");
}

// A task that completes while another task's completion callback still runs (its callback waits in a loop of its
// own, as a shutdown does) completes at once: its callback does not wait for the running one to return.
TEST_F(TaskLifecycleTest, ATaskCompletedWhileAnotherCallbackRunsCompletesAtOnce) {
    workflow->Load(R"({"a": {}, "b": {}})");
    // The callbacks are plain function pointers and cannot capture, so they share this struct
    // through the user pointer.
    struct Seen {
        Task *b = nullptr;
        bool bCalled = false;
        bool bCompletedWithinA = false;
    } seen;
    Task *a = Make("a");
    seen.b = Make("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(seen.b, nullptr);
    // Set before "a" is completed, because the callback of "a" completes "b" and expects this one
    // to run.
    Task_SetCompletionCallback(seen.b, &seen, [](Task *, void *user, Dictionary *) {
        static_cast<Seen *>(user)->bCalled = true;
        return true;
    });
    Task_SetCompletionCallback(a, &seen, [](Task *, void *user, Dictionary *) {
        auto *own = static_cast<Seen *>(user);
        Task_Complete(own->b, nullptr);
        // Read before the callback of "a" returns, so it is true only if "b" was completed inside
        // the Task_Complete call above; a deferred completion would leave it false.
        own->bCompletedWithinA = own->bCalled && Task_IsCompleted(own->b);
        return true;
    });
    // Neither task has been started: completing works without a start.
    Task_Complete(a, nullptr);
    // Waiting for "a" also keeps the local struct alive until both callbacks are done with it.
    ASSERT_TRUE(RunUntil([&] { return Task_IsCompleted(a); }));
    EXPECT_TRUE(seen.bCompletedWithinA);
    EXPECT_TRUE(Task_IsCompleted(seen.b));
}

TEST_F(TaskLifecycleTest, AMissingSubtaskIsRecordedOnTheCallingTask) {
    // The matching scenario in the table ends as successful with no errors in its result, so the
    // error is looked up on the task itself.
    Task *task = Run(R"({"t": {"success": "nothing"}})", "t");
    EXPECT_TRUE(Task_HasError(task, Task_Error_MissingSubTask));
}

TEST_F(TaskLifecycleTest, StartInformationCarriesArgsTypeWorkflowTitleAndStartText) {
    workflow->macros["product"] = "Demo";
    Run(R"({"t": {"title": "Installing {product}", "status": ["Starting {this.name}", "Done", "Failed"]}})", "t");
    // The title appears twice: under "t" as the definition wrote it, and at the end expanded
    // through the product macro. The status list is likewise kept raw, while its first text is
    // expanded into the start status.
    EXPECT_EQ(Last("t", "Start"),
              R"(t:D{title:S"Installing {product}",status:L[S"Starting {this.name}",S"Done",S"Failed"]},)"
              R"(type:S"Test",name:S"t",workflow:S"0123456789abcdef0123456789abcdef",title:S"Installing Demo",)"
              R"(status:S"Starting t")");
    // The return value of Run is not kept, so the task is taken from the workflow, where it is the
    // only one.
    Task *task = workflow->tasks.front();
    std::string status;
    EXPECT_TRUE(Dictionary_GetOptionalStringByKey(Task_GetStatus(task), "status").has_value());
    // Run pumps to the end of the task, so the start text has already given way to the second text
    // of the list, the one for success.
    EXPECT_EQ(Dictionary_GetOptionalStringByKey(Task_GetStatus(task), "status"), "Done");
}

TEST_F(TaskLifecycleTest, StatusTextsAtTheEnd) {
    // A list holds the start, success and failure texts by position, so the failing task with
    // ["a", "b", "c"] ends with "c". In a Dictionary, "complete" stands in when the outcome has no
    // text of its own: the failing task has no "failure" text and shows "over". Where only a start
    // text or a plain string is given, no text is left at the end.
    struct Row {
        const char *definitions;
        const char *status; // "" when no status text is set
    } rows[] = {
        {R"({"t": {"status": ["Starting"]}})", ""},
        {R"({"t": {"status": "Working"}})", ""},
        {R"({"t": {"addError": "X_Error_Y", "status": ["a", "b", "c"]}})", "c"},
        {R"({"t": {"addError": "X_Error_Y", "status": {"success": "ok", "complete": "over"}}})", "over"},
        {R"({"t": {"status": {"success": "ok {this.name}"}}})", "ok t"},
        {R"({"t": {"workflow": "mine", "status": {"start": "go"}}})", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.definitions);
        // No watcher is installed, since only the status is read. The new workflow has no macros
        // either, so {this.name} in the fifth row is resolved by the task.
        workflow = std::make_unique<tasktest::FakeWorkflow>();
        Task *task = Run(row.definitions, "t");
        // A missing status key and an empty text both compare as "".
        EXPECT_EQ(Dictionary_GetOptionalStringByKey(Task_GetStatus(task), "status").value_or(""), row.status);
    }
}

TEST_F(TaskLifecycleTest, TemplatesMergeUnderTheDefinitionAndOnlyDictionariesMerge) {
    // Turns the template name "tpl.{flavour}" into "tpl.plain", a dotted path to the Dictionary
    // "plain" inside "tpl".
    workflow->macros["flavour"] = "plain";
    // Later layers win. "base" gives the url and mode "base", "tpl.plain" changes the mode to
    // "plain" and sets depth 2, and the task's own keys come last and raise depth to 3. The
    // template entry of "base" gives way to the task's list in the same manner.
    workflow->Load(R"({"base": {"url": "http://a", "mode": "base", "template": "ignored"},
                       "tpl": {"plain": {"mode": "plain", "depth": 2}},
                       "scalar": "not a dictionary",
                       "list": ["a", "b"],
                       "t": {"template": ["base", "tpl.{flavour}", "scalar", "list", "missing"], "depth": 3,
                             "verbose": "yes"},
                       "#hidden": {}})");
    // Making the task is enough, because templates are merged when the definition is loaded and
    // not at the start.
    Task *task = Make("t");
    ASSERT_NE(task, nullptr);
    // Keys stand in the order in which they first appeared, so depth comes after template although
    // the task has overwritten its value.
    EXPECT_EQ(xjqtest::DescribeDictionary(Task_GetArgs(task)),
              R"(url:S"http://a",mode:S"plain",template:L[S"base",S"tpl.{flavour}",S"scalar",S"list",S"missing"],)"
              R"(depth:F3,verbose:S"yes")");
    // The string "yes" counts as true.
    EXPECT_TRUE(Task_IsVerbose(task));
    EXPECT_FALSE(Task_IsDefinitionAttribute(task));
    // A template that exists but is no Dictionary is skipped with a log line; one that does not
    // exist is passed over without any.
    EXPECT_EQ(workflow->CountLog("Skipping template scalar"), 1u);
    EXPECT_EQ(workflow->CountLog("Skipping template list"), 1u);
    EXPECT_EQ(workflow->CountLog("missing"), 0u);

    // The definition is stored as "#hidden" but asked for without the mark. The task takes the
    // plain name, and the mark survives only as the attribute flag.
    Task *hidden = Make("hidden");
    ASSERT_NE(hidden, nullptr);
    EXPECT_TRUE(Task_IsDefinitionAttribute(hidden));
    EXPECT_STREQ(Task_GetName(hidden), "hidden");

    Task *loose = MakeLoose();
    // The first name exists but is no Dictionary, the second does not exist; both loads fail and
    // leave the task's earlier name in place.
    EXPECT_FALSE(Task_LoadDefinition(loose, workflow->definitions, "scalar"));
    EXPECT_FALSE(Task_LoadDefinition(loose, workflow->definitions, "nothing"));
    EXPECT_STREQ(Task_GetName(loose), "loose");
}

TEST_F(TaskLifecycleTest, CancelOutsideWorkerModeEndsAtOnceAndSkipsTheOutcomes) {
    // "manual" holds the task open so that there is something to cancel, and both outcomes exist,
    // so their absence from the sequence is due to the cancelling.
    workflow->Load(R"({"t": {"manual": true, "failure": "bad", "complete": "last"}, "bad": {}, "last": {}})");
    Task *task = Make("t");
    Task_Start(task);
    Pump();
    // Accepted while the task is running; the same call is refused below, once it has completed.
    EXPECT_TRUE(Task_Cancel(task));
    Pump();
    EXPECT_TRUE(Task_IsCancelled(task));
    EXPECT_TRUE(Task_IsCompleted(task));
    EXPECT_FALSE(Task_Cancel(task));
    EXPECT_EQ(Sequence(), "t.Start t.End t.Complete");
    // Cancelling adds its own error, so the result lists one although the definition has no
    // "addError".
    EXPECT_EQ(Last("t", "Complete"), R"(successful:Bfalse,cancelled:Btrue,errors:L[S"Task_Error_Cancelled"])");
    EXPECT_EQ(workflow->CountLog(" - Cancel"), 1u);
    EXPECT_TRUE(Task_Complete(task, nullptr)); // ignored once completed
    Pump();
    EXPECT_EQ(Sequence(), "t.Start t.End t.Complete");
}

TEST_F(TaskLifecycleTest, CancellingAWorkerTaskTwiceFiresOneCancel) {
    workflow->Load(R"({"t": {"manual": true}})");
    Task *task = Make("t");
    // In worker mode a cancel is only a request: the Cancel notification is fired, and the task
    // stays open until its own code completes it.
    Task_SetWorkerMode(task, true);
    Task_Start(task);
    Pump();
    EXPECT_TRUE(Task_Cancel(task));
    // The repeated request is accepted too, because the task has not completed, but it adds
    // neither a notification nor a log line.
    EXPECT_TRUE(Task_Cancel(task));
    Pump();
    EXPECT_EQ(Sequence(), "t.Start t.Cancel");
    EXPECT_EQ(workflow->CountLog("Cancel delayed"), 1u);
    // The request and the completion are separate states: code that waits for the task must not
    // take the first for the second.
    EXPECT_TRUE(Task_IsCancelRequested(task));
    EXPECT_FALSE(Task_IsCompleted(task));
    // The task type ends it once its work has stopped.
    Task_AddError(task, Task_Error_Cancelled);
    // No result is passed, and End and Complete now follow in the usual order after the Cancel.
    Task_Complete(task, nullptr);
    Pump();
    EXPECT_EQ(Sequence(), "t.Start t.Cancel t.End t.Complete");
}

TEST_F(TaskLifecycleTest, CancelWhileEndingKeepsLaterOutcomeTasksFromRunning) {
    workflow->Load(R"({"t": {"success": "slow", "complete": "last"}, "slow": {"manual": true}, "last": {}})");
    Task *task = Make("t");
    Task_Start(task);
    Pump();
    // "t" has fired End but not Complete: it waits for "slow", which is manual and stays open.
    EXPECT_EQ(Sequence(), "t.Start t.End slow.Start");
    EXPECT_TRUE(Task_Cancel(task)); // ending: the error is added, the ending itself goes on
    // Tasks are listed in the order they were made, so the subtask comes after "t" and is the last
    // one.
    Task *slow = workflow->tasks.back();
    Task_Complete(slow, nullptr);
    Pump();
    // "t" fires no second End. "slow" finishes normally, "last" is not started, and the log line
    // checked below takes its place.
    EXPECT_EQ(Sequence(), "t.Start t.End slow.Start slow.End slow.Complete t.Complete");
    EXPECT_EQ(workflow->CountLog("Cancelled subtask last"), 1u);
}

TEST_F(TaskLifecycleTest, DuringShutdownOnlyUnloadAndItsDescendantsRunSubtasks) {
    // Set before any task exists, so every subtask in this test is asked for during the shutdown.
    WorkflowApp_SetShutdownRequested(true);
    // Both "unload" and "other" lead to "cleanup", so only the task it is run from can make the
    // difference.
    workflow->Load(R"({"unload": {"addError": "X_Error_Y", "failure": "cleanup"},
                       "cleanup": {"addError": "X_Error_Y", "failure": "deeper"}, "deeper": {},
                       "other": {"addError": "X_Error_Y", "failure": "cleanup"}})");
    Task *unload = Make("unload");
    Task_Start(unload);
    Pump();
    // "deeper" is started by "cleanup", not by "unload" itself, so the permission reaches through
    // more than one level. Completions come back from the innermost task outwards.
    EXPECT_EQ(Sequence(), "unload.Start unload.End cleanup.Start cleanup.End deeper.Start deeper.End deeper.Complete "
                          "cleanup.Complete unload.Complete");
    // Clears the record so that the sequence below holds only what "other" causes.
    fired.clear();
    Task *other = Make("other");
    Task_Start(other);
    Pump();
    EXPECT_EQ(Sequence(), "other.Start other.End other.Complete");
    EXPECT_EQ(workflow->CountLog("Shutdown prevented subtask from running (cleanup)"), 1u);
    // Nobody called Task_Cancel: having its subtask held back is what marks the task as cancelled.
    EXPECT_TRUE(Task_IsCancelled(other));
}

TEST_F(TaskLifecycleTest, APageReleaseDestroysATaskOnlyThePageHeld) {
    Task *task = Task_Create();
    // Copied now, because the id is still needed for lookups after the task is gone.
    const std::string id = Class_ConvertToInstanceId(task);
    EXPECT_TRUE(NotificationCenter_RetainInterop(id.c_str()));
    // The page's reference must be in place before the test gives up its own; otherwise the count
    // would reach zero at the release below.
    Pump();
    // The release returns the number of references left.
    EXPECT_EQ(Task_Release(&task), 1); // the page's reference is what keeps it
    EXPECT_NE(Class_ConvertFromInstanceId(id.c_str()), nullptr);
    EXPECT_TRUE(NotificationCenter_ReleaseInterop(id.c_str()));
    Pump();
    // The id no longer leads to an object, which shows that the page's release was the last one.
    EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
}

TEST_F(TaskLifecycleTest, ATaskReleasedWhileRunningNoLongerRecordsItsStatus) {
    Task *task = Task_Create();
    Task_Start(task);
    Pump();
    const std::string id = Class_ConvertToInstanceId(task);
    // Zero references are left, so the task is destroyed here, in the middle of its run and
    // without an End.
    EXPECT_EQ(Task_Release(&task), 0);
    Dictionary *values = Dictionary_Create();
    Dictionary_SetFloat64ByKey(values, "progress", 1);
    // The notification is only queued, and the fixture's TearDown delivers it. An observer left
    // registered by the task would then be called with a destroyed task.
    EXPECT_TRUE(NotificationCenter_Fire("Task", "Status", id.c_str(), values));
    Dictionary_Release(&values);
}

TEST_F(TaskLifecycleTest, APageSubactionReportsItsResultToThePageCallback) {
    // "check" is an argument of "t" that names the task to run. "probe" fails with one error, so
    // the report has something to carry.
    workflow->Load(R"({"t": {"manual": true, "check": "probe"}, "probe": {"addError": "P_Error_Q"}})");
    Task *task = Make("t");
    Task_Start(task);
    Pump();
    std::vector<std::string> reports;
    // The callback is found by its id string, the same one that is passed to the subaction below.
    // The test keeps its own reference in page.
    InteropCallback *page = Interop_AddCallback("page-callback-1", &reports, [](void *user, Dictionary *event) {
        // The sender differs from run to run, so it is taken out before the event is turned into a
        // text that can be compared.
        EXPECT_TRUE(Dictionary_RemoveKey(event, "sender")); // the task's instance id
        static_cast<std::vector<std::string> *>(user)->push_back(xjqtest::DescribeDictionary(event));
    });
    EXPECT_TRUE(Task_RunSubactionForScript(task, "check", "page-callback-1"));
    // "probe" does its work on its deferred Start, so the page hears nothing before this pump.
    Pump();
    // Stops the test when there is no report, since the next line reads the first one.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], R"(callbackId:S"page-callback-1",type:S"Task",)"
                          R"(info:D{successful:Bfalse,cancelled:Bfalse,errors:L[S"P_Error_Q"]})");
    // "t" has neither End nor Complete: a failing subaction run for a page leaves the calling task
    // open.
    EXPECT_EQ(Sequence(), "t.Start probe.Start probe.End probe.Complete");
    EXPECT_EQ(InteropCallback_Release(&page), 0); // the subaction let its registration go
}

TEST_F(TaskLifecycleTest, AContinuationGetsTheGivenResultWhenNothingRuns) {
    workflow->Load(R"({"t": {"manual": true}})");
    Task *task = Make("t");
    // Any Dictionary will do, since the check is about its identity and not its content.
    Dictionary *given = Dictionary_Create();
    struct Seen {
        int calls = 0;
        Dictionary *result = nullptr;
    } seen;
    // "t" has no argument "absent", so no task is made and the continuation runs before the call
    // returns; that is why nothing is pumped.
    Task_RunSubactionWithArgs(task, "absent", given, &seen, [](Task *, void *user, Dictionary *result) {
        static_cast<Seen *>(user)->calls++;
        static_cast<Seen *>(user)->result = result;
        return true;
    });
    EXPECT_EQ(seen.calls, 1);
    // The same pointer comes back, not a copy with equal content.
    EXPECT_EQ(seen.result, given);
    // The test still owns its reference after the call and has to release it.
    Dictionary_Release(&given);
}

// The block runs in a child process, so the services it starts do not touch the other tests. The
// thread that starts them counts as the main thread, which makes the std::thread a foreign one.
// The text is matched against what the child writes to its error output.
TEST(TaskLifecycleDeath, LifecycleOperationsOffTheMainThreadAreFatal) {
    EXPECT_DEATH(
        {
            tasktest::StartServices();
            Task *task = Task_Create();
            std::thread([&] { Task_Start(task); }).join();
        },
        "Function not on main thread");
}

} // namespace
