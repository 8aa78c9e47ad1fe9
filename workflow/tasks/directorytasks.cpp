// The folder task types: the blocking ones prepare on the main thread and work on the worker thread like the file
// tasks; "DirectoryIsWritable" and "DirectoryList" work on the main thread when the task starts.
#include "workflow/tasks/directorytasks.h"

#include <iterator>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/dir.h"
#include "core/file.h"
#include "core/path.h"
#include "core/platform-access.h"
#include "workflow/tasks/workerhandler.h"
#include "workflow/tasktypedef.h"

namespace {

constexpr int32_t kEraseAttempts = 4;
// The error recorded when "failIfMissing" is set and the folder is not there, shared by the delete
// and is-empty kinds.
constexpr const char *kErrorAccessInvalid = "Platform_Error_AccessInvalid";

std::string ArgText(Task *task, const char *name) {
    // An absent argument turns into an empty text, so a caller that has to tell the two apart must
    // require the argument first.
    return Task_GetArgString(task, name).value_or("");
}

// The kinds on one path: "path" required, read and logged with the kind's line.
struct PathHandler : WorkerHandler {
    std::string path;
    // Called from Prepare, so that Work finds path filled in and need not go back to the task's
    // arguments. A format that is given must hold one %s. DirectoryDelete passes null because its
    // line depends on an argument read afterwards.
    bool ReadPath(const char *logFormat) {
        if (!WorkerTask_RequireArg(worker, "path"))
            return false;
        path = ArgText(task, "path");
        if (logFormat != nullptr)
            Task_Log(task, logFormat, path.c_str());
        return true;
    }
};

// The kinds from a source to a target folder.
struct TwoPathHandler : WorkerHandler {
    std::string source;
    std::string target;
    bool ReadPaths(const char *logFormat) {
        // The source is checked first, and the target only when the source is there. Nothing is
        // stored or logged unless both are present.
        if (!WorkerTask_RequireArg(worker, "sourcePath") || !WorkerTask_RequireArg(worker, "targetPath"))
            return false;
        source = ArgText(task, "sourcePath");
        target = ArgText(task, "targetPath");
        Task_Log(task, logFormat, source.c_str(), target.c_str());
        return true;
    }
};

// The Finish step of the kinds that have no outcome to run; those with one call
// WorkerHandler_FinishWithOutcome instead.
void FinishPlain(WorkerHandler *handler) {
    WorkerTask_FinishTask(handler->worker);
}

// ---- DirectoryCreate ------------------------------------------------------------------------------------------------

struct DirectoryCreateTask : PathHandler {
    static constexpr uint32_t kClassId = DIRECTORYCREATETASK_CLASS_ID;
    static bool Prepare(DirectoryCreateTask *self) { return self->ReadPath("Creating directory (%s)"); }
    static void Work(DirectoryCreateTask *self) {
        // A folder that already exists, or a link leading to one, counts as success, so the task
        // can be run again without an error.
        if (File_IsDirectoryFollowLink(self->path.c_str()))
            return;
        uint32_t error = 0;
        if (!File_CreateDirectories(self->path.c_str(), false, &error))
            WorkerHandler_SetPlatformError(self, error);
    }
    static void Finish(DirectoryCreateTask *self) { FinishPlain(self); }
};

// ---- DirectoryCopy --------------------------------------------------------------------------------------------------

struct DirectoryCopyTask : TwoPathHandler {
    static constexpr uint32_t kClassId = DIRECTORYCOPYTASK_CLASS_ID;
    bool recurse = true;
    bool overwrite = true;
    static bool Prepare(DirectoryCopyTask *self) {
        if (!self->ReadPaths("Copying directory (%s -> %s)"))
            return false;
        // The values set here replace the field initialisers before Work runs. A changed default
        // therefore has to be changed in this call to have an effect.
        self->recurse = Task_GetArgBoolDefault(self->task, "recurse", true);
        self->overwrite = Task_GetArgBoolDefault(self->task, "overwrite", true);
        return true;
    }
    static void Work(DirectoryCopyTask *self) {
        // Cleared first, so that a copy that fails without setting an error reports 0 and not a
        // code left behind by some earlier call.
        Platform_SetLastError(0);
        // The flags go in as overwrite, then recurse. Both are bool, so swapping them would still
        // compile.
        if (!File_CopyDirectory(self->source.c_str(), self->target.c_str(), self->overwrite, self->recurse))
            WorkerHandler_SetPlatformError(self, Platform_GetLastError());
    }
    static void Finish(DirectoryCopyTask *self) { FinishPlain(self); }
};

// ---- DirectoryMove --------------------------------------------------------------------------------------------------

struct DirectoryMoveTask : TwoPathHandler {
    static constexpr uint32_t kClassId = DIRECTORYMOVETASK_CLASS_ID;
    static bool Prepare(DirectoryMoveTask *self) { return self->ReadPaths("Moving directory (%s -> %s)"); }
    static void Work(DirectoryMoveTask *self) {
        // An existing target ends the work with a log line and no error; the source is left where
        // it is and nothing is merged into the target.
        if (File_IsDirectory(self->target.c_str())) {
            Task_Log(self->task, "Target directory already exists");
            return;
        }
        // Reset for the same reason as in DirectoryCopyTask: the code read after a failure should
        // belong to this move.
        Platform_SetLastError(0);
        if (!File_MoveDirectory(self->source.c_str(), self->target.c_str()))
            WorkerHandler_SetPlatformError(self, Platform_GetLastError());
    }
    static void Finish(DirectoryMoveTask *self) { FinishPlain(self); }
};

// ---- DirectoryDelete ------------------------------------------------------------------------------------------------

struct DirectoryDeleteTask : PathHandler {
    static constexpr uint32_t kClassId = DIRECTORYDELETETASK_CLASS_ID;
    bool failIfMissing = false;
    bool onlyIfEmpty = false;
    static bool Prepare(DirectoryDeleteTask *self) {
        if (!self->ReadPath(nullptr))
            return false;
        self->failIfMissing = Task_GetArgBoolDefault(self->task, "failIfMissing", false);
        self->onlyIfEmpty = Task_GetArgBoolDefault(self->task, "onlyIfEmpty", false);
        // Logged here and not in ReadPath because the wording needs onlyIfEmpty: "/a/b" gives
        // "Erasing directory if empty (/a/b)" or "Erasing directory (/a/b)". The blank at the end
        // of "if empty " keeps the two forms evenly spaced.
        Task_Log(self->task, "Erasing directory %s(%s)", self->onlyIfEmpty ? "if empty " : "", self->path.c_str());
        return true;
    }
    static void Work(DirectoryDeleteTask *self) {
        const char *path = self->path.c_str();
        // Whatever is not a folder, or a link to one, ends here as missing, so a path naming a
        // plain file is left alone. Without "failIfMissing" that is a success, as there is nothing
        // to erase.
        if (!File_IsDirectoryFollowLink(path)) {
            if (self->failIfMissing)
                WorkerTask_SetError(self->worker, "%s", kErrorAccessInvalid);
            return;
        }
        // A link is erased as the link alone (File_ErasePath never walks through one), so its emptiness does not
        // matter: what it leads to stays either way.
        if (self->onlyIfEmpty && !File_IsLink(path) && !File_IsDirectoryEmpty(path, true)) {
            // With "onlyIfEmpty" a folder that still has content is an expected case: it stays in
            // place and no error is set.
            Task_Log(self->task, "Directory is not empty");
            return;
        }
        // File_ErasePath hands its error back through this variable, so the platform's last error
        // is neither cleared nor read here, unlike in the copy and move kinds.
        uint32_t error = 0;
        if (!File_ErasePath(path, kEraseAttempts, &error))
            WorkerHandler_SetPlatformError(self, error);
    }
    static void Finish(DirectoryDeleteTask *self) { FinishPlain(self); }
};

// ---- DirectoryExists and DirectoryIsEmpty ---------------------------------------------------------------------------

struct DirectoryExistsTask : PathHandler {
    static constexpr uint32_t kClassId = DIRECTORYEXISTSTASK_CLASS_ID;
    // Atomic because Work writes it on the worker thread and Finish reads it afterwards.
    std::atomic<bool> result{false};
    static bool Prepare(DirectoryExistsTask *self) { return self->ReadPath("Checking if directory exists (%s)"); }
    // A link to a folder counts as an existing folder, the same test that DirectoryCreateTask and
    // DirectoryDeleteTask use.
    static void Work(DirectoryExistsTask *self) { self->result = File_IsDirectoryFollowLink(self->path.c_str()); }
    static void Finish(DirectoryExistsTask *self) {
        WorkerHandler_FinishWithOutcome(self, self->result ? "exists" : "missing");
    }
};

// Answers whether a folder has no content. A folder that is not there counts as empty, unless
// "failIfMissing" turns that case into an error; the work runs on the worker thread and Finish
// picks the outcome from result.
struct DirectoryIsEmptyTask : PathHandler {
    static constexpr uint32_t kClassId = DIRECTORYISEMPTYTASK_CLASS_ID;
    bool failIfMissing = false;
    std::atomic<bool> result{false};
    static bool Prepare(DirectoryIsEmptyTask *self) {
        if (!self->ReadPath("Checking if directory is empty (%s)"))
            return false;
        self->failIfMissing = Task_GetArgBoolDefault(self->task, "failIfMissing", false);
        return true;
    }
    static void Work(DirectoryIsEmptyTask *self) {
        const char *path = self->path.c_str();
        // There are three cases: a folder is examined, a missing one with "failIfMissing" records
        // an error and leaves result false, and a missing one without it sets result to true,
        // giving "empty".
        if (File_IsDirectoryFollowLink(path))
            self->result = File_IsDirectoryEmpty(path, true);
        else if (self->failIfMissing)
            WorkerTask_SetError(self->worker, "%s", kErrorAccessInvalid);
        else
            self->result = true;
    }
    static void Finish(DirectoryIsEmptyTask *self) {
        WorkerHandler_FinishWithOutcome(self, self->result ? "empty" : "notEmpty");
    }
};

// ---- DiskSpaceCheck -------------------------------------------------------------------------------------------------

struct DiskSpaceCheckTask : PathHandler {
    static constexpr uint32_t kClassId = DISKSPACECHECKTASK_CLASS_ID;
    double required = 0;
    // A negative value marks a failed query; Work turns it into a platform error and logs no free
    // space for it.
    int64_t freeBytes = 0;
    static bool Prepare(DiskSpaceCheckTask *self) {
        Task *task = self->task;
        if (!WorkerTask_RequireArg(self->worker, "requiredBytes"))
            return false;
        Task_GetArgNumber(task, "requiredBytes", &self->required);
        // "path" is optional here, which is why ReadPath, which requires it, is not used. Without
        // it the folder of the running module is measured.
        self->path = Task_GetArgString(task, "path").value_or(Platform_GetModuleDirectory(nullptr));
        Task_Log(task, "Checking free disk space (%s)", self->path.c_str());
        Task_Log(task, "Required bytes (%.2f)", self->required);
        return true;
    }
    static void Work(DiskSpaceCheckTask *self) {
        // The last error is read straight after a negative answer, before another call can replace
        // it.
        self->freeBytes = Platform_GetDiskFreeSpace(self->path.c_str());
        if (self->freeBytes < 0)
            WorkerHandler_SetPlatformError(self, Platform_GetLastError());
        else
            Task_Log(self->task, "Free bytes (%lli)", static_cast<long long>(self->freeBytes));
    }
    static void Finish(DiskSpaceCheckTask *self) {
        // The test is strict, so exactly enough space passes: 1000 required with 1000 free gives
        // "enough", 1001 required gives "notEnough". Both sides are compared as doubles, which
        // hold whole byte counts exactly up to 2^53.
        WorkerHandler_FinishWithOutcome(self,
                                        self->required > static_cast<double>(self->freeBytes) ? "notEnough" : "enough");
    }
};

// ---- DirectoryIsWritable (main thread) ------------------------------------------------------------------------------

struct DirectoryIsWritableTask : TaskHandler {
    static constexpr uint32_t kClassId = DIRECTORYISWRITABLETASK_CLASS_ID;
    bool recurse = false;
};

bool DirectoryIsWritableTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    DirectoryIsWritableTask *self = TaskHandler_Of<DirectoryIsWritableTask>(user);
    Task *task = self->task;
    self->recurse = Task_GetArgBoolDefault(task, "recurse", false);
    // One test serves both forms of "path". It expands the macros itself, since the list strings
    // and the single text are read as they were written.
    auto test = [&](const std::string &text) {
        const std::string path = Task_ExpandMacros(task, text);
        Task_Log(task, "Checking if directory is writable (%s)", path.c_str());
        return Platform_CheckFileAccess(path.c_str(), PLATFORM_ACCESS_WRITE, self->recurse);
    };
    bool writable = false;
    Dictionary *list = nullptr;
    std::vector<std::string> paths;
    // "path" may be a list or a single text. The strings are gathered before the first test,
    // because the progress steps need their number; a list without strings leaves paths empty and
    // falls through to the single-text case.
    if (Dictionary_GetListByKey(Task_GetArgs(task), "path", &list))
        Dictionary_ForEachString(list, [&](const std::string &text) {
            paths.push_back(text);
            return true;
        });
    if (!paths.empty()) {
        size_t passed = 0;
        // Every path must be writable, and the first that is not ends the loop and sets progress
        // back to 0. With three writable paths the progress goes 1/3, 2/3, 1.
        for (const std::string &path : paths) {
            writable = test(path);
            if (!writable) {
                Task_SetProgress(task, 0);
                break;
            }
            Task_SetProgress(task, static_cast<double>(++passed) / static_cast<double>(paths.size()));
        }
    } else if (const char *text = nullptr; Task_GetArgText(task, "path", &text)) {
        writable = test(text);
    } else {
        Task_Log(task, "path argument not defined");
        Task_AddError(task, Task_Error_MissingArg);
    }
    // The task's own error count decides, not the branch taken above. With an error counted the
    // task completes and runs neither outcome.
    if (Task_GetErrorCount(task) > 0) {
        Task_Complete(task, nullptr);
        return true;
    }
    // Both outcomes start from full progress, also after a failed path has set it back to 0.
    Task_SetProgress(task, 1);
    return TaskHandler_RunOutcome(task, writable ? "writable" : "notWritable");
}

// ---- DirectoryList (main thread) ------------------------------------------------------------------------------------

struct DirectoryListTask : TaskHandler {
    static constexpr uint32_t kClassId = DIRECTORYLISTTASK_CLASS_ID;
    std::string path;
    std::string folder; // the text of "path" up to and including its last separator
    // The open listing; its position is the current entry, which the walk, the filters and the
    // status all read.
    DirectoryList list{};
    // Keeps the destructor from destroying a listing that was never created, as when the task ends
    // early for want of "path".
    bool listCreated = false;
    // One dictionary reused for every entry. ListTask_FillStatus sets the same keys each time, so
    // nothing of the previous entry remains.
    Dictionary *entryStatus = nullptr;
    Dictionary *lastResult = nullptr; // the last subaction's result, held
    bool skipHidden = true;
    bool skipReadOnly = false;
    bool walking = false;         // inside the walk loop
    bool continuedInLoop = false; // a subaction completed before Task_RunSubaction returned
    // Each member is checked first, because the handler can go away before the start callback has
    // created any of them.
    ~DirectoryListTask() {
        if (listCreated)
            DirectoryList_Destroy(&list);
        if (entryStatus != nullptr)
            Dictionary_Release(&entryStatus);
        if (lastResult != nullptr)
            Dictionary_Release(&lastResult);
    }
};

void ListTask_Complete(DirectoryListTask *self) {
    // The listing is closed before the task completes, because completing may let go of the
    // handler that holds it. The result passed on is that of the last subaction, or null when none
    // has run.
    DirectoryList_Close(&self->list);
    Task_CompleteWithResult(self->task, nullptr, self->lastResult);
}

void ListTask_FillStatus(DirectoryListTask *self) {
    DirectoryList *list = &self->list;
    Dictionary *status = self->entryStatus;
    // A link to a folder is treated as a file: no slash is added here, and the walk picks
    // "forEachFile" for it by the same test. The two tests must stay alike.
    const bool folder = DirectoryList_IsDirectory(list) && !DirectoryList_IsLink(list);
    const std::string name = DirectoryList_GetName(list);
    Dictionary_SetStringByKey(status, "directory", self->folder.c_str());
    // With folder "/data/logs/", a file "a.txt" gives "/data/logs/a.txt" and a subfolder "old"
    // gives "/data/logs/old/".
    Dictionary_SetStringByKey(status, "path", (self->folder + name + (folder ? "/" : "")).c_str());
    Dictionary_SetStringByKey(status, "name", name.c_str());
    Dictionary_SetFloat64ByKey(status, "modifiedTime", DirectoryList_GetModifiedTime(list));
    Dictionary_SetFloat64ByKey(status, "creationTime", DirectoryList_GetCreationTime(list));
    Dictionary_SetInt64ByKey(status, "size", static_cast<int64_t>(DirectoryList_GetSize(list)));
    Dictionary_SetBooleanByKey(status, "hidden", DirectoryList_IsHidden(list));
    Dictionary_SetBooleanByKey(status, "readOnly", DirectoryList_IsReadOnly(list));
    Dictionary_SetBooleanByKey(status, "symLink", DirectoryList_IsLink(list));
    // Published before the entry's subaction is started, so the status already describes that
    // entry while the subaction runs.
    Task_UpdateStatus(self->task, status);
}

bool ListTask_OnSubaction(Task *task, void *user, Dictionary *result);

// Walks from the current entry (advancing first when asked) until a subaction has to be waited for or the listing
// ends. Subactions that complete at once are handled inside the loop, so the walk never nests.
void ListTask_WalkOn(DirectoryListTask *self, bool advance) {
    // The task (and with it this handler) stays while the loop runs, whatever its completion lets go.
    Task *task = Task_AddRef(self->task);
    // Tells ListTask_OnSubaction that this loop is on the stack, so it only sets a flag and leaves
    // the next step to the loop.
    self->walking = true;
    for (;;) {
        // The first pass after opening comes with advance false, because the listing already
        // stands on its first entry. Running out of entries is the normal end of the task.
        if (advance && !DirectoryList_Next(&self->list)) {
            ListTask_Complete(self);
            break;
        }
        // Set before any continue below; otherwise a first entry that is filtered out would be
        // looked at again and again.
        advance = true;
        DirectoryList *list = &self->list;
        if (DirectoryList_IsDotEntry(list) || (self->skipHidden && DirectoryList_IsHidden(list)) ||
            (self->skipReadOnly && DirectoryList_IsReadOnly(list)))
            continue;
        ListTask_FillStatus(self);
        const bool folder = DirectoryList_IsDirectory(list) && !DirectoryList_IsLink(list);
        const char *key = folder ? "forEachDirectory" : "forEachFile";
        // No subaction is defined for this sort of entry, so the walk moves on. Its status has
        // been published all the same.
        if (!Task_HasArg(task, key))
            continue;
        // Cleared before each run, so a true value afterwards can only come from this subaction.
        self->continuedInLoop = false;
        Task_RunSubaction(task, key, self, ListTask_OnSubaction);
        // Still false means the subaction is pending. When it finishes later, ListTask_OnSubaction
        // finds walking false and starts a new walk with advance true. With two entries that
        // finish at once and a third that does not, this loop handles all three starts and then
        // stops here.
        if (!self->continuedInLoop)
            break; // the continuation walks on
        // A subaction that failed at once has already completed the task through
        // ListTask_Complete, so the closed listing must not be advanced.
        if (Task_IsCompleted(task))
            break;
    }
    // Has to come before the release, which may drop the last reference to the task and with it
    // self.
    self->walking = false;
    Task_Release(&task);
}

bool ListTask_OnSubaction(Task *task, void *user, Dictionary *result) {
    DirectoryListTask *self = TaskHandler_Of<DirectoryListTask>(user);
    // Only the latest result is kept; the earlier one is let go even when this subaction brings
    // none.
    if (self->lastResult != nullptr)
        Dictionary_Release(&self->lastResult);
    if (result != nullptr) {
        // Held with a reference of its own, because it is needed when the listing ends, after this
        // callback has returned.
        self->lastResult = Dictionary_AddRef(result);
        Dictionary_SetPrintCallback(result, task, Task_PrintLine);
        Dictionary_Dump(result);
    }
    // Starts as true, so a result without a "successful" entry counts as a success. Only an
    // explicit false, or an error counted on the task, ends the listing early.
    bool successful = true;
    if ((result != nullptr && Dictionary_GetBooleanByKey(result, "successful", &successful) && !successful) ||
        Task_GetErrorCount(task) > 0) {
        ListTask_Complete(self);
        self->continuedInLoop = true;
        return true;
    }
    // The subaction finished inside Task_RunSubaction. Walking on from here would nest one more
    // loop for each entry, so the flag hands control back to the running one.
    if (self->walking) {
        self->continuedInLoop = true;
        return true;
    }
    // The walk had stopped to wait for this subaction, so it resumes with the entry after the
    // current one.
    ListTask_WalkOn(self, true);
    return true;
}

bool DirectoryListTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    DirectoryListTask *self = TaskHandler_Of<DirectoryListTask>(user);
    Task *task = self->task;
    if (!TaskHandler_RequireArg(task, "path"))
        return true;
    self->path = ArgText(task, "path");
    self->skipHidden = Task_GetArgBoolDefault(task, "skipHidden", true);
    self->skipReadOnly = Task_GetArgBoolDefault(task, "skipReadOnly", false);
    const size_t separator = self->path.find_last_of("/\\");
    self->folder = separator == std::string::npos ? std::string() : self->path.substr(0, separator + 1);
    self->entryStatus = Dictionary_Create();
    // Creation and flag belong together: from here on the destructor has to destroy the listing on
    // whichever way the task ends.
    DirectoryList_Create(&self->list);
    self->listCreated = true;
    DirectoryList_SetLogLevel(&self->list, Task_IsVerbose(task));
    // A star anywhere in the text makes it a pattern; without one the listing is opened with the
    // text as a plain path.
    const bool pattern = self->path.find('*') != std::string::npos;
    // A listing that cannot be opened completes the task here without adding an error and without
    // running a subaction.
    if (!DirectoryList_Open(&self->list, pattern, self->path.c_str())) {
        Task_Complete(task, nullptr);
        return true;
    }
    ListTask_WalkOn(self, false);
    return true;
}

} // namespace

// The worker kinds need no start callback here: WorkerHandler_New gets only the type, which brings
// its own Prepare, Work and Finish.
void *DirectoryCreateTask_Create(Task *task) {
    return WorkerHandler_New<DirectoryCreateTask>(task);
}

void *DirectoryCopyTask_Create(Task *task) {
    return WorkerHandler_New<DirectoryCopyTask>(task);
}

void *DirectoryMoveTask_Create(Task *task) {
    return WorkerHandler_New<DirectoryMoveTask>(task);
}

void *DirectoryDeleteTask_Create(Task *task) {
    return WorkerHandler_New<DirectoryDeleteTask>(task);
}

void *DirectoryExistsTask_Create(Task *task) {
    return WorkerHandler_New<DirectoryExistsTask>(task);
}

void *DirectoryIsEmptyTask_Create(Task *task) {
    return WorkerHandler_New<DirectoryIsEmptyTask>(task);
}

void *DiskSpaceCheckTask_Create(Task *task) {
    return WorkerHandler_New<DiskSpaceCheckTask>(task);
}

// The two main-thread kinds go through TaskHandler_New and pass their start callback, as they have
// no Prepare, Work or Finish.
void *DirectoryIsWritableTask_Create(Task *task) {
    return TaskHandler_New<DirectoryIsWritableTask>(task, DirectoryIsWritableTask_OnStart);
}

void *DirectoryListTask_Create(Task *task) {
    return TaskHandler_New<DirectoryListTask>(task, DirectoryListTask_OnStart);
}

void DirectoryTasks_RegisterTypes() {
    // Worker and main-thread kinds share the same addRef and release functions, so a row looks
    // alike for either. The rows have static storage and outlive this call.
    static constexpr TaskTypeDef kTypes[] = {
        {"DirectoryCreate", DirectoryCreateTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"DirectoryCopy", DirectoryCopyTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"DirectoryMove", DirectoryMoveTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"DirectoryDelete", DirectoryDeleteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"DirectoryExists", DirectoryExistsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"DirectoryList", DirectoryListTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"DirectoryIsEmpty", DirectoryIsEmptyTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"DirectoryIsWritable", DirectoryIsWritableTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"DiskSpaceCheck", DiskSpaceCheckTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
