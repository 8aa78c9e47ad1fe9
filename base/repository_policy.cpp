// The repository's error policy: one decision (Reset, Retry or Ignore, and when) for every failure of a document
// fetch, piece operation or clean-up item, with the back-off, the error record and its log line; and the callbacks
// through which the documents and the copies ask it.
#include <algorithm>
#include <iterator>

#include <curl/curl.h>

#include "base/repository_internal.h"
#include "base/storagecopy.h"
#include "base/storagerequest.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/platform-error.h"
#include "core/platform-file.h"
#include "core/platform.h"
#include "core/redact.h"
#include "core/str.h"
#include "net/url.h"
#include "net/webget.h"

namespace {

// Attempts before a refused connection ends the work: the first repetition comes at once, so a server that is not
// there is known within moments while a single dropped connection still passes.
constexpr int32_t kConnectAttempts = 2;
// Attempts, 5 s apart, before a full disk ends the work: space freed meanwhile lets the sync go on.
constexpr int32_t kDiskFullAttempts = 3;

// HTTP answers that a repetition of the same request gets again.
constexpr int32_t kLastingStatuses[] = {401, 403, 404, 407, 410};
// libcurl results that no repetition changes: a scheme it does not speak, a URL it cannot read, a file that is not
// there.
constexpr int32_t kLastingNetworkErrors[] = {CURLE_UNSUPPORTED_PROTOCOL, CURLE_URL_MALFORMAT,
                                             CURLE_FILE_COULDNT_READ_FILE, CURLE_REMOTE_FILE_NOT_FOUND};
// OS errors of a name or place the file system refuses (denied, write-protected, a name it cannot hold, too long).
constexpr uint32_t kRefusedNames[] = {PlatformError_AccessDenied, PlatformError_WriteProtect, PlatformError_InvalidName,
                                      PlatformError_BadPathName, PlatformError_NameTooLong};
// And, for a write, which makes the folders it needs: a folder the path runs through that is a file.
constexpr uint32_t kRefusedWrites[] = {PlatformError_PathNotFound, PlatformError_AlreadyExists};

constexpr StringTableEntry kSourceNames[] = {
    {RepositoryErrorSource_Unknown, "Unknown"},
    {RepositoryErrorSource_Alias, "Alias"},
    {RepositoryErrorSource_Catalog, "Catalog"},
    {RepositoryErrorSource_MetaFileLocal, "MetaFileLocal"},
    {RepositoryErrorSource_MetaFileRemote, "MetaFileRemote"},
    {RepositoryErrorSource_StorageLocal, "StorageLocal"},
    {RepositoryErrorSource_StorageRemote, "StorageRemote"},
    {RepositoryErrorSource_StorageDelta, "StorageDelta"},
    {RepositoryErrorSource_StoragePending, "StoragePending"},
    {RepositoryErrorSource_Config, "Config"},
};

bool IsOsKind(int32_t code, int32_t codeEx, bool (*kind)(uint32_t)) {
    return code == WebError_OS && kind(static_cast<uint32_t>(codeEx));
}

bool IsLockedOrFull(int32_t code, int32_t codeEx) {
    return IsOsKind(code, codeEx, Platform_IsErrorLocked) || IsOsKind(code, codeEx, Platform_IsErrorNotEnoughSpace);
}

// 0 before the first repetition, then 15 to 29, 30 to 44, 60 to 74 and from then on 120 to 134 seconds.
double BackOff(Repository *repository, int32_t count) {
    if (count < 1)
        return 0;
    return static_cast<double>(Repository_Random(repository) % 15) + static_cast<double>(15 << std::min(count - 1, 3));
}

struct Decision {
    int32_t response;
    double delay;
};

Decision Decide(Repository *repository, int32_t source, int32_t count, int32_t method, int32_t code, int32_t codeEx) {
    const bool get = method == STORAGE_METHOD_GET;
    if ((code == WebError_Network && codeEx == CURLE_SSL_CERTPROBLEM) || code == WebError_AuthRequestCancel ||
        (code == WebError_Storage && codeEx == STORAGE_DETAIL_CANCELLED))
        return {STORAGE_RESPONSE_RESET, 30.0 + Repository_Random(repository) % 15};
    switch (source) {
    case RepositoryErrorSource_MetaFileLocal:
        if (get)
            return IsOsKind(code, codeEx, Platform_IsErrorLocked) ? Decision{STORAGE_RESPONSE_RESET, 5}
                                                                  : Decision{STORAGE_RESPONSE_IGNORE, 0};
        if (method == STORAGE_METHOD_DELETE && code == WebError_OS)
            return {STORAGE_RESPONSE_RETRY, 5};
        return {STORAGE_RESPONSE_IGNORE, 0};
    case RepositoryErrorSource_MetaFileRemote:
    case RepositoryErrorSource_StorageRemote:
        return {STORAGE_RESPONSE_RESET, BackOff(repository, count)};
    case RepositoryErrorSource_StorageLocal:
        if (code == WebError_Compression)
            return {STORAGE_RESPONSE_RESET, BackOff(repository, count)};
        if (IsLockedOrFull(code, codeEx) || !get)
            return {STORAGE_RESPONSE_RETRY, 5};
        if (IsOsKind(code, codeEx, Platform_IsErrorMissing) || code == WebError_HashFailure ||
            code == WebError_Underflow)
            return {STORAGE_RESPONSE_IGNORE, 0};
        return {STORAGE_RESPONSE_RETRY, 5};
    case RepositoryErrorSource_StoragePending:
        if (get || IsLockedOrFull(code, codeEx))
            return {STORAGE_RESPONSE_IGNORE, 0};
        return {STORAGE_RESPONSE_RETRY, 5};
    case RepositoryErrorSource_StorageDelta:
        if (method == STORAGE_METHOD_DELETE)
            return {STORAGE_RESPONSE_RETRY, 5};
        return {STORAGE_RESPONSE_RESET, BackOff(repository, count)};
    default:
        return {STORAGE_RESPONSE_RESET, BackOff(repository, count)};
    }
}

template <typename T, size_t N> bool Holds(const T (&list)[N], T value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

bool IsRemoteSource(int32_t source) {
    return source == RepositoryErrorSource_Alias || source == RepositoryErrorSource_Catalog ||
           source == RepositoryErrorSource_MetaFileRemote || source == RepositoryErrorSource_StorageRemote;
}

// Whether a recorded failure ends the work: one that no later attempt can mend at once, a refused connection once
// its repetition failed too, a full disk once its attempts are spent.
bool EndsWork(int32_t source, int32_t count, int32_t method, int32_t code, int32_t codeEx) {
    if ((code == WebError_Network && codeEx == CURLE_SSL_CERTPROBLEM) || code == WebError_AuthRequestCancel ||
        (code == WebError_Storage && codeEx == STORAGE_DETAIL_CANCELLED))
        return true;
    if (IsRemoteSource(source)) {
        if (code == WebError_Network && Holds(kLastingNetworkErrors, codeEx))
            return true;
        if (code == WebError_Network && (codeEx == CURLE_COULDNT_CONNECT || codeEx == CURLE_COULDNT_RESOLVE_HOST))
            return count + 1 >= kConnectAttempts;
        return Holds(kLastingStatuses, code);
    }
    if ((source != RepositoryErrorSource_StorageLocal && source != RepositoryErrorSource_StoragePending) ||
        code != WebError_OS)
        return false;
    const auto error = static_cast<uint32_t>(codeEx);
    if (Holds(kRefusedNames, error) || (method != STORAGE_METHOD_GET && Holds(kRefusedWrites, error)))
        return true;
    return source == RepositoryErrorSource_StorageLocal && Platform_IsErrorNotEnoughSpace(error) &&
           count + 1 >= kDiskFullAttempts;
}

// The folder of a file storage, the base URL of a web one.
std::string StorageWhere(Storage *storage) {
    return storage != nullptr ? Storage_GetIdentity(storage) : std::string();
}

// Where a piece operation failed: the piece's (first) file under a file storage's folder or a web storage's URL, or
// the stored piece's name under a piece storage; the storage alone when the request holds no member.
std::string PieceSubject(Repository *repository, StorageRequest *request, Storage *fallback, int32_t index) {
    Storage *storage = request != nullptr ? StorageRequest_GetStorage(request) : nullptr;
    if (storage == nullptr)
        storage = fallback;
    std::string where = StorageWhere(storage);
    if (storage == nullptr || request == nullptr || StorageRequest_GetMembers(request).empty())
        return where;
    const PieceMember &member = StorageRequest_GetMembers(request).front();
    const BackendOps *ops = Storage_GetOps(storage);
    const std::string kind = Storage_GetBackendName(ops);
    std::string name;
    if (kind == "file" || kind == "http") {
        name = member.File->Name;
    } else if (std::string format; repository->global != nullptr &&
                                   Storage_GetNameTemplate(repository->global, STORAGE_PIECE_FORMAT_KEY, &format)) {
        name = Storage_Format(storage, format.c_str(), StorageRequest_GetMetaFile(request), index, nullptr);
    }
    if (name.empty())
        return where;
    if (kind == "http" || kind == "httpPiece")
        return Redact_Url(URL_Join(where.c_str(), URL_EncodePathSegments(name)));
    return where + name;
}

// The free space of a full disk and what the copy still has to write, for the user to act on.
void LogDiskFull(Repository *repository) {
    const std::string folder = StorageWhere(&repository->local);
    const int64_t free = Platform_GetDiskFreeSpace(folder.c_str());
    Dictionary *status = Dictionary_Create();
    StorageCopy_GetStatus(repository->copy, status);
    int64_t remaining = -1;
    Dictionary_GetInt64ByKey(status, "bytesRemaining", &remaining);
    Dictionary_Release(&status);
    std::string text = "Disk full (" + folder + ")";
    if (free >= 0)
        text += ": " + std::to_string(free) + " bytes free";
    if (remaining > 0)
        text += std::string(free >= 0 ? ", " : ": ") + std::to_string(remaining) + " bytes still to write";
    if (free >= 0 && remaining > free)
        text += ", " + std::to_string(remaining - free) + " bytes missing";
    Repository_Log(repository, "%s", text.c_str());
}

// The URL a document fetch asked for, without its secrets.
std::string FetchSubject(AsyncHTTP *fetch) {
    return fetch != nullptr ? Redact_Url(fetch->url) : std::string();
}

int32_t MethodOfPhase(int32_t phase) {
    return phase == ASYNCHTTP_PHASE_SAVE ? STORAGE_METHOD_PUT : STORAGE_METHOD_GET;
}

} // namespace

const char *Repository_GetResponseName(int32_t response) {
    switch (response) {
    case STORAGE_RESPONSE_RESET:
        return "Reset";
    case STORAGE_RESPONSE_RETRY:
        return "Retry";
    case STORAGE_RESPONSE_IGNORE:
        return "Ignore";
    default:
        return "Unknown";
    }
}

const char *Repository_GetErrorSourceName(int32_t source) {
    return Str_TableFindName(kSourceNames, source);
}

std::string Repository_DescribeError(int32_t code, int32_t codeEx) {
    if (code == WebError_OS) {
        const std::string text = Platform_FormatErrorMessage(static_cast<uint32_t>(codeEx));
        return text.empty() ? WebGet_GetErrorMessage(code, codeEx) : text;
    }
    if (code == WebError_Storage && codeEx == STORAGE_DETAIL_CANCELLED)
        return "No password was given for the enciphered storage.";
    if (code == WebError_Storage && codeEx == STORAGE_DECRYPT_PASSWORD)
        return "The password of the enciphered storage is wrong.";
    if (code == REPOSITORY_ERROR_STALL)
        return "No data arrived for the stall time.";
    return WebGet_GetErrorMessage(code, codeEx);
}

std::string Repository_GetFailure(Repository *repository) {
    return Repository_Check(repository)->failure;
}

int32_t RepositoryErrorPolicy(Repository *repository, int32_t source, int32_t index, int32_t count, int32_t method,
                              int32_t code, int32_t codeEx, double *nextTime) {
    return RepositoryErrorPolicy(repository, source, index, count, method, code, codeEx, nextTime, std::string());
}

int32_t RepositoryErrorPolicy(Repository *repository, int32_t source, int32_t index, int32_t count, int32_t method,
                              int32_t code, int32_t codeEx, double *nextTime, const std::string &subject) {
    Repository_Check(repository);
    CHECK_POINTER(nextTime);
    const double now = Repository_Now();
    const Decision decision = Decide(repository, source, count, method, code, codeEx);
    *nextTime = now + decision.delay;
    const bool recorded = decision.response != STORAGE_RESPONSE_IGNORE;
    if (recorded) {
        repository->errorCount++;
        repository->lastErrorSource = source;
        repository->lastErrorIndex = index;
        repository->lastErrorType = method;
        repository->lastErrorCode = code;
        repository->lastErrorCodeEx = codeEx;
    }
    if (recorded || Repository_IsLogEnabled(repository, 0)) {
        // The error's name, and its cause in words where the name alone says little ("Unknown", "Storage").
        std::string text = WebGet_GetErrorMessage(code, codeEx);
        if (const std::string words = Repository_DescribeError(code, codeEx); words != text)
            text += ": " + words;
        Repository_Log(repository,
                       "Error: Source(%s:%d) Index(%d) Count(%d) Type (%s:%d) Code(%d) CodeEx(%d) Response(%s: %d) "
                       "Retry(%.2f) - %s",
                       Repository_GetErrorSourceName(source), source, index, count + 1, WebGet_GetMethodName(method),
                       method, code, codeEx, Repository_GetResponseName(decision.response), decision.response,
                       *nextTime - now, text.c_str());
    }
    if (!recorded)
        return decision.response;
    const bool full = source == RepositoryErrorSource_StorageLocal && code == WebError_OS &&
                      Platform_IsErrorNotEnoughSpace(static_cast<uint32_t>(codeEx));
    if (full && !repository->diskFullSaid) {
        repository->diskFullSaid = true;
        LogDiskFull(repository);
    }
    if (EndsWork(source, count, method, code, codeEx)) {
        std::string cause = Repository_DescribeError(code, codeEx);
        std::string where = full ? StorageWhere(&repository->local) : std::string();
        if (where.empty())
            where = subject;
        if (!where.empty())
            cause += " (" + where + ")";
        Repository_Fail(repository, cause);
    }
    return decision.response;
}

int32_t Repository_OnCopyError(void *, Repository *repository, StorageRequest *request, uint8_t storageKind,
                               int32_t index, int32_t count, int32_t method, int32_t code, int32_t codeEx,
                               double *nextTime) {
    Repository_Check(repository);
    static constexpr int32_t kSources[] = {RepositoryErrorSource_StorageRemote, RepositoryErrorSource_StorageLocal,
                                           RepositoryErrorSource_StoragePending, RepositoryErrorSource_StorageDelta};
    if (storageKind >= std::size(kSources))
        Debug_Abort(__FILE__, __LINE__, "Invalid error source (%d)", storageKind);
    const int32_t source = kSources[storageKind];
    Storage *storage = source == RepositoryErrorSource_StorageLocal    ? &repository->local
                       : source == RepositoryErrorSource_StorageRemote ? nullptr
                                                                       : &repository->pending;
    const bool failingBefore = repository->failureDue;
    int32_t response = RepositoryErrorPolicy(repository, source, index, count, method, code, codeEx, nextTime,
                                             PieceSubject(repository, request, storage, index));
    if (response != STORAGE_RESPONSE_IGNORE) {
        StorageDelta_ClearCache(repository->delta);
        if (request != nullptr) {
            const double now = Repository_Now();
            if (code == WebError_Network && codeEx == CURLE_OPERATION_TIMEDOUT) {
                response = STORAGE_RESPONSE_RESET;
                *nextTime = now + 60 + Repository_Random(repository) % 15;
            } else if (StorageRequest_IsDeltaAllowed(request) && !IsLockedOrFull(code, codeEx)) {
                // The piece is fetched whole next: a delta the server lacks or refuses ends nothing.
                if (!failingBefore && repository->failureDue) {
                    repository->failureDue = false;
                    repository->failure.clear();
                }
                Repository_Log(repository, "Disabling vcdiff (%d)", index);
                StorageRequest_SetDeltaAllowed(request, false);
                repository->deltaFailures++;
                response = STORAGE_RESPONSE_RESET;
                *nextTime = now;
            }
        }
    }
    // A request that waited for the retry of an operation the work is ending for would hold the copy until then.
    if (response == STORAGE_RESPONSE_RETRY && repository->failureDue)
        response = STORAGE_RESPONSE_RESET;
    if (response == STORAGE_RESPONSE_IGNORE) {
        if (source == RepositoryErrorSource_StorageLocal)
            Storage_DecrementErrorCount(&repository->local);
        else if (source == RepositoryErrorSource_StorageDelta || source == RepositoryErrorSource_StoragePending)
            Storage_DecrementErrorCount(&repository->pending);
    }
    return response;
}

int32_t Repository_OnCatalogRetry(Catalog *catalog, Repository *repository, int32_t count, int32_t method, int32_t code,
                                  int32_t codeEx, double *nextTime) {
    Repository_Check(repository);
    if (Catalog_GetUpdatePath(catalog) && Catalog_IsMissing(code, codeEx)) {
        Catalog_SetUpdatePath(catalog, false);
        *nextTime = Repository_Now();
        return STORAGE_RESPONSE_IGNORE;
    }
    return RepositoryErrorPolicy(repository, RepositoryErrorSource_Catalog, -1, count, method, code, codeEx, nextTime,
                                 FetchSubject(&catalog->document.fetch));
}

int32_t Repository_OnAliasRetry(AsyncHTTP *fetch, void *user, int32_t count, int32_t phase, int32_t code,
                                int32_t codeEx, double *resume) {
    return RepositoryErrorPolicy(static_cast<Repository *>(user), RepositoryErrorSource_Alias, -1, count,
                                 MethodOfPhase(phase), code, codeEx, resume, FetchSubject(fetch));
}

int32_t Repository_OnCatalogFetchRetry(AsyncHTTP *, void *user, int32_t count, int32_t phase, int32_t code,
                                       int32_t codeEx, double *resume) {
    auto *repository = static_cast<Repository *>(user);
    return Repository_OnCatalogRetry(repository->catalog, repository, count, MethodOfPhase(phase), code, codeEx,
                                     resume);
}

int32_t Repository_OnLocalMetaFileRetry(AsyncHTTP *, void *user, int32_t count, int32_t phase, int32_t code,
                                        int32_t codeEx, double *resume) {
    return RepositoryErrorPolicy(static_cast<Repository *>(user), RepositoryErrorSource_MetaFileLocal, -1, count,
                                 MethodOfPhase(phase), code, codeEx, resume);
}

int32_t Repository_OnRemoteMetaFileRetry(AsyncHTTP *fetch, void *user, int32_t count, int32_t phase, int32_t code,
                                         int32_t codeEx, double *resume) {
    return RepositoryErrorPolicy(static_cast<Repository *>(user), RepositoryErrorSource_MetaFileRemote, -1, count,
                                 MethodOfPhase(phase), code, codeEx, resume, FetchSubject(fetch));
}
