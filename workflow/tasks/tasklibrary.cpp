// Registers the built-in task types of every family, the engine's own among them, in one list: a family that is not
// called here has no handlers, and the table's check stops the first run that names it.
#include "workflow/tasks/tasklibrary.h"

#include "workflow/aggregate.h"
#include "workflow/progress.h"
#include "workflow/queue.h"
#include "workflow/scripttaskhandler.h"
#include "workflow/tasks/analyticstasks.h"
#include "workflow/tasks/basictasks.h"
#include "workflow/tasks/comparisontasks.h"
#include "workflow/tasks/directorytasks.h"
#include "workflow/tasks/documenttasks.h"
#include "workflow/tasks/downloadtask.h"
#include "workflow/tasks/environmenttask.h"
#include "workflow/tasks/filetasks.h"
#include "workflow/tasks/interoptasks.h"
#include "workflow/tasks/launchtask.h"
#include "workflow/tasks/macrotask.h"
#include "workflow/tasks/msitask.h"
#include "workflow/tasks/processtasks.h"
#include "workflow/tasks/registrytasks.h"
#include "workflow/tasks/repositorytasks.h"
#include "workflow/tasks/restorepointtask.h"
#include "workflow/tasks/shortcuttasks.h"
#include "workflow/tasks/singletontask.h"
#include "workflow/tasks/unziptask.h"
#include "workflow/tasks/urlredirecttask.h"
#include "workflow/tasks/wmi.h"
#include "workflow/workflowinterop.h"
#include "workflow/workflowrun.h"

namespace {

// Fills the engine's table of task types during static initialisation. The exported constant at
// the end of the file has this function as its initialiser, so the one call to each family's
// registration function happens as a side effect of giving that constant its value. Each family
// hands over its own rows, and the list here is what ties the families to the program. The
// returned 1 carries no information; it only gives the constant something to hold.
int RegisterTaskLibrary() {
    Aggregate_RegisterTypes();
    AnalyticsTasks_RegisterTypes();
    BasicTasks_RegisterTypes();
    ComparisonTasks_RegisterTypes();
    DirectoryTasks_RegisterTypes();
    DocumentTasks_RegisterTypes();
    DownloadTask_RegisterTypes();
    EnvironmentTask_RegisterTypes();
    FileTasks_RegisterTypes();
    InteropTasks_RegisterTypes();
    LaunchTask_RegisterTypes();
    MacroTask_RegisterTypes();
    MSITask_RegisterTypes();
    ProcessTasks_RegisterTypes();
    Progress_RegisterTypes();
    Queue_RegisterTypes();
    RegistryTasks_RegisterTypes();
    RepositoryTasks_RegisterTypes();
    RestorePointTask_RegisterTypes();
    ScriptTaskHandler_RegisterTypes();
    ShortcutTasks_RegisterTypes();
    SingletonTask_RegisterTypes();
    UnzipTask_RegisterTypes();
    URLRedirectTask_RegisterTypes();
    WmiTask_RegisterTypes();
    WorkflowRun_RegisterTypes();
    // Passed as a function pointer, so the script classes can run system queries without naming
    // the WMI code themselves.
    WorkflowInterop_SetWmiQuery(Wmi_Query);
    return 1;
}

} // namespace

// The initialiser is a function call, so it runs as dynamic initialisation. A const at namespace
// scope would otherwise be local to its file; the extern "C" gives it external linkage and an
// unmangled name.
extern "C" const int XjqWorkflow_TaskLibrary = RegisterTaskLibrary();
