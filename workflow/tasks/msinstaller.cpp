// The installer object: its install thread, the message handler with the progress rules, the default engine and the
// replay engine that tests and the headless runner use in place of a real installer.
#include "workflow/tasks/msinstaller.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/platform.h"
#include "core/thread.h"

namespace {

// Runs one installation on its own thread and turns the installer's callbacks into notifications.
// MSInstaller_Start takes a reference for the thread; InstallThread sets up the engine and blocks
// in installProduct, during which OnMessage updates the progress state and fires events. A release
// requests a stop, which OnMessage polls and answers with cancel. When the install call returns,
// the join is queued ahead of "Complete", and OnThreadEnded drops the thread's reference on the
// main thread. The engine pointer and the replay settings are shared by all installer objects,
// while progress belongs to each object.
constexpr const char *kLogName = "MSInstaller";
constexpr size_t kPathField = 1024;
constexpr size_t kPropertiesField = 4098;

struct KindRow {
    uint32_t kind;
    const char *name;
};
// Searched in both directions, by kind and by name, so a name added here also becomes valid in
// replay scripts.
constexpr KindRow kKinds[] = {
    {MSInstallerMessage_FatalExit, "Fatal exit"},
    {MSInstallerMessage_Error, "Error"},
    {MSInstallerMessage_Warning, "Warning"},
    {MSInstallerMessage_User, "User"},
    {MSInstallerMessage_Info, "Info"},
    {MSInstallerMessage_FilesInUse, "FilesInUse"},
    {MSInstallerMessage_ResolveSource, "ResolveSource"},
    {MSInstallerMessage_OutOfDiskSpace, "OutOfDiskSpace"},
    {MSInstallerMessage_ActionStart, "ActionStart"},
    {MSInstallerMessage_ActionData, "ActionData"},
    {MSInstallerMessage_Progress, "Progress"},
    {MSInstallerMessage_Initialize, "Initialize"},
    {MSInstallerMessage_Terminate, "Terminate"},
    {MSInstallerMessage_ShowDialog, "ShowDialog"},
};

// Event types of the "Event" notification.
constexpr int32_t kEventProgress = 1;
constexpr int32_t kEventActionStart = 9;
constexpr int32_t kEventActionData = 10;
// Negative because 0 is a real event type, used for ResolveSource and ShowDialog.
constexpr int32_t kNoEvent = -1;

} // namespace

struct MSInstaller {
    Class header;
    Thread *thread = nullptr; // main thread only
    // Stored by MSInstaller_Start and read by MSInstaller_Release to address the stop request.
    std::atomic<uint32_t> threadId{0};
    std::string logFile;
    std::string path;
    std::string properties;
    bool silent = true;
    bool logEnabled = false;
    // Not reset anywhere, so one object makes at most one start attempt, even if creating the
    // thread failed.
    bool started = false;
    // Written only by the message handler on the install thread.
    int32_t progress = 0;
    // Zero until a progress reset gives a range; ticks and action data do not move the progress
    // before that.
    int32_t total = 0;
    // Whether the latest reset had 1 in its fourth field; the next reset uses it to choose its
    // starting point.
    bool scriptPhase = false;
    bool forward = true;
    // Switched by a progress message of type 1 and cleared at each ActionStart.
    bool actionDataAdvances = false;
    int32_t ticksPerActionData = 0;
};

namespace {

void Log(MSInstaller *installer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_WriteV(&installer->header.Log, installer, kLogName, format, args);
    va_end(args);
}

// Returns its argument so that an accessor can check the pointer and use it in one expression.
MSInstaller *Checked(MSInstaller *installer) {
    CHECK_POINTER(installer);
    CHECK_TAG(installer, MSINSTALLER_CLASS_ID, installer->header.ClassId);
    return installer;
}

// ---- The default engine: nothing can be installed here
// ---------------------------------------------------------------

int32_t DefaultSetInternalUI(int32_t) {
    return MSINSTALLER_UILEVEL_DEFAULT;
}
uint32_t DefaultEnableLog(uint32_t, const char *, uint32_t) {
    return 0;
}
MSInstallerHandler DefaultSetExternalUI(MSInstallerHandler, uint32_t, void *) {
    return nullptr;
}
// The non-zero code makes InstallThread report "successful" as false with this exit code.
uint32_t DefaultInstallProduct(const char *packagePath, const char *) {
    LOG_INFO("MSInstaller - No package installer on this system (%s)", packagePath);
    return MSINSTALLER_ERROR_PLATFORM_UNSUPPORTED;
}
constexpr MSInstallerEngine kDefaultEngine{DefaultSetInternalUI, DefaultEnableLog, DefaultSetExternalUI,
                                           DefaultInstallProduct};
// InstallThread loads this once per run, so one installation makes all its calls on the same
// engine.
std::atomic<const MSInstallerEngine *> gEngine{&kDefaultEngine};

// ---- The replay engine
// -----------------------------------------------------------------------------------------------

struct Replay {
    // Guards the fields below: the script path is set by whoever selects the engine, the rest by
    // the install thread.
    std::mutex lock;
    std::string script;
    MSInstallerHandler handler = nullptr;
    uint32_t filter = 0;
    void *context = nullptr;
    std::string logFile; // empty: log off
    int32_t uiLevel = MSINSTALLER_UILEVEL_DEFAULT;
} gReplay;

void ReplayRecord(const std::string &logFile, const std::string &line) {
    if (logFile.empty())
        return;
    // The stream is opened and closed for each line, so the line has left the process's buffers on
    // return and another reader can follow the log.
    std::ofstream out(logFile, std::ios::app | std::ios::binary);
    out << line << '\n';
}

int32_t ReplaySetInternalUI(int32_t level) {
    std::lock_guard hold(gReplay.lock);
    const int32_t previous = gReplay.uiLevel;
    gReplay.uiLevel = level;
    return previous;
}
uint32_t ReplayEnableLog(uint32_t mode, const char *logFile, uint32_t) {
    std::lock_guard hold(gReplay.lock);
    gReplay.logFile = mode != 0 && logFile != nullptr ? logFile : "";
    return 0;
}
MSInstallerHandler ReplaySetExternalUI(MSInstallerHandler handler, uint32_t filter, void *context) {
    std::lock_guard hold(gReplay.lock);
    MSInstallerHandler previous = gReplay.handler;
    gReplay.handler = handler;
    gReplay.filter = filter;
    gReplay.context = context;
    return previous;
}

// Waits (bounded) until the file exists, whatever else happens meanwhile; whether it does.
bool WaitForFile(const char *path) {
    // 3000 rounds of 10 ms make the 30 s limit. A plain sleep is used so that a stop request does
    // not shorten the wait; the check after the loop catches a file that appeared during the last
    // sleep.
    for (int i = 0; i < 3000 && !File_Exists(path); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return File_Exists(path);
}

uint32_t ReplayInstallProduct(const char *packagePath, const char *properties) {
    std::string script, logFile;
    MSInstallerHandler handler = nullptr;
    uint32_t filter = 0;
    void *context = nullptr;
    int32_t uiLevel = 0;
    {
        // The lock covers only this copy. Holding it through the replay would block other engine
        // calls for the whole run, and would deadlock if the handler made one, since the mutex is
        // not recursive.
        std::lock_guard hold(gReplay.lock);
        uiLevel = gReplay.uiLevel;
        script = gReplay.script;
        logFile = gReplay.logFile;
        handler = gReplay.handler;
        filter = gReplay.filter;
        context = gReplay.context;
    }
    ReplayRecord(logFile,
                 std::string("install ") + packagePath + " [" + properties + "] ui " + std::to_string(uiLevel));
    Dictionary *root = Dictionary_Create();
    Json json{};
    Json_Init(&json, root, false);
    // Stands when the script cannot be read or has no "exitCode", so such a replay counts as
    // failed.
    uint32_t exitCode = 1603;
    if (!Json_LoadFile(&json, script.c_str())) {
        LOG_ERROR("MSInstaller - Cannot read the replay script (%s)", script.c_str());
    } else {
        Dictionary *doc = Dictionary_Unwrap(root);
        int32_t code = 0;
        if (Dictionary_GetInt32ByKey(doc, "exitCode", &code))
            exitCode = static_cast<uint32_t>(code);
        Dictionary *messages = nullptr;
        DictionaryItem *item = nullptr;
        if (Dictionary_GetListByKey(doc, "messages", &messages))
            Dictionary_GetFirstItem(messages, &item);
        // The step to the next item sits in the loop header, so each continue below still
        // advances. Without a "messages" list item stays null and the loop is skipped.
        for (; item != nullptr; Dictionary_GetNextItem(messages, item, &item)) {
            Dictionary *message = nullptr;
            if (!Dictionary_GetItemChild(messages, item, &message))
                continue;
            int32_t delay = 0;
            // Delay and gate come before the kind is examined, so a message that is then skipped
            // still spends its time. This wait is tied to the stop request, unlike the gate's.
            if (Dictionary_GetInt32ByKey(message, "delay", &delay) && delay > 0)
                Thread_WaitForStop(static_cast<uint32_t>(delay));
            if (std::optional<std::string> gate = Dictionary_GetOptionalStringByKey(message, "waitFor"))
                WaitForFile(gate->c_str());
            uint32_t kind = 0;
            int64_t number = 0;
            const std::string kindText = Dictionary_GetOptionalStringByKey(message, "kind").value_or("");
            // A number is taken as the message word as it stands; otherwise the text must match a
            // name in kKinds, or the message is skipped.
            if (Dictionary_GetInt64ByKey(message, "kind", &number))
                kind = static_cast<uint32_t>(number);
            else if (!MSInstaller_GetKindByName(kindText.c_str(), &kind))
                continue;
            // The kind number selects one filter bit. ActionData, 0x09000000, shifts to 9 and
            // tests 0x200, which 0x7FDF contains; FilesInUse gives 5 and 0x20, which it lacks, so
            // that message is skipped.
            if (handler == nullptr || (filter & (1u << ((kind & MSINSTALLER_MESSAGE_KIND_MASK) >> 24))) == 0)
                continue;
            const std::optional<std::string> text = Dictionary_GetOptionalStringByKey(message, "text");
            // The handler runs synchronously on this thread, and a message without "text" reaches
            // it as null.
            const int32_t answer = handler(context, kind, text ? text->c_str() : nullptr);
            ReplayRecord(logFile,
                         std::string("answer ") + MSInstaller_GetKindName(kind) + " " + std::to_string(answer));
            // A cancel overrides the script's "exitCode" and leaves the remaining messages
            // unplayed.
            if (answer == 2) {
                exitCode = MSINSTALLER_ERROR_USER_EXIT;
                break;
            }
        }
    }
    Dictionary_Release(&root);
    ReplayRecord(logFile, "exit " + std::to_string(exitCode));
    return exitCode;
}

constexpr MSInstallerEngine kReplayEngine{ReplaySetInternalUI, ReplayEnableLog, ReplaySetExternalUI,
                                          ReplayInstallProduct};

// ---- The message handler (install thread)
// ----------------------------------------------------------------------------

void FireEvent(MSInstaller *installer, int32_t type, const char *text) {
    // Progress and total are read at this moment, so callers must update them before firing.
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "canRemote", false);
    Dictionary_SetInt64ByKey(info, "type", type);
    Dictionary_SetStringByKey(info, "message", text);
    Dictionary_SetInt64ByKey(info, "progress", installer->progress);
    Dictionary_SetInt64ByKey(info, "total", installer->total);
    NotificationCenter_FireAfterDelay("MSInstaller", "Event", MSInstaller_GetId(installer), 0, info);
    Dictionary_Release(&info);
}

// Applies a progress message; false when the text is none.
bool ApplyProgress(MSInstaller *installer, const char *text) {
    int32_t field[4];
    if (!MSInstaller_ParseProgress(text, field))
        return false;
    switch (field[0]) {
    case 0: {
        // Saved first because scriptPhase is overwritten below, while the starting point depends
        // on the phase that just ended.
        const bool previousScript = installer->scriptPhase;
        installer->total = field[1];
        installer->forward = field[2] == 0;
        // A backward run counts down from the total, and so does a reset that follows a script
        // phase start at the total. After "1: 0 2: 1500 3: 0 4: 1" progress is 0 of 1500; a
        // following "1: 0 2: 500 3: 0 4: 0" then starts at 500 of 500.
        installer->progress = !installer->forward || previousScript ? installer->total : 0;
        installer->scriptPhase = field[3] == 1;
        break;
    }
    case 1:
        // Nothing moves yet: the step is kept for the ActionData messages that follow, and a zero
        // third field turns it off.
        installer->ticksPerActionData = field[1];
        installer->actionDataAdvances = field[2] != 0;
        break;
    case 2:
        // Ticks follow the direction of the last reset: with 1500 of 1500 running backward, a tick
        // of 100 gives 1400.
        if (installer->total != 0)
            installer->progress += installer->forward ? field[1] : -field[1];
        break;
    // Other types change nothing but still return true, so a progress event goes out for them.
    default:
        break;
    }
    Log(installer, "Progress %d/%d [%d:%d]", installer->progress, installer->total, installer->scriptPhase ? 1 : 0,
        installer->forward ? 1 : 0);
    return true;
}

// The engine calls this from inside installProduct, so it runs on the install thread and the
// return value steers the installation.
int32_t OnMessage(void *context, uint32_t message, const char *text) {
    if (text == nullptr)
        return 0;
    MSInstaller *installer = static_cast<MSInstaller *>(context);
    // Drops the bits outside the kind, which would otherwise miss every case: 0x01000010 becomes
    // 0x01000000, Error.
    const uint32_t kind = message & MSINSTALLER_MESSAGE_KIND_MASK;
    Log(installer, "Received event 0x%08X:%s [%s]", kind, MSInstaller_GetKindName(kind), text);
    // A zero wait merely polls the stop request. It comes before the switch, so a cancelled
    // message changes no progress and fires no event.
    if (Thread_WaitForStop(0)) {
        Log(installer, "Quitting early");
        return 2;
    }
    int32_t event = kNoEvent;
    // OK is the default answer; the cases that leave the decision to the installer set 0.
    int32_t answer = 1;
    switch (kind) {
    case MSInstallerMessage_FatalExit:
    case MSInstallerMessage_Error:
    case MSInstallerMessage_Warning:
        event = 2;
        break;
    case MSInstallerMessage_User:
        event = 5;
        break;
    case MSInstallerMessage_Info:
        event = 6;
        break;
    // MSINSTALLER_MESSAGE_FILTER excludes this kind, so it arrives only from an engine that does
    // not apply the filter.
    case MSInstallerMessage_FilesInUse:
        event = 7;
        answer = 0;
        break;
    case MSInstallerMessage_ResolveSource:
        event = 0;
        answer = 0;
        break;
    case MSInstallerMessage_OutOfDiskSpace:
        event = 8;
        break;
    case MSInstallerMessage_ActionStart:
        // Each action has to ask for per-message steps again; otherwise its data would advance by
        // the previous action's step.
        installer->actionDataAdvances = false;
        event = kEventActionStart;
        break;
    case MSInstallerMessage_ActionData:
        // Without a total, action data is answered OK but not published. With stepping on, one
        // message fires two events, progress first: at 200 with a step of 50, both carry 250.
        if (installer->total != 0) {
            if (installer->actionDataAdvances) {
                installer->progress +=
                    installer->forward ? installer->ticksPerActionData : -installer->ticksPerActionData;
                FireEvent(installer, kEventProgress, text);
            }
            event = kEventActionData;
        }
        break;
    case MSInstallerMessage_Progress:
        // Text that does not parse fires no event, yet the message is still answered with 1.
        if (ApplyProgress(installer, text))
            event = kEventProgress;
        break;
    case MSInstallerMessage_Initialize:
        event = 11;
        break;
    case MSInstallerMessage_Terminate:
        event = 12;
        break;
    case MSInstallerMessage_ShowDialog:
        event = 0;
        break;
    default: // common data and anything else
        answer = 0;
        break;
    }
    if (event != kNoEvent)
        FireEvent(installer, event, text);
    return answer;
}

// ---- The install thread
// ------------------------------------------------------------------------------------------------

// On the main thread once the install thread has ended: join it and drop the thread's reference.
void OnThreadEnded(void *user, void *) {
    MSInstaller *installer = Checked(static_cast<MSInstaller *>(user));
    // The join must precede the release: that may drop the last reference, and Delete asserts that
    // thread is null.
    Thread_Join(-1, &installer->thread);
    void *object = installer;
    Class_Release(&object);
}

uint64_t InstallThread(void *user) {
    MSInstaller *installer = static_cast<MSInstaller *>(user);
    Platform_SetThreadName(kLogName);
    // The settings below are process-wide, so each is written on both branches; a level or log
    // left by an earlier run would otherwise apply to this one.
    const MSInstallerEngine *engine = gEngine.load();
    engine->setInternalUI(installer->silent ? MSINSTALLER_UILEVEL_NONE : MSINSTALLER_UILEVEL_DEFAULT);
    if (installer->logEnabled)
        engine->enableLog(MSINSTALLER_LOGMODE_VERBOSE, installer->logFile.c_str(), MSINSTALLER_LOGATTRIBUTES_APPEND);
    else
        engine->enableLog(0, nullptr, 0);
    // Registered before the install call so that its first messages are seen; the raw context
    // pointer is covered by the thread's reference.
    engine->setExternalUI(OnMessage, MSINSTALLER_MESSAGE_FILTER, installer);
    Log(installer, "Starting product [%s %s]", installer->path.c_str(), installer->properties.c_str());
    // Blocks until the installation ends or is cancelled; OnMessage is called during this time.
    const uint32_t code = engine->installProduct(installer->path.c_str(), installer->properties.c_str());
    Log(installer, "Finished product (%d)", static_cast<int32_t>(code));
    // The handler's context goes with this object: the engine must not keep it.
    engine->setExternalUI(nullptr, 0, nullptr);

    // The join is queued before the completion goes out: whoever sees "Complete" and then drains the main queue
    // (a run that ends on it) finds the join there, and the thread's reference is not left behind. The join waits
    // for this function to return, so the installer (its id among it) stays valid below.
    EVENTQUEUE_POST(nullptr, installer, nullptr, 0, OnThreadEnded);
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "canRemote", false);
    Dictionary_SetBooleanByKey(info, "successful", code == 0);
    // The unsigned code is widened without a sign: a replay "exitCode" of -1 is reported as
    // 4294967295, while the log line above prints -1.
    Dictionary_SetInt64ByKey(info, "exitCode", static_cast<int64_t>(code));
    NotificationCenter_FireAfterDelay("MSInstaller", "Complete", MSInstaller_GetId(installer), 0, info);
    Dictionary_Release(&info);
    return 0;
}

// Registered with Class_Construct as the destroy function.
void Delete(void **object) {
    MSInstaller *installer = Checked(static_cast<MSInstaller *>(*object));
    *object = nullptr;
    CHECK_ASSERT(installer->thread == nullptr, "MSInstaller deleted before its thread was joined");
    delete installer;
}

bool SetField(std::string &field, const char *text, size_t fieldSize) {
    CHECK_POINTER(text);
    // The field size includes the terminating zero, so a size of 1024 admits at most 1023 bytes.
    // The length is in bytes, so a non-ASCII UTF-8 character counts more than once.
    if (strlen(text) >= fieldSize)
        return false;
    field = text;
    return true;
}

// Reads an integer with automatic base at text; the characters read go to *end.
int32_t ReadInteger(const char *text, const char **end) {
    // The prefix picks the base: "10" reads as 10, "010" as 8 and "0x10" as 16. No sign is
    // handled; ParseProgress calls this only at a digit.
    uint32_t base = 10;
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    for (;; p++) {
        uint32_t digit = 0;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<uint32_t>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = static_cast<uint32_t>(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = static_cast<uint32_t>(*p - 'A' + 10);
        else
            break;
        // An 8 or 9 ends an octal number: "09" yields 0, with the end left at the 9.
        if (digit >= base)
            break;
        value = value * base + digit;
        // Capping after every digit keeps the 64-bit value from overflowing however long the text
        // is, and keeps the cast below from turning negative.
        if (value > 0x7FFFFFFF)
            value = 0x7FFFFFFF;
    }
    *end = p;
    return static_cast<int32_t>(value);
}

} // namespace

bool MSInstaller_SetEngine(const MSInstallerEngine *engine) {
    gEngine.store(engine != nullptr ? engine : &kDefaultEngine);
    return true;
}

bool MSInstaller_UseReplayEngine(const char *scriptPath) {
    CHECK_POINTER(scriptPath);
    {
        // The path is stored before the engine is switched, so a run that picks up the replay
        // engine finds its script in place.
        std::lock_guard hold(gReplay.lock);
        gReplay.script = scriptPath;
    }
    return MSInstaller_SetEngine(&kReplayEngine);
}

MSInstaller *MSInstaller_Create() {
    MSInstaller *installer = new MSInstaller();
    Class_Construct(installer, MSINSTALLER_CLASS_ID, Delete);
    // The id is the target of every notification from this object, so it must exist before the
    // thread can start.
    Class_NewInstanceId(installer->header.InstanceId);
    ClassLog_Attach(&installer->header.Log, installer, kLogName, ClassLog_PrintDebug);
    return installer;
}

// The setters write without a lock and the install thread reads the same fields, so they belong
// before MSInstaller_Start.
bool MSInstaller_SetPath(MSInstaller *installer, const char *path) {
    return SetField(Checked(installer)->path, path, kPathField);
}
bool MSInstaller_SetProperties(MSInstaller *installer, const char *properties) {
    return SetField(Checked(installer)->properties, properties, kPropertiesField);
}
bool MSInstaller_SetLogFile(MSInstaller *installer, const char *logFile) {
    return SetField(Checked(installer)->logFile, logFile, kPathField);
}
bool MSInstaller_SetSilent(MSInstaller *installer, bool silent) {
    Checked(installer)->silent = silent;
    return true;
}
bool MSInstaller_SetLogEnabled(MSInstaller *installer, bool enabled) {
    Checked(installer)->logEnabled = enabled;
    return true;
}

bool MSInstaller_Start(MSInstaller *installer) {
    Checked(installer);
    THREAD_CHECK_MAIN();
    if (installer->started)
        return false;
    // Set before the thread is created and kept on failure, so a second call returns false either
    // way.
    installer->started = true;
    Class_AddRef(installer); // the thread's, dropped once it has been joined
    if (!Thread_Create(&installer->thread, installer, InstallThread)) {
        // With no thread, OnThreadEnded will not run, so its reference is dropped here; the null
        // pointer satisfies the assertion in Delete.
        installer->thread = nullptr;
        void *object = installer;
        Class_Release(&object);
        return false;
    }
    installer->threadId.store(Thread_GetThreadId(installer->thread));
    return true;
}

const char *MSInstaller_GetId(MSInstaller *installer) {
    // Points into the object, so it is valid only while a reference is held.
    return Checked(installer)->header.InstanceId;
}

void MSInstaller_Release(MSInstaller **installer) {
    CHECK_POINTER(installer);
    if (*installer == nullptr)
        return;
    MSInstaller *object = Checked(*installer);
    *installer = nullptr;
    // The pointer is null before a start and after the join, when there is nothing to stop. The
    // request has to come before the release, which may delete the object.
    if (object->thread != nullptr)
        Thread_RequestStop(object->threadId.load());
    void *pointer = object;
    Class_Release(&pointer);
}

const char *MSInstaller_GetKindName(uint32_t kind) {
    // Compares the whole word, so bits outside the kind mask give "Unknown"; OnMessage masks
    // before calling.
    for (const KindRow &row : kKinds)
        if (row.kind == kind)
            return row.name;
    return "Unknown";
}

bool MSInstaller_GetKindByName(const char *name, uint32_t *kind) {
    CHECK_POINTER(name);
    CHECK_POINTER(kind);
    // The match is exact and case-sensitive, and *kind is left untouched when no row fits.
    for (const KindRow &row : kKinds)
        if (strcmp(row.name, name) == 0) {
            *kind = row.kind;
            return true;
        }
    return false;
}

bool MSInstaller_ParseProgress(const char *text, int32_t fields[4]) {
    CHECK_POINTER(fields);
    // Cleared up front so that fields absent from the text read as 0; after a false return they
    // may be partly filled.
    fields[0] = fields[1] = fields[2] = fields[3] = 0;
    if (text == nullptr || text[0] == '\0')
        return false;
    const char *p = text;
    while (*p != '\0') {
        const int number = *p - '0';
        // Each entry must begin with a single digit from 1 to 4; any other character, a leading
        // space included, rejects the text.
        if (number < 1 || number > 4)
            return false;
        p++;
        while (*p == ':' || *p == ' ')
            p++;
        if (*p < '0' || *p > '9')
            return false;
        // Field 1, the message type, keeps its first digit and skips the others, so "12" reads as
        // 1.
        if (number == 1) {
            fields[0] = *p - '0';
            while (*p >= '0' && *p <= '9')
                p++;
        } else {
            fields[number - 1] = ReadInteger(p, &p);
        }
        // Exactly one separator is skipped, so a second space would be taken for a field number
        // and rejected.
        if (*p != '\0')
            p++; // the one character behind the digits
        const int32_t kind = fields[0];
        // The type decides how many fields are read: "1: 2 2: 25 3: 0" stops after field 2 and
        // gives 2, 25, 0, 0. Whatever follows is not examined.
        if (number == 4 || (number == 3 && kind == 1) || (number == 2 && (kind == 2 || kind == 3)))
            break;
    }
    return true;
}
