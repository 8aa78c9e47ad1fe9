// SkinFileExtract: one skin file copied to disk or memory in steps queued on the main event queue, and the task type
// that drives it for a workflow.
#include "skin/skinfileextract.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include "core/base64.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/str.h"
#include "net/coreclasses_internal.h"
#include "skin/skinfile.h"
#include "workflow/task.h"
#include "workflow/tasks/taskhandler.h"

// Copies one skin file in bounded steps: each step reads a piece into the buffer, then writes it
// to the target or, with no target name, leaves it there. Starting only marks the instance as
// extracting and queues a step; SkinFileExtract_Process does the work and queues its successor
// until End records the outcome, closes the target and fires "Complete". A source that was opened
// stays open after that, until a reset or the last release. For workflows, a task handler owns one
// extractor, fills it from the task's arguments and also calls the step function from its observer
// until the extraction is done.
struct SkinFileExtract {
    Class header;
    SkinFile *skinFile = nullptr;
    File *output = nullptr;
    char fileName[SKINFILEEXTRACT_NAME_SIZE] = {};
    char outputFileName[SKINFILEEXTRACT_NAME_SIZE] = {};
    // Sized to the whole source when that is opened. In memory mode it fills from front to back;
    // with a target each piece is read to its start, so it then holds pieces and not the file.
    std::vector<uint8_t> buffer;
    // The next read goes to this offset. It returns to 0 after each piece written to a target.
    uint32_t bufferFill = 0;
    // Either 0 (idle) or kExtracting; a step that finds it idle returns without doing anything.
    uint32_t state = 0;
    // Set by End and cleared by a reset alone, so starting a finished instance again does not
    // clear it.
    bool done = false;
    bool successful = false;
    // Bytes read from the source since it was opened: a target is cut to length only before the first of them, so
    // that starting a finished instance again leaves the file it wrote as it is.
    int64_t bytesRead = 0;
    // Opening attempts of the target so far; later attempts are queued a second apart instead of waited for.
    int32_t openAttempts = 0;
};

namespace {

constexpr const char *kLogName = "SkinFileExtract";
constexpr const char *kSender = "SkinFileExtract";
constexpr uint32_t kExtracting = 1;
constexpr double kOpenRetrySeconds = 1.0;
constexpr const char *kAccessInvalid = "Platform_Error_AccessInvalid";

// Returns its argument so that a public function can check the pointer and its class and use it in
// one expression.
SkinFileExtract *Checked(SkinFileExtract *extract) {
    CHECK_POINTER(extract);
    CHECK_TAG(extract, SKINFILEEXTRACT_CLASS_ID, Class_GetClassId(extract));
    return extract;
}

void Log(SkinFileExtract *extract, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_WriteV(&extract->header.Log, extract, kLogName, format, args);
    va_end(args);
}

void CloseOutput(SkinFileExtract *extract) {
    if (File_IsOpen(extract->output))
        File_Close(extract->output);
}

// The destroy function given to Class_Construct. Queued steps and retries carry the bare pointer,
// so they are removed before anything is freed; otherwise one could run on a deleted instance.
void Delete(void **object) {
    SkinFileExtract *extract = Checked(static_cast<SkinFileExtract *>(*object));
    EventQueue_RemoveUser(nullptr, extract);
    SkinFile_Close(extract->skinFile);
    SkinFile_Release(&extract->skinFile);
    CloseOutput(extract);
    File_Release(&extract->output);
    if (extract->header.InstanceId[0] != '\0')
        Class_UntrackInstance(extract);
    delete extract;
    *object = nullptr;
}

// The common end of success and failure. Callers settle the successful flag first, because the
// notification reports it. The target is closed before "Complete" is posted, so an observer finds
// the file no longer held open here. The source is left open, which is how a later start
// recognises a finished instance.
void End(SkinFileExtract *extract) {
    extract->done = true;
    extract->state = 0;
    CloseOutput(extract);
    NotificationCenter_FireAfterDelayWithJSON(kSender, "Complete", extract->header.InstanceId, 0,
                                              "{\"successful\":%s}", extract->successful ? "true" : "false");
}

void QueuedStep(void *user) {
    SkinFileExtract_Process(static_cast<SkinFileExtract *>(user));
}

// The same step as QueuedStep, in the callback form that a delayed post takes.
void QueuedRetry(void *user, void *) {
    SkinFileExtract_Process(static_cast<SkinFileExtract *>(user));
}

// Opens the target for reading and writing, cut to length on a fresh extraction. True when open; false when this
// step must stop, with *failed set when the extraction has no further attempt.
bool OpenOutput(SkinFileExtract *extract, bool *failed) {
    *failed = false;
    // The target stays open between steps, so the opening below normally runs for the first piece
    // only.
    if (File_IsOpen(extract->output))
        return true;
    uint32_t mode = FileMode_Read | FileMode_Write;
    // A retry still has 0 bytes read and therefore truncates too; only an instance that has
    // already read something keeps the target's content.
    if (extract->bytesRead == 0)
        mode |= FileMode_Truncate;
    // One try per call: the waiting between tries is done by the event queue below, not inside
    // File_Open.
    File_SetRetries(extract->output, 1);
    if (File_Open(extract->output, extract->outputFileName, mode)) {
        extract->openAttempts = 0;
        return true;
    }
    const uint32_t code = static_cast<uint32_t>(File_GetError(extract->output));
    extract->openAttempts++;
    // The attempt is counted before this test, so the one that reaches FILE_DEFAULT_RETRIES is the
    // last and queues no successor. An error that means something is missing ends the extraction
    // at once, since waiting only helps with a target that is held by someone else.
    if (extract->openAttempts >= FILE_DEFAULT_RETRIES || Platform_IsErrorMissing(code)) {
        *failed = true;
        return false;
    }
    // The main thread goes on while a locked target is waited for.
    EventQueue_PostDelayed(nullptr, extract, kOpenRetrySeconds, nullptr, 0, QueuedRetry);
    return false;
}

// A text field's new value, cut to its size.
void SetName(char (&field)[SKINFILEEXTRACT_NAME_SIZE], const char *name) {
    CHECK_POINTER(name);
    Str_Copy(field, name, sizeof field);
}

} // namespace

// The caller owns the one reference. The instance id gained by tracking goes out with the "Start"
// and "Complete" notifications, so observers can tell extractors apart.
SkinFileExtract *SkinFileExtract_Create() {
    SkinFileExtract *extract = new SkinFileExtract();
    Class_Construct(extract, SKINFILEEXTRACT_CLASS_ID, Delete);
    extract->skinFile = SkinFile_Construct();
    extract->output = File_Create();
    Class_TrackInstance(extract);
    return extract;
}

void SkinFileExtract_Release(SkinFileExtract **extract) {
    CHECK_POINTER(extract);
    // A variable that already holds null skips the class check, which would reject it.
    if (*extract != nullptr)
        Checked(*extract);
    Class_Release(reinterpret_cast<void **>(extract));
}

bool SkinFileExtract_SetFilename(SkinFileExtract *extract, const char *name) {
    SetName(Checked(extract)->fileName, name);
    return true;
}

std::string SkinFileExtract_GetFilename(SkinFileExtract *extract) {
    return Checked(extract)->fileName;
}

bool SkinFileExtract_SetOutputFilename(SkinFileExtract *extract, const char *name) {
    SetName(Checked(extract)->outputFileName, name);
    return true;
}

std::string SkinFileExtract_GetOutputFilename(SkinFileExtract *extract) {
    return Checked(extract)->outputFileName;
}

// Nothing is opened here, so a wrong name shows up later as an unsuccessful "Complete" and not in
// the return value. The names are read when the step runs, so they must be in place by then.
bool SkinFileExtract_Start(SkinFileExtract *extract) {
    Checked(extract)->state = kExtracting;
    EventQueue_PostOnce(nullptr, extract, QueuedStep);
    return true;
}

bool SkinFileExtract_Reset(SkinFileExtract *extract) {
    Checked(extract);
    // Removed first, so that no step or retry of the former extraction runs against names set
    // afterwards.
    EventQueue_RemoveUser(nullptr, extract);
    extract->buffer.clear();
    // clear() alone keeps the capacity, which may be as large as the last source.
    extract->buffer.shrink_to_fit();
    extract->bufferFill = 0;
    // An open source would make the next step carry on with the old file instead of opening the
    // new name.
    SkinFile_Close(extract->skinFile);
    CloseOutput(extract);
    extract->fileName[0] = '\0';
    extract->outputFileName[0] = '\0';
    extract->done = false;
    extract->successful = false;
    extract->state = 0;
    extract->bytesRead = 0;
    extract->openAttempts = 0;
    return true;
}

// The return value says nothing about the outcome; callers look at the done and successful flags
// or wait for "Complete". The step may be entered from the queue, from a task's observer or by a
// direct call, so it relies only on the state kept in the instance.
bool SkinFileExtract_Process(SkinFileExtract *extract) {
    Checked(extract);
    if (extract->state != kExtracting)
        return true;
    // True for the first step of a fresh extraction only. While a target is being retried the
    // source is already open, so "Start" is not fired again.
    if (!SkinFile_IsOpen(extract->skinFile)) {
        // Fired before the open is tried, so even a name that is not found produces a "Start"
        // followed by a "Complete".
        NotificationCenter_FireAfterDelay(kSender, "Start", extract->header.InstanceId, 0, nullptr);
        if (!SkinFile_Open(extract->skinFile, extract->fileName)) {
            Log(extract, "Unable to extract skin file (%s)", extract->fileName);
            extract->successful = false;
            End(extract);
            return true;
        }
        Log(extract, "Extracting skin file (%s)", extract->fileName);
        extract->bytesRead = 0;
        extract->openAttempts = 0;
        if (!File_IsOpen(extract->output)) {
            const uint64_t size = SkinFile_GetSize(extract->skinFile);
            // The fill counter and the arithmetic below have 32 bits, so a source of 4294967296
            // bytes or more is refused before memory is requested for it.
            if (size > UINT32_MAX) {
                Log(extract, "Unable to extract skin file (%s)", extract->fileName);
                extract->successful = false;
                End(extract);
                return true;
            }
            extract->buffer.assign(static_cast<size_t>(size), 0);
            extract->bufferFill = 0;
        }
    }
    const bool toFile = extract->outputFileName[0] != '\0';
    if (toFile) {
        bool failed = false;
        // A false result without failed means that a retry is queued: the extraction stays in
        // progress and the source stays open at its beginning.
        if (!OpenOutput(extract, &failed)) {
            if (failed) {
                extract->successful = false;
                End(extract);
            }
            return true;
        }
    }

    const uint32_t size = static_cast<uint32_t>(extract->buffer.size());
    // The fill is capped at the size before subtracting, so the unsigned result cannot wrap to a
    // huge room.
    const uint32_t room = size - std::min(extract->bufferFill, size);
    // With a 40000-byte source in memory mode and full reads, the steps take 16384, 16384 and 7232
    // bytes. With a target the fill is 0 each time, so each step asks for 16384 and the end shows
    // when a read returns false.
    const int32_t wanted = static_cast<int32_t>(std::min<uint32_t>(SKINFILEEXTRACT_STEP_SIZE, room));
    int32_t count = 0;
    // Nothing left to read (an empty source, or a finished one started again) ends the extraction as a success.
    if (wanted == 0 || !SkinFile_Read(extract->skinFile, extract->buffer.data() + extract->bufferFill, wanted, &count))
        extract->successful = true;
    extract->bytesRead += count;
    if (toFile) {
        int32_t written = 0;
        // The piece lies at the start of the buffer because the fill was 0 when it was read. A
        // final read that delivered nothing skips the write.
        if (count > 0 && !File_Write(extract->output, extract->buffer.data(), static_cast<uint32_t>(count), &written)) {
            Log(extract, "Unable to write extracted skin file (%s)", extract->outputFileName);
            End(extract);
            return true;
        }
        extract->bufferFill = 0;
    } else {
        extract->bufferFill += static_cast<uint32_t>(count);
    }

    // Memory mode ends in the same step that fills the buffer, without another read to find the
    // end.
    if (!toFile && extract->bufferFill == size)
        extract->successful = true;
    // A read never asks for more than the room left, so this is reached only if the source reports
    // more bytes than were asked for.
    if (extract->bufferFill > size) {
        extract->successful = false;
        End(extract);
        return true;
    }
    if (extract->successful) {
        End(extract);
        return true;
    }
    EventQueue_PostOnce(nullptr, extract, QueuedStep);
    return true;
}

bool SkinFileExtract_IsDone(SkinFileExtract *extract) {
    return Checked(extract)->done;
}

bool SkinFileExtract_IsSuccessful(SkinFileExtract *extract) {
    return Checked(extract)->successful;
}

int64_t SkinFileExtract_GetBufferSize(SkinFileExtract *extract) {
    return static_cast<int64_t>(Checked(extract)->buffer.size());
}

// The length counts raw bytes, not Base64 characters. The buffer has its full size, filled with
// zeros, from the moment the source is opened, so a caller that does not wait for the done flag
// can receive bytes that have not been read yet.
bool SkinFileExtract_GetBuffer(SkinFileExtract *extract, int64_t offset, int32_t length, std::string *base64) {
    Checked(extract);
    CHECK_POINTER(base64);
    const int64_t size = static_cast<int64_t>(extract->buffer.size());
    // An empty buffer is covered too, as no offset is below a size of 0.
    if (offset < 0 || offset >= size || length <= 0)
        return false;
    // From a 40000-byte buffer, offset 32768 with length 16384 gives the last 7232 bytes.
    const int64_t count = std::min<int64_t>(length, size - offset);
    *base64 = Base64_Encode(std::span<const uint8_t>(extract->buffer.data() + offset, static_cast<size_t>(count)));
    return true;
}

// ---- Script class ----------------------------------------------------------------------------------------------------

namespace {

// A plain cast: SkinFileExtract_Invoke has checked the context before it dispatches.
SkinFileExtract *ExtractOf(const ScriptCall &c) {
    return static_cast<SkinFileExtract *>(c.context);
}

const ScriptMethodEntry kMethods[] = {
    {"getOutputFilename", 0x2148d911, ObjectMethod<SkinFileExtract_GetOutputFilename>},
    {"getFilename", 0x28b63be0, ObjectMethod<SkinFileExtract_GetFilename>},
    {"setFilename", 0x36998ca9,
     [](const ScriptCall &c) { return ObjectTextMethod<SkinFileExtract_SetFilename>(c, "filename"); }},
    {"setOutputFilename", 0x451167a3,
     [](const ScriptCall &c) { return ObjectTextMethod<SkinFileExtract_SetOutputFilename>(c, "outputFilename"); }},
    {"start", 0x9f79558f, ObjectMethod<SkinFileExtract_Start>},
    {"getBuffer", 0xd913f643,
     [](const ScriptCall &c) {
         int64_t offset = 0;
         int32_t length = 0;
         // A missing argument makes the call itself fail, unlike a range outside the buffer, which
         // is answered with null below.
         if (!c.Int64("offset", &offset) || !c.Int32("length", &length))
             return false;
         std::string text;
         if (SkinFileExtract_GetBuffer(ExtractOf(c), offset, length, &text))
             return c.ReturnText(text);
         // An explicit null tells the script that the method ran but had no bytes to give, for
         // example once it has read past the end.
         DictionaryItem *item = nullptr;
         return Dictionary_AddItem(c.response, "returnValue", &item) &&
                Dictionary_SetItemType(c.response, item, DictionaryType_Null);
     }},
    {"getBufferSize", 0xf1fa5807, ObjectMethod<SkinFileExtract_GetBufferSize>},
};

const ScriptClassTable kClass = {"XJQ.SkinFileExtract", "SkinFileExtract", kMethods, std::size(kMethods)};

} // namespace

bool SkinFileExtract_Invoke(void *context, Dictionary *request, Dictionary *response) {
    if (context == nullptr)
        return false;
    Checked(static_cast<SkinFileExtract *>(context));
    return ScriptClass_Dispatch(kClass, context, request, response);
}

// ---- Task type -------------------------------------------------------------------------------------------------------

namespace {

// Owns its extractor from construction to destruction. The ticking flag is true exactly while
// OnTick is registered, so that it is neither added nor removed twice.
struct SkinFileExtractTask : TaskHandler {
    static constexpr uint32_t kClassId = SKINFILEEXTRACTTASK_CLASS_ID;
    SkinFileExtract *extract = SkinFileExtract_Create();
    bool ticking = false;
    ~SkinFileExtractTask();
};

const char *TaskIdOf(Task *task) {
    return Class_ConvertToInstanceId(task);
}

// Runs a step in addition to those the extractor queues itself, then looks for the end. Whichever
// caller finishes the extraction, the task is completed here.
bool OnTick(void *user, const char *, const char *, const char *, Dictionary *) {
    SkinFileExtractTask *handler = TaskHandler_Of<SkinFileExtractTask>(user);
    SkinFileExtract_Process(handler->extract);
    if (!SkinFileExtract_IsDone(handler->extract))
        return true;
    // Removed before the task completes, so no further tick can complete it a second time.
    NotificationCenter_RemoveProcessObserver(TaskIdOf(handler->task), handler, OnTick);
    handler->ticking = false;
    // Every failure, whether of source, target or write, reaches the task as this one error; the
    // log has the details.
    if (!SkinFileExtract_IsSuccessful(handler->extract))
        Task_AddError(handler->task, kAccessInvalid);
    return Task_Complete(handler->task, nullptr);
}

// The task may go away in mid-extraction. The observer holds a pointer to this handler and must be
// gone before the extractor it uses is released.
SkinFileExtractTask::~SkinFileExtractTask() {
    if (ticking)
        NotificationCenter_RemoveProcessObserver(TaskIdOf(task), this, OnTick);
    SkinFileExtract_Release(&extract);
}

// The argument expanded, with a leading "~" for the home folder, in canonical form.
std::string PathArg(Task *task, const char *name) {
    std::string path = Task_GetArgString(task, name).value_or("");
    return File_ExpandPath(path);
}

bool OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    SkinFileExtractTask *handler = TaskHandler_Of<SkinFileExtractTask>(user);
    Task *task = handler->task;
    if (!TaskHandler_RequireArg(task, "path") || !TaskHandler_RequireArg(task, "outputPath"))
        return true;
    const std::string path = PathArg(task, "path");
    std::string outputPath = PathArg(task, "outputPath");
    // A target that is an existing folder receives the source's file name: "/tmp/out" first gains
    // a separator, "/tmp/out/" does not. The empty test also keeps back() off an empty string.
    if (!outputPath.empty() && File_IsDirectory(outputPath.c_str())) {
        if (!File_IsSeparator(outputPath.back()))
            outputPath += '/';
        outputPath += File_GetFileName(path, false);
    }
    // Must precede the setters, because a reset clears both names.
    SkinFileExtract_Reset(handler->extract);
    SkinFileExtract_SetFilename(handler->extract, path.c_str());
    SkinFileExtract_SetOutputFilename(handler->extract, outputPath.c_str());
    SkinFileExtract_Start(handler->extract);
    Dictionary *status = Dictionary_Create();
    Dictionary_SetStringByKey(status, "path", path.c_str());
    Dictionary_SetStringByKey(status, "outputPath", outputPath.c_str());
    Task_UpdateStatus(task, status);
    Dictionary_Release(&status);
    // A task started again while still ticking keeps its one registration.
    if (!handler->ticking)
        NotificationCenter_AddProcessObserver(TaskIdOf(task), handler, OnTick);
    handler->ticking = true;
    return true;
}

const TaskTypeDef kTaskType = {"SkinFileExtract", SkinFileExtractTask_Create, TaskHandler_AddRef,
                               TaskHandler_Release};

} // namespace

void *SkinFileExtractTask_Create(Task *task) {
    return TaskHandler_New<SkinFileExtractTask>(task, OnStart);
}

const TaskTypeDef *SkinFileExtract_GetTaskType() {
    return &kTaskType;
}
