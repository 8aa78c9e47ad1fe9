// The repository record: creation and wiring of its sub-objects, configuration, action flags, the tick with its state
// flags, flag clocks, stall detection and phase edges, the pipeline runner, and the status.
#include "base/repository_internal.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "base/storagecleanup.h"
#include "base/storagecopy.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"

namespace {

constexpr const char *kLogName = "Repository";
// The three phase requests taken together. While any of them is set Repository_IsBusy answers
// true, and Repository_EndPhases clears them all in one step, so a new phase has to join this mask
// to be waited for and ended like the others.
constexpr uint32_t kPhaseFlags =
    REPOSITORY_ACTIONFLAG_SYNC | REPOSITORY_ACTIONFLAG_REFRESH | REPOSITORY_ACTIONFLAG_ERASE;
// State bits that ask for work and so can be paused: 0x400000 up to 0x20000000.
constexpr uint32_t kPausableFlags = 0x3fc00000;

// ---- The metafile documents ----

void InitMetaFile(RepositoryMetaFile *document, Repository *repository, AsyncHTTPRetryFunction retry) {
    document->metafile = MetaFile_Create();
    // A refused document's line names the entry: it belongs in the repository's log beside the error it causes.
    MetaFile_SetLogCallback(document->metafile, repository, Repository_PrintLine);
    // The retry function is a parameter because the installed document and the remote one share
    // this set-up but hand their failures to different handlers.
    MetaFile_AddRetryCallback(document->metafile, repository, retry);
}

// A transfer that moved nothing for the stall time has gone silent: it ends as a time-out, which the error policy
// answers with its wait and its next attempt. The remote storages take the limit when they are configured.
void ApplySilenceLimit(Repository *repository) {
    const uint32_t seconds = Repository_GetSilenceLimit(repository);
    AsyncHTTP_SetSilenceLimit(&repository->alias->document.fetch, seconds);
    AsyncHTTP_SetSilenceLimit(&repository->catalog->document.fetch, seconds);
    MetaFile_SetSilenceLimit(repository->remoteMetaFile.metafile, seconds);
}

// Each document's body limit: the global configuration's setting when it names one, else the default.
void ApplyLimits(Repository *repository, Dictionary *global) {
    const auto limit = [global](const char *path) {
        // The reader clears its output when the key is absent: the default is taken only then.
        int64_t value = 0;
        if (global == nullptr || !Dictionary_GetInt64ByPath(global, path, &value))
            value = REPOSITORY_DOCUMENT_LIMIT;
        // The clamp comes before the narrowing cast, so a setting outside the int32_t range cannot
        // wrap: -5 becomes 0 and 5000000000 becomes 2147483647.
        return static_cast<int32_t>(std::clamp<int64_t>(value, 0, INT32_MAX));
    };
    // Both metafiles obey the one "metafile.limitSize" setting; the catalog and the alias each
    // have their own key.
    MetaFile_SetMaxSize(repository->localMetaFile.metafile, limit("metafile.limitSize"));
    MetaFile_SetMaxSize(repository->remoteMetaFile.metafile, limit("metafile.limitSize"));
    Catalog_SetMaxSize(repository->catalog, limit("catalog.limitSize"));
    Alias_SetMaxSize(repository->alias, limit("alias.limitSize"));
}

// ---- Object ----

} // namespace

// The form of Repository_Log that the sub-objects can call: they know the repository only as an
// untyped user pointer, registered in Repository_Create. It reads the log sink at the time of each
// call, so a sink set later also serves objects wired earlier.
void Repository_PrintLine(void *user, const char *format, ...) {
    auto *repository = static_cast<Repository *>(user);
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(repository->logUser, repository->logFunction, LOG_LEVEL_DEBUG, kLogName, format, args);
    va_end(args);
}

namespace {

constexpr auto PrintLine = Repository_PrintLine;

// Braces a fetched document still holds once its owner expanded what it offers are text: written as %7B and %7D, so
// that the expansion the web layer gives every URL and the storages every path finds no macro of this machine in
// what a server chose.
void QuoteBraces(Dictionary *dictionary) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dictionary, &item); more;
         more = Dictionary_GetNextItem(dictionary, item, &item)) {
        Dictionary *child = nullptr;
        // An item with a child is a container: its braces are handled by the recursion, and it has
        // no text of its own to rewrite.
        if (Dictionary_GetItemChild(dictionary, item, &child)) {
            QuoteBraces(child);
            continue;
        }
        const char *text = nullptr;
        // Items that are not strings, have no text or hold no brace are left untouched, so only
        // values that need it are written back.
        if (Dictionary_GetItemType(dictionary, item) != DictionaryType_String ||
            !Dictionary_GetItemString(dictionary, item, &text) || text == nullptr || strpbrk(text, "{}") == nullptr)
            continue;
        // The new text is built completely before the item is set, because `text` points at the
        // item's present value. "a{b}" becomes "a%7Bb%7D": each brace grows from one character to
        // three.
        std::string quoted;
        for (const char *c = text; *c != '\0'; ++c)
            quoted += *c == '{' ? "%7B" : *c == '}' ? "%7D" : std::string(1, *c);
        Dictionary_SetItemValue(dictionary, item, quoted.data(), quoted.size());
    }
}

// The order matters. The owner's macros are expanded first, while their braces are still intact;
// quoting before that would hide them from the expand callback, and without the quoting afterwards
// the remaining braces would reach the later expansions.
void OnCatalogDocument(Catalog *, void *user, Dictionary *document) {
    auto *repository = static_cast<Repository *>(user);
    if (repository->expand != nullptr)
        repository->expand(repository, repository->expandUser, document);
    QuoteBraces(document);
}

// Lets a notification take or give back a reference on the repository. Without an "addRef" entry
// the flag stays false and the call counts as a release, so each retain must be matched by exactly
// one release.
bool OnRetain(void *user, const char *, const char *, const char *, Dictionary *info) {
    auto *repository = static_cast<Repository *>(user);
    bool addRef = false;
    Dictionary_GetBooleanByKey(info, "addRef", &addRef);
    if (addRef) {
        Class_AddRef(repository);
    } else {
        // Class_Release takes the address of a pointer, so it gets a local copy and the callback's
        // own pointer stays out of it.
        Repository *held = repository;
        Class_Release(&held);
    }
    return true;
}

void StopStorages(Repository *repository) {
    Storage_Stop(&repository->local);
    Storage_Stop(&repository->pending);
    for (Storage *storage : repository->remoteStorages)
        Storage_Stop(storage);
}

// Runs when the class layer deletes the object. The order is deliberate: first nothing new can
// reach the repository (observer removed, requests stopped, queue user removed), then the sync and
// erase pipelines go while the storages and documents still exist, because destroying a pipeline
// runs the stop hook of its current step.
void DeleteRepository(void **object) {
    auto *repository = static_cast<Repository *>(*object);
    NotificationCenter_RemoveRetainObserver(repository->header.InstanceId, repository, OnRetain);
    Repository_Stop(repository);
    // Repository_SetActive posts events that carry this repository as their user; one that ran
    // after the delete would touch freed memory.
    if (repository->eventQueue != nullptr)
        EventQueue_RemoveUser(repository->eventQueue, repository);
    Class_UntrackInstance(repository);
    RepositoryPipeline_Destroy(&repository->sync);
    RepositoryPipeline_Destroy(&repository->erase);
    RepositorySync_Destroy(repository);
    MetaFile_Destroy(&repository->localMetaFile.metafile);
    MetaFile_Destroy(&repository->remoteMetaFile.metafile);
    MeterPair_Destroy(&repository->localMeters);
    MeterPair_Destroy(&repository->remoteMeters);
    StorageDelta_Destroy(&repository->delta);
    Storage_Destroy(&repository->pending);
    Storage_Destroy(&repository->local);
    Class_Release(&repository->catalog);
    Class_Release(&repository->alias);
    Dictionary_Release(&repository->configuration);
    RepositoryPipeline_Destroy(&repository->refresh);
    // Last: the sub-objects above refer to the queue until they are gone.
    if (repository->eventQueue != nullptr)
        EventQueue_Release(&repository->eventQueue);
    delete repository;
    *object = nullptr;
}

// ---- Flag clocks and state edges ----

int32_t FlagIndex(uint32_t flag) {
    // Gives the 1-based position of the flag's lowest set bit: 0x1 gives 1 and 0x400000 gives 23.
    // Slot 0 of the clock arrays is therefore unused, and a flag of 0 would give 33, so callers
    // must pass exactly one bit.
    return std::countr_zero(flag) + 1;
}

bool IsActive(Repository *repository) {
    return (repository->actionFlags.load() & REPOSITORY_ACTIONFLAG_ACTIVE) != 0;
}

void UpdateFlagClocks(Repository *repository, uint32_t flags) {
    const double now = Repository_Now();
    // An inactive repository times only its pause, so loading, refreshing and the other states do
    // not collect time while nothing may run.
    const uint32_t timed = IsActive(repository) ? flags : flags & REPOSITORY_STATEFLAG_PAUSED;
    const uint32_t changed = timed ^ repository->timedFlags;
    for (int32_t bit = 0; bit < kStateFlagMaxBits - 1; ++bit) {
        const uint32_t mask = 1u << bit;
        if ((changed & mask) == 0)
            continue;
        if ((repository->timedFlags & mask) != 0)
            repository->flagTime[bit + 1] += now - repository->flagStart[bit + 1];
        // Written on both edges, which costs nothing: the start of a stopped clock is written
        // again before it is next needed.
        repository->flagStart[bit + 1] = now;
    }
    repository->timedFlags = timed;
}

// `run` has the sense of "may run": false holds the transfers and true lets them go on, the
// opposite of what the name of the function suggests.
void PauseStorages(Repository *repository, bool run) {
    Storage_Pause(&repository->local, run);
    Storage_Pause(&repository->pending, run);
    for (Storage *storage : repository->remoteStorages)
        Storage_Pause(storage, run);
}

// The common beginning of all three phases. It closes the storages and drops the statistics and
// sync state of the last phase, so a start function must call it before its pipeline enters step
// 0.
void ResetPhase(Repository *repository) {
    // The copies join this reset with the Synchronize phase.
    Storage_Close(&repository->local);
    Storage_Close(&repository->pending);
    for (Storage *storage : repository->remoteStorages)
        Storage_Close(storage);
    StorageDelta_ResetStats(repository->delta);
    RepositorySync_ResetPhase(repository);
    repository->configured = false;
}

// Unlike the other phases a refresh also discards what is known of the builds: running alias and
// catalog fetches are cancelled and both metafiles are reset, so their settled flags have to be
// earned again.
void StartRefresh(Repository *repository) {
    Repository_Log(repository, "Refresh started (%s)", repository->name.c_str());
    Alias_Cancel(repository->alias);
    Catalog_Cancel(repository->catalog);
    RepositoryMetaFile_Reset(&repository->localMetaFile);
    RepositoryMetaFile_Reset(&repository->remoteMetaFile);
    ResetPhase(repository);
    RepositoryPipeline_GoTo(&repository->refresh, 0);
}

void StartSync(Repository *repository, uint32_t previous) {
    Repository_Log(repository, "Synchronize started (%s)", repository->name.c_str());
    ResetPhase(repository);
    // The test uses the flags from before this change. A catalog that settles in the same update
    // as the sync request is therefore not enough; it must have been settled in an earlier tick.
    CHECK_ASSERT((previous & REPOSITORY_STATEFLAG_CATALOG) != 0, "Repository refresh must be called before sync");
    RepositoryPipeline_GoTo(&repository->sync, 0);
}

void StartErase(Repository *repository) {
    Repository_Log(repository, "Erase started (%s)", repository->name.c_str());
    ResetPhase(repository);
    RepositoryPipeline_GoTo(&repository->erase, 0);
}

// Called after the clocks were updated and the new state stored, so the phase's last stretch is
// already in the total and is not added twice. The logged time is the sum of all runs since the
// statistics were last reset, not just of this one.
void EndPhase(Repository *repository, RepositoryPipeline *pipeline, const char *word, uint32_t flag) {
    Repository_Log(repository, "%s stopped (%s) (%.2fs)", word, repository->name.c_str(),
                   Repository_GetFlagTime(repository, flag));
    RepositoryPipeline_GoTo(pipeline, -1);
}

// Acts on the edges between the old and the new state. Starts run while `stateFlags` still holds
// the old value; then the clocks and the state are updated, and only then do the ends run, since
// their log lines read the finished clocks.
void SetStateFlags(Repository *repository, uint32_t flags) {
    const uint32_t old = repository->stateFlags;
    if (flags == old)
        return;
    // Tells Repository_Pump that this tick changed something, so it returns for another round
    // instead of sleeping.
    repository->progressed = true;
    const uint32_t rising = flags & ~old;
    const uint32_t falling = old & ~flags;
    if ((rising & REPOSITORY_STATEFLAG_REFRESH) != 0)
        StartRefresh(repository);
    if ((rising & REPOSITORY_STATEFLAG_SYNC) != 0)
        StartSync(repository, old);
    if ((rising & REPOSITORY_STATEFLAG_ERASE) != 0)
        StartErase(repository);
    // A paused repository holds its transfers; leaving the pause lets them run again.
    if ((rising & REPOSITORY_STATEFLAG_PAUSED) != 0)
        PauseStorages(repository, false);
    if ((falling & REPOSITORY_STATEFLAG_PAUSED) != 0)
        PauseStorages(repository, true);
    // The clocks move before the state is replaced and before EndPhase; the other way round, the
    // phase time in the log would lack the stretch that just ended.
    UpdateFlagClocks(repository, flags);
    repository->stateFlags = flags;
    if ((falling & REPOSITORY_STATEFLAG_REFRESH) != 0)
        EndPhase(repository, &repository->refresh, "Refresh", REPOSITORY_STATEFLAG_REFRESH);
    if ((falling & REPOSITORY_STATEFLAG_SYNC) != 0)
        EndPhase(repository, &repository->sync, "Synchronize", REPOSITORY_STATEFLAG_SYNC);
    if ((falling & REPOSITORY_STATEFLAG_ERASE) != 0)
        EndPhase(repository, &repository->erase, "Erase", REPOSITORY_STATEFLAG_ERASE);
    // Last, so that the callback finds the new state stored and the ended pipelines idle. It is
    // not called when the flags stay the same.
    if (repository->stateChange != nullptr)
        repository->stateChange(repository, repository->stateChangeUser, old, flags);
}

// Bytes the meters counted since the last look (the documents' downloads among them) are progress as well.
void SampleMeters(Repository *repository) {
    int64_t total = 0;
    for (MeterPair *pair : {&repository->localMeters, &repository->remoteMeters}) {
        int64_t read = 0, write = 0;
        MeterPair_GetBytes(pair, &read, &write);
        total += read + write;
    }
    // Any difference counts, also a smaller total: after a statistics reset the sum falls, and
    // that is taken as activity once.
    if (total != repository->meteredBytes) {
        repository->meteredBytes = total;
        repository->meteredTime = Repository_Now();
    }
}

// The newest sign of movement anywhere: metered bytes or activity in any storage. One busy storage
// is enough to keep the repository from counting as stalled.
double LastStorageActivity(Repository *repository) {
    double last = std::max({repository->meteredTime, Storage_GetLastActivity(&repository->local),
                            Storage_GetLastActivity(&repository->pending)});
    for (Storage *storage : repository->remoteStorages)
        last = std::max(last, Storage_GetLastActivity(storage));
    return last;
}

// Adds the stalled flag when nothing moved for the stall time; records the stall when no other error is recorded.
uint32_t DetectStall(Repository *repository, uint32_t flags) {
    // Sampled before the early returns, so the byte total stays current while inactive, and bytes
    // moved in that time are not mistaken for fresh progress after an activation.
    SampleMeters(repository);
    if (!IsActive(repository))
        return flags;
    const double now = Repository_Now();
    const double stall = repository->stallTime;
    // Nothing can stall within the first stall time after an activation: with a stall time of 30
    // and an activation at 100, the earliest is 130. The NAN of a repository that was never
    // activated or was deactivated is tested by itself, since a comparison with NAN is false and
    // would fall through.
    if (std::isnan(repository->activeSince) || now < repository->activeSince + stall)
        return flags;
    // Picks what the silence is measured from. A configuration error needs no waiting, so `last`
    // is put a full stall time back; a running phase uses real activity; outside a phase, a
    // recorded error while the local side is not ready is treated like the configuration error. In
    // every other case there is nothing to stall.
    double last = 0;
    if (repository->lastErrorSource == RepositoryErrorSource_Config)
        last = now - stall;
    else if ((flags & (REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_ERASE)) != 0)
        last = LastStorageActivity(repository);
    else if ((flags & REPOSITORY_STATEFLAG_LOCAL_READY) == 0 && repository->lastErrorCode != 0)
        last = now - stall;
    else
        return flags;
    if (now < last + stall)
        return flags;
    if (repository->lastErrorCode == 0) {
        repository->lastErrorSource = RepositoryErrorSource_StorageRemote;
        repository->lastErrorIndex = -1;
        repository->lastErrorType = STORAGE_METHOD_GET;
        repository->lastErrorCode = REPOSITORY_ERROR_STALL;
        repository->lastErrorCodeEx = 0;
    }
    return flags | REPOSITORY_STATEFLAG_STALLED;
}

// Rebuilds the state from nothing on each tick by asking the sub-objects, then hands it to
// SetStateFlags, which finds the edges. The order inside matters where one test uses bits set by
// an earlier one: the stall, pause and build comparisons all do.
void UpdateState(Repository *repository) {
    const uint32_t actions = repository->actionFlags.load();
    const uint32_t old = repository->stateFlags;
    uint32_t flags = 0;
    // Repository_IsBusy still sees the previous tick's state here, because `stateFlags` is
    // replaced only at the end of this function.
    if (Repository_IsBusy(repository)) {
        // A phase begins with its action flag but lasts as long as the repository is busy. After
        // the flag is taken away the old state bit carries it on until open requests and loads are
        // finished, and only then does SetStateFlags see it fall and end the phase.
        if ((old & REPOSITORY_STATEFLAG_SYNC) != 0 || (actions & REPOSITORY_ACTIONFLAG_SYNC) != 0)
            flags |= REPOSITORY_STATEFLAG_SYNC;
        if ((old & REPOSITORY_STATEFLAG_REFRESH) != 0 || (actions & REPOSITORY_ACTIONFLAG_REFRESH) != 0)
            flags |= REPOSITORY_STATEFLAG_REFRESH;
        if ((old & REPOSITORY_STATEFLAG_ERASE) != 0 || (actions & REPOSITORY_ACTIONFLAG_ERASE) != 0)
            flags |= REPOSITORY_STATEFLAG_ERASE;
        flags |= REPOSITORY_STATEFLAG_BUSY;
    }
    // Paused means work is wanted but the repository is neither active nor stopping. With the stop
    // flag set the storages are not held, so what is still open can drain.
    if ((flags & (REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_SYNC | kPausableFlags)) != 0 &&
        (actions & (REPOSITORY_ACTIONFLAG_ACTIVE | REPOSITORY_ACTIONFLAG_STOP)) == 0)
        flags |= REPOSITORY_STATEFLAG_PAUSED;
    if (Alias_IsSettled(repository->alias))
        flags |= REPOSITORY_STATEFLAG_ALIAS;
    if (Catalog_IsSettled(repository->catalog))
        flags |= REPOSITORY_STATEFLAG_CATALOG;
    // A configuration without a local metafile has nothing to load, so the local side counts as
    // ready at once; otherwise Repository_IsBusy would wait for it forever.
    if (!repository->hasLocalMetafile || RepositoryMetaFile_IsSettled(&repository->localMetaFile))
        flags |= REPOSITORY_STATEFLAG_LOCAL_METAFILE | REPOSITORY_STATEFLAG_LOCAL_READY;
    const std::string remoteId = Repository_GetRemoteId(repository);
    if (!remoteId.empty()) {
        flags |= REPOSITORY_STATEFLAG_REMOTE_ID;
        if (RepositoryMetaFile_IsSettled(&repository->remoteMetaFile))
            flags |= REPOSITORY_STATEFLAG_REMOTE_METAFILE;
    }
    flags |= RepositorySync_StateFlags(repository);
    // Placed after the phase, local-ready and sync bits. DetectStall reads the first two to choose
    // its reference time, so moving it up would change its answer.
    flags = DetectStall(repository, flags);
    if (Alias_IsBusy(repository->alias))
        flags |= REPOSITORY_STATEFLAG_ALIAS_LOADING;
    if (Catalog_IsBusy(repository->catalog))
        flags |= REPOSITORY_STATEFLAG_CATALOG_LOADING;
    if (RepositoryMetaFile_IsBusy(&repository->localMetaFile))
        flags |= REPOSITORY_STATEFLAG_LOCAL_METAFILE_LOADING;
    if (RepositoryMetaFile_IsBusy(&repository->remoteMetaFile))
        flags |= REPOSITORY_STATEFLAG_REMOTE_METAFILE_LOADING;
    // Builds are compared only when both sides are known. Before the local document has settled, a
    // missing id would wrongly read as "not installed".
    if ((flags & REPOSITORY_STATEFLAG_REMOTE_ID) != 0 && (flags & REPOSITORY_STATEFLAG_LOCAL_METAFILE) != 0) {
        const char *localId = Repository_GetLocalId(repository);
        // Settled without an id means no local document was loaded. Otherwise the ids are compared
        // without regard to case, so "AB12" and "ab12" are the same build; an update left between
        // two builds counts as out of date even if the ids agree.
        if (localId == nullptr)
            flags |= REPOSITORY_STATEFLAG_NOT_INSTALLED;
        else if (!Str_EqualNoCase(localId, remoteId.c_str()) || Repository_IsBetweenBuilds(repository))
            flags |= REPOSITORY_STATEFLAG_OUT_OF_DATE;
    }
    SetStateFlags(repository, flags);
}

// The earliest resume time still to come of a document that failed and waits for its next attempt, or infinity. Work
// due now was started by the tick; its completion wakes the owner.
double NextResumeTime(Repository *repository) {
    const double now = Repository_Now();
    double next = INFINITY;
    // A resume time that has already passed is ignored, since counting it would make the wait in
    // Repository_Pump zero or negative on every round.
    const auto consider = [&](bool waiting, double resume) {
        if (waiting && resume > now)
            next = std::min(next, resume);
    };
    consider(!Alias_IsDone(repository->alias) && !Alias_IsBusy(repository->alias),
             Alias_GetResumeTime(repository->alias));
    consider(!Catalog_IsDone(repository->catalog) && !Catalog_IsBusy(repository->catalog),
             Catalog_GetResumeTime(repository->catalog));
    for (RepositoryMetaFile *document : {&repository->localMetaFile, &repository->remoteMetaFile})
        consider(!RepositoryMetaFile_IsSettled(document) && !RepositoryMetaFile_IsBusy(document),
                 MetaFile_GetResumeTime(document->metafile));
    // Infinity when nothing waits, which leaves the caller's own maximum as the smaller value in
    // Repository_Pump.
    return next;
}

// The delivery end of the post in Repository_SetActive. On the owner thread that call takes its
// direct path, so the event does not post itself again.
void SetActiveEvent(void *user, void *data) {
    Repository_SetActive(static_cast<Repository *>(user), *static_cast<const bool *>(data));
}

} // namespace

// ---- Shared with the repository's other files ----

Repository *Repository_Check(Repository *repository) {
    // Guards the public entry points against a null pointer or an object of another class, and
    // returns its argument so that a caller can check and use it in one expression.
    CHECK_POINTER(repository);
    CHECK_TAG(repository, REPOSITORY_CLASS_ID, repository->header.ClassId);
    return repository;
}

// Every time in the repository comes from this monotonic clock, so a change of the system's wall
// clock neither causes a stall nor shifts a resume time. These values must not be compared with
// calendar times.
double Repository_Now() {
    return Time_GetMonotonic();
}

// A random callback replaces the built-in generator completely, which lets an owner make the
// sequence repeatable. Without one the generator seeded at creation is used.
uint32_t Repository_Random(Repository *repository) {
    if (repository->random != nullptr)
        return repository->random(repository->randomUser);
    return static_cast<uint32_t>(repository->generator());
}

bool Repository_SetActionFlags(Repository *repository, uint32_t flags) {
    Repository_Check(repository);
    // The exchange returns the old flags in the same step as it stores the new ones, so the edges
    // below belong to exactly this change. Setting equal flags ends here, without cancelling
    // anything or touching the clocks.
    const uint32_t old = repository->actionFlags.exchange(flags);
    if (old == flags)
        return true;
    // The clocks run only while active: they follow an activation at once, not at the next change of the state.
    if (((old ^ flags) & REPOSITORY_ACTIONFLAG_ACTIVE) != 0)
        UpdateFlagClocks(repository, repository->stateFlags);
    // Taking the sync flag away cancels the copies and clean-ups; taking the erase flag away, the clean-ups.
    const uint32_t falling = old & ~flags;
    if ((falling & REPOSITORY_ACTIONFLAG_SYNC) != 0)
        RepositorySync_Cancel(repository, true);
    if ((falling & REPOSITORY_ACTIONFLAG_ERASE) != 0)
        RepositorySync_Cancel(repository, false);
    return true;
}

// Busy covers three things: a requested phase, a local document not yet settled (unless stopping),
// and work still open in any sub-object. The second makes a new repository busy without any
// request, and the third keeps a phase alive after its flag was cleared.
bool Repository_IsBusy(Repository *repository) {
    const uint32_t actions = repository->actionFlags.load();
    if ((actions & kPhaseFlags) != 0)
        return true;
    if ((actions & REPOSITORY_ACTIONFLAG_STOP) == 0 &&
        (repository->stateFlags & REPOSITORY_STATEFLAG_LOCAL_METAFILE) == 0)
        return true;
    return RepositoryMetaFile_IsBusy(&repository->localMetaFile) ||
           RepositoryMetaFile_IsBusy(&repository->remoteMetaFile) || Alias_IsBusy(repository->alias) ||
           Catalog_IsBusy(repository->catalog) || RepositorySync_IsRunning(repository) ||
           Repository_GetPendingRequestCount(repository) > 0;
}

bool RepositoryMetaFile_IsSettled(RepositoryMetaFile *document) {
    return MetaFile_IsDone(document->metafile);
}

bool RepositoryMetaFile_IsBusy(RepositoryMetaFile *document) {
    return MetaFile_IsBusy(document->metafile);
}

void RepositoryMetaFile_Reset(RepositoryMetaFile *document) {
    MetaFile_Reset(document->metafile);
}

// An id is given only for a loaded document. One that is settled but failed gives null, which
// UpdateState reads as "not installed" and Repository_GetRemoteId as a reason to ask the next
// source.
const char *RepositoryMetaFile_GetId(RepositoryMetaFile *document) {
    return MetaFile_IsLoaded(document->metafile) ? MetaFile_GetId(document->metafile) : nullptr;
}

// ---- Pipelines ----

void RepositoryPipeline_GoTo(RepositoryPipeline *pipeline, int32_t index) {
    // Any index outside the steps means idle. In a pipeline of three steps, Next from step 2 asks
    // for 3 and so ends the pipeline.
    if (index < 0 || index >= static_cast<int32_t>(pipeline->steps.size()))
        index = -1;
    // Going to the current step does nothing: it is neither stopped nor started again. To restart
    // a step, the pipeline has to pass through -1 or another step first.
    if (index == pipeline->current)
        return;
    if (pipeline->repository != nullptr)
        pipeline->repository->progressed = true;
    const int32_t before = pipeline->current;
    if (before >= 0) {
        // The stop hook runs while its step is still the current one, and it may itself call GoTo.
        // In that case the inner call has already done the whole move, and going on here would
        // overwrite its result and start a second step.
        RepositoryStep *step = pipeline->steps[before];
        if (step->ops->stop != nullptr)
            step->ops->stop(pipeline, step);
        if (pipeline->current != before)
            return; // the stop moved the pipeline itself
    }
    // The new index is stored before the start hook runs, so a hook that finishes at once can call
    // Next and move on from its own step.
    pipeline->current = index;
    if (index >= 0) {
        RepositoryStep *step = pipeline->steps[index];
        if (step->ops->start != nullptr)
            step->ops->start(pipeline, step);
    }
}

// From an idle pipeline this starts step 0, because -1 + 1 is 0. A late callback should therefore
// not call it without knowing that its step is still the current one.
void RepositoryPipeline_Next(RepositoryPipeline *pipeline) {
    RepositoryPipeline_GoTo(pipeline, pipeline->current + 1);
}

void RepositoryPipeline_Tick(RepositoryPipeline *pipeline) {
    if (pipeline->current < 0)
        return;
    // Stamped once before the hook, so everything a step does in one tick can measure against the
    // same time.
    pipeline->tickTime = Repository_Now();
    RepositoryStep *step = pipeline->steps[pipeline->current];
    if (step->ops->tick != nullptr)
        step->ops->tick(pipeline, step);
}

void RepositoryPipeline_Destroy(RepositoryPipeline *pipeline) {
    // Going idle first lets the current step's stop hook run while all steps still exist. The
    // pipeline owns its steps, and a second call finds an idle, empty list and does nothing.
    RepositoryPipeline_GoTo(pipeline, -1);
    for (RepositoryStep *step : pipeline->steps)
        step->ops->destroy(step);
    pipeline->steps.clear();
}

bool RepositoryPipeline_IsIdle(const RepositoryPipeline *pipeline) {
    return pipeline->current < 0;
}

namespace {

// The closing step of a pipeline: its whole work is to take away the action flag that asked for
// the phase.
struct FinishStep : RepositoryStep {
    uint32_t actionFlag = 0;
};

void DestroyFinish(RepositoryStep *step) {
    // Deleted as the type it was created as in RepositoryPipeline_BuildFinish; the operations
    // table only knows the base type.
    delete static_cast<FinishStep *>(step);
}

// Clearing the flag does not end the phase here. The pipeline stays on this step until UpdateState
// finds the repository no longer busy, drops the state bit and lets EndPhase send it to idle. For
// the sync and erase flags, Repository_SetActionFlags also cancels what is left of their work.
void StartFinish(RepositoryPipeline *, RepositoryStep *step) {
    Repository *repository = step->repository;
    Repository_SetActionFlags(repository,
                              repository->actionFlags.load() & ~static_cast<FinishStep *>(step)->actionFlag);
}

// The null entries are allowed because the pipeline tests start, stop and tick before calling
// them. The destroy entry is called untested, so every step must have one.
constexpr RepositoryStepOps kFinishOps = {DestroyFinish, StartFinish, nullptr, nullptr};

} // namespace

// To be called after the other steps were added, since the steps run in the order of the list. The
// pipeline takes ownership of the new step.
void RepositoryPipeline_BuildFinish(Repository *repository, RepositoryPipeline *pipeline, uint32_t actionFlag) {
    auto *step = new FinishStep;
    step->ops = &kFinishOps;
    step->repository = repository;
    step->actionFlag = actionFlag;
    pipeline->steps.push_back(step);
}

// ---- Object ----

Repository *Repository_Create() {
    auto *repository = new Repository;
    Class_Construct(repository, REPOSITORY_CLASS_ID, DeleteRepository);
    Class_TrackInstance(repository);
    repository->generator.seed(static_cast<uint32_t>(std::random_device{}()));
    // The back pointer is what lets a pipeline's moves mark the repository as progressed; without
    // it a step change would not keep Repository_Pump from sleeping.
    for (RepositoryPipeline *pipeline : {&repository->refresh, &repository->sync, &repository->erase})
        pipeline->repository = repository;
    repository->refresh.name = "Refresh";
    repository->sync.name = "Synchronize";
    repository->erase.name = "Erase";
    RepositoryRefresh_Build(repository, &repository->refresh);
    repository->configuration = Dictionary_Create();
    repository->alias = Alias_Create();
    Alias_SetLogCallback(repository->alias, repository, PrintLine);
    Alias_AddRetryCallback(repository->alias, repository, Repository_OnAliasRetry);
    repository->catalog = Catalog_Create();
    Catalog_SetLogCallback(repository->catalog, repository, PrintLine);
    Catalog_AddRetryCallback(repository->catalog, repository, Repository_OnCatalogFetchRetry);
    Catalog_SetDocumentCallback(repository->catalog, repository, OnCatalogDocument);
    Storage_Init(&repository->local);
    Storage_Init(&repository->pending);
    Storage_SetLogCallback(&repository->local, repository, PrintLine);
    Storage_SetLogCallback(&repository->pending, repository, PrintLine);
    repository->delta = StorageDelta_Create();
    StorageDelta_SetLogCallback(repository->delta, repository, PrintLine);
    // Deltas rebuild data out of the installed content, so they read from the local storage. It
    // lives inside the repository, and the delta is destroyed before it.
    StorageDelta_SetSource(repository->delta, &repository->local);
    RepositorySync_Init(repository);
    RepositorySync_Build(repository, &repository->sync);
    RepositoryErase_Build(repository, &repository->erase);
    InitMetaFile(&repository->localMetaFile, repository, Repository_OnLocalMetaFileRetry);
    MetaFile_SetReportErrors(repository->localMetaFile.metafile, false);
    InitMetaFile(&repository->remoteMetaFile, repository, Repository_OnRemoteMetaFileRetry);
    MetaFile_SetKeepRequest(repository->remoteMetaFile.metafile, true);
    // Needs all four documents to exist. With no global configuration yet, each gets the default
    // limit until Repository_SetLimits brings one.
    ApplyLimits(repository, nullptr);
    MeterPair_Init(&repository->localMeters);
    MeterPair_Init(&repository->remoteMeters);
    // The local document counts towards the local meters, the other three towards the remote ones.
    // SampleMeters sums both pairs, so a document download counts as progress even though no
    // storage moves.
    MeterPair_SetParent(MetaFile_GetMeter(repository->localMetaFile.metafile), &repository->localMeters);
    MeterPair_SetParent(MetaFile_GetMeter(repository->remoteMetaFile.metafile), &repository->remoteMeters);
    MeterPair_SetParent(Alias_GetMeter(repository->alias), &repository->remoteMeters);
    MeterPair_SetParent(Catalog_GetMeter(repository->catalog), &repository->remoteMeters);
    ApplySilenceLimit(repository);
    // The creating thread is the owner until Repository_SetOwnerThread names another one.
    repository->ownerThread = Thread_GetCurrentId();
    NotificationCenter_AddRetainObserver(repository->header.InstanceId, repository, OnRetain);
    return repository;
}

Repository *Repository_Cast(void *object) {
    return Repository_Check(static_cast<Repository *>(object));
}

bool Repository_Configure(Repository *repository, Dictionary *configuration) {
    Repository_Check(repository);
    CHECK_POINTER(configuration);
    // The repository works on its own synchronized dictionary. It is updated before the name is
    // checked, so a refused configuration has already replaced the old content when false is
    // returned.
    Dictionary_Sync(repository->configuration, configuration, nullptr, nullptr);
    const char *name = nullptr;
    if (!Dictionary_GetStringByKey(repository->configuration, "repository", &name) || name == nullptr) {
        Repository_ConfigError(repository, "Configuration dictionary missing repository");
        return false;
    }
    repository->name = name;
    uint32_t type = 0;
    // Only the presence of the key counts; the type it reports is not used. Without a local
    // metafile there is also none to save.
    repository->hasLocalMetafile = Dictionary_GetTypeByKey(repository->configuration, "metafile", &type);
    if (!repository->hasLocalMetafile)
        repository->metafileSave = false;
    // Read from this machine's configuration alone: a catalog's "config" is merged later, into the working copy, and
    // a server never decides where the installed tree's links may point.
    bool allowOutsideLinks = false;
    Dictionary_GetBooleanByKey(repository->configuration, REPOSITORY_ALLOW_OUTSIDE_LINKS_KEY, &allowOutsideLinks);
    MetaFile_SetAllowOutsideLinks(repository->localMetaFile.metafile, allowOutsideLinks);
    MetaFile_SetAllowOutsideLinks(repository->remoteMetaFile.metafile, allowOutsideLinks);
    return true;
}

// The dictionary is kept as a plain pointer without taking a reference, so the caller must keep it
// alive as long as the repository uses it. Passing null forgets it but leaves the present limits
// in force.
bool Repository_SetLimits(Repository *repository, Dictionary *global) {
    Repository_Check(repository)->global = global;
    if (global != nullptr)
        ApplyLimits(repository, global);
    return true;
}

bool Repository_SetCertStore(Repository *repository, CertStoreInterface *store) {
    Repository_Check(repository);
    Alias_SetCertStore(repository->alias, store);
    Catalog_SetCertStore(repository->catalog, store);
    MetaFile_SetCertStore(repository->localMetaFile.metafile, store);
    MetaFile_SetCertStore(repository->remoteMetaFile.metafile, store);
    return true;
}

void Repository_SetEventQueue(Repository *repository, EventQueue *queue) {
    Repository_Check(repository);
    // The new queue gets its reference before the old one loses its own. If both are the same
    // queue, releasing first could free it while it is still being handed out below.
    if (queue != nullptr)
        EventQueue_AddRef(queue);
    // A separate atomic copy for Repository_SetActive, which may read it on another thread. It is
    // switched before the old queue is released, so calls that come later post to the new one.
    repository->postQueue = queue;
    if (repository->eventQueue != nullptr)
        EventQueue_Release(&repository->eventQueue);
    repository->eventQueue = queue;
    Alias_SetEventQueue(repository->alias, queue);
    Catalog_SetEventQueue(repository->catalog, queue);
    MetaFile_SetEventQueue(repository->localMetaFile.metafile, queue);
    MetaFile_SetEventQueue(repository->remoteMetaFile.metafile, queue);
    Storage_SetEventQueue(&repository->local, queue);
    Storage_SetEventQueue(&repository->pending, queue);
    StorageCopy_SetEventQueue(repository->copy, queue);
    StorageCopy_SetEventQueue(repository->applyCopy, queue);
    StorageCleanup_SetEventQueue(repository->cleanupLocal, queue);
    StorageCleanup_SetEventQueue(repository->cleanupPending, queue);
}

bool Repository_SetOwnerThread(Repository *repository, uint32_t threadId) {
    Repository_Check(repository)->ownerThread = threadId;
    return true;
}

bool Repository_SetLogCallback(Repository *repository, void *user, StorageLogFunction function) {
    Repository_Check(repository)->logUser = user;
    repository->logFunction = function;
    return true;
}

// Answers Repository_NeedsAuthentication. While none is set, every URL is taken to need
// authentication.
bool Repository_SetAuthenticateCallback(Repository *repository, void *user, RepositoryAuthenticateFunction function) {
    Repository_Check(repository)->authenticateUser = user;
    repository->authenticate = function;
    return true;
}

// Called for each catalog document before its remaining braces are quoted, so this is the one
// chance to fill in macros.
bool Repository_SetExpandCallback(Repository *repository, void *user, RepositoryExpandFunction function) {
    Repository_Check(repository)->expandUser = user;
    repository->expand = function;
    return true;
}

// The callback gets the old and the new flags and runs inside the tick, on the thread that drives
// it.
bool Repository_SetStateChangeCallback(Repository *repository, void *user, RepositoryStateChangeFunction function) {
    Repository_Check(repository)->stateChangeUser = user;
    repository->stateChange = function;
    return true;
}

bool Repository_SetRandomCallback(Repository *repository, void *user, RepositoryRandomFunction function) {
    Repository_Check(repository)->randomUser = user;
    repository->random = function;
    return true;
}

bool Repository_SetStallTime(Repository *repository, double seconds) {
    Repository_Check(repository)->stallTime = seconds;
    // The documents already exist and hold a copy of the old limit, so they are told at once.
    ApplySilenceLimit(repository);
    return true;
}

uint32_t Repository_GetSilenceLimit(Repository *repository) {
    // Rounded up to whole seconds and kept between 1 and 86400: 0.2 gives 1, 30.5 gives 31 and
    // 100000 gives 86400. The result is never 0, however small the stall time.
    return static_cast<uint32_t>(std::clamp(std::ceil(Repository_Check(repository)->stallTime), 1.0, 86400.0));
}

bool Repository_SetRequireCatalog(Repository *repository, bool require) {
    Repository_Check(repository)->requireCatalog = require;
    return true;
}

bool Repository_SetAllowUpdatePath(Repository *repository, bool allow) {
    Repository_Check(repository)->allowUpdatePath = allow;
    return true;
}

bool Repository_SetAllowMask(Repository *repository, bool allow) {
    Repository_Check(repository)->allowMask = allow;
    return true;
}

namespace {

// Reads the flags and stores the changed set in two separate steps, so two threads changing flags
// at the same moment could lose one change. Flags should therefore be changed on the owner thread.
bool SetActionFlag(Repository *repository, uint32_t flag, bool set) {
    const uint32_t flags = repository->actionFlags.load();
    return Repository_SetActionFlags(repository, set ? flags | flag : flags & ~flag);
}

} // namespace

bool Repository_SetActive(Repository *repository, bool active) {
    Repository_Check(repository);
    // Scripts call this on the main thread: the owner applies the change between its ticks.
    EventQueue *queue = repository->postQueue.load();
    // On a foreign thread the change is only posted, and true means it was accepted, not that it
    // has happened. Without a queue the change is made directly on the calling thread.
    if (queue != nullptr && Thread_GetCurrentId() != repository->ownerThread.load()) {
        EVENTQUEUE_POST(queue, repository, &active, sizeof active, SetActiveEvent);
        return true;
    }
    // Starts the stall time anew, even when the repository was active already; NAN switches the
    // stall detection off.
    repository->activeSince = active ? Repository_Now() : NAN;
    return SetActionFlag(repository, REPOSITORY_ACTIONFLAG_ACTIVE, active);
}

// Only records the wish. The phase starts in the next tick's state update, which insists on a
// catalog settled before it.
bool Repository_SetSync(Repository *repository, bool sync) {
    return SetActionFlag(Repository_Check(repository), REPOSITORY_ACTIONFLAG_SYNC, sync);
}

bool Repository_SetRefresh(Repository *repository, bool refresh) {
    return SetActionFlag(Repository_Check(repository), REPOSITORY_ACTIONFLAG_REFRESH, refresh);
}

bool Repository_SetErase(Repository *repository, bool erase) {
    return SetActionFlag(Repository_Check(repository), REPOSITORY_ACTIONFLAG_ERASE, erase);
}

// Begins the stop and returns without waiting; Repository_Tick must go on being called until
// Repository_IsStopped is true. A second call returns at once, so the destructor can call it
// whether or not the owner did.
bool Repository_Stop(Repository *repository) {
    Repository_Check(repository);
    if ((repository->actionFlags.load() & REPOSITORY_ACTIONFLAG_STOP) != 0)
        return true;
    // Set before the active flag is cleared: an inactive repository with work and no stop flag
    // would count as paused, and its storages would be held.
    SetActionFlag(repository, REPOSITORY_ACTIONFLAG_STOP, true);
    repository->activeSince = NAN;
    SetActionFlag(repository, REPOSITORY_ACTIONFLAG_ACTIVE, false);
    SetActionFlag(repository, REPOSITORY_ACTIONFLAG_SYNC, false);
    SetActionFlag(repository, REPOSITORY_ACTIONFLAG_REFRESH, false);
    SetActionFlag(repository, REPOSITORY_ACTIONFLAG_ERASE, false);
    StopStorages(repository);
    return true;
}

bool Repository_IsStopped(Repository *repository) {
    Repository_Check(repository);
    // Reads the state bits of the last tick, so it can become true only after a tick that followed
    // the stop. An erase needs no test of its own, since UpdateState sets the busy bit along with
    // every phase bit.
    return (repository->actionFlags.load() & REPOSITORY_ACTIONFLAG_STOP) != 0 &&
           (repository->stateFlags &
            (REPOSITORY_STATEFLAG_BUSY | REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_REFRESH)) == 0;
}

uint32_t Repository_GetActionFlags(Repository *repository) {
    return Repository_Check(repository)->actionFlags.load();
}

const char *Repository_GetLocalId(Repository *repository) {
    return RepositoryMetaFile_GetId(&Repository_Check(repository)->localMetaFile);
}

// Sends the pipelines to idle at once, but leaves the state bits alone. They fall in a later
// UpdateState, when no request is open any more, and the end of each phase is logged there.
void Repository_EndPhases(Repository *repository) {
    Repository_SetActionFlags(repository, repository->actionFlags.load() & ~kPhaseFlags);
    RepositoryPipeline_GoTo(&repository->refresh, -1);
    RepositoryPipeline_GoTo(&repository->sync, -1);
    RepositoryPipeline_GoTo(&repository->erase, -1);
}

// Records the error over any earlier one and ends all phases. DetectStall then treats an active
// repository as stalled without measuring any silence, once its first stall time is over.
void Repository_ConfigError(Repository *repository, const char *message) {
    Repository_Check(repository);
    Repository_Log(repository, "%s", message);
    repository->errorCount++;
    repository->lastErrorSource = RepositoryErrorSource_Config;
    repository->lastErrorIndex = -1;
    repository->lastErrorType = 5;
    repository->lastErrorCode = REPOSITORY_ERROR_CONFIG;
    repository->lastErrorCodeEx = 0;
    Repository_EndPhases(repository);
}

void Repository_Fail(Repository *repository, const std::string &cause) {
    Repository_Check(repository);
    // The first cause is the one the user acts on; what failed after it follows from it.
    if (!repository->failure.empty())
        return;
    // Only noted here; the next tick logs it and ends the phases. The text stays after that and
    // blocks later causes until Repository_ResetStatistics clears it.
    repository->failure = cause;
    repository->failureDue = true;
}

bool Repository_NeedsAuthentication(Repository *repository, const char *url) {
    Repository_Check(repository);
    if (repository->authenticate == nullptr)
        return true;
    // The length is taken with strlen, so `url` must not be null when a callback is set.
    return repository->authenticate(repository, repository->authenticateUser, url, strlen(url));
}

void Repository_Log(Repository *repository, const char *format, ...) {
    Repository_Check(repository);
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(repository->logUser, repository->logFunction, LOG_LEVEL_DEBUG, kLogName, format, args);
    va_end(args);
}

bool Repository_IsLogEnabled(Repository *, int32_t level) {
    return Debug_IsVerbose(kLogName, level);
}

void Repository_LogVerbose(Repository *repository, int32_t level, const char *format, ...) {
    Repository_Check(repository);
    // Tested before the arguments are touched, so a disabled level costs no formatting. The
    // arguments themselves are still evaluated by the caller.
    if (!Repository_IsLogEnabled(repository, level))
        return;
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(repository->logUser, repository->logFunction, LOG_LEVEL_DEBUG, kLogName, format, args);
    va_end(args);
}

// Counts over the local, pending and remote storages. Anything above zero keeps the repository
// busy, and with it a phase whose action flag is already gone.
int32_t Repository_GetPendingRequestCount(Repository *repository) {
    Repository_Check(repository);
    int32_t count = Storage_GetPendingRequests(&repository->local) + Storage_GetPendingRequests(&repository->pending);
    for (Storage *storage : repository->remoteStorages)
        count += Storage_GetPendingRequests(storage);
    return count;
}

// ---- Tick ----

bool Repository_Tick(Repository *repository) {
    Repository_Check(repository);
    repository->progressed = false;
    // Ended here rather than inside the failing fetch's or copy's own callback.
    if (repository->failureDue) {
        // Only the mark is cleared, so the failure is acted on once while its text remains for the
        // status. The phases end before UpdateState, which then already works with the cleared
        // action flags.
        repository->failureDue = false;
        Repository_Log(repository, "Failed: %s", repository->failure.c_str());
        Repository_EndPhases(repository);
    }
    UpdateState(repository);
    const uint32_t flags = repository->stateFlags;
    if ((repository->actionFlags.load() & REPOSITORY_ACTIONFLAG_ACTIVE) != 0 &&
        (flags & REPOSITORY_STATEFLAG_BUSY) != 0) {
        // At most one pipeline advances in a tick, and refresh goes before sync and sync before
        // erase. When several phases are on together, the later ones wait in their current step.
        if ((flags & REPOSITORY_STATEFLAG_REFRESH) != 0)
            RepositoryPipeline_Tick(&repository->refresh);
        else if ((flags & REPOSITORY_STATEFLAG_SYNC) != 0)
            RepositoryPipeline_Tick(&repository->sync);
        else if ((flags & REPOSITORY_STATEFLAG_ERASE) != 0)
            RepositoryPipeline_Tick(&repository->erase);
    }
    return true;
}

uint32_t Repository_GetStateFlags(Repository *repository) {
    return Repository_Check(repository)->stateFlags;
}

// The finished stretches plus, while active and set, the running one: 4.5 seconds banked and a
// start 2 seconds ago give 6.5. The flag must be a single bit, because only its lowest bit chooses
// the clock.
double Repository_GetFlagTime(Repository *repository, uint32_t flag) {
    Repository_Check(repository);
    const int32_t time_index = FlagIndex(flag);
    CHECK_ASSERT(time_index < kStateFlagMaxBits, "Index exceeds state range");
    double time = repository->flagTime[time_index];
    if (IsActive(repository) && (repository->stateFlags & flag) != 0)
        time += Repository_Now() - repository->flagStart[time_index];
    return time;
}

// One round of an owner's loop: deliver events, tick, then sleep if nothing happened. False means
// the stop is complete and the loop can end.
bool Repository_Pump(Repository *repository, uint32_t maxWaitMs) {
    Repository_Check(repository);
    // Flushed before the tick, so a change posted by another thread already counts in this round.
    EventQueue_Flush(repository->eventQueue);
    Repository_Tick(repository);
    if (repository->progressed || Repository_IsStopped(repository))
        return !Repository_IsStopped(repository);
    double wait = static_cast<double>(maxWaitMs) / 1000;
    // The sleep is cut short for the next retry of a failed document, but only while active, since
    // an inactive repository would not start it.
    if (IsActive(repository))
        wait = std::min(wait, NextResumeTime(repository) - Repository_Now());
    // Rounded up to a whole millisecond: 12.3 ms becomes 13. Rounding down would wake just before
    // the resume time and spin through extra rounds. A wait that has already run out skips the
    // sleep.
    if (wait > 0)
        Thread_Sleep(static_cast<uint32_t>(std::ceil(wait * 1000)));
    return true;
}

// ---- Status ----

std::string Repository_GetRemoteId(Repository *repository) {
    Repository_Check(repository);
    // The sources are asked from the most to the least definite: the loaded remote metafile, the
    // catalog, the alias and last the configured id. An empty metafile id falls through to the
    // next source, and an empty result means that no remote build is known yet.
    if (const char *id = RepositoryMetaFile_GetId(&repository->remoteMetaFile); id != nullptr && *id != '\0')
        return id;
    // A skipped catalog is done as well but brought no document, so it must not answer; the same
    // holds for the alias.
    if (Catalog_IsDone(repository->catalog) && !Catalog_IsSkipped(repository->catalog))
        if (const char *id = Catalog_GetId(repository->catalog); id != nullptr)
            return id;
    if (Alias_IsDone(repository->alias) && !Alias_IsSkipped(repository->alias))
        return Alias_GetRemoteId(repository->alias);
    return repository->configuredRemoteId;
}

bool Repository_GetLastError(Repository *repository, int32_t *source, int32_t *index, int32_t *type, int32_t *code,
                             int32_t *codeEx) {
    Repository_Check(repository);
    // Each output may be null, so a caller can ask for just the values it needs.
    if (source != nullptr)
        *source = repository->lastErrorSource;
    if (index != nullptr)
        *index = repository->lastErrorIndex;
    if (type != nullptr)
        *type = repository->lastErrorType;
    if (code != nullptr)
        *code = repository->lastErrorCode;
    if (codeEx != nullptr)
        *codeEx = repository->lastErrorCodeEx;
    return true;
}

bool Repository_ResetStatistics(Repository *repository) {
    Repository_Check(repository);
    repository->lastErrorSource = repository->lastErrorIndex = repository->lastErrorType = 0;
    repository->lastErrorCode = repository->lastErrorCodeEx = 0;
    // Besides the counters this forgets the recorded failure, which lets Repository_Fail record a
    // new cause. It also drops a failure noted but not yet acted on, so the next tick no longer
    // ends the phases for it.
    repository->failure.clear();
    repository->failureDue = false;
    repository->diskFullSaid = false;
    MeterPair_Reset(&repository->localMeters);
    MeterPair_Reset(&repository->remoteMeters);
    repository->deltaFailures = 0;
    repository->errorCount = 0;
    repository->eraseRetryTime = Repository_Now();
    // A clock that runs goes on from now.
    repository->flagStart.fill(Repository_Now());
    repository->flagTime.fill(0);
    return true;
}

bool Repository_GetStatus(Repository *repository, Dictionary *status) {
    Repository_Check(repository);
    CHECK_POINTER(status);
    Dictionary_SetStringByKey(status, "name", repository->name.c_str());
    Dictionary_SetInt64ByKey(status, "actionFlags", repository->actionFlags.load());
    Dictionary_SetInt64ByKey(status, "stateFlags", repository->stateFlags);
    const char *localId = Repository_GetLocalId(repository);
    Dictionary_SetStringByKey(status, "localId", localId != nullptr ? localId : "");
    Dictionary_SetStringByKey(status, "remoteId", Repository_GetRemoteId(repository).c_str());
    // The name of the build being installed is shown only while the installed tree lies between
    // two builds; otherwise the entry is empty.
    Dictionary_SetStringByKey(status, "updating",
                              Repository_IsBetweenBuilds(repository) ? repository->updating.c_str() : "");
    Dictionary_SetInt64ByKey(status, "deltaFailures", repository->deltaFailures);
    Dictionary_SetInt64ByKey(status, "pendingRequests", Repository_GetPendingRequestCount(repository));
    static constexpr struct {
        const char *key;
        uint32_t flag;
    } kTimes[] = {
        {"localMetaFileLoadTime", REPOSITORY_STATEFLAG_LOCAL_METAFILE_LOADING},
        {"remoteMetaFileLoadTime", REPOSITORY_STATEFLAG_REMOTE_METAFILE_LOADING},
        {"aliasLoadTime", REPOSITORY_STATEFLAG_ALIAS_LOADING},
        {"catalogLoadTime", REPOSITORY_STATEFLAG_CATALOG_LOADING},
        {"localCleanTime", REPOSITORY_STATEFLAG_LOCAL_CLEANING},
        {"pendingCleanTime", REPOSITORY_STATEFLAG_PENDING_CLEANING},
        {"refreshTime", REPOSITORY_STATEFLAG_REFRESH},
        {"syncTime", REPOSITORY_STATEFLAG_SYNC},
        {"eraseTime", REPOSITORY_STATEFLAG_ERASE},
        {"stallTime", REPOSITORY_STATEFLAG_STALLED},
        {"aliveTime", REPOSITORY_STATEFLAG_BUSY},
        {"pauseTime", REPOSITORY_STATEFLAG_PAUSED},
    };
    // Each flag here is one bit, as Repository_GetFlagTime requires. Clocks still running are
    // included up to this moment, so two calls in a row can differ.
    for (const auto &row : kTimes)
        Dictionary_SetFloat64ByKey(status, row.key, Repository_GetFlagTime(repository, row.flag));
    Dictionary *phases = nullptr;
    if (Dictionary_EnsureListByKey(status, "phases", nullptr, &phases)) {
        // The caller may pass the same dictionary again, and the list is filled by appending;
        // without the clear the phases would pile up with each call.
        Dictionary_Clear(phases);
        Dictionary_AddString(phases, nullptr, "copy", nullptr);
        if (repository->apply)
            Dictionary_AddString(phases, nullptr, "apply", nullptr);
        if (repository->cleanup)
            Dictionary_AddString(phases, nullptr, "clean", nullptr);
    }
    // Derived from the copy flags in force now, not from what the configuration asked for.
    Dictionary_SetBooleanByKey(status, "autoMask", (repository->copyFlags & STORAGECOPY_FLAG_AUTO_MASK) != 0);
    Dictionary_SetInt64ByKey(status, "errorCount", repository->errorCount);
    Dictionary_SetInt64ByKey(status, "lastErrorSource", repository->lastErrorSource);
    Dictionary_SetInt64ByKey(status, "lastErrorIndex", repository->lastErrorIndex);
    Dictionary_SetInt64ByKey(status, "lastErrorType", repository->lastErrorType);
    Dictionary_SetInt64ByKey(status, "lastErrorCode", repository->lastErrorCode);
    Dictionary_SetInt64ByKey(status, "lastErrorCodeEx", repository->lastErrorCodeEx);
    Dictionary_SetStringByKey(status, "failure", repository->failure.c_str());
    RepositorySync_GetStatus(repository, status);
    return true;
}
