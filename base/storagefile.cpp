// The file back end: one shared asynchronous handle per file, partial names while a file is written, the completion
// that gives a file its final form, links, the ignore list and self-update's moving aside.
#include "base/storagefile.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/digestlist.h"
#include "core/asyncfile.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/dir.h"
#include "core/file.h"
#include "core/folders.h"
#include "core/json.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/platform-file.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "core/thread.h"

namespace {

constexpr uint32_t kModeRead = 1;
constexpr uint32_t kModeWrite = 2;
constexpr uint32_t kModeSelfUpdate = 4;
// A write that changes only the size, times and attributes of a file whose bytes are all in place: the file is not
// copied to its partial name first.
constexpr uint32_t kModeInPlace = 8;
// A read of the installed build (a delta's source pieces): the installed file under its final name, not the new
// build's file under way beside it.
constexpr uint32_t kModeInstalled = 16;
// Written data starts for the disk at once, so that the commit at the end of a copy has little left to wait for.
constexpr uint32_t kOpenWrite = ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_WRITE_BEHIND;
constexpr uint32_t kOpenRead = ASYNCFILE_READ | ASYNCFILE_SHARE_READ;
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrLink = 0x08;
constexpr uint8_t kAttrFolderLink = 0x20;
constexpr int32_t kMoveAttempts = 20;

struct StorageFile;

struct Reference {
    StorageFile *owner = nullptr;
    std::atomic<int32_t> accessCount{0};
    std::mutex mutex; // held while the file is opened
    AsyncFile *file = nullptr;
    bool openedForWriting = false;
    bool mayClose = false;
    // Set by the release that closes the file: the entry stays in the table, and every open of the name waits, until
    // the descriptor is closed. A new descriptor opened beside the old one would meet its share locks.
    bool closing = false;
    std::string name;
    std::string key; // in the table of open files
};

struct FileRequest {
    uint32_t tag = STORAGEFILEREQUEST_CLASS_ID;
    Reference *reference = nullptr;
    StorageOperations *operation = nullptr;
    PieceMember *member = nullptr;
    StorageRequest *request = nullptr;
    uint8_t *buffer = nullptr;
    bool write = false;
};

struct StorageFile {
    uint32_t tag = STORAGEFILE_CLASS_ID;
    Storage *storage = nullptr;
    StorageMessageFunction print = nullptr;
    std::optional<std::set<std::string>> ignore;
    std::set<std::string> completed;
    std::mutex completedLock;
    std::map<std::string, bool> linkCache;
    std::mutex linkLock;
    std::mutex openLock;
    std::condition_variable closed; // with openLock: an entry left the table
    uint32_t extraFileFlags = 0;
    std::string partialExtension;
    std::string outputPath;
    std::string ignorePath;
    std::string lockDirectory;
    // What changed since the last commit: names written, completed, linked or erased, and folders outside the tree.
    std::mutex commitLock;
    std::set<std::string> uncommitted;
    std::set<std::string> uncommittedFolders;
    // The first error a closed file's background sync met: the data may not be on the disk, and no later sync of the
    // file would say so.
    int32_t writeBackError = 0;
    // The installed build: reads of its pieces see the installed files (null: none known).
    std::atomic<const MetaFile *> installed{nullptr};
    // The largest installed file that could not be copied to its partial name for want of room, since configured.
    std::atomic<int64_t> copyWanted{0};
    bool selfUpdate = false;
    bool skipTimestamp = false;
    bool skipAttributes = false;
    std::unordered_map<std::string, std::unique_ptr<Reference>> open;
};

std::atomic<StorageFileForgetHook> g_forgetHook{nullptr};
std::atomic<void *> g_forgetHookUser{nullptr};

StorageFile *Checked(void *instance) {
    CHECK_POINTER(instance);
    auto *backend = static_cast<StorageFile *>(instance);
    CHECK_TAG(backend, STORAGEFILE_CLASS_ID, backend->tag);
    return backend;
}

template <typename... Args> void Error(StorageFile *backend, const char *format, Args... args) {
    if (backend->print != nullptr && backend->storage != nullptr)
        backend->print(backend->storage, format, args...);
    else
        LOG_ERROR(format, args...);
}

bool IsWriteOpen(AsyncFile *file) {
    return (AsyncFile_GetOpenFlags(file) & (ASYNCFILE_WRITE | ASYNCFILE_APPEND)) != 0;
}

std::string Slashed(const char *path) {
    std::string text = path;
    for (char &c : text)
        if (c == '\\')
            c = '/';
    return text;
}

// Remembers a name whose file or folder entry changed, for the next commit.
void Touch(StorageFile *backend, const std::string &name) {
    std::lock_guard guard(backend->commitLock);
    backend->uncommitted.insert(name);
}

// The final path of a name; false when the joined canonical path leaves the output folder.
bool FinalPath(const StorageFile *backend, const std::string &name, std::string *out) {
    *out = File_MakeFixedPath(backend->outputPath + name, false);
    return out->size() > backend->outputPath.size() &&
           out->compare(0, backend->outputPath.size(), backend->outputPath) == 0;
}

// The path the file has now, and whether its final file exists: the installed file first.
std::string CurrentPath(const StorageFile *backend, const std::string &finalPath, bool *finalExists) {
    *finalExists = File_Exists(finalPath.c_str());
    if (*finalExists || backend->partialExtension.empty())
        return finalPath;
    return finalPath + backend->partialExtension;
}

// The path of the file that the build under way writes: its partial file when there is one (a copy of the installed
// file with the new pieces written into it), else the installed file, else the partial path.
std::string BuildPath(const StorageFile *backend, const std::string &finalPath, bool *finalExists,
                      bool *partialExists) {
    const std::string partialPath = finalPath + backend->partialExtension;
    *partialExists = !backend->partialExtension.empty() && File_Exists(partialPath.c_str());
    *finalExists = File_Exists(finalPath.c_str());
    if (*partialExists || (!*finalExists && !backend->partialExtension.empty()))
        return partialPath;
    return finalPath;
}

// The key of a name in the table of open files: the installed file of a name is held apart from the file under way.
std::string TableKey(const std::string &name, bool installed) {
    return installed ? std::string(1, '\0') + name : name;
}

// Whether a write replaces the installed file only at the completion (through a copy under the partial name), or
// writes in place: without partial files, and in self-update mode, which moves the installed file aside instead.
bool KeepsInstalledFile(const StorageFile *backend, uint32_t mode) {
    return !backend->partialExtension.empty() && !((mode & kModeSelfUpdate) != 0 && !backend->lockDirectory.empty());
}

// The outermost link among the path and its folders inside the output folder, or empty.
std::string FindLink(StorageFile *backend, const std::string &path) {
    std::string current = File_MakeExpandedPath(path);
    File_FixPath(current, false);
    std::string found;
    while (current.size() > backend->outputPath.size()) {
        bool isLink = false;
        {
            std::lock_guard guard(backend->linkLock);
            auto known = backend->linkCache.find(current);
            if (known != backend->linkCache.end()) {
                isLink = known->second;
            } else {
                isLink = File_IsLink(current.c_str());
                backend->linkCache[current] = isLink;
            }
        }
        if (isLink)
            found = current;
        File_RemoveFileName(current);
        File_FixPath(current, false);
    }
    return found;
}

// Erases a link found inside the tree and forgets every cached answer below it; false with the OS error.
bool RemoveLink(StorageFile *backend, const std::string &link, int32_t *osError) {
    uint32_t error = 0;
    if (!File_Erase(link.c_str(), 1, &error)) {
        *osError = (int32_t)error;
        return false;
    }
    std::lock_guard guard(backend->linkLock);
    for (auto entry = backend->linkCache.lower_bound(link); entry != backend->linkCache.end();) {
        if (entry->first.compare(0, link.size(), link) != 0)
            break;
        entry = backend->linkCache.erase(entry);
    }
    return true;
}

bool MoveAside(StorageFile *backend, const std::string &path, int32_t *osError) {
    uint32_t error = 0;
    if (!File_IsDirectory(backend->lockDirectory.c_str()) &&
        !File_CreateDirectories(backend->lockDirectory.c_str(), false, &error)) {
        *osError = (int32_t)error;
        return false;
    }
    const std::string target = backend->lockDirectory + Str_NewUuid(false);
    if (!File_Move(path.c_str(), target.c_str(), kMoveAttempts, &error)) {
        *osError = (int32_t)error;
        return false;
    }
    std::string folder = backend->lockDirectory;
    File_FixPath(folder, false);
    std::lock_guard guard(backend->commitLock);
    backend->uncommittedFolders.insert(folder);
    File_RemoveFileName(folder);
    File_FixPath(folder, false);
    backend->uncommittedFolders.insert(folder);
    return true;
}

// Under openLock.
bool AnyClosing(const StorageFile *backend) {
    for (const auto &entry : backend->open)
        if (entry.second->closing)
            return true;
    return false;
}

void ReleaseReference(StorageFile *backend, FileRequest **request, bool mayClose) {
    FileRequest *held = *request;
    Reference *reference = held->reference;
    AsyncFile *closing = nullptr;
    {
        std::lock_guard openGuard(backend->openLock);
        std::unique_lock guard(reference->mutex);
        if (!reference->mayClose)
            reference->mayClose = mayClose;
        const int32_t left = --reference->accessCount;
        if (left == 0 && !(reference->openedForWriting && !reference->mayClose)) {
            LOG_DEBUG("StorageFile - Close (%s)", reference->name.c_str());
            closing = reference->file;
            reference->file = nullptr;
            reference->closing = true;
        }
    }
    delete held;
    *request = nullptr;
    if (closing == nullptr)
        return;
    const StorageFileForgetHook hook = g_forgetHook.load();
    const std::string path = hook != nullptr ? AsyncFile_GetPath(closing) : "";
    AsyncFile_Close(closing);
    if (const int32_t error = AsyncFile_GetWriteBackError(closing); error != 0) {
        std::lock_guard guard(backend->commitLock);
        if (backend->writeBackError == 0)
            backend->writeBackError = error;
    }
    AsyncFile_Release(&closing);
    {
        std::lock_guard openGuard(backend->openLock);
        auto entry = backend->open.find(reference->key);
        CHECK_ASSERT(entry != backend->open.end() && entry->second.get() == reference,
                     "File reference not in the table");
        backend->open.erase(entry);
        // Under the lock: once it is released, a waiting destruction may free the back end.
        backend->closed.notify_all();
    }
    if (hook != nullptr)
        hook(g_forgetHookUser.load(), path.c_str());
}

// Opens the file of the entry (mode bits: 1 read, 2 write, 4 self update, 8 in place, 16 installed) and holds it;
// null with (code, detail) when it cannot be opened, with both left 0 for an empty name.
//
// A write keeps the installed file whole under its final name until the completion renames the new one over it: the
// first write of a file copies the installed file to the partial name (sharing its blocks where the file system can;
// the unchanged pieces stay in the copy, which is why it is written in place), and later writes, of this run or of a
// run after an interruption, go on in the partial file. A copy that does not fit fails the write and leaves the
// installed file as it is.
FileRequest *OpenReference(StorageFile *backend, const FileListMember *file, uint32_t mode, int32_t *code,
                           int32_t *detail) {
    if (file->Name.empty())
        return nullptr;
    std::string finalPath;
    if (!FinalPath(backend, file->Name, &finalPath)) {
        *code = WebError_OS;
        *detail = STORAGEFILE_ERROR_OUTSIDE;
        return nullptr;
    }
    const bool writing = (mode & kModeWrite) != 0;
    const bool installed = !writing && (mode & kModeInstalled) != 0;
    const std::string key = TableKey(file->Name, installed);
    std::unique_lock openGuard(backend->openLock);
    Reference *reference = nullptr;
    for (;;) {
        auto entry = backend->open.find(key);
        if (entry == backend->open.end()) {
            auto created = std::make_unique<Reference>();
            created->owner = backend;
            created->name = file->Name;
            created->key = key;
            created->file = AsyncFile_Create();
            AsyncFile_SetRetries(created->file, 1);
            MeterPair_SetParent(AsyncFile_GetMeters(created->file), Storage_GetMeters(backend->storage));
            reference = created.get();
            backend->open.emplace(key, std::move(created));
            break;
        }
        // A file on its way to closing is opened afresh once its descriptor is gone, and a writer waits until a file
        // opened only for reading has been closed by its readers.
        if (!entry->second->closing && (!writing || entry->second->openedForWriting)) {
            reference = entry->second.get();
            break;
        }
        backend->closed.wait(openGuard);
    }
    reference->openedForWriting = writing;
    auto *request = new FileRequest;
    request->reference = reference;
    reference->accessCount++;
    std::unique_lock guard(reference->mutex);
    openGuard.unlock();
    if (AsyncFile_IsOpen(reference->file))
        return request;

    auto fail = [&](int32_t error) {
        *code = WebError_OS;
        *detail = error;
        guard.unlock();
        ReleaseReference(backend, &request, false);
        return nullptr;
    };
    uint32_t openMode = (writing ? kOpenWrite : kOpenRead) + backend->extraFileFlags;
    const bool keepsInstalled = KeepsInstalledFile(backend, mode);
    const std::string partialPath = finalPath + backend->partialExtension;
    bool finalExists = false, partialExists = false;
    auto locate = [&] {
        return installed || !keepsInstalled ? CurrentPath(backend, finalPath, &finalExists)
                                            : BuildPath(backend, finalPath, &finalExists, &partialExists);
    };
    std::string openPath = locate();
    if (writing) {
        // A link in the final file's place is replaced by the completion's rename; one among the folders above
        // would take the writes out of the tree and goes first.
        const std::string link = FindLink(backend, finalPath);
        const bool finalIsLink = !link.empty() && link == finalPath && keepsInstalled;
        int32_t error = 0;
        if (!link.empty() && !finalIsLink) {
            if (!RemoveLink(backend, link, &error))
                return fail(error);
            openPath = locate();
        }
        if (keepsInstalled && (mode & kModeInPlace) == 0) {
            if (!partialExists && finalExists && !finalIsLink &&
                !Platform_CloneFile(finalPath.c_str(), partialPath.c_str())) {
                error = (int32_t)Platform_GetLastError();
                FileStatus status{};
                if (error == PlatformError_DiskFull && File_Stat(finalPath.c_str(), true, &status)) {
                    int64_t wanted = backend->copyWanted.load();
                    while ((int64_t)status.size > wanted &&
                           !backend->copyWanted.compare_exchange_weak(wanted, (int64_t)status.size)) {
                    }
                }
                Error(backend, "Failed to copy the installed file (%s) (%d)", Slashed(finalPath.c_str()).c_str(),
                      error);
                return fail(error);
            }
            openPath = partialPath;
        }
        if (File_Exists(openPath.c_str()))
            File_MakeWritable(openPath.c_str());
    }
    if (!File_Exists(openPath.c_str())) {
        openMode |= ASYNCFILE_QUIET_MISSING;
    } else if ((mode & kModeSelfUpdate) != 0 && !backend->lockDirectory.empty() && finalExists) {
        int32_t error = 0;
        if (!MoveAside(backend, finalPath, &error))
            return fail(error);
    }
    LOG_DEBUG("StorageFile - Open (%s) (%u)", file->Name.c_str(), openMode);
    if (!AsyncFile_Open(reference->file, openPath.c_str(), openMode))
        return fail(AsyncFile_GetLastError(reference->file));
    if (IsWriteOpen(reference->file)) {
        // Written data must never sit under the final name before the completion: an open that cannot take the
        // partial name fails rather than write in place.
        const std::string &extension = backend->partialExtension;
        if (!extension.empty() && (mode & kModeInPlace) == 0 &&
            !Str_EndsWithNoCase(openPath.c_str(), extension.c_str()) &&
            !AsyncFile_Rename(reference->file, (openPath + extension).c_str())) {
            const int32_t error = AsyncFile_GetLastError(reference->file);
            AsyncFile_Close(reference->file);
            return fail(error);
        }
        std::lock_guard completedGuard(backend->completedLock);
        backend->completed.erase(file->Name);
    }
    return request;
}

// The read-only bit is all of the attributes this system can both show and set.
uint32_t ToFileAttributes(uint8_t attr) {
    return attr & kAttrReadOnly;
}

int64_t HundredNanoseconds(double seconds) {
    return std::llround(seconds * 1e7);
}

bool CreateLink(StorageFile *backend, const FileListMember *file, int32_t *code, int32_t *detail) {
    Touch(backend, file->Name);
    auto failed = [&](int32_t error) {
        *code = WebError_OS;
        *detail = error;
        return false;
    };
    std::string path;
    if (!FinalPath(backend, file->Name, &path))
        return failed(STORAGEFILE_ERROR_OUTSIDE);
    std::string target = File_MakeFixedPath(file->Link, false);
    const bool folder =
        (file->Attr & kAttrFolderLink) != 0 || (!file->Link.empty() && File_IsSeparator(file->Link.back()));
    // A link among the folders above would put the new link outside the tree.
    std::string parent = path;
    File_RemoveFileName(parent);
    const std::string above = FindLink(backend, parent);
    int32_t error = 0;
    if (!above.empty() && !RemoveLink(backend, above, &error))
        return failed(error);
    FileStatus status{};
    if (File_Stat(path.c_str(), false, &status)) {
        uint32_t osError = 0;
        if (File_IsLink(path.c_str())) {
            const std::string resolved = File_ResolveLinks(path.c_str());
            std::string expected = File_IsAbsolute(target) ? target : std::string(File_GetDirectory(path)) + target;
            expected = File_MakeFixedPath(expected, false);
            if (!resolved.empty() &&
                (File_GetSymlinkTarget(path.c_str()) == target || File_IsSamePath(resolved, expected, false)))
                return true;
            if (!Platform_DeletePath(-1, path.c_str()))
                return failed((int32_t)Platform_GetLastError());
        } else if (File_IsDirectory(path.c_str())) {
            if (!File_ErasePath(path.c_str(), 1, &osError))
                return failed((int32_t)osError);
        } else if (!File_Erase(path.c_str(), 1, &osError)) {
            return failed((int32_t)osError);
        }
        std::lock_guard guard(backend->linkLock);
        backend->linkCache.erase(path);
    }
    if (!File_CreateSymlink(path.c_str(), target.c_str(), folder))
        return failed((int32_t)Platform_GetLastError());
    std::lock_guard guard(backend->linkLock);
    backend->linkCache.erase(path);
    return true;
}

bool CompleteFile(StorageFile *backend, const FileListMember *file, int32_t *code, int32_t *detail) {
    {
        std::lock_guard guard(backend->completedLock);
        if (file->Name.empty() || backend->completed.count(file->Name) != 0)
            return true;
    }
    if (file->HasAttr && (file->Attr & kAttrLink) != 0)
        return CreateLink(backend, file, code, detail);
    // Found complete or made so, the file is committed with the build: an earlier run may have left its data on its
    // way to the disk.
    Touch(backend, file->Name);
    const uint8_t attr = file->HasAttr ? file->Attr : 0;
    const bool applyAttributes = file->HasAttr && !backend->skipAttributes;
    const double mtime = backend->skipTimestamp ? 0 : file->Mtime;
    std::string finalPath;
    if (!FinalPath(backend, file->Name, &finalPath)) {
        *code = WebError_OS;
        *detail = STORAGEFILE_ERROR_OUTSIDE;
        return false;
    }
    bool finalExists = false, partialExists = false;
    BuildPath(backend, finalPath, &finalExists, &partialExists);
    bool selfUpdate = backend->selfUpdate;
    bool needed = true;
    if (finalExists || partialExists) {
        FileRequest *check = OpenReference(backend, file, kModeRead, code, detail);
        if (check == nullptr)
            return false;
        AsyncFile *handle = check->reference->file;
        const std::string path = Slashed(AsyncFile_GetPath(handle));
        const bool writeOpen = IsWriteOpen(handle);
        selfUpdate = writeOpen && backend->selfUpdate;
        bool failed = false;
        auto fail = [&](const char *format) {
            const int32_t error = AsyncFile_GetLastError(handle);
            Error(backend, format, path.c_str(), error);
            *code = WebError_OS;
            *detail = error;
            failed = true;
        };
        int64_t size = 0;
        uint32_t attributes = 0;
        double modified = 0;
        if (!Str_EndsWith(path.c_str(), file->Name.c_str()) || writeOpen) {
        } else if (!AsyncFile_GetSize(handle, &size)) {
            fail("Failed to get file size (%s) (%d)");
        } else if (size != file->Size) {
        } else if (applyAttributes && !AsyncFile_GetAttributes(handle, &attributes)) {
            fail("Failed to get attributes (%s) (%d)");
        } else if (applyAttributes && (attributes & kAttrReadOnly) != ToFileAttributes(attr)) {
        } else if (mtime > 0 && !AsyncFile_GetModifiedTime(handle, &modified)) {
            fail("Failed to get modified time (%s) (%d)");
        } else if (mtime > 0 && HundredNanoseconds(modified) != HundredNanoseconds(mtime)) {
        } else {
            needed = false;
        }
        ReleaseReference(backend, &check, !(needed && !failed));
        if (failed)
            return false;
    } else if (file->Size != 0) {
        LOG_DEBUG("StorageFile - Skipping File complete (%s)", file->Name.c_str());
        return true;
    }
    if (needed) {
        // A file whose every byte is in place under its final name only needs its size, time or attributes: it is
        // not copied for that.
        uint32_t mode = selfUpdate ? kModeWrite | kModeSelfUpdate : kModeWrite;
        if (!selfUpdate && finalExists && !partialExists)
            mode |= kModeInPlace;
        FileRequest *writer = OpenReference(backend, file, mode, code, detail);
        if (writer == nullptr)
            return false;
        AsyncFile *handle = writer->reference->file;
        const std::string path = Slashed(AsyncFile_GetPath(handle));
        const char *failure = nullptr;
        if (!AsyncFile_SetSize(handle, file->Size))
            failure = "Failed to truncate (%s) (%d)";
        else if (!Str_EndsWith(path.c_str(), file->Name.c_str()) && !AsyncFile_Rename(handle, finalPath.c_str()))
            failure = "Failed to rename file (%s) (%d)";
        else if (mtime > 0 && !AsyncFile_SetModifiedTime(handle, mtime))
            failure = "Failed to set modified time (%s) (%d)";
        else if (applyAttributes && !AsyncFile_SetAttributes(handle, ToFileAttributes(attr)))
            failure = "Failed to set attributes (%s) (%d)";
        if (failure != nullptr) {
            const int32_t error = AsyncFile_GetLastError(handle);
            Error(backend, failure, path.c_str(), error);
            *code = WebError_OS;
            *detail = error;
        }
        ReleaseReference(backend, &writer, true);
        if (failure != nullptr)
            return false;
    }
    std::lock_guard guard(backend->completedLock);
    backend->completed.insert(file->Name);
    LOG_DEBUG("StorageFile - File complete (%s)", file->Name.c_str());
    return true;
}

bool OnIoComplete(AsyncFile *, void *user, int64_t, void *, int32_t transferred, int32_t error) {
    FileRequest *request = static_cast<FileRequest *>(user);
    StorageFile *backend = request->reference->owner;
    StorageOperations *operation = request->operation;
    PieceMember *member = request->member;
    if (!request->write) {
        StorageRequest_AddLength(request->request, transferred + member->Padding);
        StorageRequest_ReleaseFilled(request->request, &request->buffer, error == 0 ? transferred : 0);
    } else {
        StorageRequest_ReleaseBuffer(request->request, &request->buffer);
    }
    if (error == 0 && transferred < member->Length) {
        ReleaseReference(backend, &request, false);
        StorageOperations_CompleteStep(operation, WebError_Underflow, 0, false);
        return true;
    }
    if (error == 0 && member->LastOfFile) {
        const FileListMember *file = member->File;
        const PieceList *pieces = MetaFile_GetPieceList(StorageRequest_GetMetaFile(request->request));
        const int64_t extra = file->Pad + file->Size - 1 > 0 ? file->Pad + file->Size - 1 : 0;
        const PieceRange range = PieceList_GetPieceRange(pieces, file->Offset, extra, file->Size == 0);
        if (range.First == range.Last) {
            if (request->write && IsWriteOpen(request->reference->file)) {
                ReleaseReference(backend, &request, false);
                int32_t code = 0, detail = 0;
                const bool done = CompleteFile(backend, file, &code, &detail);
                StorageOperations_CompleteStep(operation, done ? 0 : code, done ? 0 : detail, false);
                return true;
            }
            ReleaseReference(backend, &request, true);
            StorageOperations_CompleteStep(operation, 0, 0, false);
            return true;
        }
    }
    ReleaseReference(backend, &request, false);
    StorageOperations_CompleteStep(operation, error == 0 ? 0 : WebError_OS, error, false);
    return true;
}

void Transfer(StorageFile *backend, StorageRequest *request, PieceMember *member, StorageOperations *operation,
              bool write) {
    if (member->Length == 0) {
        // Nothing to open, but a read still delivers the member's padding: the digest covers the padded piece.
        if (!write)
            StorageRequest_AddLength(request, member->Padding);
        return StorageOperations_Complete(operation, 0, 0);
    }
    uint32_t mode = write ? (backend->selfUpdate ? kModeWrite | kModeSelfUpdate : kModeWrite) : kModeRead;
    const MetaFile *installed = backend->installed.load();
    if (!write && installed != nullptr && StorageRequest_GetMetaFile(request) == installed)
        mode |= kModeInstalled;
    int32_t code = 0, detail = 0;
    FileRequest *held = OpenReference(backend, member->File, mode, &code, &detail);
    if (held == nullptr)
        return StorageOperations_Complete(operation, code, detail);
    held->operation = operation;
    held->member = member;
    held->request = request;
    held->write = write;
    // A read fills its member in order: members that follow one another without padding are not zeroed first.
    held->buffer = write ? StorageRequest_GetBuffer(request, member->PaddedOffset)
                         : StorageRequest_GetBufferToFill(request, member->PaddedOffset, member->Length);
    if (write)
        Touch(backend, member->File->Name);
    AsyncFile *file = held->reference->file;
    const bool started =
        write ? AsyncFile_Write(file, (int64_t)member->FileOffset, held->buffer, member->Length, held, OnIoComplete)
              : AsyncFile_Read(file, (int64_t)member->FileOffset, held->buffer, member->Length, held, OnIoComplete);
    if (!started) {
        if (write)
            StorageRequest_ReleaseBuffer(request, &held->buffer);
        else
            StorageRequest_ReleaseFilled(request, &held->buffer, 0);
        ReleaseReference(backend, &held, false);
        StorageOperations_Complete(operation, WebError_OS, PlatformError_InvalidParameter);
    }
}

bool LoadIgnoreList(StorageFile *backend, int32_t *osError) {
    std::lock_guard guard(backend->openLock);
    if (backend->ignore)
        return true;
    std::set<std::string> names;
    if (!backend->ignorePath.empty() && File_Exists(backend->ignorePath.c_str())) {
        File *file = File_Create();
        File_SetRetries(file, 1);
        if (!File_Open(file, backend->ignorePath.c_str(), FileMode_Read | FileMode_ShareRead)) {
            *osError = File_GetError(file);
            File_Release(&file);
            return false;
        }
        Dictionary *root = Dictionary_Create();
        Json json;
        Json_Init(&json, root, false);
        if (Json_ParseStreamBuffered(&json, File_GetStream(file)) && json.error == 0) {
            DictionaryItem *top = nullptr;
            Dictionary *items = nullptr;
            if (Dictionary_GetFirstItem(root, &top) && Dictionary_GetItemChild(root, top, &items)) {
                DictionaryItem *item = nullptr;
                for (bool more = Dictionary_GetFirstItem(items, &item); more;
                     more = Dictionary_GetNextItem(items, item, &item)) {
                    const char *text = nullptr;
                    if (Dictionary_GetItemType(items, item) == DictionaryType_String &&
                        Dictionary_GetItemString(items, item, &text))
                        names.insert(text);
                }
            }
        } else {
            Error(backend, "Unable to parse ignore file (%s) (%d)", backend->ignorePath.c_str(), json.error);
        }
        Dictionary_Release(&root);
        File_Close(file);
        File_Release(&file);
    }
    backend->ignore = std::move(names);
    return true;
}

void *Create() {
    return new StorageFile;
}

void Destroy(void **instance) {
    StorageFile *backend = Checked(*instance);
    std::unique_lock guard(backend->openLock);
    for (auto &entry : backend->open) {
        Reference *reference = entry.second.get();
        if (reference->closing)
            continue; // its closer takes it out of the table
        reference->accessCount++;
        while (reference->accessCount.load() != 1) {
            guard.unlock();
            Thread_Sleep(1);
            guard.lock();
        }
        reference->accessCount--;
        if (reference->file != nullptr) {
            AsyncFile_Close(reference->file);
            AsyncFile_Release(&reference->file);
        }
    }
    backend->closed.wait(guard, [backend] { return !AnyClosing(backend); });
    backend->open.clear();
    guard.unlock();
    delete backend;
    *instance = nullptr;
}

void Attach(void *instance, Storage *storage, StorageMessageFunction print) {
    StorageFile *backend = Checked(instance);
    backend->storage = storage;
    backend->print = print;
}

bool ReadText(Dictionary *global, Dictionary *connection, const char *key, const char *path, std::string *out) {
    const char *text = nullptr;
    if ((connection != nullptr && key != nullptr && Dictionary_GetStringByKey(connection, key, &text)) ||
        (global != nullptr && path != nullptr && Dictionary_GetStringByPath(global, path, &text))) {
        out->assign(text != nullptr ? text : "");
        return true;
    }
    return false;
}

bool ReadBool(Dictionary *global, Dictionary *connection, const char *key, const char *path, bool *out) {
    return (connection != nullptr && Dictionary_GetBooleanByKey(connection, key, out)) ||
           (global != nullptr && Dictionary_GetBooleanByPath(global, path, out));
}

bool Configure(void *instance, Storage *storage, Dictionary *global, Dictionary *connection, uint32_t *result) {
    StorageFile *backend = Checked(instance);
    auto missing = [&](const char *name) {
        Storage_Log(storage, "Configuration dictionary missing %s", name);
        return false;
    };
    std::string text;
    if (!ReadText(global, connection, "partialExtension", "storage.partialExtension", &backend->partialExtension))
        return missing("partialExtension");
    if (!ReadText(global, nullptr, nullptr, "storage.lockDirectory", &text))
        return missing("lockDirectory");
    backend->lockDirectory = StorageFile_LockDirectory(text.c_str());
    if (!ReadBool(global, connection, "skipTimestamp", "storage.skipTimestamp", &backend->skipTimestamp))
        return missing("skipTimestamp");
    if (!ReadBool(global, connection, "skipAttributes", "storage.skipAttributes", &backend->skipAttributes))
        return missing("skipAttributes");
    if (!ReadBool(global, connection, "selfUpdate", "storage.selfUpdate", &backend->selfUpdate))
        return missing("selfUpdate");
    if (!StorageFile_ConfigureOutputPath(storage, connection, &backend->outputPath, result))
        return false;
    backend->copyWanted.store(0);
    if (ReadText(nullptr, connection, "ignore", nullptr, &text))
        backend->ignorePath = File_MakeExpandedPath(text);
    else
        backend->ignorePath.clear();
    return true;
}

void Stop(void *, Storage *) {}

bool Pause(void *, Storage *, bool) {
    return true;
}

void Status(void *instance, Storage *, Dictionary *status) {
    StorageFile *backend = Checked(instance);
    Dictionary_SetInt64ByKey(status, "extraFileFlags", backend->extraFileFlags);
    Dictionary_SetStringByKey(status, "lockDirectory", backend->lockDirectory.c_str());
    Dictionary_SetStringByKey(status, "outputPath", backend->outputPath.c_str());
    Dictionary_SetStringByKey(status, "partialExtension", backend->partialExtension.c_str());
    std::lock_guard guard(backend->openLock);
    Dictionary_SetInt64ByKey(status, "openFiles", (int64_t)backend->open.size());
}

void Read(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation) {
    Transfer(Checked(instance), request, member, operation, false);
}

void Write(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation) {
    Transfer(Checked(instance), request, member, operation, true);
}

void ErasePiece(void *, const MetaFile *, int32_t, StorageOperations *operation) {
    StorageOperations_Complete(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
}

void EraseFile(void *instance, const FileListMember *file, StorageOperations *operation) {
    StorageFile *backend = Checked(instance);
    int32_t osError = 0;
    if (!LoadIgnoreList(backend, &osError))
        return StorageOperations_Complete(operation, WebError_OS, osError);
    if (file->Name.empty() || backend->ignore->count(file->Name) != 0)
        return StorageOperations_Complete(operation, 0, 0);
    LOG_DEBUG("StorageFile - Erase (%s)", file->Name.c_str());
    std::string finalPath;
    if (!FinalPath(backend, file->Name, &finalPath))
        return StorageOperations_Complete(operation, WebError_OS, STORAGEFILE_ERROR_OUTSIDE);
    // A file reached through a link among its folders lies outside the tree: it is not ours to erase.
    std::string parent = finalPath;
    File_RemoveFileName(parent);
    bool finalExists = false;
    CurrentPath(backend, finalPath, &finalExists);
    if (finalExists && FindLink(backend, parent).empty()) {
        Touch(backend, file->Name);
        uint32_t error = 0;
        if (file->HasAttr && (file->Attr & kAttrLink) != 0) {
            if (!Platform_DeletePath(-1, finalPath.c_str()) && !Platform_IsErrorMissing(Platform_GetLastError()))
                return StorageOperations_Complete(operation, WebError_OS, (int32_t)Platform_GetLastError());
            std::lock_guard guard(backend->linkLock);
            backend->linkCache.erase(finalPath);
        } else if (backend->selfUpdate && !backend->lockDirectory.empty()) {
            if (!MoveAside(backend, finalPath, &osError))
                return StorageOperations_Complete(operation, WebError_OS, osError);
        } else if (!File_Erase(finalPath.c_str(), 1, &error) && !Platform_IsErrorMissing(error) &&
                   !backend->selfUpdate) {
            return StorageOperations_Complete(operation, WebError_OS, (int32_t)error);
        }
        std::lock_guard guard(backend->openLock);
        StorageFile_CollapseFolders(backend->outputPath, finalPath, "StorageFile - Collapse directory (%s)");
    }
    Storage_Touch(backend->storage);
    StorageOperations_Complete(operation, 0, 0);
}

void CompleteFileSlot(void *instance, const FileListMember *file, StorageOperations *operation) {
    int32_t code = 0, detail = 0;
    const bool done = CompleteFile(Checked(instance), file, &code, &detail);
    StorageOperations_Complete(operation, done ? 0 : code, done ? 0 : detail);
}

const BackendOps kOps = {"StorageFile", Create, Destroy,    Attach,    Configure,       Stop, Pause, Status,
                         Read,          Write,  ErasePiece, EraseFile, CompleteFileSlot};

} // namespace

const BackendOps *StorageFile_GetOps() {
    return &kOps;
}

bool StorageFile_ConfigureOutputPath(Storage *storage, Dictionary *connection, std::string *outputPath,
                                     uint32_t *result) {
    const char *path = nullptr;
    if (!Dictionary_GetStringByKey(connection, "path", &path) || path == nullptr) {
        outputPath->clear();
        Storage_Log(storage, "Configuration dictionary missing %s", "path");
        return false;
    }
    *outputPath = File_MakeExpandedPath(path);
    File_FixPath(*outputPath, true);
    const char *output = outputPath->c_str();
    if (result != nullptr &&
        (!File_Exists(output) || (File_IsDirectory(output) && File_IsDirectoryEmpty(output, true))))
        *result |= STORAGE_CONFIGURE_EMPTY;
    Storage_SetIdentity(storage, output);
    return true;
}

bool StorageFile_Commit(Storage *storage, int32_t *osError) {
    CHECK_POINTER(osError);
    *osError = 0;
    if (Storage_GetOps(storage) != &kOps) {
        *osError = PlatformError_InvalidParameter;
        return false;
    }
    StorageFile *backend = Checked(Storage_GetBackend(storage));
    if (backend->outputPath.empty())
        return true;
    std::set<std::string> names, folders;
    {
        std::lock_guard guard(backend->commitLock);
        names.swap(backend->uncommitted);
        folders.swap(backend->uncommittedFolders);
    }
    // Each file's data first, then the folders that hold its name, up to the output folder and the one above it
    // (the output folder may be new).
    std::vector<std::string> files;
    const size_t outputFolderLength = backend->outputPath.size() - 1; // without its trailing separator
    for (const std::string &name : names) {
        std::string finalPath;
        if (!FinalPath(backend, name, &finalPath))
            continue;
        // The installed file and the new one beside it, whichever are there.
        for (const std::string &path : {finalPath, finalPath + backend->partialExtension})
            if (File_Exists(path.c_str()) && !File_IsLink(path.c_str()) && (files.empty() || files.back() != path))
                files.push_back(path);
        std::string folder = finalPath;
        for (size_t cut = folder.rfind('/'); cut != std::string::npos && cut > 0; cut = folder.rfind('/')) {
            folder.resize(cut);
            folders.insert(folder);
            if (folder.size() < outputFolderLength)
                break;
        }
    }
    const char *failed = nullptr;
    for (const std::string &path : files)
        if (failed == nullptr && !Platform_CommitPath(path.c_str()) && !Platform_IsErrorMissing(Platform_GetLastError()))
            failed = path.c_str();
    for (auto folder = folders.rbegin(); failed == nullptr && folder != folders.rend(); ++folder)
        if (File_IsDirectory(folder->c_str()) && !Platform_CommitPath(folder->c_str()) &&
            !Platform_IsErrorMissing(Platform_GetLastError()))
            failed = folder->c_str();
    // A background sync that failed lost data that no sync above reports again: asked after them, so that one
    // failing meanwhile is seen too.
    int32_t writeBackError = 0;
    {
        // A file on its way to closing keeps its write-back error until its descriptor is closed.
        std::unique_lock guard(backend->openLock);
        backend->closed.wait(guard, [backend] { return !AnyClosing(backend); });
        for (const auto &entry : backend->open)
            if (entry.second->file != nullptr && writeBackError == 0)
                writeBackError = AsyncFile_GetWriteBackError(entry.second->file);
    }
    {
        std::lock_guard guard(backend->commitLock);
        if (writeBackError == 0)
            writeBackError = backend->writeBackError;
    }
    if (failed == nullptr && writeBackError == 0)
        return true;
    if (failed == nullptr) {
        failed = backend->outputPath.c_str();
        Platform_SetLastError((uint32_t)writeBackError);
    }
    *osError = (int32_t)Platform_GetLastError();
    Error(backend, "Failed to commit (%s) (%d)", failed, *osError);
    // The next commit tries everything of this one again.
    std::lock_guard guard(backend->commitLock);
    backend->uncommitted.insert(names.begin(), names.end());
    backend->uncommittedFolders.insert(folders.begin(), folders.end());
    return false;
}

void StorageFile_SetInstalledBuild(Storage *storage, const MetaFile *metafile) {
    if (Storage_GetOps(storage) == &kOps && Storage_GetBackend(storage) != nullptr)
        Checked(Storage_GetBackend(storage))->installed.store(metafile);
}

int64_t StorageFile_GetCopyWanted(Storage *storage) {
    if (Storage_GetOps(storage) != &kOps || Storage_GetBackend(storage) == nullptr)
        return 0;
    return Checked(Storage_GetBackend(storage))->copyWanted.load();
}

void StorageFile_SetForgetHookForTesting(StorageFileForgetHook hook, void *user) {
    g_forgetHookUser.store(user);
    g_forgetHook.store(hook);
}

std::string StorageFile_LockDirectory(const char *configured) {
    std::string folder = Str_Expand(configured != nullptr ? configured : "", nullptr, nullptr);
    if (folder.empty())
        return folder;
    folder = File_MakeExpandedPath(folder);
    File_FixPath(folder, true);
    if (Str_StartsWith(folder.c_str(), "/usr/") || Str_StartsWith(folder.c_str(), "/opt/")) {
        std::string product = Str_Expand("{productName}", nullptr, nullptr);
        if (product.empty() || product.find('{') != std::string::npos)
            product = "xjq";
        folder = Platform_GetAppDataLowDirectory();
        File_FixPath(folder, true);
        folder += product + "/lock/";
    }
    return folder;
}

void StorageFile_CollapseFolders(const std::string &outputPath, std::string path, const char *logLine) {
    const std::string output = File_MakeFixedPath(outputPath, false);
    for (;;) {
        File_RemoveFileName(path);
        File_FixPath(path, false);
        if (path.size() < output.size() || path.compare(0, output.size(), output) != 0)
            return;
        if (path.size() > output.size() && path[output.size()] != PATH_SEPARATOR)
            return;
        if (!File_IsDirectoryFollowLink(path.c_str()))
            return;
        File_MakeWritable(path.c_str());
        if (!Platform_RemoveDirectory(path.c_str()))
            return;
        LOG_DEBUG(logLine, path.c_str());
    }
}
