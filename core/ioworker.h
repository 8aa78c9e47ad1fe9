// The process-wide completion engine behind all asynchronous file and socket I/O: 4 to 32 completion loops on a
// worker pool take packets (posted steps, finished file jobs, socket readiness) and run each packet's routine.
#pragma once

#include <cstdint>

// The outcome part of every completion record: where a positioned operation works, and how it ended. The loop that
// runs a packet sets the thread's last error (Platform_GetLastError) to Error before it calls the routine.
struct IOWorkerOverlapped {
    int64_t Offset;       // file position of a positioned operation
    uint32_t Error;       // system error of the finished operation; 0 on success
    uint32_t Transferred; // bytes the operation moved
};

struct IOWorkerRecord;

// The step a loop runs for a packet: (completion key, record). The owner may change it between steps.
typedef void (*IOWorkerRoutine)(void *key, IOWorkerRecord *record);

// Every packet points to a record that begins with this; the rest belongs to the module that made it.
struct IOWorkerRecord {
    IOWorkerOverlapped Overlapped;
    IOWorkerRoutine Routine;
};

// A descriptor's registration with the reactor (opaque, reference counted). One channel serves its owner object for
// life and is associated with each descriptor the owner opens in turn.
struct IOWorkerChannel;

// Which readiness an operation waits for.
enum IOWorkerDirection { IOWorkerDirection_Read = 0, IOWorkerDirection_Write = 1 };

// Tries a non-blocking operation on the descriptor. False when it would block (it is tried again on readiness);
// true when it finished, with the record's Error and Transferred filled in. A read attempt that knows the descriptor
// has nothing for it (a receive that emptied the socket) may say false without looking, but only on its first call
// for an operation: the worker calls it again when readiness may have come unseen.
typedef bool (*IOWorkerAttempt)(int fd, IOWorkerRecord *record);

// Starts the worker: the reactor, the pool (4 to 32 threads) and 4 loops; true. A second start is fatal ("IOWorker
// already initialized"), and so is a reactor that cannot be made ("Unable to create IOWorker").
bool IOWorker_Initialize();

// Posts 32 stop packets, waits for every loop to return, deletes the pool and clears the state so that a later start
// begins afresh; true. Does nothing when not started. Owners must have finished their operations first.
bool IOWorker_Shutdown();

// Whether the worker is started.
bool IOWorker_IsInitialized();

// Posts a packet (key, record) whose outcome is success with 0 bytes; true when queued. Fatal "Pointer is NULL" when
// the worker is not started, or when the record has no routine and the key is not the stop key.
bool IOWorker_Post(void *key, IOWorkerRecord *record);

// Posts a packet for an operation that finished with the given outcome (stored in the record's overlapped part);
// true when queued. The same fatal checks as IOWorker_Post.
bool IOWorker_PostCompletion(void *key, IOWorkerRecord *record, uint32_t transferred, uint32_t error);

// Posts a packet like IOWorker_PostCompletion; called from a loop's routine as its last act before it returns, the
// packet is run next by that loop (its data still in the processor's cache, no other loop woken). A routine that may
// block or wait after posting uses IOWorker_Post instead.
bool IOWorker_PostNext(void *key, IOWorkerRecord *record, uint32_t transferred, uint32_t error);

// The sentinel key of stop packets; never an object.
void *IOWorker_GetStopKey();

// Loops currently running (a diagnostic); 0 when not started.
int32_t IOWorker_GetLoopCount();

// A new channel with one reference for the caller; its packets carry the key. Never null.
IOWorkerChannel *IOWorker_CreateChannel(void *key);

// Drops the caller's reference and clears the variable; the last reference dissociates the channel first.
void IOWorker_ReleaseChannel(IOWorkerChannel **channel);

// Marks the channel's completions prompt (or not, the default): its owner's routines never block, so a loop that takes
// several readiness reports in one wait runs their completions itself, one after another, where other channels'
// completions go to other loops. Fatal "Pointer is NULL" without a channel.
void IOWorker_SetChannelPrompt(IOWorkerChannel *channel, bool prompt);

// Registers a descriptor (socket, pipe) with the reactor through the channel; true. False with the last error set
// when the reactor refuses it. Fatal "Pointer is NULL" when the worker is not started, and fatal when the channel
// already has a descriptor.
bool IOWorker_Associate(IOWorkerChannel *channel, int fd);

// IOWorker_Associate for a socket.
bool IOWorker_AssociateSocket(IOWorkerChannel *channel, int socket);

// Removes the descriptor from the reactor before its owner closes it: waits for an attempt that is running on it,
// and completes every operation still waiting with error 995 (cancelled), so that each operation gets exactly one
// completion. Later submissions complete with 995 at once. True; false when no descriptor was associated.
bool IOWorker_Dissociate(IOWorkerChannel *channel);

// Starts an operation on the channel's descriptor: tries it now and, when it would block, keeps it waiting for the
// direction's readiness, when a loop tries it again. Exactly one completion packet (key, record) follows, with the
// outcome in the record; 995 when the channel has no descriptor or is dissociated first. An operation that finishes
// at once is posted as by IOWorker_PostNext, so a routine submits as its last act. One operation per direction at a
// time (a second is fatal). True; false only when the packet could not be posted.
bool IOWorker_Submit(IOWorkerChannel *channel, IOWorkerDirection direction, IOWorkerRecord *record,
                     IOWorkerAttempt attempt);
