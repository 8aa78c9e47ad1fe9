// The digest of one file computed step by step, 64 KiB a step, so that a busy thread can hash a large file without
// blocking: native users get a completion callback, script instances the notifications "HashFile" "Start" and
// "Complete" {"digest", "successful"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct HashInterface;

constexpr uint32_t HASHFILE_CLASS_ID = 0xf8af52b7;
// The most one step reads and hashes.
constexpr int32_t HASHFILE_STEP_SIZE = 65536;

struct HashFile;

// Called when a run ends: (hashfile, user, successful).
typedef void (*HashFileCompletion)(HashFile *hashFile, void *user, bool successful);

// Every operation but create is fatal for a null HashFile or another class's object.

// A new idle HashFile with one reference: no path, no algorithm, all counts 0.
HashFile *HashFile_Create();
// HashFile_Create for a script instance: it reports by notifications and is tracked under a fresh instance id.
HashFile *HashFile_CreateScriptInstance();
// One more reference; the HashFile.
HashFile *HashFile_AddRef(HashFile *hashFile);
// Drops one reference and clears the variable; the last one untracks and frees the HashFile (closing its file). The
// count left. A null address or pointer is fatal.
int32_t HashFile_Release(HashFile **hashFile);

// Sets the file to hash; true.
bool HashFile_SetPath(HashFile *hashFile, std::string_view path);
const char *HashFile_GetPath(HashFile *hashFile);
// Binds the algorithm of that name (any case); false (an ERROR line of the hash layer) when there is none.
bool HashFile_SetAlgorithm(HashFile *hashFile, const char *name);
// Binds the algorithm (null unbinds); true.
bool HashFile_SetHashInterface(HashFile *hashFile, const HashInterface *table);
// Sets the callback of native users (null function: none).
void HashFile_SetCompletionCallback(HashFile *hashFile, void *user, HashFileCompletion function);

// Opens the file and starts a run; the digest is not restarted (HashFile_Reset first). True when the run started or
// one is already running ("Already running."), or when the path is empty (the run ends unsuccessfully at once).
// False when no algorithm is bound or the file does not open (last error kept): the run ends unsuccessfully.
bool HashFile_Start(HashFile *hashFile);
// Hashes the next step of at most HASHFILE_STEP_SIZE bytes; ends the run with its report at the end of the file or
// on a failed read. False when no run is in progress.
bool HashFile_Step(HashFile *hashFile);
// Closes the file of a run without a report, restarts the digest and empties the path; true.
bool HashFile_Reset(HashFile *hashFile);
// Whether a run is in progress.
bool HashFile_IsRunning(HashFile *hashFile);

// The size when the run started, the bytes still to hash and the bytes hashed in this run.
int64_t HashFile_GetSize(HashFile *hashFile);
int64_t HashFile_GetRemaining(HashFile *hashFile);
int64_t HashFile_GetProcessed(HashFile *hashFile);
// The system error of the last failed open or read; 0 after a start.
int32_t HashFile_GetLastError(HashFile *hashFile);
// The digest in lower-case hex; empty when no algorithm is bound.
std::string HashFile_GetDigestText(HashFile *hashFile);
