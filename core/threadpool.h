// A general worker thread pool: jobs run once each on pool threads that the pool starts on demand between a minimum
// and a maximum count; a job may occupy its thread for the life of the pool (the I/O worker's loops do).
#pragma once

#include <cstdint>

// A pool (opaque).
struct quillet_threadpool;

// A job: runs once on a pool thread with the user value given when it was queued.
typedef void (*quillet_threadpool_callback)(void *user);

// A new pool that keeps at least `minimum` threads (started as jobs arrive, kept while idle) and never runs more than
// `maximum` at once (both raised to at least 1, the maximum to at least the minimum); null when the memory or a
// lock cannot be had.
quillet_threadpool *quillet_threadpool_create(int32_t minimum, int32_t maximum);

// Queues callback(user) to run once on a pool thread, starting a thread when none is free and the maximum allows;
// a job waits for a free thread otherwise. True when queued; false, with nothing queued, for a null pool or
// callback, a pool being deleted, or when no thread could run the job (none running and none can be started).
bool quillet_threadpool_enqueue(quillet_threadpool *pool, void *user, quillet_threadpool_callback callback);

// Returns when every queued job has run and returned (jobs queued meanwhile included); at once for a null pool.
// Stops the program when called from one of the pool's own threads (it would wait for itself).
void quillet_threadpool_wait(quillet_threadpool *pool);

// Lets the queued jobs run, waits for all of them and for the pool's threads to end, frees the pool and clears the
// variable; false when the variable or the pool is null. Stops the program when called from a pool thread.
bool quillet_threadpool_delete(quillet_threadpool **pool);

// The number of threads the pool has running (busy or idle); 0 for a null pool.
int32_t quillet_threadpool_get_thread_count(quillet_threadpool *pool);
