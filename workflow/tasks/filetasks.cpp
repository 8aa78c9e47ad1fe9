// The file task types: arguments read and logged in prepare on the main thread, the file operation on the worker
// thread, the outcome in finish.
#include "workflow/tasks/filetasks.h"

#include <iterator>
#include <string>

#include "core/clocks.h"
#include "core/file.h"
#include "core/path.h"
#include "core/str.h"
#include "crypto/auth.h"
#include "crypto/certstorei.h"
#include "crypto/certstorelist.h"
#include "crypto/hash.h"
#include "crypto/hashfile.h"
#include "workflow/tasks/workerhandler.h"
#include "workflow/tasktypedef.h"

namespace {

// Runs each file operation as a handler struct with three static steps: Prepare checks and copies
// the arguments into the handler, Work does the blocking operation from those copies, and Finish
// turns what Work left behind into the task's result. Plain fields filled by Prepare are read by
// the later steps, while results that Finish reads are mostly atomics. Errors are recorded on the
// worker object as they occur and looked at in Finish. Copy, move and compare also share a
// progress callback, through which a cancelled task stops the running operation.
constexpr int32_t kEraseAttempts = 4;
constexpr uint32_t kTruncateOpenMode = FileMode_Write | FileMode_ShareRead | FileMode_ShareWrite;
// Errors given by name where a platform code would say less or none exists. They are passed as an
// argument to "%s", so their text is not read as a format.
constexpr const char *kErrorMissing = "Platform_Error_Missing";
constexpr const char *kErrorAccessDenied = "Platform_Error_AccessDenied";
constexpr const char *kErrorAccessInvalid = "Platform_Error_AccessInvalid";

// An absent argument reads as empty text. Required ones are checked before this is called; for
// "expectedDigest" empty means that there is nothing to compare with.
std::string ArgText(Task *task, const char *name) {
    return Task_GetArgString(task, name).value_or("");
}

// A target that names a folder (ends with a separator) takes the source's file name.
void NameTarget(const std::string &source, std::string &target) {
    // The view points into source, which must stay unchanged until the append. Source "a/b.txt"
    // turns target "out/" into "out/b.txt", while "out" stays as it is. The test for an empty
    // target also keeps back() valid.
    const std::string_view name = File_GetFileName(source, false);
    if (!name.empty() && !target.empty() && File_IsSeparator(target.back()))
        target += name;
}

// The progress of a copy, move or compare: the line at most once a second, the event on every report; false stops
// the operation once the task was cancelled.
struct ProgressingHandler : WorkerHandler {
    std::string source;
    std::string target;
    double nextLogTime = 0; // worker thread only
};

// The user pointer must have been made from a ProgressingHandler pointer, since a void pointer has
// to be cast back to the type it came from; that is why the callers cast self before passing it.
bool OnFileProgress(void *user, int64_t done, int64_t total) {
    ProgressingHandler *handler = static_cast<ProgressingHandler *>(user);
    // A total of 0 would divide by zero, so such a report posts nothing, but it still reaches the
    // cancellation check below.
    if (total > 0) {
        const double fraction = static_cast<double>(done) / static_cast<double>(total);
        const double now = Time_GetMonotonic();
        // With reports at 10.0, 10.4 and 11.0 seconds, the first and the last are logged. The
        // report where done equals total is logged whatever the time, so the log does not stop
        // short of the end.
        if (now >= handler->nextLogTime || done == total) {
            Task_LogAtLevel(handler->task, 0, "Progress %.02f", fraction);
            handler->nextLogTime = now + 1;
        }
        WorkerHandler_PostProgress(handler, fraction);
    }
    return handler->cancelled.load() == 0;
}

// ---- FileCompare ----------------------------------------------------------------------------------------------------

struct FileCompareTask : ProgressingHandler {
    static constexpr uint32_t kClassId = FILECOMPARETASK_CLASS_ID;
    // Starts at 0, so only a comparison that ran through without an error can make it 1. Atomic
    // because the worker writes it and Finish reads it.
    std::atomic<int32_t> equal{0};

    static bool Prepare(FileCompareTask *self) {
        if (!WorkerTask_RequireArg(self->worker, "sourcePath") || !WorkerTask_RequireArg(self->worker, "targetPath"))
            return false;
        Task_SetProgress(self->task, -1);
        self->source = ArgText(self->task, "sourcePath");
        self->target = ArgText(self->task, "targetPath");
        NameTarget(self->source, self->target);
        Task_Log(self->task, "Comparing files (%s <-> %s)", self->source.c_str(), self->target.c_str());
        return true;
    }
    static void Work(FileCompareTask *self) {
        uint32_t error = 0;
        const bool equal = File_Compare(self->source.c_str(), self->target.c_str(), &error,
                                        static_cast<ProgressingHandler *>(self), OnFileProgress);
        // A cancelled task makes the callback stop the comparison, and an error that comes from
        // that stop is not to be recorded as a platform failure.
        if (error != 0 && self->cancelled.load() == 0)
            WorkerHandler_SetPlatformError(self, error);
        // The result counts only together with a zero error; a comparison that broke off is stored
        // as not equal.
        self->equal.store(equal && error == 0 ? 1 : 0);
    }
    static void Finish(FileCompareTask *self) {
        // Needed because the callback posts nothing when the total is 0, so comparing empty files
        // would otherwise end without a final progress value.
        if (!Task_IsCancelled(self->task) && !WorkerTask_HasError(self->worker))
            Task_SetProgress(self->task, 1);
        WorkerHandler_FinishWithOutcome(self, self->equal.load() != 0 ? "equalTo" : "notEqualTo");
    }
};

// ---- FileCopy and FileMove ------------------------------------------------------------------------------------------

struct FileCopyTask : ProgressingHandler {
    static constexpr uint32_t kClassId = FILECOPYTASK_CLASS_ID;
    bool moveRow = false; // the "FileMove" row: "move" defaults to true
    bool move = false;
    bool failIfNotDeleted = false;
    // Keeps an absent "readOnly" apart from a false one: absent leaves the target's attributes
    // alone, false clears the read-only bit.
    bool readOnlyGiven = false;
    bool readOnly = false;

    static bool Prepare(FileCopyTask *self) {
        if (!WorkerTask_RequireArg(self->worker, "sourcePath") || !WorkerTask_RequireArg(self->worker, "targetPath"))
            return false;
        Task *task = self->task;
        Task_SetProgress(task, -1);
        self->source = ArgText(task, "sourcePath");
        self->target = ArgText(task, "targetPath");
        NameTarget(self->source, self->target);
        // The argument wins over the row, so a "FileMove" with "move" false copies and a
        // "FileCopy" with "move" true moves.
        self->move = Task_GetArgBoolDefault(task, "move", self->moveRow);
        self->failIfNotDeleted = Task_GetArgBoolDefault(task, "failIfNotDeleted", false);
        self->readOnlyGiven = Task_HasArg(task, "readOnly");
        self->readOnly = Task_GetArgBoolDefault(task, "readOnly", false);
        Task_Log(task, "%s file (%s -> %s)", self->move ? "Moving" : "Copying", self->source.c_str(),
                 self->target.c_str());
        return true;
    }
    static void Work(FileCopyTask *self) {
        const char *source = self->source.c_str();
        const char *target = self->target.c_str();
        uint32_t error = 0;
        bool ok;
        if (self->move) {
            ok = File_MoveWithProgress(source, target, true, 1, &error, static_cast<ProgressingHandler *>(self),
                                       OnFileProgress);
            if (!ok)
                WorkerHandler_SetPlatformError(self, error);
            // Looks at the source itself, whatever the move returned. The flag ok is left as it
            // was, so a move that succeeded but left its source behind is an error and still has
            // "readOnly" applied to its target.
            if (self->failIfNotDeleted && File_Exists(source)) {
                Task_Log(self->task, "Failed to delete source %s", source);
                WorkerTask_SetError(self->worker, "%s", kErrorAccessDenied);
            }
        } else {
            // A read-only target would refuse to be overwritten, so the attribute is taken off
            // before the copy.
            if (File_Exists(target))
                File_MakeWritable(target);
            ok = File_CopyWithProgress(source, target, false, 1, &error, static_cast<ProgressingHandler *>(self),
                                       OnFileProgress);
            if (!ok)
                WorkerHandler_SetPlatformError(self, error);
        }
        // Attributes are touched only after a successful copy or move, and only on request.
        if (!ok || !self->readOnlyGiven)
            return;
        uint32_t attributes = 0;
        // Attributes that cannot be read end the work without an error; the file itself has
        // already arrived.
        if (!File_GetAttributes(target, &attributes))
            return;
        // Changes the one bit and keeps the others. The cast makes the complement an unsigned
        // 32-bit mask, the same type as the attributes.
        const uint32_t wanted = self->readOnly ? (attributes | FileAttributes_ReadOnly)
                                               : (attributes & ~static_cast<uint32_t>(FileAttributes_ReadOnly));
        // Skips the write when the bit already has the wanted value.
        if (wanted != attributes)
            File_SetAttributes(target, wanted);
    }
    static void Finish(FileCopyTask *self) { WorkerTask_FinishTask(self->worker); }
};

// ---- FileDelete -----------------------------------------------------------------------------------------------------

struct FileDeleteTask : WorkerHandler {
    static constexpr uint32_t kClassId = FILEDELETETASK_CLASS_ID;
    bool waitForReboot = false;
    bool failIfMissing = false;
    std::string path;

    static bool Prepare(FileDeleteTask *self) {
        if (!WorkerTask_RequireArg(self->worker, "path"))
            return false;
        Task_SetProgress(self->task, -1);
        self->path = ArgText(self->task, "path");
        self->waitForReboot = Task_GetArgBoolDefault(self->task, "waitForReboot", false);
        self->failIfMissing = Task_GetArgBoolDefault(self->task, "failIfMissing", false);
        Task_Log(self->task, "Erasing file %s(%s)", self->waitForReboot ? "on reboot " : "", self->path.c_str());
        return true;
    }
    static void Work(FileDeleteTask *self) {
        const char *path = self->path.c_str();
        // A file that is already gone counts as deleted, unless "failIfMissing" asks for an error.
        // This holds for the reboot case too, since the test comes first.
        if (!File_Exists(path)) {
            if (self->failIfMissing)
                WorkerTask_SetError(self->worker, "%s", kErrorAccessInvalid);
            return;
        }
        if (self->waitForReboot) {
            // The deletion takes place after this process has ended, when its current directory
            // means nothing, so the path is expanded and made absolute first.
            const std::string absolute = File_MakeFixedPath(File_MakeExpandedPath(path), false);
            if (!Platform_DeleteFileOnReboot(absolute.c_str())) {
                // Read straight after the failed call, before another platform call can replace
                // it.
                const uint32_t code = Platform_GetLastError();
                // An unsupported operation keeps its own code, so that it can be told from a
                // refusal; every other failure is reported as access denied.
                if (Platform_IsErrorNotSupported(code))
                    WorkerHandler_SetPlatformError(self, code);
                else
                    WorkerTask_SetError(self->worker, "%s", kErrorAccessDenied);
            }
            return;
        }
        uint32_t error = 0;
        if (!File_Erase(path, kEraseAttempts, &error))
            WorkerHandler_SetPlatformError(self, error);
    }
    static void Finish(FileDeleteTask *self) { WorkerTask_FinishTask(self->worker); }
};

// ---- FileExists -----------------------------------------------------------------------------------------------------

struct FileExistsTask : WorkerHandler {
    static constexpr uint32_t kClassId = FILEEXISTSTASK_CLASS_ID;
    std::string path;
    // Written on the worker thread and read in Finish, hence atomic.
    std::atomic<bool> result{false};

    static bool Prepare(FileExistsTask *self) {
        if (!WorkerTask_RequireArg(self->worker, "path"))
            return false;
        self->path = ArgText(self->task, "path");
        Task_Log(self->task, "Checking if file exists (%s)", self->path.c_str());
        return true;
    }
    static void Work(FileExistsTask *self) { self->result = File_Exists(self->path.c_str()); }
    static void Finish(FileExistsTask *self) {
        // After a cancellation the result may still be its initial false, and logging it would
        // claim a missing file that was never looked for.
        if (!Task_IsCancelled(self->task))
            Task_Log(self->task, "%s", self->result ? "File exists" : "File is missing");
        WorkerHandler_FinishWithOutcome(self, self->result ? "exists" : "missing");
    }
};

// ---- FileTruncate ---------------------------------------------------------------------------------------------------

struct FileTruncateTask : WorkerHandler {
    static constexpr uint32_t kClassId = FILETRUNCATETASK_CLASS_ID;
    std::string path;
    double offset = 0;

    static bool Prepare(FileTruncateTask *self) {
        if (!WorkerTask_RequireArg(self->worker, "path") || !WorkerTask_RequireArg(self->worker, "offset"))
            return false;
        self->path = ArgText(self->task, "path");
        Task_GetArgNumber(self->task, "offset", &self->offset);
        Task_Log(self->task, "Truncating file (%s) at offset (%.0f)", self->path.c_str(), self->offset);
        return true;
    }
    static void Work(FileTruncateTask *self) {
        // Tested before the open so that a missing file gets its own error; a failed open further
        // down is reported as access denied.
        if (!File_Exists(self->path.c_str())) {
            WorkerTask_SetError(self->worker, "%s", kErrorMissing);
            return;
        }
        File *file = File_Create();
        if (!File_Open(file, self->path.c_str(), kTruncateOpenMode))
            WorkerTask_SetError(self->worker, "%s", kErrorAccessDenied);
        else if (self->offset < 0 || !File_TruncateAt(file, static_cast<int64_t>(self->offset)))
            WorkerTask_SetError(self->worker, "%s", kErrorAccessInvalid);
        // There is no return between the create and this line, so the file object is released
        // after a failed open or truncation as well.
        File_Release(&file);
    }
    static void Finish(FileTruncateTask *self) { WorkerTask_FinishTask(self->worker); }
};

// ---- FileHash -------------------------------------------------------------------------------------------------------

struct FileHashTask : WorkerHandler {
    static constexpr uint32_t kClassId = FILEHASHTASK_CLASS_ID;
    const HashInterface *hash = nullptr;
    std::string path;
    std::string expectedDigest;
    std::string actualDigest; // written by the work, read by finish after it
    bool reported = false;    // the completion callback ran (worker thread)

    // Passed to the hash object by Work. It has to copy the digest text, because Work releases the
    // hash object before Finish runs.
    static void OnComplete(HashFile *hashFile, void *user, bool successful) {
        FileHashTask *self = static_cast<FileHashTask *>(user);
        // Set for success and failure alike, so that Work does not record an error a second time.
        self->reported = true;
        if (successful) {
            self->actualDigest = HashFile_GetDigestText(hashFile);
            Task_Log(self->task, "Actual digest - %s", self->actualDigest.c_str());
        } else {
            WorkerHandler_SetPlatformError(self, static_cast<uint32_t>(HashFile_GetLastError(hashFile)));
        }
    }
    static bool Prepare(FileHashTask *self) {
        if (!WorkerTask_RequireArg(self->worker, "path"))
            return false;
        Task *task = self->task;
        Task_SetProgress(task, -1);
        const std::string algorithm = Task_GetArgString(task, "algorithm").value_or("sha1");
        self->path = ArgText(task, "path");
        self->expectedDigest = ArgText(task, "expectedDigest");
        Task_Log(task, "Checking file hash (%s)", self->path.c_str());
        if (!self->expectedDigest.empty())
            Task_Log(task, "Expected digest - %s", self->expectedDigest.c_str());
        // An unknown algorithm name is refused here, before any file is opened, so Work can count
        // on a non-null hash. Without the argument the name is "sha1".
        self->hash = Hash_GetInterfaceByName(algorithm.c_str());
        if (self->hash == nullptr) {
            WorkerTask_SetError(self->worker, "%s", Task_Error_InvalidArg);
            return false;
        }
        return true;
    }
    static void Work(FileHashTask *self) {
        HashFile *hashFile = HashFile_Create();
        HashFile_SetPath(hashFile, self->path);
        HashFile_SetHashInterface(hashFile, self->hash);
        HashFile_SetCompletionCallback(hashFile, self, OnComplete);
        // Path, hash and callback are all set before the start. If it fails, the loop and the
        // progress below are skipped and the error is picked up after them.
        const bool started = HashFile_Start(hashFile);
        const int64_t size = HashFile_GetSize(hashFile);
        double nextProgress = 0;
        // 50 of 200 bytes gives 0.25. An empty file gives 1.0, which avoids a division by zero.
        auto progress = [&] {
            const int64_t done = HashFile_GetProcessed(hashFile);
            Task_SetProgress(self->task, size > 0 ? static_cast<double>(done) / static_cast<double>(size) : 1.0);
        };
        // Each pass does one step, so a cancellation takes effect between two steps rather than
        // after the whole file. Progress is set after the first step, as nextProgress begins at 0,
        // and then at most once a second.
        while (started && !Task_IsCancelled(self->task) && HashFile_IsRunning(hashFile)) {
            HashFile_Step(hashFile);
            const double now = Time_GetMonotonic();
            if (now >= nextProgress) {
                progress();
                nextProgress = now + 1;
            }
        }
        // The once-a-second limit may have swallowed the last steps, so the final position is set
        // once more.
        if (started)
            progress();
        // Covers a run that ended without its callback, such as a failed start; without this,
        // Finish would see no error and publish an empty digest. A cancelled task is left out,
        // because stopping early is no failure.
        if (!self->reported && !Task_IsCancelled(self->task))
            WorkerHandler_SetPlatformError(self, static_cast<uint32_t>(HashFile_GetLastError(hashFile)));
        HashFile_Release(&hashFile);
    }
    static void Finish(FileHashTask *self) {
        Task *task = self->task;
        // No digest is published after a cancellation or an error, since actualDigest may not have
        // been filled.
        if (Task_IsCancelled(task) || WorkerTask_HasError(self->worker)) {
            WorkerTask_FinishTask(self->worker);
            return;
        }
        Task_SetStatusString(task, "actualDigest", self->actualDigest.c_str());
        Task_SetStatusString(task, "expectedDigest", self->expectedDigest.c_str());
        // Without an expected digest the task only reports the actual one and finishes with no
        // equal or not-equal outcome.
        if (self->expectedDigest.empty()) {
            WorkerTask_FinishTask(self->worker);
            return;
        }
        Task_SetProgress(task, 1);
        // Hex digits may be in either case, so "AB12" matches "ab12". The sizes are compared as
        // well because the C strings would end at an embedded null character.
        const bool equal = self->expectedDigest.size() == self->actualDigest.size() &&
                           Str_EqualNoCase(self->expectedDigest.c_str(), self->actualDigest.c_str());
        WorkerHandler_FinishWithOutcome(self, equal ? "equalTo" : "notEqualTo");
    }
};

// ---- FileAuthenticate -----------------------------------------------------------------------------------------------

struct FileAuthenticateTask : WorkerHandler {
    static constexpr uint32_t kClassId = FILEAUTHENTICATETASK_CLASS_ID;
    std::string path;
    CertStoreInterface *store = nullptr; // the task's store list, built on the main thread; a reference of ours
    std::atomic<bool> result{false};
    // The store is null when Prepare stopped at the missing argument or never ran, so the
    // reference is given back only if one was taken.
    ~FileAuthenticateTask() {
        if (store != nullptr)
            CertStoreInterface_Release(&store);
    }

    static bool Prepare(FileAuthenticateTask *self) {
        if (!WorkerTask_RequireArg(self->worker, "path"))
            return false;
        self->path = ArgText(self->task, "path");
        Task_Log(self->task, "Authenticating file (%s)", self->path.c_str());
        self->store = CertStoreList_GetInterface(Task_GetCertStoreList(self->task));
        return true;
    }
    static void Work(FileAuthenticateTask *self) {
        // A plain yes or no: this step records no error, so whatever makes the validation return
        // false ends as "notValid".
        self->result = Auth_ValidateLibrary(self->store, self->path.c_str());
    }
    static void Finish(FileAuthenticateTask *self) {
        WorkerHandler_FinishWithOutcome(self, self->result ? "valid" : "notValid");
    }
};

} // namespace

void *FileCompareTask_Create(Task *task) {
    return WorkerHandler_New<FileCompareTask>(task);
}

void *FileCopyTask_Create(Task *task) {
    return WorkerHandler_New<FileCopyTask>(task);
}

// Shares the copy handler and changes only the default for "move". The flag is set before the
// handler is handed out, so Prepare finds it in place.
void *FileMoveTask_Create(Task *task) {
    FileCopyTask *handler = WorkerHandler_New<FileCopyTask>(task);
    if (handler != nullptr)
        handler->moveRow = true;
    return handler;
}

void *FileDeleteTask_Create(Task *task) {
    return WorkerHandler_New<FileDeleteTask>(task);
}

void *FileExistsTask_Create(Task *task) {
    return WorkerHandler_New<FileExistsTask>(task);
}

void *FileTruncateTask_Create(Task *task) {
    return WorkerHandler_New<FileTruncateTask>(task);
}

void *FileHashTask_Create(Task *task) {
    return WorkerHandler_New<FileHashTask>(task);
}

void *FileAuthenticateTask_Create(Task *task) {
    return WorkerHandler_New<FileAuthenticateTask>(task);
}

// Copy and move have separate create functions although they share a handler type, because the
// row's create function is what sets the default apart.
void FileTasks_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"FileCompare", FileCompareTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"FileCopy", FileCopyTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"FileMove", FileMoveTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"FileDelete", FileDeleteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"FileExists", FileExistsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"FileTruncate", FileTruncateTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"FileHash", FileHashTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"FileAuthenticate", FileAuthenticateTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
