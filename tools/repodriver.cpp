// Drives the content repository's modules from outside, for tests and fixture checks: repodriver metafile FILE... |
// repodriver vcdiff DELTA SOURCE OUT [--capacity N] | repodriver vcdiff --list FILE [--capacity N] |
// repodriver piece --metafile M --index I --flags F [--password P] BODY OUT |
// repodriver copy --metafile M [--from CONN] --to CONN [--password P] (without a source: completion alone).
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagefile.h"
#include "base/storagefilepiece.h"
#include "base/storagememory.h"
#include "base/storagerequest.h"
#include "base/vcdiffdecoder.h"
#include "core/asyncfile.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "net/challenge.h"

namespace {

constexpr uint64_t kDefaultCapacity = 64ull * 1024 * 1024;

int Usage() {
    fprintf(stderr, "usage: repodriver metafile FILE...\n"
                    "       repodriver vcdiff DELTA SOURCE OUT [--capacity N]\n"
                    "       repodriver vcdiff --list FILE [--capacity N]   (lines of DELTA<tab>SOURCE<tab>OUT)\n"
                    "       repodriver piece --metafile M --index I --flags F [--password P] BODY OUT\n"
                    "       repodriver copy --metafile M [--from CONN] --to CONN [--password P]\n"
                    "(CONN: a connection dictionary as JSON text or the path of a file holding one; without\n"
                    "--from only the target's files are completed)\n");
    return 2;
}

bool ReadWhole(const char *path, std::vector<uint8_t> *bytes) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "repodriver: %s: %s\n", path, strerror(errno));
        return false;
    }
    uint8_t block[65536];
    size_t count;
    while ((count = fread(block, 1, sizeof block, file)) > 0)
        bytes->insert(bytes->end(), block, block + count);
    bool ok = !ferror(file);
    fclose(file);
    if (!ok)
        fprintf(stderr, "repodriver: %s: read error\n", path);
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
        printf("{\"error\": %d, \"extra\": %d}\n", code, extra);
        MetaFile_Destroy(&metafile);
        return false;
    }
    const FileList *files = MetaFile_GetFiles(metafile);
    const PieceList *pieces = MetaFile_GetPieceList(metafile);
    std::string lengths;
    for (int32_t i = 0; i < MetaFile_GetPieceDataLengthCount(metafile); i++)
        lengths += (i ? ", " : "") + std::to_string(MetaFile_GetPieceDataLength(metafile, i));
    printf("{\"id\": %s, \"totalLength\": %lld, \"totalPadding\": %lld, \"pieceSize\": %d, \"algorithm\": %s, "
           "\"hashPadding\": %s, \"pieceCount\": %d, \"pieceDataLengths\": [%s]}\n",
           JsonString(MetaFile_GetId(metafile)).c_str(), (long long)files->TotalLength, (long long)files->TotalPadding,
           pieces->PieceSize, JsonString(pieces->Algorithm).c_str(), pieces->HashPadding ? "true" : "false",
           pieces->Count, lengths.c_str());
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

// Decodes one delta against its source into the target buffer and writes the result; false after a message.
bool DecodeOne(VCDiffDecoder *decoder, const std::string &deltaPath, const std::string &sourcePath,
               const std::string &outPath, uint8_t *target, uint64_t capacity) {
    std::vector<uint8_t> delta, source;
    if (!ReadWhole(deltaPath.c_str(), &delta) || !ReadWhole(sourcePath.c_str(), &source))
        return false;
    if (delta.size() > UINT32_MAX || source.size() > UINT32_MAX) {
        fprintf(stderr, "repodriver: %s: input too large\n", deltaPath.c_str());
        return false;
    }
    VCDiffDecoder_SetInput(decoder, delta.data(), (uint32_t)delta.size());
    VCDiffDecoder_SetSource(decoder, source.data(), (uint32_t)source.size());
    uint64_t position = 0;
    if (!VCDiffDecoder_ReadWindow(decoder) || !VCDiffDecoder_Decode(decoder, target, capacity, &position)) {
        fprintf(stderr, "repodriver: %s: delta refused\n", deltaPath.c_str());
        return false;
    }
    FILE *out = fopen(outPath.c_str(), "wb");
    bool written = out != nullptr && fwrite(target, 1, position, out) == position;
    if (out != nullptr && fclose(out) != 0)
        written = false;
    if (!written)
        fprintf(stderr, "repodriver: %s: cannot write\n", outPath.c_str());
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
                fprintf(stderr, "repodriver: %s: a line without three tab-separated paths\n", path);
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
        fprintf(stderr, "repodriver: no memory for a target of %llu bytes\n", (unsigned long long)capacity);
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
    const char *password = nullptr;
    bool done = false;
    int32_t error = 0;
    int32_t detail = 0;
};

// Answers each password request with the given password, and cancels one that reports the last one refused.
bool AnswerChallenge(void *user, const char *, const char *, const char *target, Dictionary *info) {
    auto *run = static_cast<PieceRun *>(user);
    bool failed = false;
    Dictionary_GetBooleanByKey(info, CHALLENGE_KEY_FAILED, &failed);
    Dictionary *answer = Dictionary_Create();
    if (failed || run->password == nullptr)
        Dictionary_SetBooleanByKey(answer, CHALLENGE_KEY_CANCEL, true);
    else
        Dictionary_SetStringByKey(answer, CHALLENGE_KEY_PASSWORD, run->password);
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
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

// The modules a storage runs on, with password requests answered from the run.
void StartModules(PieceRun *run) {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    AsyncFile_Initialize();
    NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, run, AnswerChallenge);
}

void StopModules(PieceRun *run) {
    NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, run, AnswerChallenge);
    AsyncFile_Shutdown();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
}

MetaFile *LoadMetaFile(const char *path) {
    std::vector<uint8_t> document;
    if (!ReadWhole(path, &document))
        return nullptr;
    MetaFile *metafile = MetaFile_Create();
    if (!MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size())) {
        int32_t code, extra;
        MetaFile_GetError(metafile, &code, &extra);
        fprintf(stderr, "repodriver: %s: metafile refused (%d, %d)\n", path, code, extra);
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
            run.password = argv[++i];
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
        fprintf(stderr, "repodriver: piece %d cannot be read with flags %s\n", index, flags);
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
            fprintf(stderr, "repodriver: %s: cannot write\n", paths[1]);
        StorageRequest_ReleaseBuffer(request, &bytes);
    } else if (started) {
        printf("{\"error\": %d, \"detail\": %d}\n", run.error, run.detail);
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
    fprintf(stderr, "repodriver: %s: not a connection dictionary\n", argument);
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
    return global;
}

int RunCopy(int argc, char **argv) {
    const char *metafilePath = nullptr, *from = nullptr, *to = nullptr;
    PieceRun run;
    for (int i = 2; i < argc; i++) {
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--metafile") == 0 && hasValue)
            metafilePath = argv[++i];
        else if (strcmp(argv[i], "--from") == 0 && hasValue)
            from = argv[++i];
        else if (strcmp(argv[i], "--to") == 0 && hasValue)
            to = argv[++i];
        else if (strcmp(argv[i], "--password") == 0 && hasValue)
            run.password = argv[++i];
        else
            return Usage();
    }
    if (metafilePath == nullptr || to == nullptr)
        return Usage();
    MetaFile *metafile = LoadMetaFile(metafilePath);
    if (metafile == nullptr)
        return 1;
    StartModules(&run);
    Storage_RegisterBackendOps(StorageKind::File, StorageFile_GetOps());
    Storage_RegisterBackendOps(StorageKind::FilePiece, StorageFilePiece_GetOps());
    Dictionary *global = DefaultConfiguration();
    Dictionary *roots[2] = {nullptr, nullptr};
    Dictionary *connections[2] = {from != nullptr ? LoadConnection(from, &roots[0]) : nullptr,
                                  LoadConnection(to, &roots[1])};
    Storage source, target;
    Storage_Init(&source);
    Storage_Init(&target);
    Storage_SetLogCallback(&source, nullptr, PrintStorageMessage);
    Storage_SetLogCallback(&target, nullptr, PrintStorageMessage);
    bool ready = (from == nullptr || connections[0] != nullptr) && connections[1] != nullptr &&
                 (from == nullptr || Storage_Configure(&source, global, connections[0], nullptr)) &&
                 Storage_Configure(&target, global, connections[1], nullptr);
    int64_t pieces = 0, files = 0, errors = 0;
    const int32_t count = MetaFile_GetPieceList(metafile)->Count;
    StorageRequest *request = StorageRequest_Create();
    StorageRequest_SetMetaFile(request, metafile);
    for (int32_t index = 0; ready && from != nullptr && index < count; index++) {
        StorageRequest_Reset(request);
        PieceRun step;
        if (!StorageRequest_AddPiece(request, index) || !StorageRequest_AllocateBuffer(request)) {
            errors++;
            continue;
        }
        Storage_Get(&source, request, nullptr, &step, PieceDone);
        WaitFor(&step.done);
        if (step.error == 0) {
            step.done = false;
            Storage_Put(&target, request, &step, PieceDone);
            WaitFor(&step.done);
        }
        if (step.error != 0) {
            fprintf(stderr, "repodriver: piece %d: (%d, %d)\n", index, step.error, step.detail);
            errors++;
            continue;
        }
        pieces++;
    }
    for (const FileListMember &file : ready ? MetaFile_GetFiles(metafile)->Entries : std::vector<FileListMember>{}) {
        PieceRun step;
        Storage_FileComplete(&target, &file, &step, PieceDone);
        WaitFor(&step.done);
        if (step.error != 0) {
            fprintf(stderr, "repodriver: file %s: (%d, %d)\n", file.Name.c_str(), step.error, step.detail);
            errors++;
        } else {
            files++;
        }
    }
    if (ready)
        printf("{\"pieces\": %lld, \"files\": %lld, \"errors\": %lld}\n", (long long)pieces, (long long)files,
               (long long)errors);
    Storage_Stop(&source);
    Storage_Stop(&target);
    Storage_Destroy(&source);
    Storage_Destroy(&target);
    StorageRequest_Free(&request);
    for (Dictionary *&root : roots)
        if (root != nullptr)
            Dictionary_Release(&root);
    Dictionary_Release(&global);
    MetaFile_Destroy(&metafile);
    StopModules(&run);
    return ready && errors == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "metafile") == 0)
        return RunMetaFiles(argc, argv);
    if (argc >= 4 && strcmp(argv[1], "vcdiff") == 0)
        return RunVCDiff(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "piece") == 0)
        return RunPiece(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "copy") == 0)
        return RunCopy(argc, argv);
    return Usage();
}
