// Storage connections: the back-end tables, configuration from a connection dictionary, name templates, status,
// the stop and close of a connection, and the password challenges of enciphered pieces.
#include "base/storage.h"

#include <algorithm>
#include <vector>

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "base/storage_internal.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "core/strformat.h"
#include "core/threadpool.h"
#include "net/challenge.h"

// A challenge is one open password question. The storage's list owns the reference made in
// Storage_RequestPassword, and an arriving answer takes a second one for as long as it runs. A
// null storage means that the challenge has been unlinked, so a late answer must leave the
// operations alone. Apart from the tag and id in the header, the fields are read and changed under
// g_challengeLock.
struct StorageChallenge {
    Class header; // tracked: its instance id is the target of the request and of the answer
    Storage *storage;
    StorageOperations *operation;
    // Its own position in the storage's list, so that unlinking needs no search; it is valid only
    // while storage is not null.
    std::list<StorageChallenge *>::iterator place;
    bool failed; // asked because a password given was refused
    // The operations that met the same refusal while the question was out: they take its answer too.
    std::vector<StorageOperations *> waiting;
};

namespace {

constexpr const char *kLogName = "Storage";
constexpr size_t kMessageSize = 8192;

// The registered tables, by kind.
std::atomic<const BackendOps *> g_tables[4];

// Guards every storage's challenge list and each challenge's link to its storage. One lock for all storages: an
// answer arrives on the main thread while the storage it names may be stopping or going away on its owner's thread.
std::mutex g_challengeLock;

// The accessors take a const storage but hand it to code that locks or changes it, so the const is
// cast away here, after the pointer and the class tag have been checked.
Storage *Check(const Storage *storage) {
    CHECK_POINTER(storage);
    CHECK_TAG(storage, STORAGE_CLASS_ID, storage->header.ClassId);
    return const_cast<Storage *>(storage);
}

const char *KindName(size_t kind) {
    // The order must follow the StorageKind enumeration, because the index is the kind's number,
    // as it is in g_tables: 0 is "file" and 3 is "httpPiece".
    static const char *const kNames[] = {"file", "filePiece", "http", "httpPiece"};
    return kNames[kind];
}

// Steps of 4: Int64 and Float64 items give their value's low byte; a text lists names.
bool ReadFlags(Storage *storage, Dictionary *connection, uint8_t *flags) {
    *flags = 0;
    uint32_t type = 0;
    // A missing key is no error: the flags stay 0 and the configuration goes on.
    if (!Dictionary_GetTypeByKey(connection, "flags", &type))
        return true;
    if (type == DictionaryType_Int64) {
        int64_t value = 0;
        // Only the low byte is kept, so 258 (0x102) gives 2 and -1 gives 255.
        Dictionary_GetInt64ByKey(connection, "flags", &value);
        *flags = (uint8_t)(uint32_t)(int32_t)value;
        return true;
    }
    if (type == DictionaryType_Float64) {
        double value = 0;
        Dictionary_GetFloat64ByKey(connection, "flags", &value);
        // Outside the 32-bit range the conversion is undefined; such a value names no flag anyway.
        *flags = value >= -2147483648.0 && value <= 2147483647.0 ? (uint8_t)(uint32_t)(int32_t)value : 0;
        return true;
    }
    if (type != DictionaryType_String) {
        // The one failing case: Storage_Configure then returns false before it touches the back
        // end.
        Storage_Log(storage, "Configuration dictionary invalid flag type (%d)", (int)type);
        return false;
    }
    const char *text = nullptr;
    Dictionary_GetStringByKey(connection, "flags", &text);
    // Names match whole and without regard to case, and a name that is not in the table is skipped
    // without an error. "GZIP, pad" sets two bits, while "gzip,,aes256" sets only the gzip bit
    // because reading ends at the empty field.
    static const struct {
        const char *name;
        uint8_t bit;
    } kNames[] = {{"pad", STORAGE_FLAG_PAD},
                  {"gzip", STORAGE_FLAG_GZIP},
                  {"vcdiff", STORAGE_FLAG_VCDIFF},
                  {"aes256", STORAGE_FLAG_AES256}};
    for (std::string_view field : Str_Split(text != nullptr ? text : "", ',')) {
        field = Str_Trim(field);
        if (field.empty())
            break; // the list ends at the first empty field
        for (const auto &entry : kNames)
            if (field.size() == strlen(entry.name) && Str_EqualNNoCase(field.data(), entry.name, field.size()))
                *flags |= entry.bit;
    }
    return true;
}

// Lives on the stack of Storage_Format for one expansion. It only borrows its pointers, and the
// tag lets ResolveName check the untyped context it gets back.
struct FormatContext {
    uint32_t tag;
    const char *sourceInfoHash;
    const MetaFile *metafile;
    int32_t index;
};

// Called by Str_Expand for a macro name. It appends to value and returns true when it knows the
// name; false leaves the name unresolved here. The target names need a metafile, so without one
// just sourceInfoHash can be answered.
bool ResolveName(void *context, const char *name, char *, std::string &value) {
    auto *format = static_cast<FormatContext *>(context);
    CHECK_TAG(format, STORAGEFORMAT_CLASS_ID, format->tag);
    if (Str_EqualNoCase(name, "sourceInfoHash")) {
        if (format->sourceInfoHash == nullptr)
            return false;
        value += format->sourceInfoHash;
        return true;
    }
    if (format->metafile == nullptr)
        return false;
    if (Str_EqualNoCase(name, "targetInfoHash")) {
        // A metafile without an id still resolves the name, to an empty text.
        const char *id = MetaFile_GetId(format->metafile);
        value += id != nullptr ? id : "";
        return true;
    }
    if (Str_EqualNoCase(name, "targetDigest")) {
        const PieceList *list = MetaFile_GetPieceList(format->metafile);
        // An index outside the piece list leaves the name unresolved, so the digest lookup never
        // gets a bad index. targetIndex below has no such test and prints the index as given.
        if (format->index < 0 || format->index >= list->Count)
            return false;
        value += PieceList_GetDigestText(list, format->index);
        return true;
    }
    if (Str_EqualNoCase(name, "targetIndex")) {
        value += std::to_string(format->index);
        return true;
    }
    return false;
}

// The destructor given to Class_Construct. The instance id is untracked before the memory goes, so
// that a lookup by id cannot return a deleted challenge.
void DeleteChallenge(void **object) {
    auto *challenge = static_cast<StorageChallenge *>(*object);
    *object = nullptr;
    if (challenge->header.InstanceId[0] != '\0')
        Class_UntrackInstance(challenge);
    delete challenge;
}

bool OnChallengeResponse(void *user, const char *sender, const char *notification, const char *target,
                         Dictionary *info);

// Unlinks a challenge from its storage and stops its observation; the lock is held. The list's reference is the
// caller's to drop.
void UnlinkChallenge(StorageChallenge *challenge) {
    // The erase uses the stored iterator, so this may run only once per challenge; clearing
    // storage afterwards is what tells other holders that it has happened.
    challenge->storage->challenges.erase(challenge->place);
    challenge->storage = nullptr;
    NotificationCenter_RemoveInstanceObserver(CHALLENGE_SENDER, CHALLENGE_RESPONSE, challenge->header.InstanceId,
                                              nullptr, OnChallengeResponse);
}

// The answer to a password request, on the main thread.
bool OnChallengeResponse(void *, const char *, const char *, const char *target, Dictionary *info) {
    // The target is an id and not a pointer because the challenge may be gone by now. The lookup
    // also takes a reference, which keeps the object alive while this call waits for the lock,
    // even if Storage_DropChallenges releases the list's reference meanwhile.
    auto *challenge =
        static_cast<StorageChallenge *>(Class_RetainFromInstanceId(target, STORAGECHALLENGE_CLASS_ID, nullptr));
    if (challenge == nullptr)
        return true;
    StorageChallenge *listReference = nullptr;
    {
        std::lock_guard guard(g_challengeLock);
        // Null when a stop, a destroy or an earlier answer unlinked the challenge first. Its
        // operations were dealt with there, so only the reference taken above is left to drop.
        if (Storage *storage = challenge->storage) {
            StorageOperations *operation = challenge->operation;
            UnlinkChallenge(challenge);
            listReference = challenge;
            bool cancel = false;
            const char *password = nullptr;
            // An answer without a dictionary counts as not cancelled and sets an empty password.
            if (info != nullptr) {
                Dictionary_GetBooleanByKey(info, CHALLENGE_KEY_CANCEL, &cancel);
                Dictionary_GetStringByKey(info, CHALLENGE_KEY_PASSWORD, &password);
            }
            std::vector<StorageOperations *> operations = std::move(challenge->waiting);
            // The operation that asked goes first, then those that joined it, in the order they
            // came.
            operations.insert(operations.begin(), operation);
            if (!cancel)
                Storage_SetPassword(storage, password != nullptr ? password : "");
            for (StorageOperations *each : operations) {
                if (cancel) {
                    // No other password after a refused one: the one given was wrong, which is what the user must
                    // hear.
                    StorageOperations_Complete(each, WebError_Storage,
                                               challenge->failed ? STORAGE_DETAIL_PASSWORD_REFUSED
                                                                 : STORAGE_DETAIL_CANCELLED);
                } else {
                    // The flag is set before the rerun so that the operation's step can see that
                    // an answer came since its last try.
                    each->passwordAnswered = true;
                    StorageOperations_Rerun(each);
                }
            }
        }
    }
    // The list's reference is dropped after the lock is released, and the lookup's own reference
    // comes last because it holds the challenge until then.
    if (listReference != nullptr)
        Class_Release(&listReference);
    Class_Release(&challenge);
    return true;
}

} // namespace

// Position wraps from 99 to 0, so the 101st duration replaces the first. The sample count goes on
// past 100 and is capped where it is read.
void StorageTimeRing_Add(StorageTimeRing *ring, double seconds) {
    CHECK_POINTER(ring);
    ring->durations[ring->position] = seconds;
    ring->position = (ring->position + 1) % STORAGE_TIME_RING_SIZE;
    ring->samples++;
}

double StorageTimeRing_GetAverage(const StorageTimeRing *ring) {
    CHECK_POINTER(ring);
    // With 70 samples the trim leaves the middle 20 values, and with a full ring of 100 it leaves
    // 50. Trimming from 70 on keeps at least as many values as the minimum of 20.
    constexpr int32_t kMinimum = 20, kTrimFrom = 70, kTrim = 25;
    if (ring->samples < kMinimum)
        return -1;
    // Until the ring wraps, the filled slots are exactly the first ones, so copying the first m
    // never takes in an unused slot.
    const int32_t m = std::min(ring->samples, STORAGE_TIME_RING_SIZE);
    std::vector<double> values(ring->durations, ring->durations + m);
    auto first = values.begin(), last = values.end();
    if (m >= kTrimFrom) {
        // The outliers at both ends leave the mean: partial selection, not a full sort.
        std::nth_element(values.begin(), values.begin() + kTrim, values.end());
        // The second selection starts after the 25 smallest, which the first one moved to the
        // front, and so leaves them in place while it gathers the 25 largest at the end.
        std::nth_element(values.begin() + kTrim, values.end() - kTrim, values.end());
        first = values.begin() + kTrim;
        last = values.end() - kTrim;
    }
    double sum = 0;
    for (auto it = first; it != last; ++it)
        sum += *it;
    return sum / (double)(last - first);
}

double StorageTimeRing_GetRemaining(const StorageTimeRing *ring, int64_t items, int32_t concurrency) {
    const double average = StorageTimeRing_GetAverage(ring);
    if (average == -1)
        return -1;
    // For example, 200 items at an average of 0.5 seconds with 4 at a time give 25 seconds; a
    // concurrency of 0 or 1 divides by 1.
    return (double)items * average / (concurrency < 2 ? 1 : concurrency);
}

bool Storage_RegisterBackendOps(StorageKind kind, const BackendOps *ops) {
    // Only the pointer is stored, so the table must outlive every storage that uses it. A second
    // registration of a kind replaces the first for later lookups; storages that already hold the
    // old table keep it.
    g_tables[(size_t)kind].store(ops);
    return true;
}

const BackendOps *Storage_GetBackendOps(const char *typeName) {
    const char *name = typeName != nullptr ? typeName : "";
    if (Str_EqualNoCase(name, "file"))
        return g_tables[(size_t)StorageKind::File].load();
    if (Str_EqualNoCase(name, "filePiece"))
        return g_tables[(size_t)StorageKind::FilePiece].load();
    if (Str_EqualNoCase(name, "http"))
        return g_tables[(size_t)StorageKind::HTTP].load();
    return g_tables[(size_t)StorageKind::HTTPPiece].load();
}

const char *Storage_GetBackendName(const BackendOps *ops) {
    // Null must be answered first: a kind without a registered table holds null too, and the
    // search below would take it for that kind.
    if (ops == nullptr)
        return "none";
    for (size_t kind = 0; kind < 4; kind++)
        if (g_tables[kind].load() == ops)
            return KindName(kind);
    return "unknown";
}

void Storage_Init(Storage *storage) {
    CHECK_POINTER(storage);
    Class_Construct(storage, STORAGE_CLASS_ID, nullptr);
    storage->ops = nullptr;
    storage->backend = nullptr;
    MeterPair_Init(&storage->meters);
    storage->flags = 0;
    storage->errorCount = 0;
    storage->pendingRequests = 0;
    storage->identity.clear();
    storage->password.clear();
    storage->passwordSerial = 0;
    storage->passwordTrust = (uint8_t)StoragePasswordTrust::Untried;
    storage->deltaSource = Callback{};
    storage->lastActivity = Time_GetMonotonic();
    storage->stopped = false;
    storage->operations.clear();
    storage->challenges.clear();
    // The pool is made here and deleted in Storage_Destroy, so it outlasts Storage_Stop and
    // Storage_Close.
    storage->pool = quillet_threadpool_create(STORAGE_POOL_MIN_THREADS, STORAGE_POOL_MAX_THREADS);
    CHECK_POINTER(storage->pool);
    storage->queue = nullptr;
    storage->logUser = nullptr;
    storage->logFunction = nullptr;
}

// The order matters. The pool is deleted, which waits for its jobs, before the operations those
// jobs work on are freed. Queued events are removed while the storage still holds its queue, and
// only then is the queue released.
void Storage_Destroy(Storage *storage) {
    Storage *s = Check(storage);
    Storage_SetBackend(s, nullptr);
    // False: nothing is completed during destruction. The operations are only detached from their
    // challenges, and the ones left are freed below.
    Storage_DropChallenges(s, false);
    quillet_threadpool_delete(&s->pool);
    EventQueue_RemoveUser(s->queue, s);
    Storage_FreeOperations(s);
    Storage_SetEventQueue(s, nullptr);
    s->identity.clear();
    Storage_SetPassword(s, "");
    MeterPair_Destroy(&s->meters);
    // Clearing the tag makes a later call with this storage fail in Check.
    s->header.ClassId = 0;
}

// Steps run from the type to the flags to the back end. A missing type changes nothing, and bad
// flags set the flags to 0 but leave the old back end installed. The back end's own configure
// comes last, when the storage's flags are already final.
bool Storage_Configure(Storage *storage, Dictionary *global, Dictionary *connection, uint32_t *result) {
    Storage *s = Check(storage);
    CHECK_POINTER(connection);
    const char *type = nullptr;
    if (!Dictionary_GetStringByKey(connection, "type", &type)) {
        Storage_Log(s, "Configuration dictionary missing %s", "type");
        return false;
    }
    uint8_t flags = 0;
    const bool flagsRead = ReadFlags(s, connection, &flags);
    s->flags = flagsRead ? flags : 0;
    if (!flagsRead)
        return false;
    // These two kinds have fixed flags: whatever the dictionary named is replaced by the pad bit
    // alone. The flags value is still read first, so one of a wrong type fails here as well.
    if (Str_EqualNoCase(type, "file") || Str_EqualNoCase(type, "http"))
        s->flags = STORAGE_FLAG_PAD;
    const std::string lower = Str_ToLowerCopy(type);
    Storage_SetBackend(s, Storage_GetBackendOps(lower.c_str()));
    // A type whose kind has no registered table leaves the storage without a back end, and that
    // still counts as success. Storage_HasBackend tells the two apart.
    if (s->backend == nullptr)
        return true;
    return s->ops->configure(s->backend, s, global, connection, result);
}

void Storage_SetBackend(Storage *storage, const BackendOps *ops) {
    Storage *s = Check(storage);
    if (ops == s->ops)
        return;
    // The old instance must be destroyed through the old table, so this comes before ops is
    // replaced.
    if (s->backend != nullptr)
        s->ops->destroy(&s->backend);
    s->backend = nullptr;
    s->ops = ops;
    if (ops == nullptr)
        return;
    CHECK_POINTER(ops->name);
    CHECK_POINTER(ops->create);
    CHECK_POINTER(ops->destroy);
    CHECK_POINTER(ops->attach);
    CHECK_POINTER(ops->configure);
    CHECK_POINTER(ops->stop);
    CHECK_POINTER(ops->status);
    CHECK_POINTER(ops->read);
    CHECK_POINTER(ops->write);
    CHECK_POINTER(ops->erasePiece);
    CHECK_POINTER(ops->eraseFile);
    CHECK_POINTER(ops->completeFile);
    s->backend = ops->create();
    // Attaching gives the new instance its storage and its print function before configure or any
    // transfer can reach it.
    ops->attach(s->backend, s, Storage_Log);
}

bool Storage_HasBackend(const Storage *storage) {
    return Check(storage)->backend != nullptr;
}

const BackendOps *Storage_GetOps(const Storage *storage) {
    return Check(storage)->ops;
}

void *Storage_GetBackend(const Storage *storage) {
    return Check(storage)->backend;
}

bool Storage_IsPieceBackend(const Storage *storage) {
    // The null test is needed because a piece kind without a registered table also holds null and
    // would compare equal.
    const BackendOps *ops = Check(storage)->ops;
    return ops != nullptr && (ops == g_tables[(size_t)StorageKind::FilePiece].load() ||
                              ops == g_tables[(size_t)StorageKind::HTTPPiece].load());
}

uint8_t Storage_GetFlags(const Storage *storage) {
    return Check(storage)->flags;
}

void Storage_SetFlags(Storage *storage, uint8_t flags) {
    Check(storage)->flags = flags;
}

std::string Storage_GetIdentity(const Storage *storage) {
    return Check(storage)->identity;
}

void Storage_SetIdentity(Storage *storage, const char *identity) {
    Check(storage)->identity = identity != nullptr ? identity : "";
}

std::string Storage_GetPassword(Storage *storage) {
    Storage *s = Check(storage);
    // A shared lock is enough for readers, and the text is returned as a copy, so it stays valid
    // when another thread replaces the password.
    std::shared_lock guard(s->lock);
    return s->password;
}

// Even the same text set again counts as a new password: the serial moves on and the trust returns
// to Untried. Results still under way with the old serial can then no longer confirm or refuse it.
void Storage_SetPassword(Storage *storage, const char *password) {
    Storage *s = Check(storage);
    std::unique_lock guard(s->lock);
    // The old text is overwritten in place before the string lets its memory go.
    std::fill(s->password.begin(), s->password.end(), '\0');
    s->password.assign(password != nullptr ? password : "");
    s->passwordSerial++;
    s->passwordTrust = (uint8_t)StoragePasswordTrust::Untried;
}

// Text, serial and trust are read under one lock so that they belong together. The caller hands
// the serial back to Storage_ConfirmPassword, Storage_RefusePassword or Storage_RequestPassword.
std::string Storage_GetPasswordForUse(Storage *storage, uint32_t *serial, StoragePasswordTrust *trust) {
    Storage *s = Check(storage);
    std::shared_lock guard(s->lock);
    *serial = s->passwordSerial;
    *trust = (StoragePasswordTrust)s->passwordTrust;
    return s->password;
}

void Storage_ConfirmPassword(Storage *storage, uint32_t serial) {
    Storage *s = Check(storage);
    std::unique_lock guard(s->lock);
    // A success with a password that was replaced meanwhile says nothing about the new one, so it
    // is ignored.
    if (s->passwordSerial == serial)
        s->passwordTrust = (uint8_t)StoragePasswordTrust::Confirmed;
}

// False only when this same password is already confirmed, in which case its trust stays as it is.
// A refusal of a replaced password returns true without marking the new one, and
// Storage_RequestPassword, given the old serial, reruns the operation instead of asking.
bool Storage_RefusePassword(Storage *storage, uint32_t serial) {
    Storage *s = Check(storage);
    std::unique_lock guard(s->lock);
    if (s->passwordSerial != serial)
        return true;
    if (s->passwordTrust == (uint8_t)StoragePasswordTrust::Confirmed)
        return false;
    s->passwordTrust = (uint8_t)StoragePasswordTrust::Refused;
    return true;
}

void Storage_SetEventQueue(Storage *storage, EventQueue *queue) {
    Storage *s = Check(storage);
    // The new reference is taken before the old one is released, so setting the queue already in
    // use cannot free it in between.
    if (queue != nullptr)
        EventQueue_AddRef(queue);
    EventQueue_Release(&s->queue);
    s->queue = queue;
}

EventQueue *Storage_GetEventQueue(const Storage *storage) {
    return Check(storage)->queue;
}

void Storage_SetLogCallback(Storage *storage, void *user, StorageLogFunction function) {
    Storage *s = Check(storage);
    s->logUser = user;
    s->logFunction = function;
}

void StorageLog_WriteV(void *user, StorageLogFunction function, int level, const char *name, const char *format,
                       va_list args) {
    char message[kMessageSize];
    // The message is formatted once, into a buffer of fixed size, and then passed on as an
    // argument of "%s". A percent sign in a file name or an address is thus not read as a format
    // again.
    Str_FormatToBuffer(message, sizeof message, format, args);
    if (function != nullptr)
        function(user, "%s", message);
    else
        Debug_Log(level, __FILE__, __LINE__, 0, "%s - %s", name, message);
}

void Storage_Log(Storage *storage, const char *format, ...) {
    Storage *s = Check(storage);
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(s->logUser, s->logFunction, LOG_LEVEL_INFO, kLogName, format, args);
    va_end(args);
}

void Storage_SetDeltaSourceCallback(Storage *storage, void *user, StorageDeltaSourceFunction function) {
    // The function is stored as an untyped pointer, so whoever calls it must cast it back to
    // StorageDeltaSourceFunction.
    Callback_Set(&Check(storage)->deltaSource, false, user, reinterpret_cast<void *>(function));
}

MeterPair *Storage_GetMeters(Storage *storage) {
    return &Check(storage)->meters;
}

int32_t Storage_GetPendingRequests(const Storage *storage) {
    return Check(storage)->pendingRequests.load();
}

int32_t Storage_GetErrorCount(const Storage *storage) {
    return Check(storage)->errorCount.load();
}

void Storage_DecrementErrorCount(Storage *storage) {
    Check(storage)->errorCount--;
}

double Storage_GetLastActivity(Storage *storage) {
    Storage *s = Check(storage);
    std::shared_lock guard(s->lock);
    return s->lastActivity;
}

void Storage_Touch(Storage *storage) {
    Storage *s = Check(storage);
    // The clock is read before the lock is taken, which keeps the exclusive section to one
    // assignment.
    const double now = Time_GetMonotonic();
    std::unique_lock guard(s->lock);
    s->lastActivity = now;
}

bool Storage_IsStopped(const Storage *storage) {
    return Check(storage)->stopped.load();
}

bool Storage_GetStatus(Storage *storage, Dictionary *status) {
    Storage *s = Check(storage);
    CHECK_POINTER(status);
    int64_t readBytes = 0, writeBytes = 0, readMax = 0, writeMax = 0, readSpeed = 0, writeSpeed = 0;
    MeterPair_GetBytes(&s->meters, &readBytes, &writeBytes);
    MeterPair_GetMaxSpeed(&s->meters, &readMax, &writeMax);
    MeterPair_GetSpeed(&s->meters, &readSpeed, &writeSpeed);
    // The storage's own keys are written before the back end is asked, so the back end adds to a
    // dictionary that already holds them.
    Dictionary_SetStringByKey(status, "type", Storage_GetBackendName(s->ops));
    Dictionary_SetStringByKey(status, "id", s->header.InstanceId);
    Dictionary_SetInt64ByKey(status, "errorCount", s->errorCount.load());
    Dictionary_SetInt64ByKey(status, "pendingRequests", s->pendingRequests.load());
    Dictionary_SetInt64ByKey(status, "readBytes", readBytes);
    Dictionary_SetInt64ByKey(status, "writeBytes", writeBytes);
    Dictionary_SetInt64ByKey(status, "maxReadSpeed", readMax);
    Dictionary_SetInt64ByKey(status, "maxWriteSpeed", writeMax);
    Dictionary_SetInt64ByKey(status, "readSpeed", readSpeed);
    Dictionary_SetInt64ByKey(status, "writeSpeed", writeSpeed);
    if (s->backend != nullptr)
        s->ops->status(s->backend, s, status);
    return true;
}

bool Storage_Pause(Storage *storage, bool run) {
    Storage *s = Check(storage);
    // The pause slot is the one that may be null, so it is tested here; a back end without it
    // ignores the call.
    if (!s->stopped && s->backend != nullptr && s->ops->pause != nullptr)
        s->ops->pause(s->backend, s, run);
    return true;
}

void Storage_Stop(Storage *storage) {
    Storage *s = Check(storage);
    // The exchange lets only the first caller go on. The flag is set before the challenges are
    // dropped, and Storage_RequestPassword reads it under g_challengeLock: a question is either in
    // the list in time to be dropped or sees the flag and ends at once.
    if (s->stopped.exchange(true))
        return;
    if (s->backend != nullptr)
        s->ops->stop(s->backend, s);
    Storage_DropChallenges(s, true);
}

// Unlike Storage_Destroy, this keeps the pool, the event queue, the identity and the flags, so the
// object stays usable. It does not end waiting challenges; Storage_Stop does that.
void Storage_Close(Storage *storage) {
    Storage *s = Check(storage);
    Storage_SetBackend(s, nullptr);
    Storage_SetPassword(s, "");
    EventQueue_RemoveUser(s->queue, s);
}

bool Storage_GetNameTemplate(Dictionary *global, const char *key, std::string *out) {
    CHECK_POINTER(key);
    CHECK_POINTER(out);
    const char *text = nullptr;
    // The key is looked up as a path, so "storage.pieceFormat" names an entry inside "storage". On
    // failure the output text is left as it was, and a default put there beforehand survives.
    if (global == nullptr || !Dictionary_GetStringByPath(global, key, &text) || text == nullptr)
        return false;
    out->assign(text);
    return true;
}

std::string Storage_Format(Storage *storage, const char *nameTemplate, const MetaFile *metafile, int32_t index,
                           const char *sourceInfoHash) {
    Check(storage);
    CHECK_POINTER(nameTemplate);
    FormatContext context{STORAGEFORMAT_CLASS_ID, sourceInfoHash, metafile, index};
    return Str_Expand(nameTemplate, &context, ResolveName);
}

// Ends in one of four ways: the operation is completed as stopped, rerun because the password has
// changed, added to a question already open, or made the owner of a new question. The serial is
// the one the refused or missing password was read with.
void Storage_RequestPassword(Storage *storage, StorageOperations *operation, bool failed, uint32_t serial) {
    Storage *s = Check(storage);
    auto *challenge = new StorageChallenge;
    Class_Construct(challenge, STORAGECHALLENGE_CLASS_ID, DeleteChallenge);
    Class_TrackInstance(challenge);
    char id[CLASS_INSTANCE_ID_SIZE];
    // The id is copied because the challenge may be answered, dropped and deleted as soon as the
    // lock is released, while the request below still needs it.
    memcpy(id, challenge->header.InstanceId, sizeof id);
    {
        std::lock_guard guard(g_challengeLock);
        uint32_t current = 0;
        {
            // The storage's lock is taken inside g_challengeLock, the same order as when an answer
            // sets the password. Taking them the other way round elsewhere could deadlock.
            std::shared_lock read(s->lock);
            current = s->passwordSerial;
        }
        // A stop that came after the step saw the storage running has already emptied the list.
        if (s->stopped) {
            Class_Release(&challenge);
            StorageOperations_Complete(operation, WebError_Storage, STORAGE_DETAIL_STOPPED);
            return;
        }
        // A second question is never put in the list while one is open, so each storage asks the
        // user once however many pieces meet the refusal.
        if (current != serial || !s->challenges.empty()) {
            Class_Release(&challenge);
            if (current != serial) {
                // Answered meanwhile: the new password is tried before anyone is asked.
                operation->passwordAnswered = true;
                StorageOperations_Rerun(operation);
            } else {
                // The list holds just one challenge at this point, so the last one is the open
                // question. Its waiting operations are finished together with its own by the
                // answer or by the drop.
                s->challenges.back()->waiting.push_back(operation);
            }
            return;
        }
        challenge->storage = s;
        challenge->operation = operation;
        challenge->failed = failed;
        challenge->place = s->challenges.insert(s->challenges.end(), challenge);
        // The observer is registered before the request goes out, so an answer that comes at once
        // is not missed.
        NotificationCenter_AddInstanceObserver(CHALLENGE_SENDER, CHALLENGE_RESPONSE, id, nullptr, OnChallengeResponse);
    }
    Dictionary *request = Dictionary_Create();
    if (s->logFunction != nullptr)
        Dictionary_SetPrintCallback(request, s->logUser, s->logFunction);
    Dictionary_SetStringByKey(request, CHALLENGE_KEY_FILTER, CHALLENGE_FILTER_STORAGE_DECRYPT);
    Dictionary_SetStringByKey(request, CHALLENGE_KEY_HOST, Storage_GetIdentity(s).c_str());
    // The refused password stays here: the request reaches the interface, its observers and the log.
    Dictionary_SetStringByKey(request, CHALLENGE_KEY_PASSWORD, "");
    Dictionary_SetBooleanByKey(request, CHALLENGE_KEY_FAILED, failed);
    // Sent after g_challengeLock is released: the answer's handler takes that lock, and it is not
    // recursive.
    Challenge_Request(request, id);
    Dictionary_Release(&request);
}

// Also used on destruction, with complete false. An answer running at the same time either unlinks
// its challenge first, so that it is no longer in the list, or finds storage null afterwards.
void Storage_DropChallenges(Storage *storage, bool complete) {
    Storage *s = Check(storage);
    std::lock_guard guard(g_challengeLock);
    while (!s->challenges.empty()) {
        StorageChallenge *challenge = s->challenges.front();
        // The operations are taken out before the release, which may delete the challenge together
        // with its waiting list.
        std::vector<StorageOperations *> operations = std::move(challenge->waiting);
        operations.insert(operations.begin(), challenge->operation);
        UnlinkChallenge(challenge);
        Class_Release(&challenge);
        if (complete)
            for (StorageOperations *operation : operations)
                StorageOperations_Complete(operation, WebError_Storage, STORAGE_DETAIL_STOPPED);
    }
}
