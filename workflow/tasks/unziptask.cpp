// The Unzip task: a count of the matching entries' sizes, then the reader's save-all with an entry callback (the
// entry's status once a second) and a progress callback (meters, progress once a second, the cancel check).
#include "workflow/tasks/unziptask.h"

#include <iterator>
#include <string>

#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/meter.h"
#include "core/mz_zip_reader.h"
#include "workflow/tasks/workerhandler.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflowapp.h"

namespace {

// Extracts the matching entries of a zip archive and reports status, speed and progress along the
// way. Prepare checks the arguments and copies them into the handler, Work drives the zip reader
// from those copies, and Finish ends the task. During the save the reader calls back into OnEntry,
// OnProgress and OnRefused with the handler as user pointer, and these share its byte counters,
// meters and status dictionaries. Work must total the sizes before it saves, because the progress
// fraction divides by that total.
constexpr uint32_t kProgressIntervalMs = 750;
constexpr const char *kErrorOpen = "Unzip_Error_Open";
constexpr const char *kErrorExtract = "Unzip_Error_Extract";
// Used when the configuration names no partial extension of its own.
constexpr const char *kPartialExtension = ".partial";

struct UnzipTask : WorkerHandler {
    static constexpr uint32_t kClassId = UNZIPTASK_CLASS_ID;
    MeterPair meters{};
    Dictionary *entryStatus = nullptr;
    Dictionary *progressStatus = nullptr;
    int64_t bytesDone = 0;
    int64_t bytesTotal = 0;
    std::string archive;
    std::string pattern;
    std::string output;
    std::string password;
    std::string partialExtension;
    // Both times start at 0, so the first callback of each kind reports at once and later ones
    // wait until a second has passed.
    double nextEntryStatusTime = 0;
    double nextProgressTime = 0;
    int64_t entryPosition = 0;      // the last position reported within the current entry
    int64_t compressedPosition = 0; // the compressed bytes of the current entry counted so far

    UnzipTask() {
        MeterPair_Init(&meters);
        // The pair has to be initialised before it can be given a parent; the parent is the
        // application's meter for local traffic.
        MeterPair_SetParent(&meters, WorkflowApp_GetLocalMeter());
        entryStatus = Dictionary_Create();
        progressStatus = Dictionary_Create();
    }
    // Gives back what the constructor made; the strings free themselves.
    ~UnzipTask() {
        Dictionary_Release(&entryStatus);
        Dictionary_Release(&progressStatus);
        MeterPair_Destroy(&meters);
    }

    static bool Prepare(UnzipTask *self);
    static void Work(UnzipTask *self);
    static void Finish(UnzipTask *self) { WorkerTask_FinishTask(self->worker); }
};

int32_t OnEntry(void *, void *user, mz_zip_file *info, const char *path) {
    UnzipTask *self = static_cast<UnzipTask *>(user);
    Task_LogAtLevel(self->task, 1, "Extracting %s -> %s", info->filename, path);
    const double now = Time_GetMonotonic();
    if (now >= self->nextEntryStatusTime) {
        Dictionary_SetStringByKey(self->entryStatus, "pathInZip", info->filename);
        Dictionary_SetStringByKey(self->entryStatus, "outputPath", path);
        Task_UpdateStatus(self->task, self->entryStatus);
        // Throttled to one update a second, so an archive of many small entries does not flood the
        // task with status. Entries that start in between are still logged.
        self->nextEntryStatusTime = now + 1;
    }
    // Positions count from the start of an entry. Without the reset, the first step of this entry
    // would be measured against the end of the previous one.
    self->entryPosition = 0;
    self->compressedPosition = 0;
    // An error code is how a callback stops the save; Work then sees a status other than MZ_OK and
    // records the extract error.
    return self->cancelled.load() != 0 ? MZ_INTERNAL_ERROR : MZ_OK;
}

int32_t OnProgress(void *, void *user, mz_zip_file *info, int64_t position) {
    UnzipTask *self = static_cast<UnzipTask *>(user);
    const int64_t size = info->uncompressed_size;
    // The reader gives no compressed position inside an entry: it is taken in proportion, and whole at the end.
    int64_t compressed = size > 0 ? static_cast<int64_t>(static_cast<double>(info->compressed_size) *
                                                         static_cast<double>(position) / static_cast<double>(size))
                                  : 0;
    // The estimate is replaced by the exact compressed size at the end, so rounding adds up to
    // nothing: an entry of 1000 bytes packed into 301 gives 150 at position 500, then 151 more at
    // 1000. An empty entry also lands here, at position 0.
    if (position == size) {
        compressed = info->compressed_size;
        self->bytesDone += size;
    }
    // The meters take increments while the reader reports positions, hence the subtraction of the
    // last values seen.
    MeterPair_AddRead(&self->meters, compressed - self->compressedPosition);
    MeterPair_AddWrite(&self->meters, position - self->entryPosition);
    if (self->bytesDone == self->bytesTotal)
        MeterPair_Update(&self->meters);
    self->compressedPosition = compressed;
    self->entryPosition = position;

    const double fileFraction = size < 1 ? 0 : static_cast<double>(position) / static_cast<double>(size);
    // Counts finished entries only. With 100 of 400 bytes finished, the overall value stays at
    // 0.25 while the next entry is being written, and moves when that entry is whole.
    const double overall =
        self->bytesTotal < 1 ? 0 : static_cast<double>(self->bytesDone) / static_cast<double>(self->bytesTotal);
    Task_LogAtLevel(self->task, 0, "Progress - File %02f Overall %.02f", fileFraction, overall);
    const double now = Time_GetMonotonic();
    if (now >= self->nextProgressTime) {
        int64_t readSpeed = 0;
        int64_t writeSpeed = 0;
        MeterPair_GetSpeed(&self->meters, &readSpeed, &writeSpeed);
        Dictionary_SetInt64ByKey(self->progressStatus, "localReadSpeed", readSpeed);
        Dictionary_SetInt64ByKey(self->progressStatus, "localWriteSpeed", writeSpeed);
        Dictionary_SetFloat64ByKey(self->progressStatus, "progress", overall);
        Task_UpdateStatus(self->task, self->progressStatus);
        self->nextProgressTime = now + 1;
    }
    return self->cancelled.load() != 0 ? MZ_INTERNAL_ERROR : MZ_OK;
}

void OnRefused(void *, void *user, mz_zip_file *info, int32_t) {
    UnzipTask *self = static_cast<UnzipTask *>(user);
    Task_Log(self->task, "Refused entry outside the output directory (%s)", info->filename);
}

bool UnzipTask::Prepare(UnzipTask *self) {
    // The second argument is looked at only when the first is present, so at most one missing
    // argument is reported.
    if (!WorkerTask_RequireArg(self->worker, "path") || !WorkerTask_RequireArg(self->worker, "outputDirectory"))
        return false;
    Task *task = self->task;
    Task_SetProgress(task, -1);
    // Work reads these members and not the task's arguments. Without "pathInZip" the pattern "*"
    // is used.
    self->archive = Task_GetArgString(task, "path").value_or("");
    self->output = Task_GetArgString(task, "outputDirectory").value_or("");
    self->pattern = Task_GetArgString(task, "pathInZip").value_or("*");
    self->password = Task_GetArgString(task, "password").value_or("");
    // Files are extracted under the partial name the downloads and the content storage use, and renamed once whole.
    const char *extension = nullptr;
    Dictionary *config = WorkflowApp_GetConfig();
    self->partialExtension = config != nullptr &&
                                     Dictionary_GetStringByPath(config, "storage.partialExtension", &extension) &&
                                     extension != nullptr && *extension != '\0'
                                 ? extension
                                 : kPartialExtension;
    Task_Log(task, "Start - %s -> %s", self->archive.c_str(), self->output.c_str());
    self->bytesTotal = 0;
    return true;
}

void UnzipTask::Work(UnzipTask *self) {
    self->bytesTotal = 0;
    self->bytesDone = 0;
    // The reader is configured completely before the archive is opened, and from here on each way
    // out has to delete it.
    void *reader = mz_zip_reader_create();
    mz_zip_reader_set_encoding(reader, MZ_ENCODING_UTF8);
    mz_zip_reader_set_pattern(reader, self->pattern.c_str(), 1);
    mz_zip_reader_set_plain_only(reader, 1);
    mz_zip_reader_set_progress_interval(reader, kProgressIntervalMs);
    mz_zip_reader_set_progress_cb(reader, self, OnProgress);
    mz_zip_reader_set_entry_cb(reader, self, OnEntry);
    mz_zip_reader_set_refused_cb(reader, self, OnRefused);
    mz_zip_reader_set_partial_extension(reader, self->partialExtension.c_str());
    if (!self->password.empty())
        mz_zip_reader_set_password(reader, self->password.c_str());
    if (mz_zip_reader_open_file(reader, self->archive.c_str()) != MZ_OK) {
        WorkerTask_SetError(self->worker, "%s", kErrorOpen);
        // Nothing was opened, so the reader is deleted without a close.
        mz_zip_reader_delete(&reader);
        return;
    }
    // First pass: walks the matching entries just to add up their sizes. It ends with
    // MZ_END_OF_LIST when the list is exhausted; another status means the walk broke off, in which
    // case the save is skipped and the status falls through to the extract error.
    int32_t status = mz_zip_reader_goto_first_entry(reader);
    while (status == MZ_OK) {
        mz_zip_file *info = nullptr;
        if (mz_zip_reader_entry_get_info(reader, &info) == MZ_OK)
            self->bytesTotal += info->uncompressed_size;
        status = mz_zip_reader_goto_next_entry(reader);
    }
    // No matching entry ends the save at its first step with the end of the list: an error too.
    if (status == MZ_END_OF_LIST)
        status = mz_zip_reader_save_all(reader, self->output.c_str());
    mz_zip_reader_close(reader);
    if (status != MZ_OK)
        WorkerTask_SetError(self->worker, "%s", kErrorExtract);
    mz_zip_reader_delete(&reader);
}

} // namespace

void *UnzipTask_Create(Task *task) {
    return WorkerHandler_New<UnzipTask>(task);
}

void UnzipTask_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"Unzip", UnzipTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
