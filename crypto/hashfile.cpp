// File hashing in steps: one open File, one Hash object and a buffer of one step inside the object, so a step costs
// one read and no allocation; the end of a run is reported to a native callback or as script notifications.
#include "crypto/hashfile.h"

#include "core/callback.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/memory.h"
#include "core/notification.h"
#include "crypto/hash.h"

#include <algorithm>
#include <cstdarg>
#include <new>

// Hashes one file in pieces at its caller's pace: HashFile_Start opens the file and fixes the byte
// count, HashFile_Step reads and hashes one piece at a time, and the step that brings remaining to
// 0 closes the file. The open file itself is the running state, so no separate flag has to agree
// with it. Reported endings go through Finish, which picks the route by notify. An algorithm and a
// path must be set before the start; HashFile_Reset empties the path, so it comes before
// HashFile_SetPath.
struct HashFile {
    Class header;
    std::string path;
    int64_t size = 0;
    // During a run remaining + processed equals size, as both change by the same count. For a
    // 150000-byte file read in full steps, remaining goes 150000, 84464, 18928, 0.
    int64_t remaining = 0;
    int64_t processed = 0;
    File *file = nullptr;
    Hash *hash = nullptr;
    uint8_t buffer[HASHFILE_STEP_SIZE];
    int32_t lastError = 0;
    Callback completion = {};
    // Set only by HashFile_CreateScriptInstance. It also makes Delete untrack the instance, and
    // completion is not called while it is set.
    bool notify = false;
    // The digest text once taken: a finished digest can be read only once from the hash object.
    std::string digest;
};

namespace {

constexpr const char *kLogName = "HashFile";
constexpr const char *kSender = "HashFile";
constexpr const char *kStartNotification = "Start";
constexpr const char *kCompleteNotification = "Complete";
constexpr uint32_t kReadShared = FileMode_Read | FileMode_ShareRead;

HashFile *Checked(HashFile *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, HASHFILE_CLASS_ID, Class_GetClassId(object));
    return object;
}

void Log(HashFile *hashFile, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_WriteV(&hashFile->header.Log, hashFile, kLogName, format, args);
    va_end(args);
}

// The struct holds hash and file as bare pointers, so they are released by hand. The explicit
// destructor call frees the strings, which MEMORY_FREE alone would not do for an object built with
// placement new.
void Delete(void **object) {
    HashFile *hashFile = Checked(static_cast<HashFile *>(*object));
    if (hashFile->notify && hashFile->header.InstanceId[0] != 0)
        Class_UntrackInstance(hashFile);
    Hash_Release(&hashFile->hash);
    File_Release(&hashFile->file);
    hashFile->~HashFile();
    MEMORY_FREE(hashFile);
    *object = nullptr;
}

bool HasAlgorithm(HashFile *hashFile) {
    // Binding a table with a digest size of 0 is fatal, so 0 here can only mean that nothing is
    // bound.
    return Hash_GetDigestSize(hashFile->hash) > 0;
}

// Ends a run: the native callback, or for a script instance "Complete" with the digest (empty on failure).
void Finish(HashFile *hashFile, bool successful) {
    if (hashFile->notify) {
        Dictionary *info = Dictionary_Create();
        // The temporary string from HashFile_GetDigestText lives until the end of this statement,
        // so its c_str() stays valid for the call.
        Dictionary_SetStringByKey(info, "digest", successful ? HashFile_GetDigestText(hashFile).c_str() : "");
        Dictionary_SetBooleanByKey(info, "successful", successful);
        NotificationCenter_FireAfterDelay(kSender, kCompleteNotification, hashFile->header.InstanceId, 0, info);
        Dictionary_Release(&info);
        return;
    }
    void *user = nullptr;
    HashFileCompletion function = nullptr;
    // The callback may release the object or start a new run, so nothing may touch hashFile after
    // this call, neither here nor in the callers of Finish.
    if (Callback_GetAs(&hashFile->completion, &user, &function))
        function(hashFile, user, successful);
}

} // namespace

HashFile *HashFile_Create() {
    void *block = MEMORY_ALLOC(sizeof(HashFile), MEMORY_ZERO);
    HashFile *hashFile = new (block) HashFile{};
    // Must follow the placement new, which initialises header together with the other fields and
    // would overwrite what is set here.
    Class_Construct(hashFile, HASHFILE_CLASS_ID, Delete);
    hashFile->file = File_Create();
    hashFile->hash = Hash_Create();
    return hashFile;
}

HashFile *HashFile_CreateScriptInstance() {
    HashFile *hashFile = HashFile_Create();
    hashFile->notify = true;
    Class_TrackInstance(hashFile);
    return hashFile;
}

HashFile *HashFile_AddRef(HashFile *hashFile) {
    return Class_AddRef(Checked(hashFile));
}

int32_t HashFile_Release(HashFile **hashFile) {
    CHECK_POINTER(hashFile);
    Checked(*hashFile);
    return Class_Release(hashFile);
}

bool HashFile_SetPath(HashFile *hashFile, std::string_view path) {
    Checked(hashFile)->path.assign(path);
    return true;
}

const char *HashFile_GetPath(HashFile *hashFile) {
    return Checked(hashFile)->path.c_str();
}

bool HashFile_SetAlgorithm(HashFile *hashFile, const char *name) {
    Checked(hashFile);
    CHECK_POINTER(name);
    const HashInterface *table = Hash_GetInterfaceByName(name);
    // An unknown name returns before anything changes: the earlier algorithm and digest text stay.
    if (table == nullptr)
        return false;
    return HashFile_SetHashInterface(hashFile, table);
}

bool HashFile_SetHashInterface(HashFile *hashFile, const HashInterface *table) {
    // The kept text belongs to the old binding. Binding restarts the digest even for the same
    // table, so a call during a run drops the bytes hashed so far.
    Checked(hashFile)->digest.clear();
    return Hash_SetInterface(hashFile->hash, table);
}

void HashFile_SetCompletionCallback(HashFile *hashFile, void *user, HashFileCompletion function) {
    Checked(hashFile);
    // Clearing first is what makes a null function mean that no callback is left.
    Callback_Clear(&hashFile->completion);
    if (function != nullptr)
        Callback_Set(&hashFile->completion, false, user, reinterpret_cast<void *>(function));
}

bool HashFile_Start(HashFile *hashFile) {
    Checked(hashFile)->lastError = 0;
    if (HashFile_IsRunning(hashFile)) {
        Log(hashFile, "Already running.");
        return true;
    }
    hashFile->digest.clear();
    if (hashFile->path.empty()) {
        Log(hashFile, "Path is empty.");
        Finish(hashFile, false);
        return true;
    }
    // The hash layer takes no bytes before an algorithm is bound, so such a run cannot give a digest.
    if (!HasAlgorithm(hashFile)) {
        Log(hashFile, "No hash algorithm set (%s).", hashFile->path.c_str());
        Finish(hashFile, false);
        return false;
    }
    if (!File_Open(hashFile->file, hashFile->path.c_str(), kReadShared)) {
        hashFile->lastError = File_GetError(hashFile->file);
        Log(hashFile, "Unable to open file (%s).", hashFile->path.c_str());
        Finish(hashFile, false);
        return false;
    }
    // The length is taken once, so bytes appended later are not hashed. An empty file still counts
    // as running until the first HashFile_Step closes it and reports success.
    hashFile->size = hashFile->remaining = File_GetLength(hashFile->file);
    hashFile->processed = 0;
    if (hashFile->notify)
        NotificationCenter_FireAfterDelay(kSender, kStartNotification, hashFile->header.InstanceId, 0, nullptr);
    return true;
}

bool HashFile_Step(HashFile *hashFile) {
    if (!HashFile_IsRunning(hashFile))
        return false;
    int32_t count = 0;
    if (hashFile->remaining > 0) {
        // The minimum is taken in 64 bits, so a large remainder is not cut by the cast; the result
        // is at most 65536.
        const auto want = static_cast<uint32_t>(std::min<int64_t>(hashFile->remaining, HASHFILE_STEP_SIZE));
        // A failed read that still delivered bytes counts as progress; only one without bytes
        // records an error. A read that succeeds with 0 bytes ends the run with the last error
        // still 0.
        if (!File_Read(hashFile->file, hashFile->buffer, want, &count) && count <= 0)
            hashFile->lastError = File_GetError(hashFile->file);
    }
    if (count > 0) {
        hashFile->digest.clear();
        Hash_Update(hashFile->hash, hashFile->buffer, static_cast<size_t>(count));
        hashFile->remaining -= count;
        hashFile->processed += count;
    }
    if (hashFile->remaining > 0) {
        if (count <= 0) {
            // A failed read, or a file that shrank while it was hashed.
            File_Close(hashFile->file);
            Finish(hashFile, false);
        }
        return true;
    }
    // Closed before the report, so that the callback finds no run in progress and can start
    // another.
    File_Close(hashFile->file);
    Finish(hashFile, true);
    return true;
}

// The bound algorithm and the callback stay, and so do the counts and last error of the previous
// run. With no algorithm bound Hash_Reset returns false, which does not matter here.
bool HashFile_Reset(HashFile *hashFile) {
    Checked(hashFile);
    if (File_IsOpen(hashFile->file))
        File_Close(hashFile->file);
    Hash_Reset(hashFile->hash);
    hashFile->digest.clear();
    hashFile->path.clear();
    return true;
}

bool HashFile_IsRunning(HashFile *hashFile) {
    return File_IsOpen(Checked(hashFile)->file);
}

int64_t HashFile_GetSize(HashFile *hashFile) {
    return Checked(hashFile)->size;
}

int64_t HashFile_GetRemaining(HashFile *hashFile) {
    return Checked(hashFile)->remaining;
}

int64_t HashFile_GetProcessed(HashFile *hashFile) {
    return Checked(hashFile)->processed;
}

int32_t HashFile_GetLastError(HashFile *hashFile) {
    return Checked(hashFile)->lastError;
}

std::string HashFile_GetDigestText(HashFile *hashFile) {
    Checked(hashFile);
    // Hash_FinalHex finishes the hash, after which MD5 and SHA take no bytes until a reset; read
    // the digest after the run, not during it. An empty result is not kept, so the next call tries
    // again.
    if (hashFile->digest.empty())
        hashFile->digest = Hash_FinalHex(hashFile->hash);
    return hashFile->digest;
}
