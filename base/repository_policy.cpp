// The repository's error policy: one decision (Reset, Retry or Ignore, and when) for every failure of a document
// fetch, piece operation or clean-up item, with the back-off, the error record and its log line; and the callbacks
// through which the documents and the copies ask it.
#include <algorithm>
#include <iterator>

#include "base/repository_internal.h"
#include "base/storagecopy.h"
#include "base/storagerequest.h"
#include "core/check.h"
#include "core/platform.h"
#include "core/str.h"
#include "net/webget.h"

namespace {

constexpr int32_t ERROR_DECOMPRESS = 960;
constexpr int32_t ERROR_UNDERFLOW = 962;
constexpr int32_t ERROR_OS = 964;
constexpr int32_t ERROR_AUTH_CANCELLED = 972;
constexpr int32_t ERROR_DIGEST = 979;
constexpr int32_t ERROR_STORAGE = 989;
constexpr int32_t ERROR_NETWORK = 994;
constexpr int32_t STORAGE_PASSWORD_CANCELLED = 9;
constexpr int32_t CURL_SSL_CERTPROBLEM = 58;
constexpr int32_t CURL_OPERATION_TIMEDOUT = 28;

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
    return code == ERROR_OS && kind(static_cast<uint32_t>(codeEx));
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
    if ((code == ERROR_NETWORK && codeEx == CURL_SSL_CERTPROBLEM) || code == ERROR_AUTH_CANCELLED ||
        (code == ERROR_STORAGE && codeEx == STORAGE_PASSWORD_CANCELLED))
        return {REPOSITORY_RESPONSE_RESET, 30.0 + Repository_Random(repository) % 15};
    switch (source) {
    case RepositoryErrorSource_MetaFileLocal:
        if (get)
            return IsOsKind(code, codeEx, Platform_IsErrorLocked) ? Decision{REPOSITORY_RESPONSE_RESET, 5}
                                                                  : Decision{REPOSITORY_RESPONSE_IGNORE, 0};
        if (method == STORAGE_METHOD_DELETE && code == ERROR_OS)
            return {REPOSITORY_RESPONSE_RETRY, 5};
        return {REPOSITORY_RESPONSE_IGNORE, 0};
    case RepositoryErrorSource_MetaFileRemote:
    case RepositoryErrorSource_StorageRemote:
        return {REPOSITORY_RESPONSE_RESET, BackOff(repository, count)};
    case RepositoryErrorSource_StorageLocal:
        if (code == ERROR_DECOMPRESS)
            return {REPOSITORY_RESPONSE_RESET, BackOff(repository, count)};
        if (IsLockedOrFull(code, codeEx) || !get)
            return {REPOSITORY_RESPONSE_RETRY, 5};
        if (IsOsKind(code, codeEx, Platform_IsErrorMissing) || code == ERROR_DIGEST || code == ERROR_UNDERFLOW)
            return {REPOSITORY_RESPONSE_IGNORE, 0};
        return {REPOSITORY_RESPONSE_RETRY, 5};
    case RepositoryErrorSource_StoragePending:
        if (get || IsLockedOrFull(code, codeEx))
            return {REPOSITORY_RESPONSE_IGNORE, 0};
        return {REPOSITORY_RESPONSE_RETRY, 5};
    case RepositoryErrorSource_StorageDelta:
        if (method == STORAGE_METHOD_DELETE)
            return {REPOSITORY_RESPONSE_RETRY, 5};
        return {REPOSITORY_RESPONSE_RESET, BackOff(repository, count)};
    default:
        return {REPOSITORY_RESPONSE_RESET, BackOff(repository, count)};
    }
}

int32_t MethodOfPhase(int32_t phase) {
    return phase == ASYNCHTTP_PHASE_SAVE ? STORAGE_METHOD_PUT : STORAGE_METHOD_GET;
}

} // namespace

const char *Repository_GetResponseName(int32_t response) {
    switch (response) {
    case REPOSITORY_RESPONSE_RESET:
        return "Reset";
    case REPOSITORY_RESPONSE_RETRY:
        return "Retry";
    case REPOSITORY_RESPONSE_IGNORE:
        return "Ignore";
    default:
        return "Unknown";
    }
}

const char *Repository_GetErrorSourceName(int32_t source) {
    return Str_TableFindName(kSourceNames, source);
}

int32_t RepositoryErrorPolicy(Repository *repository, int32_t source, int32_t index, int32_t count, int32_t method,
                              int32_t code, int32_t codeEx, double *nextTime) {
    Repository_Check(repository);
    CHECK_POINTER(nextTime);
    const double now = Repository_Now();
    const Decision decision = Decide(repository, source, count, method, code, codeEx);
    *nextTime = now + decision.delay;
    const bool recorded = decision.response != REPOSITORY_RESPONSE_IGNORE;
    if (recorded) {
        repository->errorCount++;
        repository->lastErrorSource = source;
        repository->lastErrorIndex = index;
        repository->lastErrorType = method;
        repository->lastErrorCode = code;
        repository->lastErrorCodeEx = codeEx;
    }
    if (recorded || Repository_IsLogEnabled(repository, 0)) {
        const std::string text = WebGet_GetErrorMessage(code, codeEx);
        Repository_Log(repository,
                       "Error: Source(%s:%d) Index(%d) Count(%d) Type (%s:%d) Code(%d) CodeEx(%d) Response(%s: %d) "
                       "Retry(%.2f) - %s",
                       Repository_GetErrorSourceName(source), source, index, count + 1, WebGet_GetMethodName(method),
                       method, code, codeEx, Repository_GetResponseName(decision.response), decision.response,
                       *nextTime - now, text.c_str());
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
    int32_t response = RepositoryErrorPolicy(repository, source, index, count, method, code, codeEx, nextTime);
    if (response != REPOSITORY_RESPONSE_IGNORE) {
        StorageDelta_ClearCache(repository->delta);
        if (request != nullptr) {
            const double now = Repository_Now();
            if (code == ERROR_NETWORK && codeEx == CURL_OPERATION_TIMEDOUT) {
                response = REPOSITORY_RESPONSE_RESET;
                *nextTime = now + 60 + Repository_Random(repository) % 15;
            } else if (StorageRequest_IsDeltaAllowed(request) && !IsLockedOrFull(code, codeEx)) {
                Repository_Log(repository, "Disabling vcdiff (%d)", index);
                StorageRequest_SetDeltaAllowed(request, false);
                repository->deltaFailures++;
                response = REPOSITORY_RESPONSE_RESET;
                *nextTime = now;
            }
        }
    }
    if (response == REPOSITORY_RESPONSE_IGNORE) {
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
        return REPOSITORY_RESPONSE_IGNORE;
    }
    return RepositoryErrorPolicy(repository, RepositoryErrorSource_Catalog, -1, count, method, code, codeEx, nextTime);
}

int32_t Repository_OnAliasRetry(AsyncHTTP *, void *user, int32_t count, int32_t phase, int32_t code, int32_t codeEx,
                                double *resume) {
    return RepositoryErrorPolicy(static_cast<Repository *>(user), RepositoryErrorSource_Alias, -1, count,
                                 MethodOfPhase(phase), code, codeEx, resume);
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

int32_t Repository_OnRemoteMetaFileRetry(AsyncHTTP *, void *user, int32_t count, int32_t phase, int32_t code,
                                         int32_t codeEx, double *resume) {
    return RepositoryErrorPolicy(static_cast<Repository *>(user), RepositoryErrorSource_MetaFileRemote, -1, count,
                                 MethodOfPhase(phase), code, codeEx, resume);
}
