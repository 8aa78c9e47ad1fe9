// The process object: settings, the checks before a start (digest in steps, signature on a thread of its own), the
// start through the platform, the watch driven by Process_Poll, and the "Process" notifications.
//
// When a check reads the program itself, the program is opened once at the start of the run and everything works
// on that open file: the digest and the signature are computed through its descriptor and the program is started
// from it, so a file put at the program's path after the check is never the one that runs.
#include "net/process.h"

#include "core/check.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/pipe.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/str.h"
#include "crypto/auth.h"
#include "crypto/hash.h"
#include "crypto/hashfile.h"
#include "net/authasync.h"

#include <atomic>
#include <cstdarg>
#include <new>
#include <string>

// Runs one external program as a small state machine. Process_Start leaves the idle state for
// hashing, the signature check or the launch, and Process_Poll moves the run on from there. The
// results of the two checks come back through OnHashComplete and OnAuthenticated, which act only
// while the state is still the one that asked for them. Failures and normal ends meet in
// Process_SetResult, which lets go of the program, returns to idle and fires "Complete". The
// settings are kept between runs, while times, exit code and the ready mark are cleared by each
// start.
struct Process {
    Class header;
    HashFile *hashFile = nullptr;
    AuthenticateAsync *authenticate = nullptr;
    // Indexed by PipeSlot. A filled slot owns one reference, given back when the slot changes or
    // the object is deleted.
    Pipe *pipes[3] = {};
    // Lower-case text; empty means no hashing step.
    std::string digest;
    // Empty stands for the application itself, and counts only when a digest is set.
    std::string digestTarget;
    // Empty means no signature check. Unlike the digest target it has no fallback, so checking the
    // program itself takes its path here.
    std::string authenticateTarget;
    std::string application;
    std::string arguments;
    std::string workingDirectory;
    int32_t elevation = ProcessElevation_User;
    // A pidfd of 0 or more marks a program being watched.
    PlatformProcessHandle handle;
    int32_t state = ProcessState_Idle;
    uint32_t exitCode = 0;
    // The watched program's exit code was read: it stays the answer after the watch has let the program go.
    bool exitKnown = false;
    // Set by Process_Start and set again by Launch, so it ends up as the moment the program itself
    // began.
    double startTime = 0;
    // 0 while a run goes on; Process_GetRunTime then measures up to now.
    double endTime = 0;
    bool showWindow = true;
    // Keeps "Ready" to one per run, whether the delay or the program's end brings it.
    bool readySent = false;
    // The program held open from its check to its end, when a check of this run reads the program itself.
    PlatformProgramFile program;
};

namespace {

constexpr const char *kLogName = "Process";
constexpr const char *kSender = "Process";
constexpr const char *kInstanceIdKey = "instanceId";
constexpr const char *kDefaultCertStore = "app";

// The order matters: the values index both Process::pipes and the handle array in Launch.
enum PipeSlot { PipeSlot_Input, PipeSlot_Output, PipeSlot_Error };

// Two spellings share the AsInvoker code, so a setting written "Invoker" means the same as
// "AsInvoker".
constexpr StringTableEntry kElevationRows[] = {
    {ProcessElevation_User, "User"},
    {ProcessElevation_Elevated, "Elevated"},
    {ProcessElevation_AsInvoker, "AsInvoker"},
    {ProcessElevation_AsInvoker, "Invoker"},
};
constexpr StringTable kElevationNames(kElevationRows);

struct LaunchHook {
    ProcessLaunchHook function;
    void *user;
};
// Points at g_launchHookStore or is null. The release store and the acquire load make sure a
// launch that sees the pointer also sees the function and user written before it.
std::atomic<LaunchHook *> g_launchHook{nullptr};
LaunchHook g_launchHookStore;

// Entry test of the public operations: null is ruled out before the class id is read from the
// object.
Process *Checked(Process *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, PROCESS_CLASS_ID, Class_GetClassId(object));
    return object;
}

ClassLog *LogOf(Process *process) {
    ClassLog *log = &process->header.Log;
    ClassLog_Attach(log, process, kLogName, nullptr);
    return log;
}

void Log(Process *process, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_WriteV(&process->header.Log, process, kLogName, format, args);
    va_end(args);
}

// The instance id goes with each notification, so a listener can tell one Process from another
// under the common sender name.
void Fire(Process *process, const char *notification, Dictionary *info) {
    NotificationCenter_Fire(kSender, notification, process->header.InstanceId, info);
}

// The text with every double quote removed.
std::string WithoutQuotes(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '"')
            out += c;
    }
    return out;
}

// Compares text only and resolves no path. A target written "/opt/my app/tool" with its quotes
// matches the same path without them, while a relative spelling of that path does not match.
bool NamesProgram(const Process *process, const std::string &target) {
    return target == process->application || WithoutQuotes(target) == WithoutQuotes(process->application);
}

// What the run holds besides its state: the watched program (reaped by the platform once it ends) and the open
// program file.
void StopWatching(Process *process) {
    // Runs that end in a failed check arrive here with no program launched, hence the test.
    if (process->handle.pidfd >= 0)
        Platform_CloseProcess(&process->handle);
    // Called whether or not a program file was opened, since each ending run passes through here.
    Platform_CloseProgramFile(&process->program);
}

// Declared ahead because OnAuthenticated, defined before it, launches the program after a passed
// check.
bool Launch(Process *process);
bool StartSignatureCheck(Process *process);

// ---------------------------------------------------------------------------------------------------------------
// The signature check, on the check's own thread; its outcome arrives through AuthenticateAsync_Poll.

void OnAuthenticated(AuthenticateAsync *, void *user, bool passed) {
    Process *process = static_cast<Process *>(user);
    // The outcome of a check whose run was given up (by a second start) belongs to no run.
    if (process->state != ProcessState_Authenticating)
        return;
    if (!passed) {
        Log(process, "Authentication failed (%s)", process->authenticateTarget.c_str());
        Process_SetResult(process, false, 0);
        return;
    }
    // The return value can be dropped: a launch that fails has already ended the run through
    // Process_SetResult.
    Launch(process);
}

// Reached from Process_Start when no digest is set, or from OnHashComplete once the digest
// matched. When it returns false the run is already over and "Complete" has been sent, so callers
// add nothing.
bool StartSignatureCheck(Process *process) {
    // A check given up with its run may have ended since; its outcome is collected (and dropped) first.
    AuthenticateAsync_Poll(process->authenticate);
    // Set after the poll above and before the start below. An old outcome delivered by that poll
    // finds another state and is dropped, while an outcome reported during the start itself finds
    // this state and counts.
    process->state = ProcessState_Authenticating;
    // A target that names the program is read through the file opened by Process_Start; another
    // file is read by its own path.
    const std::string path = process->program.fd >= 0 && NamesProgram(process, process->authenticateTarget)
                                 ? Platform_GetProgramFilePath(process->program)
                                 : process->authenticateTarget;
    AuthenticateAsync_SetPath(process->authenticate, path.c_str());
    if (AuthenticateAsync_Start(process->authenticate))
        return true;
    // A start that made no check (one still runs) has told nobody; one whose thread failed has ended the run.
    if (process->state == ProcessState_Authenticating) {
        Log(process, "Authentication failed (%s)", process->authenticateTarget.c_str());
        Process_SetResult(process, false, 0);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// The digest check

// The end of the hashing run: a digest equal to the expected one moves on to the signature check or the launch.
void OnHashComplete(HashFile *hashFile, void *user, bool successful) {
    Process *process = static_cast<Process *>(user);
    // A completion that arrives when the run is no longer hashing must neither launch anything nor
    // send a second "Complete".
    if (process->state != ProcessState_Hashing)
        return;
    if (!successful) {
        Process_SetResult(process, false, 0);
        return;
    }
    // The comparison is exact, character by character; the expected side was lower-cased by
    // Process_SetDigest.
    const std::string computed = HashFile_GetDigestText(hashFile);
    if (computed != process->digest) {
        const std::string &target = process->digestTarget.empty() ? process->application : process->digestTarget;
        Log(process, "Hash verification failed %s != %s (%s)", computed.c_str(), process->digest.c_str(),
            target.c_str());
        Process_SetResult(process, false, 0);
        return;
    }
    // With both checks configured the signature comes second, so a wrong digest ends the run
    // before any signature work. Either call reports its own failure, so the results are not
    // needed here.
    if (!process->authenticateTarget.empty())
        StartSignatureCheck(process);
    else
        Launch(process);
}

// The state is set before hashing starts because OnHashComplete ignores a completion in any other
// state. The reset clears what an earlier run left in the shared HashFile.
bool StartHashing(Process *process) {
    process->state = ProcessState_Hashing;
    HashFile_Reset(process->hashFile);
    // Mirrors hashesProgram in Process_Start: an empty target, or one that names the program, is
    // hashed through the open file.
    if (process->program.fd >= 0 && (process->digestTarget.empty() || NamesProgram(process, process->digestTarget)))
        HashFile_SetPath(process->hashFile, Platform_GetProgramFilePath(process->program));
    else
        HashFile_SetPath(process->hashFile,
                         process->digestTarget.empty() ? process->application : process->digestTarget);
    return HashFile_Start(process->hashFile);
}

// ---------------------------------------------------------------------------------------------------------------
// Launch and watch

bool Launch(Process *process) {
    // Quotes are taken off the program and folder only. The arguments keep theirs, because the
    // tokenizer needs them to hold an argument with spaces together.
    const std::string application = WithoutQuotes(process->application);
    const std::string folder = WithoutQuotes(process->workingDirectory);
    uint32_t flags = 0;
    // User adds no flag. Process_SetElevation stores codes unchecked, so an unknown code also
    // starts the program as User does.
    if (process->elevation == ProcessElevation_Elevated)
        flags |= PlatformExecute_Elevated;
    else if (process->elevation == ProcessElevation_AsInvoker)
        flags |= PlatformExecute_AsInvoker;
    if (!process->showWindow)
        flags |= PlatformExecute_Hide;
    // An empty slot leaves its entry null.
    PlatformPipe *handles[3] = {};
    for (int slot = 0; slot < 3; slot++) {
        Pipe *pipe = process->pipes[slot];
        if (pipe == nullptr)
            continue;
        // A pipe the owner has already opened is used as it is; a closed one is opened now, as the
        // program needs its handle at the start.
        if (!Pipe_IsOpen(pipe) && !Pipe_Open(pipe)) {
            Log(process, "Unable to open pipe (%s) [LE: %d]", Class_ConvertToInstanceId(pipe),
                static_cast<int>(Platform_GetLastError()));
            Process_SetResult(process, false, 0);
            return false;
        }
        handles[slot] = Pipe_GetHandle(pipe);
    }
    // Comes after the checks and the pipes, directly before the start, so whatever the hook
    // changes on disk falls between check and launch.
    if (LaunchHook *hook = g_launchHook.load(std::memory_order_acquire))
        hook->function(process, hook->user);
    // An open program file means a check read the program, so the start goes through that same
    // descriptor. Otherwise nothing was opened and the path is used.
    const bool started =
        process->program.fd >= 0
            ? Platform_ExecuteProgramFile(process->program, application.c_str(), process->arguments.c_str(),
                                          folder.c_str(), flags, handles[PipeSlot_Input], handles[PipeSlot_Output],
                                          handles[PipeSlot_Error], &process->handle)
            : Platform_Execute(application.c_str(), process->arguments.c_str(), folder.c_str(), flags,
                               handles[PipeSlot_Input], handles[PipeSlot_Output], handles[PipeSlot_Error],
                               &process->handle);
    if (!started) {
        Log(process, "Unable to start application (%s) [LE: %d]", application.c_str(),
            static_cast<int>(Platform_GetLastError()));
        Process_SetResult(process, false, 0);
        return false;
    }
    // Taken anew because the checks may have lasted longer than the ready delay. After three
    // seconds of hashing, counting from Process_Start would send "Ready" on the first poll.
    process->startTime = Time_GetMonotonic();
    process->state = ProcessState_Running;
    return true;
}

void SendReady(Process *process) {
    // Marked before firing, so a listener that polls from inside the notification does not cause a
    // second "Ready".
    process->readySent = true;
    Dictionary *info = Dictionary_Create();
    Dictionary_SetInt64ByKey(info, "id", process->handle.pid);
    Fire(process, "Ready", info);
    Dictionary_Release(&info);
}

void Watch(Process *process) {
    if (Platform_IsProcessRunning(process->handle)) {
        if (!process->readySent && Time_GetMonotonic() - process->startTime >= PROCESS_READY_DELAY)
            SendReady(process);
        return;
    }
    uint32_t code = 0;
    // Must be read before Process_SetResult, which closes the handle. If the read fails, exitKnown
    // is left as it was.
    if (Platform_GetProcessExitCode(process->handle, &code)) {
        process->exitCode = code;
        process->exitKnown = true;
    }
    // A program that ended before the delay still gets its "Ready", so listeners see "Ready"
    // before "Complete" for every program that was launched and watched to its end.
    if (!process->readySent)
        SendReady(process);
    // Successful here means the program was started and watched to its end; a non-zero exit code
    // does not make it false.
    Process_SetResult(process, true, process->exitCode);
}

// ---------------------------------------------------------------------------------------------------------------
// Pipes

bool SetPipe(Process *process, PipeSlot slot, Dictionary *dict) {
    CHECK_POINTER(dict);
    const char *id = nullptr;
    Dictionary_GetStringByKey(dict, kInstanceIdKey, &id);
    if (id == nullptr || id[0] == 0) {
        if (process->pipes[slot] != nullptr)
            Pipe_Release(&process->pipes[slot]);
        return true;
    }
    // The new reference is taken before the old one is dropped. In the other order, an id naming
    // the slot's present pipe could free that pipe first.
    Pipe *pipe = static_cast<Pipe *>(Class_RetainFromInstanceId(id, PIPE_CLASS_ID, nullptr));
    if (pipe == nullptr)
        return false;
    // The slot's own pipe given again keeps its one reference.
    if (process->pipes[slot] != nullptr)
        Pipe_Release(&process->pipes[slot]);
    process->pipes[slot] = pipe;
    // For the input slot the parent writes and the program reads; for output and error it is the
    // other way round.
    Pipe_SetParentReads(pipe, slot != PipeSlot_Input);
    return true;
}

bool GetPipe(Process *process, PipeSlot slot, Dictionary *dict) {
    CHECK_POINTER(dict);
    // An empty slot leaves the dictionary untouched, so an "instanceId" already in it stays.
    if (process->pipes[slot] != nullptr)
        Dictionary_SetStringByKey(dict, kInstanceIdKey, Class_ConvertToInstanceId(process->pipes[slot]));
    return true;
}

// Handed to Class_Construct as the object's destroy function. It fires no "Complete", so a
// listener hears nothing of a run cut off by the last release.
void Delete(void **object) {
    Process *process = Checked(static_cast<Process *>(*object));
    StopWatching(process);
    if (process->header.InstanceId[0] != 0)
        Class_UntrackInstance(process);
    // Both helpers hold this object as their callback's user pointer, so they are released while
    // it still exists.
    AuthenticateAsync_Release(&process->authenticate);
    HashFile_Release(&process->hashFile);
    for (Pipe *&pipe : process->pipes) {
        if (pipe != nullptr)
            Pipe_Release(&pipe);
    }
    // The object was built by placement new in an allocated block, so its destructor is called by
    // hand to free the strings before the block itself goes.
    process->~Process();
    MEMORY_FREE(process);
    *object = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Life cycle and settings

Process *Process_Create() {
    void *block = MEMORY_ALLOC(sizeof(Process), MEMORY_ZERO);
    Process *process = new (block) Process{};
    Class_Construct(process, PROCESS_CLASS_ID, Delete);
    Class_TrackInstance(process);
    process->hashFile = HashFile_Create();
    HashFile_SetHashInterface(process->hashFile, &SHA256Interface);
    // The raw pointer adds no reference; otherwise the Process would keep itself alive through its
    // own helper.
    HashFile_SetCompletionCallback(process->hashFile, process, OnHashComplete);
    process->authenticate = AuthenticateAsync_Create();
    AuthenticateAsync_AddCallback(process->authenticate, process, OnAuthenticated);
    CertStoreInterface *store = Auth_GetCertStore(kDefaultCertStore);
    AuthenticateAsync_SetCertStore(process->authenticate, store);
    // Gives back the reference obtained above, once the store has been handed over.
    Auth_ReleaseCertStore(store);
    return process;
}

Process *Process_AddRef(Process *process) {
    return Class_AddRef(Checked(process));
}

int32_t Process_Release(Process **process) {
    CHECK_POINTER(process);
    Checked(*process);
    return Class_Release(process);
}

// Stored as given, quotes included; Launch strips them when the program is started.
bool Process_SetApplication(Process *process, const char *application) {
    CHECK_POINTER(application);
    Checked(process)->application = application;
    return true;
}

// Points into the object's own string, so it lasts only until the application is set again or the
// object is freed. The other text getters work the same way.
const char *Process_GetApplication(Process *process) {
    return Checked(process)->application.c_str();
}

bool Process_SetArguments(Process *process, const char *arguments) {
    CHECK_POINTER(arguments);
    Checked(process)->arguments = arguments;
    return true;
}

const char *Process_GetArguments(Process *process) {
    return Checked(process)->arguments.c_str();
}

bool Process_SetWorkingDirectory(Process *process, const char *folder) {
    CHECK_POINTER(folder);
    Checked(process)->workingDirectory = folder;
    return true;
}

const char *Process_GetWorkingDirectory(Process *process) {
    return Checked(process)->workingDirectory.c_str();
}

bool Process_SetElevation(Process *process, int32_t elevation) {
    Checked(process)->elevation = elevation;
    return true;
}

int32_t Process_GetElevation(Process *process) {
    return Checked(process)->elevation;
}

bool Process_SetShowWindow(Process *process, bool show) {
    Checked(process)->showWindow = show;
    return true;
}

bool Process_GetShowWindow(Process *process) {
    return Checked(process)->showWindow;
}

// The algorithm is looked up before anything is stored, so digest and algorithm change together or
// not at all. An empty digest turns the check off, but still needs a known algorithm name.
bool Process_SetDigest(Process *process, const char *algorithm, const char *digest) {
    Checked(process);
    CHECK_POINTER(algorithm);
    CHECK_POINTER(digest);
    const HashInterface *table = Hash_GetInterfaceByName(algorithm);
    if (table == nullptr)
        return false;
    HashFile_SetHashInterface(process->hashFile, table);
    process->digest = Str_ToLowerCopy(digest);
    return true;
}

const char *Process_GetDigest(Process *process) {
    return Checked(process)->digest.c_str();
}

// Has no effect on its own: without a digest Process_Start skips hashing altogether.
bool Process_SetDigestTarget(Process *process, const char *path) {
    CHECK_POINTER(path);
    Checked(process)->digestTarget = path;
    return true;
}

const char *Process_GetDigestTarget(Process *process) {
    return Checked(process)->digestTarget.c_str();
}

bool Process_SetAuthenticateTarget(Process *process, const char *path) {
    CHECK_POINTER(path);
    Checked(process)->authenticateTarget = path;
    return true;
}

const char *Process_GetAuthenticateTarget(Process *process) {
    return Checked(process)->authenticateTarget.c_str();
}

bool Process_SetCertificateStore(Process *process, const char *name) {
    Checked(process);
    CHECK_POINTER(name);
    CertStoreInterface *store = Auth_GetCertStore(name);
    // An unknown name leaves the store set earlier in use.
    if (store == nullptr)
        return false;
    AuthenticateAsync_SetCertStore(process->authenticate, store);
    Auth_ReleaseCertStore(store);
    return true;
}

// Slots are read in Launch, so a pipe set while the program runs is first used by the next run.
bool Process_SetStandardInputPipe(Process *process, Dictionary *pipe) {
    return SetPipe(Checked(process), PipeSlot_Input, pipe);
}

bool Process_SetStandardOutputPipe(Process *process, Dictionary *pipe) {
    return SetPipe(Checked(process), PipeSlot_Output, pipe);
}

bool Process_SetStandardErrorPipe(Process *process, Dictionary *pipe) {
    return SetPipe(Checked(process), PipeSlot_Error, pipe);
}

bool Process_GetStandardInputPipe(Process *process, Dictionary *pipe) {
    return GetPipe(Checked(process), PipeSlot_Input, pipe);
}

bool Process_GetStandardOutputPipe(Process *process, Dictionary *pipe) {
    return GetPipe(Checked(process), PipeSlot_Output, pipe);
}

bool Process_GetStandardErrorPipe(Process *process, Dictionary *pipe) {
    return GetPipe(Checked(process), PipeSlot_Error, pipe);
}

// ---------------------------------------------------------------------------------------------------------------
// The run

bool Process_Start(Process *process) {
    Checked(process);
    // Cleared before the tests below, so even a refused start forgets the previous run's exit code
    // and times.
    process->startTime = Time_GetMonotonic();
    process->endTime = 0;
    process->readySent = false;
    process->exitCode = 0;
    process->exitKnown = false;
    // Fired before anything can fail, so the "Complete" of a refused start also follows a "Start".
    Fire(process, "Start", nullptr);
    // A start during a run is refused and also gives that run up: one "Complete" is sent for both.
    // The state is idle afterwards, so the next call can go through.
    if (process->state != ProcessState_Idle) {
        Log(process, "Application already launched, waiting for exit");
        Process_SetResult(process, false, 0);
        return false;
    }
    if (process->application.empty()) {
        Log(process, "Application name is empty");
        Process_SetResult(process, false, 0);
        return false;
    }
    // True with a digest and no digest target, or with a target that names the application. A
    // digest meant for another file leaves the program itself unread.
    const bool hashesProgram =
        !process->digest.empty() && (process->digestTarget.empty() || NamesProgram(process, process->digestTarget));
    const bool authenticatesProgram =
        !process->authenticateTarget.empty() && NamesProgram(process, process->authenticateTarget);
    // Opened once for both checks. When neither reads the program, nothing is opened and Launch
    // starts it by path.
    if ((hashesProgram || authenticatesProgram) &&
        !Platform_OpenProgramFile(process->application.c_str(), &process->program)) {
        Log(process, "Unable to open application (%s) [LE: %d]", process->application.c_str(),
            static_cast<int>(Platform_GetLastError()));
        Process_SetResult(process, false, 0);
        return false;
    }
    // Only the first step is chosen here; when a signature check is also wanted, OnHashComplete
    // goes on to it.
    if (!process->digest.empty())
        return StartHashing(process);
    if (!process->authenticateTarget.empty())
        return StartSignatureCheck(process);
    return Launch(process);
}

// The state is read once, so each call does one step. A hashing step that completes may already
// launch the program from its callback, but the first look at it waits for the next poll.
bool Process_Poll(Process *process) {
    switch (Checked(process)->state) {
    case ProcessState_Idle:
        break;
    case ProcessState_Hashing:
        HashFile_Step(process->hashFile);
        break;
    case ProcessState_Authenticating:
        AuthenticateAsync_Poll(process->authenticate);
        break;
    case ProcessState_Running:
        Watch(process);
        break;
    default:
        Log(process, "Unknown state (%d)", process->state);
        break;
    }
    return true;
}

bool Process_SetResult(Process *process, bool successful, uint32_t exitCode) {
    Checked(process);
    // Set before "Complete" is fired, so a listener asking for the run time gets the final value.
    process->endTime = Time_GetMonotonic();
    // A run that ends early leaves nothing behind: a hashing run closes its file, a program still running is no
    // longer watched.
    if (process->state == ProcessState_Hashing)
        HashFile_Reset(process->hashFile);
    StopWatching(process);
    // Idle before the notification, so a listener can call Process_Start from within "Complete"
    // without being refused. For the same reason nothing of the run is touched after firing.
    process->state = ProcessState_Idle;
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "successful", successful);
    // The code given goes into the notification only; Process_GetExitCode answers from what was
    // read from the program.
    Dictionary_SetInt64ByKey(info, "exitCode", exitCode);
    Fire(process, "Complete", info);
    Dictionary_Release(&info);
    return true;
}

int32_t Process_GetState(Process *process) {
    return Checked(process)->state;
}

uint32_t Process_GetProcessId(Process *process) {
    return Platform_GetProcessIdOfHandle(Checked(process)->handle);
}

double Process_GetRunTime(Process *process) {
    Checked(process);
    // A run launched at 100.0 and ended at 104.5 gives 4.5, however long its checks took, since
    // Launch moved the start time.
    const double end = process->endTime > 0 ? process->endTime : Time_GetMonotonic();
    return end - process->startTime;
}

bool Process_GetExitCode(Process *process, uint32_t *code) {
    Checked(process);
    CHECK_POINTER(code);
    uint32_t read = 0;
    // While the program is watched the platform is asked directly, so a caller may learn the code
    // before the next poll. It is stored because the handle is gone after "Complete".
    if (process->handle.pidfd >= 0 && Platform_GetProcessExitCode(process->handle, &read)) {
        process->exitCode = read;
        process->exitKnown = true;
    }
    // Tells a real exit code of 0 from the 0 that merely means none was read.
    if (!process->exitKnown)
        return false;
    *code = process->exitCode;
    return true;
}

void Process_LogSettings(Process *process) {
    Checked(process);
    Log(process, "Application name - %s", process->application.c_str());
    if (!process->workingDirectory.empty())
        Log(process, "Working directory - %s", process->workingDirectory.c_str());
    // Masked because arguments can carry passwords or tokens that do not belong in a log.
    if (!process->arguments.empty())
        Log(process, "Arguments - %s", Output_Masked(process->arguments).c_str());
    Log(process, "Elevation rights - %s", Process_GetElevationName(process->elevation));
    if (!process->digest.empty())
        Log(process, "Digest - %s", process->digest.c_str());
}

void Process_SetLogHandler(Process *process, void *user, ClassLogPrintFunction function) {
    ClassLog *log = LogOf(Checked(process));
    log->Context = user;
    // A null function puts the default printer back.
    log->Print = function != nullptr ? function : ClassLog_PrintDebug;
}

const char *Process_GetElevationName(int32_t elevation) {
    return Str_TableFindName(kElevationNames, elevation);
}

int32_t Process_ParseElevation(std::string_view name) {
    return Str_TableFindValue(kElevationNames, name);
}

void Process_SetLaunchHookForTesting(ProcessLaunchHook hook, void *user) {
    if (hook == nullptr) {
        g_launchHook.store(nullptr, std::memory_order_release);
        return;
    }
    // Filled before the pointer is published. There is a single store, overwritten in place, so
    // change the hook only while no launch is under way.
    g_launchHookStore = {hook, user};
    g_launchHook.store(&g_launchHookStore, std::memory_order_release);
}
