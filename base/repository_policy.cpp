// The repository's error policy: one decision (Reset, Retry or Ignore, and when) for every failure of a document
// fetch, piece operation or clean-up item, with the back-off, the error record and its log line; and the callbacks
// through which the documents and the copies ask it.
#include <algorithm>
#include <iterator>

#include <curl/curl.h>

#include "base/repository_internal.h"
#include "base/storagecopy.h"
#include "base/storagefile.h"
#include "base/storagerequest.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/platform-file.h"
#include "core/platform.h"
#include "core/str.h"
#include "net/url.h"
#include "net/urlrecord.h"
#include "net/webget.h"
#include "net/webrequest.h"

namespace {

// Attempts before a refused connection, an unknown host or a failed TLS handshake ends the work: the first
// repetition comes at once, so a server that is not there (or speaks plain HTTP to an https:// URL) is known within
// moments while a single dropped connection still passes.
constexpr int32_t kConnectAttempts = 2;
// Attempts, 5 s apart, before a full disk ends the work: space freed meanwhile lets the sync go on.
constexpr int32_t kDiskFullAttempts = 3;

// Whether a failure of a remote document or piece ends the work, and when: one table for every fetch. A final failure
// is one that a repetition of the same request meets again (the server's answer or the document as it is); a
// transient one (a broken connection, a 5xx answer, a stall) keeps the policy's retries.
enum class Lasting : uint8_t {
    Transient,
    Final,            // at the first attempt
    AfterRepetition,  // once the repetition the policy makes at once failed as well
};
constexpr uint8_t kDocuments = 1; // the alias, the catalog, the remote metafile
constexpr uint8_t kPieces = 2;    // a remote piece or member
constexpr int32_t kAnyDetail = INT32_MIN;

struct FailureKind {
    int32_t code, codeEx; // codeEx kAnyDetail: every detail
    uint8_t fetches;      // kDocuments, kPieces
    Lasting lasting;
};

constexpr FailureKind kFailureKinds[] = {
    // Answers a repetition gets again: the credentials or the path are wrong, challenge or not.
    {401, kAnyDetail, kDocuments | kPieces, Lasting::Final},
    {403, kAnyDetail, kDocuments | kPieces, Lasting::Final},
    {404, kAnyDetail, kDocuments | kPieces, Lasting::Final},
    {407, kAnyDetail, kDocuments | kPieces, Lasting::Final},
    {410, kAnyDetail, kDocuments | kPieces, Lasting::Final},
    // A scheme libcurl does not speak or we refuse (a redirect to file:// or ftp:// included), a URL it cannot
    // read, a file that is not there.
    {WebError_Network, CURLE_UNSUPPORTED_PROTOCOL, kDocuments | kPieces, Lasting::Final},
    {WebError_Network, CURLE_URL_MALFORMAT, kDocuments | kPieces, Lasting::Final},
    {WebError_Network, CURLE_FILE_COULDNT_READ_FILE, kDocuments | kPieces, Lasting::Final},
    {WebError_Network, CURLE_REMOTE_FILE_NOT_FOUND, kDocuments | kPieces, Lasting::Final},
    // A server that is not there, or that speaks plain HTTP to an https:// URL.
    {WebError_Network, CURLE_COULDNT_CONNECT, kDocuments | kPieces, Lasting::AfterRepetition},
    {WebError_Network, CURLE_COULDNT_RESOLVE_HOST, kDocuments | kPieces, Lasting::AfterRepetition},
    {WebError_Network, CURLE_COULDNT_RESOLVE_PROXY, kDocuments | kPieces, Lasting::AfterRepetition},
    {WebError_Network, CURLE_SSL_CONNECT_ERROR, kDocuments | kPieces, Lasting::AfterRepetition},
    // A document its loader refused, one past its size limit, one that is no JSON, one its pinned digest refutes:
    // the same bytes come again. (A signature that fails may be a byte changed on the way, and is tried again.)
    {WebError_InvalidContent, kAnyDetail, kDocuments, Lasting::Final},
    {WebError_SizeLimit, kAnyDetail, kDocuments, Lasting::Final},
    {WebError_JSON, kAnyDetail, kDocuments, Lasting::Final},
    {WebError_JSON, JsonError_DecodeSignature, kDocuments, Lasting::Transient},
    {WebError_JSON, JsonError_Authenticate, kDocuments, Lasting::Transient},
    {WebError_HashFailure, kAnyDetail, kDocuments, Lasting::Final},
};

// The row for the failure of that kind of fetch: the one naming its detail, else the one for every detail;
// transient when no row names it.
Lasting LastingOf(uint8_t fetch, int32_t code, int32_t codeEx) {
    Lasting lasting = Lasting::Transient;
    for (const FailureKind &row : kFailureKinds) {
        if (row.code != code || (row.fetches & fetch) == 0)
            continue;
        if (row.codeEx == codeEx)
            return row.lasting;
        if (row.codeEx == kAnyDetail)
            lasting = row.lasting;
    }
    return lasting;
}

// The libcurl results the user's sentences tell apart, by the name their keys end in; every other is "Other".
constexpr StringTableEntry kNetworkNames[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, "UnsupportedScheme"},
    {CURLE_URL_MALFORMAT, "MalformedUrl"},
    {CURLE_COULDNT_RESOLVE_PROXY, "ProxyNotResolved"},
    {CURLE_COULDNT_RESOLVE_HOST, "HostNotResolved"},
    {CURLE_COULDNT_CONNECT, "ConnectionRefused"},
    {CURLE_OPERATION_TIMEDOUT, "TimedOut"},
    {CURLE_SSL_CONNECT_ERROR, "TlsHandshake"},
    {CURLE_TOO_MANY_REDIRECTS, "TooManyRedirects"},
    {CURLE_GOT_NOTHING, "NoAnswer"},
    {CURLE_SEND_ERROR, "ConnectionBroken"},
    {CURLE_RECV_ERROR, "ConnectionBroken"},
    {CURLE_PEER_FAILED_VERIFICATION, "Certificate"},
};

// Our own words for those results, where libcurl's say less than the user needs to act.
constexpr StringTableEntry kNetworkWords[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, "The URL or a redirect leads to a scheme other than http:// or https://, which is "
                                 "refused."},
    {CURLE_URL_MALFORMAT, "The URL is malformed."},
    {CURLE_COULDNT_RESOLVE_PROXY, "The proxy's host name could not be resolved."},
    {CURLE_COULDNT_RESOLVE_HOST, "The server's host name could not be resolved."},
    {CURLE_COULDNT_CONNECT, "The server refused the connection or cannot be reached."},
    {CURLE_OPERATION_TIMEDOUT, "The server did not answer in time."},
    {CURLE_SSL_CONNECT_ERROR, "The TLS handshake failed: a server that speaks plain http:// answers an https:// URL "
                              "so."},
    {CURLE_GOT_NOTHING, "The server closed the connection without an answer."},
    {CURLE_SEND_ERROR, "The connection broke while sending."},
    {CURLE_RECV_ERROR, "The connection broke while receiving."},
    {CURLE_PEER_FAILED_VERIFICATION, "The server's certificate could not be verified."},
};
// The rules a document broke, where its loader names none itself.
constexpr const char *kRuleNotJson = "it is not a JSON document";
constexpr const char *kRuleDigest = "its digest is not the one pinned for it (metafileDigest)";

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

// The text of a table's row for the value; null when no row has it.
template <size_t N> const char *NameIn(const StringTableEntry (&table)[N], int32_t value) {
    const auto row = std::find_if(std::begin(table), std::end(table),
                                  [value](const StringTableEntry &each) { return each.value == value; });
    return row != std::end(table) ? row->name : nullptr;
}

template <typename T, size_t N> bool Holds(const T (&list)[N], T value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// A name or place the file system refuses, for which no later attempt fares better.
bool IsRefusedPlace(int32_t method, int32_t code, int32_t codeEx) {
    if (code != WebError_OS)
        return false;
    const auto error = static_cast<uint32_t>(codeEx);
    return Holds(kRefusedNames, error) || (method != STORAGE_METHOD_GET && Holds(kRefusedWrites, error));
}

// The user gave no password, or none but a refused one: asking again on its own would get the same answer.
bool IsPasswordEnd(int32_t code, int32_t codeEx) {
    return code == WebError_Storage &&
           (codeEx == STORAGE_DETAIL_CANCELLED || codeEx == STORAGE_DETAIL_PASSWORD_REFUSED);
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
        IsPasswordEnd(code, codeEx))
        return {STORAGE_RESPONSE_RESET, 30.0 + Repository_Random(repository) % 15};
    switch (source) {
    case RepositoryErrorSource_MetaFileLocal:
        if (get)
            return IsOsKind(code, codeEx, Platform_IsErrorLocked) ? Decision{STORAGE_RESPONSE_RESET, 5}
                                                                  : Decision{STORAGE_RESPONSE_IGNORE, 0};
        if ((method == STORAGE_METHOD_DELETE && code == WebError_OS) ||
            IsOsKind(code, codeEx, Platform_IsErrorNotEnoughSpace) || IsRefusedPlace(method, code, codeEx))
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
        // A pending piece that cannot be written for want of space is waited for like a file of the folder: passed
        // over, the update would go on without it.
        if (IsOsKind(code, codeEx, Platform_IsErrorNotEnoughSpace))
            return {STORAGE_RESPONSE_RETRY, 5};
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

bool IsRemoteSource(int32_t source) {
    return source == RepositoryErrorSource_Alias || source == RepositoryErrorSource_Catalog ||
           source == RepositoryErrorSource_MetaFileRemote || source == RepositoryErrorSource_StorageRemote;
}

uint8_t FetchOf(int32_t source) {
    return source == RepositoryErrorSource_StorageRemote ? kPieces : kDocuments;
}

// A write of this machine (the state file, a file of the folder, a pending piece) that found the disk full.
bool IsDiskFull(int32_t source, int32_t code, int32_t codeEx) {
    return (source == RepositoryErrorSource_MetaFileLocal || source == RepositoryErrorSource_StorageLocal ||
            source == RepositoryErrorSource_StoragePending) &&
           IsOsKind(code, codeEx, Platform_IsErrorNotEnoughSpace);
}

// Whether a recorded failure ends the work: one that no later attempt can mend at once (a document refused as it
// is), a refused connection once its repetition failed too, a full disk once its attempts are spent.
bool EndsWork(int32_t source, int32_t count, int32_t method, int32_t code, int32_t codeEx, bool refused) {
    if ((code == WebError_Network && codeEx == CURLE_SSL_CERTPROBLEM) || code == WebError_AuthRequestCancel ||
        IsPasswordEnd(code, codeEx))
        return true;
    if (IsDiskFull(source, code, codeEx))
        return count + 1 >= kDiskFullAttempts;
    if (IsRemoteSource(source)) {
        // An alias document that lacks the name may be caught while the server adds a build: only one its loader
        // refused by a rule is final.
        if (source == RepositoryErrorSource_Alias && code == WebError_InvalidContent)
            return refused;
        switch (LastingOf(FetchOf(source), code, codeEx)) {
        case Lasting::Final:
            return true;
        case Lasting::AfterRepetition:
            return count + 1 >= kConnectAttempts;
        case Lasting::Transient:
            break;
        }
        return false;
    }
    // The state file's place counts when it is written; a read of it that fails only finds nothing installed.
    if (source != RepositoryErrorSource_StorageLocal && source != RepositoryErrorSource_StoragePending &&
        (source != RepositoryErrorSource_MetaFileLocal || method != STORAGE_METHOD_PUT))
        return false;
    return IsRefusedPlace(method, code, codeEx);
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
        if (const std::string url = UrlRecord_JoinAsFolder(where, URL_EncodePathSegments(name)); !url.empty())
            return Output_Url(url);
    return where + name;
}

// The folder a local write goes to: the state file's, the folder's, the pending pieces'.
std::string LocalFolder(Repository *repository, int32_t source) {
    if (source == RepositoryErrorSource_StoragePending)
        return StorageWhere(&repository->pending);
    if (source == RepositoryErrorSource_MetaFileLocal) {
        const char *path = nullptr;
        if (repository->configuration != nullptr &&
            Dictionary_GetStringByKey(repository->configuration, "metafile", &path) && path != nullptr)
            return std::string(File_GetDirectory(path));
        return {};
    }
    return StorageWhere(&repository->local);
}

// The bytes the failed writes still have to put there: the state file's whole body, or what the copy still writes.
int64_t BytesToWrite(Repository *repository, int32_t source) {
    if (source == RepositoryErrorSource_MetaFileLocal) {
        const std::vector<uint8_t> *body = MetaFile_GetBody(repository->remoteMetaFile.metafile);
        return body != nullptr ? static_cast<int64_t>(body->size()) : -1;
    }
    Dictionary *status = Dictionary_Create();
    StorageCopy_GetStatus(StorageCopy_IsActive(repository->applyCopy) ? repository->applyCopy : repository->copy,
                          status);
    int64_t remaining = -1;
    Dictionary_GetInt64ByKey(status, "bytesRemaining", &remaining);
    Dictionary_Release(&status);
    // An installed file is copied beside itself before its new pieces go in: that copy needs its room too.
    if (source == RepositoryErrorSource_StorageLocal)
        remaining = std::max<int64_t>(remaining, 0) + StorageFile_GetCopyWanted(&repository->local);
    return remaining;
}

// A full disk in words the user acts on: the folder, its free space, what is still to write and what is missing.
std::string DiskFullText(Repository *repository, int32_t source, const char *lead) {
    const std::string folder = LocalFolder(repository, source);
    const int64_t free = Platform_GetDiskFreeSpace(folder.c_str());
    const int64_t remaining = BytesToWrite(repository, source);
    std::string text = std::string(lead) + " (" + folder + ")";
    if (free >= 0)
        text += ": " + std::to_string(free) + " bytes free";
    if (remaining > 0)
        text += std::string(free >= 0 ? ", " : ": ") + std::to_string(remaining) + " bytes still to write";
    // A write that found the disk full misses at least the block it was to fill, even where what is still to write
    // seems to fit the free space (the file system's own records take room too, and a commit writes no new bytes).
    constexpr int64_t kBlock = 4096;
    if (free >= 0)
        text += ", " + std::to_string(std::max(remaining - free, kBlock)) + " bytes missing";
    return text;
}

// The URL a document fetch asked for, without its secrets.
std::string FetchSubject(AsyncHTTP *fetch) {
    return fetch != nullptr ? Output_Url(fetch->url) : std::string();
}

// The rule a document broke when the loader refused it, passed its size limit or was redirected off the web; empty
// for a failure of another kind. `refusal` is what the document's own loader said.
std::string DocumentRule(AsyncHTTP *fetch, const char *limitKey, int32_t code, int32_t codeEx,
                         const std::string &refusal) {
    if (code == WebError_SizeLimit)
        return std::string("it is larger than the document limit of ") +
               std::to_string(fetch != nullptr ? fetch->maxSize : REPOSITORY_DOCUMENT_LIMIT) + " bytes (" + limitKey +
               ")";
    if (code == WebError_InvalidContent)
        return refusal;
    if (code == WebError_JSON && LastingOf(kDocuments, code, codeEx) == Lasting::Final)
        return std::string(kRuleNotJson) + " (" + Json_GetErrorName(codeEx) + ")";
    if (code == WebError_HashFailure)
        return kRuleDigest;
    if (code == WebError_Network && codeEx == CURLE_UNSUPPORTED_PROTOCOL && fetch != nullptr &&
        (Str_StartsWithNoCase(fetch->url.c_str(), "http://") || Str_StartsWithNoCase(fetch->url.c_str(), "https://"))) {
        std::string target = fetch->request != nullptr ? WebRequest_GetRedirectUrl(fetch->request) : std::string();
        if (target.empty() && fetch->request != nullptr)
            if (const auto location = WebRequest_FindResponseHeader(fetch->request, "Location"))
                target.assign(location->data(), location->size());
        return "it redirects to " + (target.empty() ? std::string("another scheme") : Output_Url(target)) +
               ", and a server may redirect only to http:// or https://";
    }
    return {};
}

int32_t MethodOfPhase(int32_t phase) {
    return phase == ASYNCHTTP_PHASE_SAVE ? STORAGE_METHOD_PUT : STORAGE_METHOD_GET;
}

int32_t RepositoryPolicy(Repository *repository, int32_t source, int32_t index, int32_t count, int32_t method,
                         int32_t code, int32_t codeEx, double *nextTime, const std::string &subject,
                         const std::string &ending, bool refused = false);

// The policy for a document's fetch; a failure that ends the work for a rule the document broke names the document,
// its URL and the rule.
int32_t DocumentPolicy(Repository *repository, int32_t source, AsyncHTTP *fetch, int32_t count, int32_t method,
                       int32_t code, int32_t codeEx, double *nextTime, const char *what, const char *limitKey,
                       const std::string &refusal) {
    const std::string subject = FetchSubject(fetch);
    std::string rule = DocumentRule(fetch, limitKey, code, codeEx, refusal);
    if (code == WebError_InvalidContent && rule.empty())
        rule = "its content is not what a " + std::string(what) + " holds";
    const std::string ending =
        rule.empty() ? std::string() : "The " + std::string(what) + " " + subject + " is refused: " + rule;
    return RepositoryPolicy(repository, source, -1, count, method, code, codeEx, nextTime, subject, ending,
                            code == WebError_InvalidContent && !refusal.empty());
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

const char *Repository_GetNetworkErrorName(int32_t curlCode) {
    const char *name = NameIn(kNetworkNames, curlCode);
    return name != nullptr ? name : "Other";
}

std::string Repository_DescribeError(int32_t code, int32_t codeEx) {
    if (code == WebError_OS) {
        const std::string text = Platform_FormatErrorMessage(static_cast<uint32_t>(codeEx));
        return text.empty() ? WebGet_GetErrorMessage(code, codeEx) : text;
    }
    if (const char *words = code == WebError_Network ? NameIn(kNetworkWords, codeEx) : nullptr; words != nullptr)
        return words;
    if (code == WebError_Storage && codeEx == STORAGE_DETAIL_CANCELLED)
        return "No password was given for the enciphered storage.";
    if (code == WebError_Storage && (codeEx == STORAGE_DECRYPT_PASSWORD || codeEx == STORAGE_DETAIL_PASSWORD_REFUSED))
        return "The password given for the enciphered storage is wrong.";
    if (code == REPOSITORY_ERROR_STALL)
        return "No data arrived for the stall time.";
    // A server's answer is said with its figure: the status text alone ("Object not found") hides which answer it was.
    if (code >= 100 && code <= 599) {
        const std::string text = WebGet_GetStatusText(code);
        return "The server answered " + std::to_string(code) + (text == "Unknown" ? "" : " " + text) + ".";
    }
    return WebGet_GetErrorMessage(code, codeEx);
}

std::string Repository_GetFailure(Repository *repository) {
    return Repository_Check(repository)->failure;
}

int32_t RepositoryErrorPolicy(Repository *repository, int32_t source, int32_t index, int32_t count, int32_t method,
                              int32_t code, int32_t codeEx, double *nextTime) {
    return RepositoryPolicy(repository, source, index, count, method, code, codeEx, nextTime, {}, {});
}

int32_t RepositoryErrorPolicy(Repository *repository, int32_t source, int32_t index, int32_t count, int32_t method,
                              int32_t code, int32_t codeEx, double *nextTime, const std::string &subject) {
    return RepositoryPolicy(repository, source, index, count, method, code, codeEx, nextTime, subject, {});
}

namespace {

// `ending`: the whole cause to keep when the failure ends the work, instead of its words and the subject;
// `refused`: the document's loader named a rule it broke.
int32_t RepositoryPolicy(Repository *repository, int32_t source, int32_t index, int32_t count, int32_t method,
                         int32_t code, int32_t codeEx, double *nextTime, const std::string &subject,
                         const std::string &ending, bool refused) {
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
    const bool full = IsDiskFull(source, code, codeEx);
    if (full && !repository->diskFullSaid) {
        repository->diskFullSaid = true;
        Repository_Log(repository, "%s", DiskFullText(repository, source, "Disk full").c_str());
    }
    if (EndsWork(source, count, method, code, codeEx, refused)) {
        std::string cause = ending;
        if (full) {
            cause = DiskFullText(repository, source, Repository_DescribeError(code, codeEx).c_str());
        } else if (cause.empty()) {
            cause = Repository_DescribeError(code, codeEx);
            if (!subject.empty())
                cause += " (" + subject + ")";
        }
        Repository_Fail(repository, cause);
    }
    return decision.response;
}

} // namespace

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
    return DocumentPolicy(repository, RepositoryErrorSource_Catalog, &catalog->document.fetch, count, method, code,
                          codeEx, nextTime, "catalog", "catalog.limitSize", catalog->document.refusal);
}

int32_t Repository_OnAliasRetry(AsyncHTTP *fetch, void *user, int32_t count, int32_t phase, int32_t code,
                                int32_t codeEx, double *resume) {
    return DocumentPolicy(static_cast<Repository *>(user), RepositoryErrorSource_Alias, fetch, count,
                          MethodOfPhase(phase), code, codeEx, resume, "alias document", "alias.limitSize",
                          static_cast<Repository *>(user)->alias->document.refusal);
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
    auto *repository = static_cast<Repository *>(user);
    return DocumentPolicy(repository, RepositoryErrorSource_MetaFileRemote, fetch, count, MethodOfPhase(phase), code,
                          codeEx, resume, "metafile", "metafile.limitSize",
                          MetaFile_GetRefusal(repository->remoteMetaFile.metafile));
}

int64_t Repository_GetPieceBufferBytes(int64_t pieceSize) {
    return pieceSize + STORAGEREQUEST_SLACK + 2 * static_cast<int64_t>(Platform_GetPageSize());
}

int64_t Repository_GetPieceCost(int64_t pieceSize, uint8_t storeFlags) {
    const bool decoded = (storeFlags & (STORAGE_FLAG_GZIP | STORAGE_FLAG_VCDIFF)) != 0;
    const bool delta = (storeFlags & STORAGE_FLAG_VCDIFF) != 0;
    return Repository_GetPieceBufferBytes(std::max<int64_t>(pieceSize, 0)) * (1 + (decoded ? 1 : 0) + (delta ? 1 : 0));
}

int32_t Repository_GetRequestsWithin(int64_t budget, int64_t pieceSize, int32_t wanted, uint8_t storeFlags) {
    const int64_t each = Repository_GetPieceCost(pieceSize, storeFlags);
    if (each > budget)
        return 0;
    return static_cast<int32_t>(std::clamp<int64_t>(budget / each, 1, std::max(wanted, 1)));
}

int64_t Repository_GetPieceMemoryLimit(Repository *repository) {
    int64_t budget = 0;
    if (repository->global != nullptr &&
        Dictionary_GetInt64ByPath(repository->global, REPOSITORY_PIECE_MEMORY_KEY, &budget))
        return std::max<int64_t>(budget, 0);
    return REPOSITORY_PIECE_MEMORY_LIMIT;
}

void Repository_RefusePieceSize(Repository *repository, const std::string &url, int64_t pieceSize, int64_t budget,
                                int64_t cost) {
    const std::string subject = Output_Url(url);
    const bool buffer = cost == Repository_GetPieceBufferBytes(pieceSize);
    const std::string ending = "The metafile " + subject + " is refused: a piece of " + std::to_string(pieceSize) +
                               " bytes needs " + (buffer ? "a buffer of " : "buffers of ") + std::to_string(cost) +
                               " bytes" + (buffer ? "" : " to decode") + ", over the memory budget of " + std::to_string(budget) +
                               " bytes for the pieces in flight (" + REPOSITORY_PIECE_MEMORY_KEY + ")";
    double next = 0;
    RepositoryPolicy(repository, RepositoryErrorSource_MetaFileRemote, -1, 0, STORAGE_METHOD_GET, WebError_SizeLimit, 0,
                     &next, subject, ending);
}
