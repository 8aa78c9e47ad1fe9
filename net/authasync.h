// Asynchronous file authentication: checks the signature of one file (a plug-in library, a program about to run)
// against a certificate store on a worker thread; the owner polls from its own thread and gets the outcome through
// its completion callback. With authentication switched off the check is skipped and passes.
#pragma once

#include <cstdint>

struct CertStoreInterface;

constexpr uint32_t AUTHENTICATEASYNC_CLASS_ID = 0x316d72f1;

// A reference-counted check; every operation runs on its owner's thread. A null check or one of another class is
// fatal in every operation.
struct AuthenticateAsync;

// The completion callback, on the polling thread: the check, the user pointer given with it, the outcome.
typedef void (*AuthenticateAsyncCallback)(AuthenticateAsync *check, void *user, bool passed);

// A new idle check with one reference.
AuthenticateAsync *AuthenticateAsync_Create();
// Drops one reference and clears the variable; with the last, waits for a running worker (at most the shutdown
// timeout, 120 s), then frees the check (a worker still running keeps what it uses). The references left.
int32_t AuthenticateAsync_Release(AuthenticateAsync **check);

// Sets the path of the file to check; true. A null path is fatal.
bool AuthenticateAsync_SetPath(AuthenticateAsync *check, const char *path);
// The path of the file to check ("" until set).
const char *AuthenticateAsync_GetPath(AuthenticateAsync *check);
// Releases the held store and holds a reference of its own to the store (none for null); true.
bool AuthenticateAsync_SetCertStore(AuthenticateAsync *check, CertStoreInterface *store);
// Sets (replaces) the completion callback; true.
bool AuthenticateAsync_AddCallback(AuthenticateAsync *check, void *user, AuthenticateAsyncCallback callback);

// Starts the check: a worker thread while authentication is on, an immediate pass (delivered by the next poll) while
// it is off; true. False with "Already running" while a worker exists; false, after calling the callback with false,
// when no thread can be made.
bool AuthenticateAsync_Start(AuthenticateAsync *check);
// When the running check's worker has ended, calls the callback with the outcome and makes the check idle again;
// otherwise nothing. True.
bool AuthenticateAsync_Poll(AuthenticateAsync *check);

// How long the last release waits for a running worker, in milliseconds (120000 unless changed); for tests. The
// previous value.
uint32_t AuthenticateAsync_SetShutdownTimeout(uint32_t milliseconds);
// Joins the workers given up on that have ended since; the number still running.
int32_t AuthenticateAsync_JoinEnded();
