// Drives the content repository's modules from outside, for tests and fixture checks: repodriver metafile FILE... |
// repodriver vcdiff DELTA SOURCE OUT [--capacity N] | repodriver vcdiff --list FILE [--capacity N] |
// repodriver piece --metafile M --index I --flags F [--password P] BODY OUT |
// repodriver copy --metafile M [--from CONN] --to CONN [--pending CONN] [--installed-metafile M1] [--clean]
// [--password P] [--verbose] [--requests N] [--no-authenticate | --key KEYSET] (without a source: the pieces in place
// are checked and the files completed; M and M1 may be http(s) URLs, signed documents checked against a JSON Web Key
// Set file unless --no-authenticate reads them unsigned; N pieces at most are under way at once, 12 by default) |
// repodriver sync CONFIG [--global FILE] [--password P]... [--no-authenticate] [--key KEY] [--refresh-only | --erase]
// [--stop-after N] [--timeout S] [--macro NAME=VALUE]... [--repair] [--stall S] [--stall-timeout S] [--skip-idle S]
// [--verbose]
// (a repository configured from CONFIG run on an owner thread of its own: Refresh, then Synchronize; or Erase alone;
// stopped once N pieces are written, exit 3; prints its status, and keeps a progress line on a terminal).
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/metafile.h"
#include "base/repository.h"
#include "base/storage.h"
#include "base/storagecleanup.h"
#include "base/storagecopy.h"
#include "base/storagedelta.h"
#include "base/storagefile.h"
#include "base/storagefilepiece.h"
#include "base/storagehttp.h"
#include "base/storagehttppiece.h"
#include "base/storagememory.h"
#include "base/storagerequest.h"
#include "base/vcdiffdecoder.h"
#include "core/asyncfile.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/path.h"
#include "core/programargs.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "core/strformat.h"
#include "core/thread.h"
#include "crypto/certstorei.h"
#include "crypto/certstorejwks.h"
#include "net/asynchttp.h"
#include "net/challenge.h"
#include "net/url.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "net/webrequest.h"

namespace {

constexpr uint64_t kDefaultCapacity = 64ull * 1024 * 1024;

constexpr ProgramArgs kProgram = {
    "repodriver",
    "usage: repodriver metafile FILE...\n"
    "       repodriver vcdiff DELTA SOURCE OUT [--capacity N]\n"
    "       repodriver vcdiff --list FILE [--capacity N]   (lines of DELTA<tab>SOURCE<tab>OUT)\n"
    "       repodriver piece --metafile M --index I --flags F [--password P] BODY OUT\n"
    "       repodriver copy --metafile M [--from CONN] --to CONN [--pending CONN]\n"
    "                       [--installed-metafile M1] [--clean] [--password P] [--verbose] [--requests N]\n"
    "                       [--no-authenticate | --key KEYSET]\n"
    "       repodriver sync CONFIG [--refresh-only | --erase] [--stop-after N] [--global FILE]\n"
    "                       [--password P]... [--no-authenticate | --key KEYSET] [--timeout S]\n"
    "                       [--macro NAME=VALUE]... [--repair] [--stall S] [--stall-timeout S]\n"
    "                       [--skip-idle S] [--verbose]\n"
    "(CONN: a connection dictionary as JSON text or the path of a file holding one, of type file,\n"
    "filePiece, http or httpPiece; M and M1 may be URLs of documents signed by a key of the JSON Web Key\n"
    "Set file KEYSET, or read unsigned with --no-authenticate; without\n"
    "--from only the target's files are completed; M1 is the build now in --to, whose files the\n"
    "new build lacks --clean erases afterwards; --verbose writes what became of each piece to\n"
    "stderr; --requests N (1 to 12, default 12) limits the pieces under way at once; the status of\n"
    "the copies, clean-ups and delta source goes to stdout as JSON; sync runs a repository configured\n"
    "from the JSON dictionary CONFIG, with the global defaults merged with FILE, on a thread of its own\n"
    "until its phases end, and prints its status as JSON: exit 0 when they ended without a\n"
    "configuration error, stall time-out, time-out (S seconds, default 60) or a failure that no\n"
    "repetition mends (a refused name, a missing or forbidden remote item, a refused password or\n"
    "connection, a full disk after its attempts: printed as \"repodriver: failed: CAUSE (FILE or URL)\"),\n"
    "3 when --stop-after stopped it; each --password is offered in turn, the next after a refusal;\n"
    "{NAME} in fetched documents reads VALUE; --repair neither masks the pieces in place nor takes the update "
    "path;\n"
    "--stall S: no byte moving for S seconds (default 30) stalls the run, and a transfer silent that\n"
    "long is given up and tried again as the error policy says, as under a repository task's stall\n"
    "time; a stall ends the run only once the run has been stalled for the --stall-timeout in all;\n"
    "--skip-idle S: each full second the run spends with no request under way moves the run's clock\n"
    "S seconds ahead, so that the error policy's waits pass without being waited out; --verbose writes the\n"
    "repository's own detail lines to stderr beside the progress line)\n"};

// The command line, for the refusal of arguments that do not fit.
int gArgc = 0;
const char *const *gArgv = nullptr;

int Usage() {
    return ProgramArgs_Refuse(kProgram, gArgc, gArgv);
}

// Reads the whole file into the buffer: a regular file straight into a buffer of its size, anything else (a pipe)
// in steps that double.
bool ReadWhole(const char *path, std::vector<uint8_t> *bytes) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        Output_Error("repodriver: %s: %s\n", path, strerror(errno));
        return false;
    }
    struct stat info;
    size_t step = 65536;
    // One byte more than the size, so that the first read already sees the end.
    if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode))
        step = (size_t)info.st_size + 1;
    size_t used = bytes->size();
    for (;;) {
        bytes->resize(used + step);
        const size_t count = fread(bytes->data() + used, 1, step, file);
        used += count;
        if (count < step)
            break;
        step = used;
    }
    bytes->resize(used);
    bool ok = !ferror(file);
    fclose(file);
    if (!ok)
        Output_Error("repodriver: %s: read error\n", path);
    return ok;
}

std::string JsonString(const char *text) {
    if (text == nullptr)
        return "null";
    std::string out = "\"";
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// Prints the geometry of one metafile as a JSON line, or the error pair; false when it does not load.
bool PrintMetaFile(const char *path) {
    std::vector<uint8_t> body;
    if (!ReadWhole(path, &body))
        return false;
    MetaFile *metafile = MetaFile_Create();
    bool ok = MetaFile_LoadBuffer(metafile, body.data(), (int64_t)body.size());
    if (!ok) {
        int32_t code, extra;
        MetaFile_GetError(metafile, &code, &extra);
        Output_Message("{\"error\": %d, \"extra\": %d}\n", code, extra);
        MetaFile_Destroy(&metafile);
        return false;
    }
    const FileList *files = MetaFile_GetFiles(metafile);
    const PieceList *pieces = MetaFile_GetPieceList(metafile);
    std::string lengths;
    for (int32_t i = 0; i < MetaFile_GetPieceDataLengthCount(metafile); i++)
        lengths += (i ? ", " : "") + std::to_string(MetaFile_GetPieceDataLength(metafile, i));
    // The geometry is a document the caller parses, a payload of its own: masked, never cut as a message line is.
    const std::string line = Output_Masked(
        Str_Format("{\"id\": %s, \"totalLength\": %lld, \"totalPadding\": %lld, \"pieceSize\": %d, \"algorithm\": %s, "
                   "\"hashPadding\": %s, \"pieceCount\": %d, \"pieceDataLengths\": [%s]}\n",
                   JsonString(MetaFile_GetId(metafile)).c_str(), (long long)files->TotalLength,
                   (long long)files->TotalPadding, pieces->PieceSize, JsonString(pieces->Algorithm).c_str(),
                   pieces->HashPadding ? "true" : "false", pieces->Count, lengths.c_str()));
    Output_Payload(line.data(), line.size());
    MetaFile_Destroy(&metafile);
    return true;
}

// Every file is read, one line each, so that one run checks a whole set of fixtures.
int RunMetaFiles(int argc, char **argv) {
    int status = 0;
    for (int i = 2; i < argc; i++)
        if (!PrintMetaFile(argv[i]))
            status = 1;
    return status;
}

// A file's bytes for reading: a regular file mapped (no copy, no zero-filled buffer), anything else read whole.
class InputBytes {
public:
    InputBytes() = default;
    InputBytes(const InputBytes &) = delete;
    InputBytes &operator=(const InputBytes &) = delete;
    ~InputBytes() {
        if (mapped_ != nullptr)
            munmap(mapped_, size_);
    }
    bool Open(const char *path) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        struct stat info;
        if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            void *mapped = mmap(nullptr, (size_t)info.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                close(fd);
                madvise(mapped, (size_t)info.st_size, MADV_SEQUENTIAL);
                mapped_ = mapped;
                size_ = (size_t)info.st_size;
                return true;
            }
        }
        if (fd >= 0)
            close(fd);
        return ReadWhole(path, &read_);
    }
    const uint8_t *Data() const { return mapped_ != nullptr ? static_cast<const uint8_t *>(mapped_) : read_.data(); }
    size_t Size() const { return mapped_ != nullptr ? size_ : read_.size(); }

private:
    void *mapped_ = nullptr;
    size_t size_ = 0;
    std::vector<uint8_t> read_;
};

// Decodes one delta against its source into the target buffer and writes the result; false after a message.
bool DecodeOne(VCDiffDecoder *decoder, const std::string &deltaPath, const std::string &sourcePath,
               const std::string &outPath, uint8_t *target, uint64_t capacity) {
    InputBytes delta, source;
    if (!delta.Open(deltaPath.c_str()) || !source.Open(sourcePath.c_str()))
        return false;
    if (delta.Size() > UINT32_MAX || source.Size() > UINT32_MAX) {
        Output_Error("repodriver: %s: input too large\n", deltaPath.c_str());
        return false;
    }
    VCDiffDecoder_SetInput(decoder, delta.Data(), (uint32_t)delta.Size());
    VCDiffDecoder_SetSource(decoder, source.Data(), (uint32_t)source.Size());
    uint64_t position = 0;
    if (!VCDiffDecoder_ReadWindow(decoder) || !VCDiffDecoder_Decode(decoder, target, capacity, &position)) {
        Output_Error("repodriver: %s: delta refused\n", deltaPath.c_str());
        return false;
    }
    FILE *out = fopen(outPath.c_str(), "wb");
    bool written = out != nullptr && fwrite(target, 1, position, out) == position;
    if (out != nullptr && fclose(out) != 0)
        written = false;
    if (!written)
        Output_Error("repodriver: %s: cannot write\n", outPath.c_str());
    return written;
}

// The jobs of a list file: one a line, DELTA, SOURCE and OUT separated by tabs.
bool ReadJobList(const char *path, std::vector<std::array<std::string, 3>> *jobs) {
    std::vector<uint8_t> text;
    if (!ReadWhole(path, &text))
        return false;
    std::string_view rest(reinterpret_cast<const char *>(text.data()), text.size());
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty())
            continue;
        std::array<std::string, 3> job;
        for (int field = 0; field < 3; field++) {
            size_t tab = line.find('\t');
            if ((field < 2) == (tab == std::string_view::npos)) {
                Output_Error("repodriver: %s: a line without three tab-separated paths\n", path);
                return false;
            }
            job[field] = std::string(line.substr(0, tab));
            line = field < 2 ? line.substr(tab + 1) : std::string_view();
        }
        jobs->push_back(std::move(job));
    }
    return true;
}

int RunVCDiff(int argc, char **argv) {
    uint64_t capacity = kDefaultCapacity;
    int fixed = argc;
    if (argc >= 6 && strcmp(argv[argc - 2], "--capacity") == 0) {
        char *end = nullptr;
        capacity = strtoull(argv[argc - 1], &end, 10);
        if (end == argv[argc - 1] || *end != '\0')
            return Usage();
        fixed = argc - 2;
    }
    std::vector<std::array<std::string, 3>> jobs;
    if (fixed == 4 && strcmp(argv[2], "--list") == 0) {
        if (!ReadJobList(argv[3], &jobs))
            return 1;
    } else if (fixed == 5) {
        jobs.push_back({argv[2], argv[3], argv[4]});
    } else {
        return Usage();
    }
    // Left uninitialised: only the decoded bytes are touched, so a large capacity costs no page it does not use.
    std::unique_ptr<uint8_t[]> target(new (std::nothrow) uint8_t[capacity > 0 ? capacity : 1]);
    if (target == nullptr) {
        Output_Error("repodriver: no memory for a target of %llu bytes\n", (unsigned long long)capacity);
        return 1;
    }
    VCDiffDecoder *decoder = VCDiffDecoder_Create();
    int status = 0;
    for (const auto &job : jobs)
        if (!DecodeOne(decoder, job[0], job[1], job[2], target.get(), capacity))
            status = 1;
    Class_Release(reinterpret_cast<void **>(&decoder));
    return status;
}

struct PieceRun {
    // The passwords to offer, in turn: each refusal moves on to the next; none left, the request is cancelled.
    std::vector<const char *> passwords;
    size_t password = 0;
    bool done = false;
    int32_t error = 0;
    int32_t detail = 0;
};

// Answers each password request with the current password; a request that reports it refused gets the next one, and
// once none is left the request is cancelled. A web server's or proxy's challenge is cancelled at once: the tool has
// no credentials for it, and the answer names the filter, which the web pool reads before it takes any.
bool AnswerChallenge(void *user, const char *, const char *, const char *target, Dictionary *info) {
    auto *run = static_cast<PieceRun *>(user);
    bool failed = false;
    const char *filter = nullptr;
    Dictionary_GetBooleanByKey(info, CHALLENGE_KEY_FAILED, &failed);
    Dictionary_GetStringByKey(info, CHALLENGE_KEY_FILTER, &filter);
    const bool store = filter == nullptr || strcmp(filter, CHALLENGE_FILTER_STORAGE_DECRYPT) == 0;
    if (store && failed && run->password < run->passwords.size())
        run->password++;
    Dictionary *answer = Dictionary_Create();
    if (filter != nullptr)
        Dictionary_SetStringByKey(answer, CHALLENGE_KEY_FILTER, filter);
    if (!store || run->password >= run->passwords.size())
        Dictionary_SetBooleanByKey(answer, CHALLENGE_KEY_CANCEL, true);
    else
        Dictionary_SetStringByKey(answer, CHALLENGE_KEY_PASSWORD, run->passwords[run->password]);
    NotificationCenter_Fire(CHALLENGE_SENDER, CHALLENGE_RESPONSE, target, answer);
    Dictionary_Release(&answer);
    return true;
}

bool PieceDone(StorageOperations *, void *user, StorageRequest *, int32_t error, int32_t detail) {
    auto *run = static_cast<PieceRun *>(user);
    run->done = true;
    run->error = error;
    run->detail = detail;
    return true;
}

void PrintStorageMessage(void *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Output_ErrorV(format, args);
    va_end(args);
}

// The modules a storage runs on, with password requests answered from the run.
void StartModules(PieceRun *run) {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    AsyncFile_Initialize();
    WebGet_Init();
    NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, run, AnswerChallenge);
}

void StopModules(PieceRun *run) {
    NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, run, AnswerChallenge);
    if (WebPool *pool = WebPool_Peek(); pool != nullptr) {
        WebPool::Shutdown(pool);
        while (!EventQueue_Flush(nullptr)) {
        }
    }
    WebGet_Shutdown();
    AsyncFile_Shutdown();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
}

// A store of the keys of a JSON Web Key Set file; null with a line on standard error when it cannot be read.
CertStoreInterface *LoadKeySet(const char *path) {
    std::vector<uint8_t> bytes;
    if (!ReadWhole(path, &bytes))
        return nullptr;
    Dictionary *keys = Dictionary_Create();
    Json json;
    Json_Init(&json, keys, false);
    CertStoreInterface *store = nullptr;
    if (Json_ParseText(&json, std::string_view((const char *)bytes.data(), bytes.size()))) {
        CertStoreJWKS *set = CertStoreJWKS_Create();
        if (CertStoreJWKS_SetKeys(set, keys))
            store = CertStoreJWKS_GetInterface(set);
        CertStoreJWKS_Release(&set);
    }
    Dictionary_Release(&keys);
    if (store == nullptr)
        Output_Error("repodriver: %s: not a key set\n", path);
    return store;
}

// The body of a web document through one pooled request; false with a line on standard error when it failed.
bool FetchWhole(const char *url, std::vector<uint8_t> *bytes) {
    WebRequest *request = nullptr;
    (*WebRequest_GetFactory())(&request, "repodriver", nullptr, nullptr);
    WebRequest_SetUrl(request, url);
    bool ok = request->ops->Start(request);
    while (ok && !WebRequest_IsDone(request)) {
        if (EventQueue_Flush(nullptr) && !WebRequest_IsDone(request))
            Thread_Sleep(1000);
    }
    int32_t code = 0, extra = 0;
    WebRequest_GetError(request, &code, &extra);
    const int32_t status = WebRequest_GetStatusCode(request);
    ok = ok && code == 0 && status >= 200 && status <= 299 && WebRequest_GetResponseBody(request) != nullptr;
    if (ok)
        *bytes = *WebRequest_GetResponseBody(request);
    else
        Output_Error("repodriver: %s: fetch failed (status %d, error %d, %d): %s\n", Output_Url(url).c_str(), status,
                     code, extra, Repository_DescribeError(code != 0 ? code : status, extra).c_str());
    request->ops->Delete(request, 1);
    return ok;
}

// A signed web document (a JSON Web Signature checked against the store, its claims' times included), written back
// out as JSON text; false with a line on standard error when the fetch or the check failed.
bool FetchSigned(const char *url, CertStoreInterface *store, std::vector<uint8_t> *bytes) {
    AsyncHTTP fetch;
    AsyncHTTP_Create(&fetch);
    AsyncHTTP_SetFormat(&fetch, ASYNCHTTP_FORMAT_JSON);
    AsyncHTTP_SetCertStore(&fetch, store);
    bool ok = AsyncHTTP_Start(&fetch, url, true);
    while (ok && AsyncHTTP_IsBusy(&fetch)) {
        if (EventQueue_Flush(nullptr) && AsyncHTTP_IsBusy(&fetch))
            Thread_Sleep(1000);
    }
    int32_t code = 0, extra = 0;
    AsyncHTTP_GetError(&fetch, &code, &extra);
    ok = ok && code == 0;
    if (ok) {
        Json json;
        Json_Init(&json, AsyncHTTP_GetResult(&fetch), true);
        std::ostringstream text;
        Json_WriteToOutputStream(text, &json);
        const std::string written = text.str();
        bytes->assign(written.begin(), written.end());
    } else {
        Output_Error("repodriver: %s: signed fetch failed (%d, %d): %s\n", Output_Url(url).c_str(), code, extra,
                     Repository_DescribeError(code, extra).c_str());
    }
    AsyncHTTP_Reset(&fetch, true);
    AsyncHTTP_Destroy(&fetch);
    return ok;
}

// How metafiles named by URL are read: unsigned, or signed and checked against the key store.
struct DocumentCheck {
    bool authenticate = true;
    CertStoreInterface *store = nullptr;
};

// The storage kinds a copy or a sync may name: files, piece files and both HTTP forms.
void RegisterStorageKinds() {
    Storage_RegisterBackendOps(StorageKind::File, StorageFile_GetOps());
    Storage_RegisterBackendOps(StorageKind::FilePiece, StorageFilePiece_GetOps());
    Storage_RegisterBackendOps(StorageKind::HTTP, StorageHTTP_GetOps());
    Storage_RegisterBackendOps(StorageKind::HTTPPiece, StorageHTTPPiece_GetOps());
}

MetaFile *LoadMetaFile(const char *path, const DocumentCheck *check = nullptr) {
    std::vector<uint8_t> document;
    const bool web = URL_HasProtocol(path, "http") || URL_HasProtocol(path, "https");
    if (web && check != nullptr && check->authenticate && check->store == nullptr) {
        Output_Error("repodriver: %s: a metafile URL needs --key KEYSET or --no-authenticate\n",
                     Output_Url(path).c_str());
        return nullptr;
    }
    const bool fetched = !web                                      ? ReadWhole(path, &document)
                         : check != nullptr && check->authenticate ? FetchSigned(path, check->store, &document)
                                                                   : FetchWhole(path, &document);
    if (!fetched)
        return nullptr;
    MetaFile *metafile = MetaFile_Create();
    if (!MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size())) {
        int32_t code, extra;
        MetaFile_GetError(metafile, &code, &extra);
        Output_Error("repodriver: %s: metafile refused (%d, %d): %s\n", web ? Output_Url(path).c_str() : path, code,
                     extra, Repository_DescribeError(code, extra).c_str());
        MetaFile_Destroy(&metafile);
    }
    return metafile;
}

void WaitFor(const bool *done) {
    while (!*done) {
        if (EventQueue_Flush(nullptr) && !*done)
            Thread_Sleep(1000);
    }
}

int RunPiece(int argc, char **argv) {
    const char *metafilePath = nullptr, *flags = nullptr;
    PieceRun run;
    int32_t index = -1;
    std::vector<const char *> paths;
    for (int i = 2; i < argc; i++) {
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--metafile") == 0 && hasValue) {
            metafilePath = argv[++i];
        } else if (strcmp(argv[i], "--index") == 0 && hasValue) {
            char *end = nullptr;
            const long value = strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 0 || value > INT32_MAX)
                return Usage();
            index = (int32_t)value;
        } else if (strcmp(argv[i], "--flags") == 0 && hasValue) {
            flags = argv[++i];
        } else if (strcmp(argv[i], "--password") == 0 && hasValue) {
            run.passwords.push_back(argv[++i]);
        } else {
            paths.push_back(argv[i]);
        }
    }
    if (metafilePath == nullptr || flags == nullptr || index < 0 || paths.size() != 2)
        return Usage();
    std::vector<uint8_t> body;
    if (!ReadWhole(paths[0], &body))
        return 1;
    MetaFile *metafile = LoadMetaFile(metafilePath);
    if (metafile == nullptr)
        return 1;

    StartModules(&run);
    Storage_RegisterBackendOps(StorageKind::FilePiece, StorageMemory_GetOps());

    Dictionary *connection = Dictionary_Create();
    Dictionary_SetStringByKey(connection, "type", "filePiece");
    // A number is the flag byte, anything else a list of flag names.
    char *end = nullptr;
    const long number = strtol(flags, &end, 10);
    if (end != flags && *end == '\0')
        Dictionary_SetInt64ByKey(connection, "flags", number);
    else
        Dictionary_SetStringByKey(connection, "flags", flags);
    Storage storage;
    Storage_Init(&storage);
    Storage_SetLogCallback(&storage, nullptr, PrintStorageMessage);
    StorageRequest *request = StorageRequest_Create();
    StorageRequest_SetMetaFile(request, metafile);
    // A delta's source would be asked of the owner, who has none here: such a body ends with 501.
    StorageRequest_CreateSource(request);
    bool started = Storage_Configure(&storage, nullptr, connection, nullptr) &&
                   StorageRequest_AddPiece(request, index) && StorageRequest_AllocateBuffer(request);
    if (started)
        StorageMemory_SetBody(&storage, index, body.data(), body.size());
    if (started)
        started = Storage_Get(&storage, request, nullptr, &run, PieceDone);
    else
        Output_Error("repodriver: piece %d cannot be read with flags %s\n", index, flags);
    if (started)
        WaitFor(&run.done);
    int result = 1;
    if (started && run.error == 0) {
        uint8_t *bytes = StorageRequest_GetBuffer(request, 0);
        const size_t length = (size_t)StorageRequest_GetLength(request);
        FILE *out = fopen(paths[1], "wb");
        if (out != nullptr && fwrite(bytes, 1, length, out) == length && fclose(out) == 0)
            result = 0;
        else
            Output_Error("repodriver: %s: cannot write\n", paths[1]);
        StorageRequest_ReleaseBuffer(request, &bytes);
    } else if (started) {
        Output_Message("{\"error\": %d, \"detail\": %d}\n", run.error, run.detail);
    }
    Storage_Stop(&storage);
    Storage_Destroy(&storage);
    StorageRequest_Free(&request);
    Dictionary_Release(&connection);
    MetaFile_Destroy(&metafile);
    StopModules(&run);
    return result;
}

// A connection dictionary from JSON text (it begins with '{') or from the file at the path; null with a message.
// The connection lives inside *root, which the caller releases.
Dictionary *LoadConnection(const char *argument, Dictionary **root) {
    std::string text;
    if (argument[0] == '{') {
        text = argument;
    } else {
        std::vector<uint8_t> bytes;
        if (!ReadWhole(argument, &bytes))
            return nullptr;
        text.assign(bytes.begin(), bytes.end());
    }
    *root = Dictionary_Create();
    Json json;
    Json_Init(&json, *root, false);
    DictionaryItem *top = nullptr;
    Dictionary *connection = nullptr;
    if (Json_ParseText(&json, text) && json.error == 0 && Dictionary_GetFirstItem(*root, &top) &&
        Dictionary_GetItemType(*root, top) == DictionaryType_Dictionary &&
        Dictionary_GetItemChild(*root, top, &connection))
        return connection;
    Output_Error("repodriver: %s: not a connection dictionary\n", argument);
    return nullptr;
}

// The storage defaults of the global configuration, as the workflow application sets them.
Dictionary *DefaultConfiguration() {
    Dictionary *global = Dictionary_Create();
    Dictionary_SetInt64ByPath(global, "storage.requests", 12);
    Dictionary_SetStringByPath(global, STORAGE_DELTA_FORMAT_KEY, STORAGE_DEFAULT_DELTA_FORMAT);
    Dictionary_SetStringByPath(global, STORAGE_PIECE_FORMAT_KEY, STORAGE_DEFAULT_PIECE_FORMAT);
    Dictionary_SetStringByPath(global, "storage.partialExtension", ".vexelpartial");
    Dictionary_SetInt64ByPath(global, "storage.fileCompletes", 10);
    Dictionary_SetStringByPath(global, "storage.lockDirectory", "{moduleDirectory}_lock{pathSlash}");
    Dictionary_SetInt64ByPath(global, "storage.deltaCacheSize", 33554432);
    Dictionary_SetBooleanByPath(global, "storage.skipTimestamp", false);
    Dictionary_SetBooleanByPath(global, "storage.skipAttributes", false);
    Dictionary_SetBooleanByPath(global, "storage.selfUpdate", false);
    Dictionary_SetInt64ByPath(global, "alias.limitSize", REPOSITORY_DOCUMENT_LIMIT);
    Dictionary_SetInt64ByPath(global, "catalog.limitSize", REPOSITORY_DOCUMENT_LIMIT);
    Dictionary_SetInt64ByPath(global, "metafile.limitSize", REPOSITORY_DOCUMENT_LIMIT);
    return global;
}

// The most pieces a copy has under way at once.
constexpr int32_t kRequests = 12;

// One copy run: the storages, the two copies (the copy proper and, for deltas written into the pending storage, the
// apply copy), the clean-ups and the delta source, wired as the repository wires them.
struct CopyRun {
    Storage source, target, pending;
    bool hasSource = false, hasPending = false, verbose = false, failed = false;
    MetaFile *metafile = nullptr;
    MetaFile *installed = nullptr;
    StorageDelta *delta = nullptr;
    std::vector<StorageRequest *> requests, free;
    int64_t sourceReads = 0;
    int64_t errors = 0;
    int32_t requestCount = kRequests; // pieces under way at once, at most kRequests
};

constexpr int32_t kFileCompletes = 10;
// A piece or an erasure that failed this often gives the run up.
constexpr int32_t kErrorLimit = 6;

double BackOff(int32_t count) {
    return count < 1 ? 0 : std::min(0.05 * (1 << std::min(count, 5)), 1.0);
}

StorageRequest *TakeRequest(StorageCopy *, void *user) {
    auto *run = static_cast<CopyRun *>(user);
    if (run->free.empty())
        return nullptr;
    StorageRequest *request = run->free.back();
    run->free.pop_back();
    return request;
}

void GiveRequest(StorageCopy *, void *user, StorageRequest **request) {
    static_cast<CopyRun *>(user)->free.push_back(*request);
    *request = nullptr;
}

Storage *ChooseSource(StorageCopy *, void *user) {
    auto *run = static_cast<CopyRun *>(user);
    run->sourceReads++;
    return &run->source;
}

// Checks that find nothing are passed over; a failed delta is fetched whole next time; other failures put the piece
// back (reads) or retry (writes) after a short back-off, and too many of them give the run up.
int32_t AnswerCopyError(StorageCopy *copy, void *user, StorageRequest *request, int32_t source, int32_t index,
                        int32_t count, int32_t method, int32_t code, int32_t detail, double *resume) {
    auto *run = static_cast<CopyRun *>(user);
    if (method == STORAGE_METHOD_GET && (source == STORAGECOPY_SOURCE_TARGET || source == STORAGECOPY_SOURCE_PENDING))
        return STORAGE_RESPONSE_IGNORE;
    run->errors++;
    if (run->delta != nullptr)
        StorageDelta_ClearCache(run->delta);
    Output_Error("repodriver: piece %d: source %d, method %d: (%d, %d) %s\n", index, source, method, code, detail,
                 Repository_DescribeError(code, detail).c_str());
    if (count + 1 >= kErrorLimit) {
        run->failed = true;
        StorageCopy_Stop(copy);
        return STORAGE_RESPONSE_RESET;
    }
    *resume = Time_GetMonotonic() + BackOff(count + 1);
    if (request != nullptr && StorageRequest_IsDeltaAllowed(request))
        StorageRequest_SetDeltaAllowed(request, false);
    return method == STORAGE_METHOD_GET ? STORAGE_RESPONSE_RESET : STORAGE_RESPONSE_RETRY;
}

int32_t AnswerCleanupError(StorageCleanup *cleanup, void *user, int32_t count, int32_t index, int32_t code,
                           int32_t detail, double *resume) {
    auto *run = static_cast<CopyRun *>(user);
    run->errors++;
    Output_Error("repodriver: erasing item %d: (%d, %d) %s\n", index, code, detail,
                 Repository_DescribeError(code, detail).c_str());
    if (count + 1 >= kErrorLimit) {
        run->failed = true;
        StorageCleanup_Stop(cleanup);
    }
    *resume = Time_GetMonotonic() + BackOff(count + 1);
    return STORAGE_RESPONSE_RETRY;
}

void PrintCopyMessage(void *user, const char *format, ...) {
    if (!static_cast<CopyRun *>(user)->verbose)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The piece lines only: what was done with each piece.
    if (strncmp(text, "Piece ", 6) == 0) {
        Output_Error("%s\n", text);
        fflush(stderr);
    }
}

StorageCopy *MakeCopy(CopyRun *run, uint8_t flags, double fileWeight, double pieceWeight) {
    StorageCopy *copy = StorageCopy_Create();
    StorageCopy_SetLogCallback(copy, run, PrintCopyMessage);
    StorageCopy_SetTarget(copy, &run->target);
    StorageCopy_SetPending(copy, run->hasPending ? &run->pending : nullptr);
    StorageCopy_SetMetaFile(copy, run->metafile);
    StorageCopy_SetLocalMetaFile(copy, run->installed);
    StorageCopy_SetFlags(copy, flags);
    StorageCopy_SetFileCompletes(copy, kFileCompletes);
    StorageCopy_SetRequests(copy, run->requestCount);
    StorageCopy_SetFileWeight(copy, fileWeight);
    StorageCopy_SetPieceWeight(copy, pieceWeight);
    StorageCopy_SetErrorCallback(copy, run, AnswerCopyError);
    StorageCopy_SetSourceCallback(copy, run, ChooseSource);
    StorageCopy_SetRequestCallback(copy, run, TakeRequest);
    StorageCopy_SetReleaseCallback(copy, run, GiveRequest);
    return copy;
}

// Ticks until the work is done or given up, sleeping only when a tick started nothing and no event was waiting.
template <typename Tick, typename Done> void RunUntilDone(CopyRun *run, Tick tick, Done done) {
    while (!done() && !run->failed) {
        const size_t free = run->free.size();
        tick();
        if (EventQueue_Flush(nullptr) && run->free.size() >= free && !done())
            Thread_Sleep(1); // short: web transfers advance only in the flushes of this thread
    }
}

void RunCopyToEnd(CopyRun *run, StorageCopy *copy) {
    StorageCopy_Configure(copy);
    StorageCopy_Start(copy);
    RunUntilDone(
        run, [&] { StorageCopy_Tick(copy); }, [&] { return StorageCopy_IsDone(copy); });
}

void RunCleanupToEnd(CopyRun *run, StorageCleanup *cleanup) {
    StorageCleanup_Start(cleanup);
    RunUntilDone(
        run, [&] { StorageCleanup_Tick(cleanup); }, [&] { return StorageCleanup_IsDone(cleanup); });
}

StorageCleanup *MakeCleanup(CopyRun *run, Storage *storage, const MetaFile *cleaned, const MetaFile *kept) {
    StorageCleanup *cleanup = StorageCleanup_Create();
    StorageCleanup_SetStorage(cleanup, storage);
    StorageCleanup_SetMetaFile(cleanup, cleaned);
    StorageCleanup_SetKeepMetaFile(cleanup, kept);
    StorageCleanup_SetErrorCallback(cleanup, run, AnswerCleanupError);
    return cleanup;
}

// Waits for every operation of the storage to end, then destroys it.
void CloseStorage(Storage *storage) {
    Storage_Stop(storage);
    while (Storage_GetPendingRequests(storage) > 0) {
        if (EventQueue_Flush(nullptr))
            Thread_Sleep(10);
    }
    Storage_Destroy(storage);
}

int RunCopy(int argc, char **argv) {
    const char *metafilePath = nullptr, *installedPath = nullptr, *from = nullptr, *to = nullptr, *pending = nullptr;
    bool clean = false;
    PieceRun challenge;
    CopyRun run;
    DocumentCheck check;
    const char *keyPath = nullptr;
    for (int i = 2; i < argc; i++) {
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--metafile") == 0 && hasValue)
            metafilePath = argv[++i];
        else if (strcmp(argv[i], "--installed-metafile") == 0 && hasValue)
            installedPath = argv[++i];
        else if (strcmp(argv[i], "--from") == 0 && hasValue)
            from = argv[++i];
        else if (strcmp(argv[i], "--to") == 0 && hasValue)
            to = argv[++i];
        else if (strcmp(argv[i], "--pending") == 0 && hasValue)
            pending = argv[++i];
        else if (strcmp(argv[i], "--password") == 0 && hasValue)
            challenge.passwords.push_back(argv[++i]);
        else if (strcmp(argv[i], "--clean") == 0)
            clean = true;
        else if (strcmp(argv[i], "--verbose") == 0)
            run.verbose = true;
        else if (strcmp(argv[i], "--requests") == 0 && hasValue)
            run.requestCount = atoi(argv[++i]);
        else if (strcmp(argv[i], "--no-authenticate") == 0)
            check.authenticate = false;
        else if (strcmp(argv[i], "--key") == 0 && hasValue)
            keyPath = argv[++i];
        else
            return Usage();
    }
    if (metafilePath == nullptr || to == nullptr || run.requestCount < 1 || run.requestCount > kRequests)
        return Usage();
    StartModules(&challenge);
    if (keyPath != nullptr)
        check.store = LoadKeySet(keyPath);
    run.metafile = (keyPath == nullptr || check.store != nullptr) ? LoadMetaFile(metafilePath, &check) : nullptr;
    if (run.metafile == nullptr ||
        (installedPath != nullptr && (run.installed = LoadMetaFile(installedPath, &check)) == nullptr)) {
        MetaFile_Destroy(&run.metafile);
        if (check.store != nullptr)
            CertStoreInterface_Release(&check.store);
        StopModules(&challenge);
        return 1;
    }
    RegisterStorageKinds();
    Dictionary *global = DefaultConfiguration();
    Dictionary *roots[3] = {nullptr, nullptr, nullptr};
    Dictionary *connections[3] = {from != nullptr ? LoadConnection(from, &roots[0]) : nullptr,
                                  LoadConnection(to, &roots[1]),
                                  pending != nullptr ? LoadConnection(pending, &roots[2]) : nullptr};
    // A web source of pieces learns the installed build's id, as the repository tells it (empty without one).
    if (connections[0] != nullptr)
        Dictionary_SetStringByKey(connections[0], "source",
                                  run.installed != nullptr ? MetaFile_GetId(run.installed) : "");
    Storage_Init(&run.source);
    Storage_Init(&run.target);
    Storage_Init(&run.pending);
    run.hasSource = from != nullptr;
    run.hasPending = pending != nullptr;
    for (Storage *storage : {&run.source, &run.target, &run.pending})
        Storage_SetLogCallback(storage, nullptr, PrintStorageMessage);
    run.delta = StorageDelta_Create();
    StorageDelta_SetLogCallback(run.delta, nullptr, PrintStorageMessage);
    StorageDelta_SetSource(run.delta, &run.target);
    StorageDelta_SetMetaFile(run.delta, run.installed);

    // The copy flags as the repository derives them from its configuration.
    uint8_t flags = run.hasSource ? STORAGECOPY_DEFAULT_FLAGS : STORAGECOPY_FLAG_EXISTS;
    if (run.installed != nullptr)
        flags |= STORAGECOPY_FLAG_AUTO_MASK;
    uint32_t targetResult = 0, pendingResult = 0;
    bool ready = (!run.hasSource || connections[0] != nullptr) && connections[1] != nullptr &&
                 (!run.hasPending || connections[2] != nullptr) &&
                 (!run.hasSource || Storage_Configure(&run.source, global, connections[0], nullptr)) &&
                 Storage_Configure(&run.target, global, connections[1], &targetResult) &&
                 (!run.hasPending || Storage_Configure(&run.pending, global, connections[2], &pendingResult));
    bool apply = false;
    if (ready) {
        if (targetResult & 0x1)
            flags &= (uint8_t)~STORAGECOPY_FLAG_EXISTS; // nothing to find in an empty target
        if (run.hasPending && !(pendingResult & 0x1))
            flags |= STORAGECOPY_FLAG_PENDING;
        if (run.hasSource && run.installed == nullptr)
            Storage_SetFlags(&run.source, Storage_GetFlags(&run.source) & (uint8_t)~STORAGE_FLAG_VCDIFF);
        if (run.hasSource && (Storage_GetFlags(&run.source) & STORAGE_FLAG_VCDIFF)) {
            if (!run.hasPending) {
                Output_Error("repodriver: deltas need --pending\n");
                ready = false;
            } else if (!StorageDelta_Configure(run.delta, global, nullptr)) {
                ready = false;
            } else {
                Storage_SetDeltaSourceCallback(&run.source, run.delta, StorageDelta_OnDeltaSource);
                flags |= STORAGECOPY_FLAG_TO_PENDING | STORAGECOPY_FLAG_DELTA;
                apply = true;
            }
        }
    }
    for (int32_t i = 0; i < run.requestCount; i++)
        run.requests.push_back(StorageRequest_Create());
    run.free = run.requests;

    StorageCopy *copy = MakeCopy(&run, flags, 0.2, 0.8);
    StorageCopy *applyCopy = MakeCopy(&run, 0x0f, 0.4, 0.6);
    StorageCleanup *cleanLocal = nullptr, *cleanPending = nullptr;
    if (ready) {
        RunCopyToEnd(&run, copy);
        if (apply && !run.failed)
            RunCopyToEnd(&run, applyCopy);
        // The new build reaches the disk before anything of the old one is erased.
        int32_t commitError = 0;
        if (!run.failed && Storage_GetOps(&run.target) == StorageFile_GetOps() &&
            !StorageFile_Commit(&run.target, &commitError)) {
            Output_Error("repodriver: commit failed (%d): %s\n", commitError,
                         Repository_DescribeError(WebError_OS, commitError).c_str());
            run.failed = true;
        }
        if (clean && !run.failed && run.installed != nullptr) {
            cleanLocal = MakeCleanup(&run, &run.target, run.installed, run.metafile);
            RunCleanupToEnd(&run, cleanLocal);
        }
        if (clean && !run.failed && run.hasPending) {
            cleanPending = MakeCleanup(&run, &run.pending, run.metafile, nullptr);
            RunCleanupToEnd(&run, cleanPending);
        }
        // The document's one object is the first item of the root.
        Dictionary *root = Dictionary_Create();
        Dictionary *report = Dictionary_AddChildDictionary(root, nullptr, nullptr);
        StorageCopy_GetStatus(copy, Dictionary_AddChildDictionary(report, "copy", nullptr));
        if (apply)
            StorageCopy_GetStatus(applyCopy, Dictionary_AddChildDictionary(report, "apply", nullptr));
        if (cleanLocal != nullptr)
            StorageCleanup_GetStatus(cleanLocal, Dictionary_AddChildDictionary(report, "clean", nullptr));
        if (cleanPending != nullptr)
            StorageCleanup_GetStatus(cleanPending, Dictionary_AddChildDictionary(report, "cleanPending", nullptr));
        StorageDelta_GetStatus(run.delta, Dictionary_AddChildDictionary(report, "delta", nullptr));
        Dictionary_SetInt64ByKey(report, "sourceReads", run.sourceReads);
        Dictionary_SetInt64ByKey(report, "errors", run.errors);
        Json json;
        Json_Init(&json, root, false);
        Json_WriteToStandardOutput(&json);
        Dictionary_Release(&root);
    }
    StorageCopy_Stop(copy);
    StorageCopy_Stop(applyCopy);
    if (cleanLocal != nullptr)
        StorageCleanup_Stop(cleanLocal);
    if (cleanPending != nullptr)
        StorageCleanup_Stop(cleanPending);
    CloseStorage(&run.source);
    CloseStorage(&run.target);
    CloseStorage(&run.pending);
    StorageCleanup_Destroy(&cleanLocal);
    StorageCleanup_Destroy(&cleanPending);
    StorageCopy_Destroy(&copy);
    StorageCopy_Destroy(&applyCopy);
    StorageDelta_Destroy(&run.delta);
    for (StorageRequest *&request : run.requests)
        StorageRequest_Free(&request);
    for (Dictionary *&root : roots)
        if (root != nullptr)
            Dictionary_Release(&root);
    Dictionary_Release(&global);
    MetaFile_Destroy(&run.metafile);
    MetaFile_Destroy(&run.installed);
    if (check.store != nullptr)
        CertStoreInterface_Release(&check.store);
    StopModules(&challenge);
    return ready && !run.failed ? 0 : 1;
}

// The progress line of a sync whose standard error is a terminal: bytes and pieces of the build, the rate and the time
// left, redrawn in place; any other line written meanwhile takes its place first. Nothing at all elsewhere: a log
// that a program reads keeps its lines.
class ProgressLine {
public:
    void Enable(bool shown) { shown_ = shown; }

    // The copy's figures of the status; at most twice a second unless `last`, which ends the line.
    void Update(Dictionary *status, bool last) {
        int64_t total = 0, complete = 0, remaining = 0, pieces = 0, piecesDone = 0;
        if (!shown_ || !Dictionary_GetInt64ByPath(status, "copy.piecesTotal", &pieces) || pieces <= 0)
            return;
        const double now = Time_GetMonotonic();
        if (!last && now - drawn_ < kRedrawSeconds)
            return;
        Dictionary_GetInt64ByPath(status, "copy.bytesTotal", &total);
        Dictionary_GetInt64ByPath(status, "copy.bytesComplete", &complete);
        Dictionary_GetInt64ByPath(status, "copy.bytesRemaining", &remaining);
        Dictionary_GetInt64ByPath(status, "copy.piecesComplete", &piecesDone);
        // The rate over the last few seconds: a start's first pieces or a stall's pause fade out of it.
        if (sampled_ > 0 && now > sampled_) {
            const double rate = static_cast<double>(std::max<int64_t>(complete - sampledBytes_, 0)) / (now - sampled_);
            rate_ = rate_ < 0 ? rate : kSmoothing * rate_ + (1 - kSmoothing) * rate;
        }
        sampled_ = now;
        sampledBytes_ = complete;
        drawn_ = now;
        std::string line = Size(std::min(complete, total)) + " of " + Size(total) + ", " + std::to_string(piecesDone) +
                           " of " + std::to_string(pieces) + " pieces";
        if (rate_ >= 0)
            line += ", " + Size(static_cast<int64_t>(rate_)) + "/s";
        if (remaining <= 0)
            line += ", done";
        else if (rate_ > 0)
            line += ", " + Duration(static_cast<double>(remaining) / rate_) + " left";
        std::lock_guard<std::mutex> hold(lock_);
        Output_Progress(line, last);
        open_ = !last;
    }

    // Takes the line off the screen before another line is written there.
    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        if (open_)
            Output_Progress("", false);
        open_ = false;
    }

private:
    static constexpr double kRedrawSeconds = 0.5;
    static constexpr double kSmoothing = 0.7;

    static std::string Size(int64_t bytes) {
        static constexpr const char *kUnits[] = {"B", "KB", "MB", "GB", "TB"};
        double value = static_cast<double>(bytes);
        size_t unit = 0;
        while (value >= 1024 && unit + 1 < std::size(kUnits)) {
            value /= 1024;
            unit++;
        }
        char text[32];
        snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
        return text;
    }
    static std::string Duration(double seconds) {
        const int64_t whole = static_cast<int64_t>(seconds + 0.5);
        char text[32];
        if (whole < 60)
            snprintf(text, sizeof text, "%llds", static_cast<long long>(whole));
        else if (whole < 3600)
            snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(whole / 60),
                     static_cast<long long>(whole % 60));
        else
            snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(whole / 3600),
                     static_cast<long long>(whole / 60 % 60));
        return text;
    }

    bool shown_ = false;
    std::mutex lock_;
    bool open_ = false; // the line is on the screen without its line feed
    double drawn_ = 0, sampled_ = 0, rate_ = -1;
    int64_t sampledBytes_ = 0;
};

ProgressLine g_progress;

// One repository run: the repository on an owner thread of its own, the main thread pumping for it.
struct SyncRun {
    Repository *repository = nullptr;
    bool refreshOnly = false;
    bool erase = false;
    int64_t stopAfter = -1; // pieces written before the run is stopped; -1 never
    bool authenticate = true;
    bool repair = false; // no mask of the pieces in place and no update path, as a repair runs
    std::vector<std::pair<std::string, std::string>> macros; // expanded in every fetched document
    double deadline = 0;
    double stallTimeout = 0;   // seconds stalled in all that end the run; 0 never
    double skipIdle = 0;       // seconds the clock moves ahead for each idle second; 0 never
    bool showProgress = false; // standard error is a terminal
    bool verbose = false;      // the repository's detail lines on standard error
    // Written by the owner thread, read by the main thread after the join.
    bool refreshEnded = false, phaseEnded = false, stallTimedOut = false, timedOut = false, stoppedEarly = false;
    Dictionary *status = nullptr; // the document: its one object is the first item of the root
    Dictionary *report = nullptr;
    std::atomic<bool> finished{false};
};

// The run's clock under --skip-idle: the system's monotonic clock plus the idle time skipped. It moves ahead only
// while no request is under way, so that no transfer's silence limit sees the jump.
std::atomic<double> g_skipped{0};

double SkippingClock() {
    return Time_GetSystemMonotonic() + g_skipped.load();
}

bool AskAuthentication(Repository *, void *user, const char *, size_t) {
    return static_cast<SyncRun *>(user)->authenticate;
}

bool ResolveMacro(void *context, const char *name, char *, std::string &value) {
    for (const auto &[key, text] : static_cast<SyncRun *>(context)->macros)
        if (Str_EqualNoCase(key.c_str(), name)) {
            value += text;
            return true;
        }
    return false;
}

// A fetched document names the --macro values alone, never a value of this machine.
void ExpandDocument(Repository *, void *user, Dictionary *document) {
    Str_ExpandDictionaryResolverOnly(document, user, ResolveMacro);
}

void OnSyncState(Repository *repository, void *user, uint32_t oldFlags, uint32_t newFlags) {
    auto *run = static_cast<SyncRun *>(user);
    const uint32_t falling = oldFlags & ~newFlags;
    const uint32_t rising = newFlags & ~oldFlags;
    if ((falling & REPOSITORY_STATEFLAG_REFRESH) != 0) {
        run->refreshEnded = true;
        int32_t source = 0;
        Repository_GetLastError(repository, &source, nullptr, nullptr, nullptr, nullptr);
        if (run->refreshOnly || source == RepositoryErrorSource_Config || !Repository_GetFailure(repository).empty())
            Repository_Stop(repository);
        else
            Repository_SetSync(repository, true);
    }
    if ((falling & (REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_ERASE)) != 0) {
        run->phaseEnded = true;
        Repository_Stop(repository);
    }
    // A stall is reported and the run goes on: the error policy's next attempts may still bring the bytes.
    if (((rising | falling) & REPOSITORY_STATEFLAG_STALLED) != 0)
        g_progress.Clear();
    if ((rising & REPOSITORY_STATEFLAG_STALLED) != 0)
        Output_Error("repodriver: stalled\n");
    if ((falling & REPOSITORY_STATEFLAG_STALLED) != 0)
        Output_Error("repodriver: moving again\n");
}

// The owner thread: the calling order of a repository task, then ticks until the repository has stopped.
uint64_t RunRepositoryOwner(void *user) {
    auto *run = static_cast<SyncRun *>(user);
    Repository *repository = run->repository;
    Repository_SetOwnerThread(repository, Thread_GetCurrentId());
    EventQueue *queue = Thread_GetEventQueue(Thread_GetCurrentId());
    Repository_SetEventQueue(repository, queue);
    EventQueue_Release(&queue);
    Repository_SetStateChangeCallback(repository, run, OnSyncState);
    Repository_ResetStatistics(repository);
    Repository_SetRequireCatalog(repository, true);
    Repository_SetActive(repository, true);
    Repository_SetAllowUpdatePath(repository, !run->repair);
    Repository_SetAllowMask(repository, !run->repair);
    if (run->erase)
        Repository_SetErase(repository, true);
    else
        Repository_SetRefresh(repository, true);
    Dictionary *progress = Dictionary_Create();
    for (;;) {
        const double pumped = Time_GetMonotonic();
        // Short pumps while a terminal shows the progress, so that its line moves on (whole seconds under
        // --skip-idle, which counts idle seconds).
        if (!Repository_Pump(repository, run->showProgress && run->skipIdle <= 0 ? 250 : 1000))
            break;
        if (run->showProgress) {
            Repository_GetStatus(repository, progress);
            g_progress.Update(progress, false);
        }
        // A pump that slept its whole second with nothing under way waits only for a resume time to come.
        if (run->skipIdle > 0 && Time_GetMonotonic() - pumped >= 1 &&
            Repository_GetPendingRequestCount(repository) == 0)
            g_skipped.store(g_skipped.load() + run->skipIdle);
        if (run->stopAfter >= 0 && !run->stoppedEarly) {
            int64_t written = 0;
            Repository_GetStatus(repository, progress);
            Dictionary_GetInt64ByKey(progress, "piecesWritten", &written);
            if (written >= run->stopAfter) {
                run->stoppedEarly = true;
                Repository_Stop(repository);
            }
        }
        if (run->stallTimeout > 0 && !run->stallTimedOut &&
            Repository_GetFlagTime(repository, REPOSITORY_STATEFLAG_STALLED) > run->stallTimeout) {
            g_progress.Clear();
            Output_Error("repodriver: stalled for over %g seconds\n", run->stallTimeout);
            run->stallTimedOut = true;
            Repository_Stop(repository);
        }
        if (!run->timedOut && Time_GetMonotonic() >= run->deadline) {
            g_progress.Clear();
            Output_Error("repodriver: timed out\n");
            run->timedOut = true;
            Repository_Stop(repository);
        }
    }
    Dictionary_Release(&progress);
    Repository_GetStatus(repository, run->report);
    g_progress.Update(run->report, true);
    Repository_SetStateChangeCallback(repository, nullptr, nullptr);
    run->finished = true;
    Thread_Wake(Thread_GetMainId());
    return 0;
}

// The repository's detail lines (its debug log), written with --verbose only.
void PrintRepositoryLine(void *user, const char *format, ...) {
    if (user == nullptr)
        return;
    g_progress.Clear();
    std::string line = "repository: ";
    va_list args;
    va_start(args, format);
    Str_FormatAppendV(line, format, args);
    va_end(args);
    Output_ErrorText(line);
}

// The line for a document the configuration names by a file: URL that cannot be read, naming the file; "" when
// there is none. The repository would only try it again until the run times out.
std::string UnreadableFileDocument(Dictionary *configuration) {
    for (const char *key : {"alias", "catalog"}) {
        const char *url = nullptr;
        if (!Dictionary_GetStringByKey(configuration, key, &url) || url == nullptr || strncmp(url, "file:", 5) != 0)
            continue;
        const std::string path = File_PathFromUrl(url);
        if (path.empty())
            return std::string("repodriver: the ") + key + " " + url + " names no file\n";
        if (access(path.c_str(), R_OK) != 0)
            return std::string("repodriver: the ") + key + " " + url + " cannot be read: " + path + ": " +
                   strerror(errno) + "\n";
    }
    return {};
}

int RunSync(int argc, char **argv) {
    if (argc < 3)
        return Usage();
    const char *configPath = argv[2], *globalPath = nullptr, *keyPath = nullptr;
    PieceRun challenge;
    SyncRun run;
    double timeout = 60;
    double stall = 0; // the repository's own default
    for (int i = 3; i < argc; i++) {
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--global") == 0 && hasValue) {
            globalPath = argv[++i];
        } else if (strcmp(argv[i], "--password") == 0 && hasValue) {
            challenge.passwords.push_back(argv[++i]);
        } else if (strcmp(argv[i], "--key") == 0 && hasValue) {
            keyPath = argv[++i];
        } else if (strcmp(argv[i], "--no-authenticate") == 0) {
            run.authenticate = false;
        } else if (strcmp(argv[i], "--macro") == 0 && hasValue) {
            const char *text = argv[++i];
            const char *equals = strchr(text, '=');
            if (equals == nullptr || equals == text)
                return Usage();
            run.macros.emplace_back(std::string(text, equals), std::string(equals + 1));
        } else if (strcmp(argv[i], "--verbose") == 0) {
            run.verbose = true;
        } else if (strcmp(argv[i], "--repair") == 0) {
            run.repair = true;
        } else if (strcmp(argv[i], "--refresh-only") == 0) {
            run.refreshOnly = true;
        } else if (strcmp(argv[i], "--erase") == 0) {
            run.erase = true;
        } else if (strcmp(argv[i], "--stop-after") == 0 && hasValue) {
            char *end = nullptr;
            run.stopAfter = strtoll(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || run.stopAfter < 0)
                return Usage();
        } else if ((strcmp(argv[i], "--timeout") == 0 || strcmp(argv[i], "--stall") == 0 ||
                    strcmp(argv[i], "--stall-timeout") == 0 || strcmp(argv[i], "--skip-idle") == 0) &&
                   hasValue) {
            double &seconds = strcmp(argv[i], "--timeout") == 0         ? timeout
                              : strcmp(argv[i], "--stall") == 0         ? stall
                              : strcmp(argv[i], "--stall-timeout") == 0 ? run.stallTimeout
                                                                        : run.skipIdle;
            char *end = nullptr;
            seconds = strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !(seconds > 0))
                return Usage();
        } else {
            return Usage();
        }
    }
    if (run.refreshOnly && run.erase)
        return Usage();
    run.showProgress = isatty(STDERR_FILENO) == 1;
    g_progress.Enable(run.showProgress);
    StartModules(&challenge);
    RegisterStorageKinds();
    const TimeSource skipping = {SkippingClock, nullptr};
    if (run.skipIdle > 0)
        Time_SetSource(&skipping);
    Dictionary *configRoot = nullptr, *globalRoot = nullptr;
    Dictionary *configuration = LoadConnection(configPath, &configRoot);
    Dictionary *global = DefaultConfiguration();
    bool ready = configuration != nullptr;
    if (const std::string unreadable = ready ? UnreadableFileDocument(configuration) : std::string();
        !unreadable.empty()) {
        Output_ErrorText(unreadable);
        ready = false;
    }
    if (ready && globalPath != nullptr) {
        Dictionary *extra = LoadConnection(globalPath, &globalRoot);
        ready = extra != nullptr;
        if (ready)
            Dictionary_Merge(global, extra, DictionaryMerge_Overwrite);
    }
    CertStoreInterface *store = nullptr;
    if (ready && keyPath != nullptr) {
        store = LoadKeySet(keyPath);
        ready = store != nullptr;
    }
    int result = 1;
    if (ready) {
        run.repository = Repository_Create();
        Repository_SetLogCallback(run.repository, run.verbose ? &run : nullptr, PrintRepositoryLine);
        Repository_SetLimits(run.repository, global);
        if (stall > 0)
            Repository_SetStallTime(run.repository, stall);
        if (Repository_Configure(run.repository, configuration)) {
            Repository_SetAuthenticateCallback(run.repository, &run, AskAuthentication);
            if (!run.macros.empty())
                Repository_SetExpandCallback(run.repository, &run, ExpandDocument);
            if (store != nullptr)
                Repository_SetCertStore(run.repository, store);
            run.status = Dictionary_Create();
            run.report = Dictionary_AddChildDictionary(run.status, nullptr, nullptr);
            run.deadline = Time_GetMonotonic() + timeout;
            Thread *owner = nullptr;
            if (Thread_Create(&owner, &run, RunRepositoryOwner)) {
                // The main thread carries the web pool, the document fetches and the password requests.
                while (!run.finished.load()) {
                    if (EventQueue_Flush(nullptr) && !run.finished.load())
                        Thread_Sleep(100);
                }
                Thread_Join(-1, &owner);
                int32_t source = 0, code = 0, codeEx = 0;
                Repository_GetLastError(run.repository, &source, nullptr, nullptr, &code, &codeEx);
                const std::string failure = Repository_GetFailure(run.repository);
                Json json;
                Json_Init(&json, run.status, true);
                Json_WriteToStandardOutput(&json);
                const bool ended = run.refreshOnly ? run.refreshEnded : run.phaseEnded;
                if (run.stoppedEarly)
                    result = 3;
                else
                    result = ended && !run.stallTimedOut && !run.timedOut && source != RepositoryErrorSource_Config &&
                                     failure.empty()
                                 ? 0
                                 : 1;
                if (!failure.empty())
                    Output_Error("repodriver: failed: %s\n", failure.c_str());
                else if (result == 1 && code != 0)
                    Output_Error("repodriver: last error %d/%d %s: %s\n", code, codeEx,
                                 Repository_GetErrorSourceName(source), Repository_DescribeError(code, codeEx).c_str());
            }
            Dictionary_Release(&run.status);
        }
        Repository_SetLimits(run.repository, nullptr);
        Class_Release(&run.repository);
    }
    if (store != nullptr)
        CertStoreInterface_Release(&store);
    for (Dictionary *root : {configRoot, globalRoot})
        if (root != nullptr)
            Dictionary_Release(&root);
    Dictionary_Release(&global);
    StopModules(&challenge);
    return result;
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    gArgc = argc;
    gArgv = argv;
    if (argc >= 3 && strcmp(argv[1], "metafile") == 0)
        return RunMetaFiles(argc, argv);
    if (argc >= 4 && strcmp(argv[1], "vcdiff") == 0)
        return RunVCDiff(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "piece") == 0)
        return RunPiece(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "copy") == 0)
        return RunCopy(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "sync") == 0)
        return RunSync(argc, argv);
    return Usage();
}
