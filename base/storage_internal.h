// What the storage's connection side and its operations side share: the operation record and its steps, and the
// password challenge that a deciphering step waits in.
#pragma once

#include <atomic>
#include <deque>
#include <list>

#include "base/storage.h"

// The kinds of step an operation chains.
enum class StorageStepKind {
    BackendRead,
    BackendWrite,
    CacheStore,
    Header,
    Decipher,
    Inflate,
    DeltaSource,
    ApplyDelta,
    Pad,
    RemovePadding,
    Compress,
    Encipher,
    Digest,
    ErasePiece,
    EraseFile,
    CompleteFile,
};

struct StorageStep {
    StorageStepKind kind;
    StorageRequest *request; // the request the step works on (the delta's source request for its decoding)
    size_t member;           // back-end reads and writes
    const void *target;      // the metafile or file entry of erase and complete steps
    int32_t index;           // the piece of an erase
};

// Where an operation's steps stand against the thread that runs them. A step that ends before its call returns only
// marks this, and the thread that called it goes on with the next step (or posts the completion) once the call has
// returned: no hop to another pool thread, no nesting. A step that ends after its call returned finds Idle and hands
// the next step on itself.
enum class StorageRunState : uint8_t {
    Idle,     // no thread runs a step: the running one waits for a back end, the owner or a password
    Running,  // a thread is inside the current step's call
    Continue, // the step ended during that call; the front step is the next one to run
    Done,     // the operation ended during that call; the thread posts its completion
};

struct StorageOperations {
    Storage *storage = nullptr;
    StorageRequest *request = nullptr;
    std::deque<StorageStep> steps; // the front one runs now
    int32_t stepCount = 0;
    void *user = nullptr;
    StorageCompletion callback = nullptr;
    StorageCache cache{};
    bool hasCache = false;
    // A password answer was tried by this operation, so a further request reports the refusal.
    bool passwordAnswered = false;
    // A container without a key check was deciphered with the password of this serial, not yet trusted: the
    // decoded piece decides whether it fits.
    bool passwordUnchecked = false;
    uint32_t passwordSerial = 0;
    std::atomic<StorageRunState> runState{StorageRunState::Idle};
    // The result that a Done run state leaves to the running thread to post.
    int32_t endError = 0;
    int32_t endDetail = 0;
    std::list<StorageOperations *>::iterator place;
};

// What pieces from containers without a key check have shown of the current password: such a container takes any
// password, so only a decoded piece that matches its digest confirms it, and one that does not refuses it.
enum class StoragePasswordTrust : uint8_t { Untried, Confirmed, Refused };
// A copy of the password with its serial and its trust.
std::string Storage_GetPasswordForUse(Storage *storage, uint32_t *serial, StoragePasswordTrust *trust);
// A piece deciphered with the password of the serial matched its digest: the password is trusted.
void Storage_ConfirmPassword(Storage *storage, uint32_t serial);
// A piece deciphered with the password of the serial failed to decode or to match: unless that password was since
// confirmed, it is refused (a replaced one stays as it is) and the answer is true, the failure being the password's.
bool Storage_RefusePassword(Storage *storage, uint32_t serial);

// Runs the operation's front step again (after a password answer): on the thread still inside the step that asked,
// else on the storage's pool.
void StorageOperations_Rerun(StorageOperations *operation);
// Parks the operation in the storage's challenge list and asks for a password; `failed` says a password was tried
// and refused, `serial` which one the operation read. The question is the store's, not the operation's: an operation
// that read a password replaced since runs again with the new one, and one that finds a question already asked waits
// for its answer, so that a password refused by several pieces in flight is refused once and the next one is asked
// for once. A storage stopped meanwhile ends the operation with 989/1 instead.
void Storage_RequestPassword(Storage *storage, StorageOperations *operation, bool failed, uint32_t serial);
// Removes every waiting challenge, ending each one's operation with 989/1 when `complete` is set.
void Storage_DropChallenges(Storage *storage, bool complete);
// Frees the operations whose completion was never delivered.
void Storage_FreeOperations(Storage *storage);
