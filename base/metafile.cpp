// The metafile reader: every JSON value goes straight into the file entries, pad ranges and digest buffer as it
// arrives; completion lays the content out and refuses a geometry that later steps would cut into wrong pieces.
#include "base/metafile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <sstream>

#include "base/storage.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/str.h"

namespace {

constexpr size_t ID_KEPT = METAFILE_ID_SIZE - 1;

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && Str_EqualNNoCase(a.data(), b.data(), a.size());
}

// What atol makes of the text: leading blanks, a sign and digits; 0 without digits.
int64_t ParseLoose(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        at++;
    int64_t value = 0;
    if (at < text.size() && text[at] == '+')
        at++;
    Str_ReadDecimal(text.substr(at), INT64_MIN, INT64_MAX, &value);
    return value;
}

double ParseDouble(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        at++;
    double value = 0;
    std::from_chars(text.data() + at, text.data() + text.size(), value);
    return value;
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}


constexpr const char *kPieceSizeOutOfRange = "Piece size out of range";

// The JSON types a member may take, as bits of 1 << JsonMode.
constexpr uint32_t kText = 1u << JsonMode_String;
constexpr uint32_t kNumber = 1u << JsonMode_Number;
constexpr uint32_t kObject = 1u << JsonMode_Object;
constexpr uint32_t kList = 1u << JsonMode_Array;
constexpr uint32_t kScalar = kText | kNumber | (1u << JsonMode_Boolean);

struct MemberType {
    const char *name;
    uint32_t types;
};

// The members the reader takes, with the types each may have; any other member is left alone. A number may be
// written as text, whose digits are read.
constexpr uint32_t kDigits = kNumber | kText;
constexpr MemberType kTopMembers[] = {{"id", kText}, {"files", kList}, {"pad", kList}, {"pieces", kObject}};
constexpr MemberType kFileMembers[] = {{"name", kText},   {"link", kText}, {"mtime", kDigits},
                                       {"attr", kDigits}, {"pad", kDigits}, {"size", kDigits}};
constexpr MemberType kPadMembers[] = {{"offset", kDigits}, {"size", kDigits}};
constexpr MemberType kPieceMembers[] = {
    {"size", kDigits}, {"algorithm", kText}, {"hashPadding", kScalar}, {"digests", kList}};

// The types the member of that name may take; every type for a member the reader does not take.
template <size_t N> uint32_t TypesOf(const MemberType (&members)[N], std::string_view name) {
    for (const MemberType &member : members)
        if (EqualNoCase(name, member.name))
            return member.types;
    return ~0u;
}

// The node's path as the refusal shows it: its members and indexes joined by '/'.
std::string ShownPath(std::string_view path) {
    std::string shown(path);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    return shown;
}

} // namespace

// An id that goes into a URL or a path as one segment: no separator, not ".", no "..", no control character.
bool MetaFile_IsSafeId(std::string_view id) {
    if (id == "." || id.find_first_of("/\\") != std::string_view::npos || id.find("..") != std::string_view::npos)
        return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// A name that stays inside the content tree: relative, no empty, "." or ".." component ('\' separates too), no
// control character.
bool MetaFile_IsSafeName(std::string_view name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return false;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); i++) {
        if (i < name.size()) {
            unsigned char c = (unsigned char)name[i];
            if (c < 0x20 || c == 0x7f)
                return false;
            if (c != '/' && c != '\\')
                continue;
        }
        std::string_view part = name.substr(start, i - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = i + 1;
    }
    return true;
}

struct MetaFile final : JsonNodeHandler {
    Class Header;
    Json Reader;
    void *LogUser = nullptr;
    MetaFileLogFunction LogFunction = nullptr;
    // Made on first use, so that a metafile read from a buffer needs none of the network modules.
    AsyncHTTP *Fetch = nullptr;
    EventQueue *Queue = nullptr;
    bool ReportErrors = true;
    bool Loaded = false; // the last fetch gave a metafile
    FileList Files;
    PieceList Pieces;
    std::vector<PadRange> PadRanges;
    int32_t PadCurrent = -1;
    PadRange PadBuilding = {0, 0};
    std::vector<int32_t> PieceDataLengths;
    char Id[METAFILE_ID_SIZE] = {};
    bool HasPadRanges = false;
    bool AllowOutsideLinks = false;
    std::string Refusal; // what the last load refused, naming the entry
    std::string ExpectedId; // the build the document must describe; empty: any
    // What the document's shape showed so far: the required members met, and the first rule it broke.
    bool HasFiles = false;
    bool HasPieces = false;
    bool HasDigests = false;
    std::string ShapeRefusal;
    int32_t ErrorCode = 0;
    int32_t ErrorExtra = 0;

    bool OnNode(Json *json, std::string_view path, uint8_t mode, std::string_view token, int64_t position, int64_t size,
                int32_t *errorCode) override;
};

static void MetaFile_Check(const MetaFile *metafile) {
    CHECK_POINTER(metafile);
    CHECK_TAG(metafile, METAFILE_CLASS_ID, metafile->Header.ClassId);
}

static void FileList_Flush(FileList *files) {
    if (files->Current != -1)
        files->Entries.push_back(std::move(files->Building));
    files->Building = FileListMember();
}

static void FileList_Clear(FileList *files) {
    files->Entries.clear();
    files->NameIndex.clear();
    files->TotalLength = -1;
    files->TotalPadding = -1;
    files->Current = -1;
    files->Building = FileListMember();
}

// Follows the list element a value belongs to: a new index appends the element under construction (flush) and
// starts the next; true when the value goes to a valid element.
template <typename Flush> bool TakeElementIndex(std::string_view indexText, int32_t *current, Flush flush) {
    if (indexText.empty())
        return false;
    int64_t index = -1;
    if (!Str_ReadDecimal(indexText, INT32_MIN, INT32_MAX, &index))
        index = -1;
    if (index != *current) {
        flush();
        *current = index < -1 ? -1 : (int32_t)index;
    }
    return index >= 0;
}

static void FileList_OnKey(FileList *files, std::string_view indexText, std::string_view key, bool scalar,
                           std::string_view value) {
    if (!TakeElementIndex(indexText, &files->Current, [files] { FileList_Flush(files); }) || !scalar)
        return;
    FileListMember &entry = files->Building;
    if (EqualNoCase(key, "name")) {
        entry.Name.assign(value);
    } else if (EqualNoCase(key, "link")) {
        entry.Link.assign(value);
    } else if (EqualNoCase(key, "mtime")) {
        entry.Mtime = ParseDouble(value);
    } else if (EqualNoCase(key, "attr")) {
        entry.Attr = (uint8_t)(ParseLoose(value) & 0xff);
        entry.HasAttr = true;
    } else if (EqualNoCase(key, "pad")) {
        Str_ReadDecimal(value, INT64_MIN, INT64_MAX, &entry.Pad);
    } else if (EqualNoCase(key, "size")) {
        Str_ReadDecimal(value, INT64_MIN, INT64_MAX, &entry.Size);
    }
}

static void MetaFile_FlushPad(MetaFile *metafile) {
    if (metafile->PadCurrent != -1)
        metafile->PadRanges.push_back(metafile->PadBuilding);
    metafile->PadBuilding = {0, 0};
}

static void MetaFile_OnPadKey(MetaFile *metafile, std::string_view indexText, std::string_view key, bool scalar,
                              std::string_view value) {
    if (!TakeElementIndex(indexText, &metafile->PadCurrent, [metafile] { MetaFile_FlushPad(metafile); }) || !scalar)
        return;
    int64_t number;
    if (EqualNoCase(key, "offset")) {
        if (Str_ReadDecimal(value, INT64_MIN, INT64_MAX, &number))
            metafile->PadBuilding.Offset = number;
    } else if (EqualNoCase(key, "size")) {
        if (Str_ReadDecimal(value, INT32_MIN, INT32_MAX, &number))
            metafile->PadBuilding.Size = (int32_t)number;
    }
}

// Checks the node against the document's shape: an object at the top, and each member the reader takes of a type it
// may have (a file, pad range or pieces object where one belongs, digests as texts). Records the required members
// met; false with the rule and the node's path when the node breaks it.
static bool MetaFile_CheckShape(MetaFile *metafile, std::string_view path, uint8_t mode) {
    const uint32_t type = 1u << mode;
    if (path.empty()) {
        if (mode == JsonMode_Object)
            return true;
        metafile->ShapeRefusal = DOCUMENT_RULE_NOT_OBJECT;
        return false;
    }
    const auto depth = static_cast<int32_t>(std::count(path.begin(), path.end(), '\\')) + 1;
    const std::string_view top = Json_GetPathComponent(path, 0);
    const std::string_view key = Json_GetPathComponent(path, depth - 1);
    uint32_t allowed = ~0u;
    if (depth == 1) {
        allowed = TypesOf(kTopMembers, top);
        const bool taken = (type & allowed) != 0;
        metafile->HasFiles |= taken && EqualNoCase(top, "files");
        metafile->HasPieces |= taken && EqualNoCase(top, "pieces");
    } else if (EqualNoCase(top, "files") || EqualNoCase(top, "pad")) {
        if (depth == 2)
            allowed = kObject;
        else if (depth == 3)
            allowed = EqualNoCase(top, "files") ? TypesOf(kFileMembers, key) : TypesOf(kPadMembers, key);
    } else if (EqualNoCase(top, "pieces")) {
        const std::string_view member = Json_GetPathComponent(path, 1);
        if (depth == 2) {
            allowed = TypesOf(kPieceMembers, member);
            metafile->HasDigests |= (type & allowed) != 0 && EqualNoCase(member, "digests");
        } else if (depth == 3 && EqualNoCase(member, "digests")) {
            allowed = kText;
        }
    }
    if ((type & allowed) != 0)
        return true;
    metafile->ShapeRefusal = MetaFile_FormatRefusal(DOCUMENT_RULE_WRONG_TYPE, ShownPath(path));
    return false;
}

bool MetaFile::OnNode(Json *, std::string_view path, uint8_t mode, std::string_view token, int64_t, int64_t,
                      int32_t *errorCode) {
    if (!MetaFile_CheckShape(this, path, mode)) {
        *errorCode = JsonError_Type; // the parse stops here; the load reports the rule
        return false;
    }
    bool scalar = mode != JsonMode_Object && mode != JsonMode_Array;
    std::string_view top = Json_GetPathComponent(path, 0);
    if (EqualNoCase(top, "files")) {
        FileList_OnKey(&Files, Json_GetPathComponent(path, 1), Json_GetPathComponent(path, 2), scalar, token);
    } else if (EqualNoCase(top, "pad")) {
        MetaFile_OnPadKey(this, Json_GetPathComponent(path, 1), Json_GetPathComponent(path, 2), scalar, token);
    } else if (EqualNoCase(top, "pieces")) {
        std::string_view key = Json_GetPathComponent(path, 1);
        if (key.empty() || !scalar)
            return true;
        // A size past what the reader keeps would leave the default in its place: refused by its size instead.
        int64_t size = 0;
        const bool digits = !token.empty() && (isdigit((unsigned char)token[0]) ||
                                               (token.size() > 1 && token[0] == '-' && isdigit((unsigned char)token[1])));
        if (EqualNoCase(key, "size") && Json_GetPathComponent(path, 2).empty() && digits &&
            (!Str_ReadDecimal(token, INT64_MIN, INT64_MAX, &size) || size > INT32_MAX)) {
            ShapeRefusal = MetaFile_FormatRefusal(kPieceSizeOutOfRange, token);
            *errorCode = JsonError_Type;
            return false;
        }
        return PieceList_OnKey(&Pieces, key, Json_GetPathComponent(path, 2), token, errorCode);
    } else if (EqualNoCase(top, "id") && scalar) {
        size_t length = std::min(token.size(), ID_KEPT);
        memcpy(Id, token.data(), length);
        Id[length] = '\0';
    }
    return true;
}

MetaFile *MetaFile_Create() {
    auto *metafile = new MetaFile();
    Class_Construct(&metafile->Header, METAFILE_CLASS_ID, nullptr);
    PieceList_Init(&metafile->Pieces);
    Json_Init(&metafile->Reader, nullptr, false);
    Json_SetNodeHandler(&metafile->Reader, metafile);
    return metafile;
}

void MetaFile_Destroy(MetaFile **metafile) {
    if (metafile == nullptr || *metafile == nullptr)
        return;
    MetaFile *doomed = *metafile;
    MetaFile_Check(doomed);
    if (doomed->Fetch != nullptr) {
        AsyncHTTP_Reset(doomed->Fetch, true);
        AsyncHTTP_Destroy(doomed->Fetch);
        delete doomed->Fetch;
    }
    doomed->Header.ClassId = 0;
    delete doomed;
    *metafile = nullptr;
}

// Drops what a load gave; the fetch is left alone.
static void MetaFile_Clear(MetaFile *metafile) {
    metafile->PieceDataLengths.clear();
    metafile->HasPadRanges = false;
    metafile->Id[0] = '\0';
    FileList_Clear(&metafile->Files);
    PieceList_Reset(&metafile->Pieces);
    metafile->PadRanges.clear();
    metafile->PadCurrent = -1;
    metafile->PadBuilding = {0, 0};
    metafile->ErrorCode = 0;
    metafile->ErrorExtra = 0;
    metafile->Refusal.clear();
    metafile->HasFiles = false;
    metafile->HasPieces = false;
    metafile->HasDigests = false;
    metafile->ShapeRefusal.clear();
    metafile->Loaded = false;
}

void MetaFile_Reset(MetaFile *metafile) {
    MetaFile_Check(metafile);
    MetaFile_Clear(metafile);
    if (metafile->Fetch != nullptr)
        AsyncHTTP_Cancel(metafile->Fetch);
}

void MetaFile_SetLogCallback(MetaFile *metafile, void *user, MetaFileLogFunction function) {
    MetaFile_Check(metafile);
    metafile->LogUser = user;
    metafile->LogFunction = function;
    if (metafile->Fetch != nullptr)
        AsyncHTTP_SetUserData(metafile->Fetch, user, function);
}

void MetaFile_Log(MetaFile *metafile, int32_t level, const char *format, ...) {
    MetaFile_Check(metafile);
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(metafile->LogUser, metafile->LogFunction, level, "MetaFile", format, args);
    va_end(args);
}

// The completion of a successful fetch, on the owner's queue: the body is read into the metafile; a failure to read
// it becomes the fetch's failure.
static bool MetaFile_OnFetched(AsyncHTTP *fetch, void *user, int32_t *code, int32_t *codeEx) {
    auto *metafile = static_cast<MetaFile *>(user);
    const std::vector<uint8_t> *body = AsyncHTTP_GetBody(fetch);
    static const uint8_t kEmpty[1] = {0};
    const uint8_t *bytes = body != nullptr && !body->empty() ? body->data() : kEmpty;
    const int64_t length = body != nullptr ? static_cast<int64_t>(body->size()) : 0;
    MetaFile_Clear(metafile);
    if (MetaFile_LoadBuffer(metafile, bytes, length)) {
        metafile->Loaded = true;
        return true;
    }
    // A signed body is no metafile text itself: the fetch verified it and parsed its payload, which is read instead.
    if (Dictionary *payload = AsyncHTTP_GetResult(fetch); payload != nullptr && length > 0 && bytes[0] != '{') {
        Json json;
        Json_Init(&json, payload, true);
        std::ostringstream text;
        Json_WriteToOutputStream(text, &json);
        const std::string written = text.str();
        MetaFile_Clear(metafile);
        if (MetaFile_LoadBuffer(metafile, written.data(), static_cast<int64_t>(written.size()))) {
            metafile->Loaded = true;
            return true;
        }
    }
    MetaFile_GetError(metafile, code, codeEx);
    if (*code == 0)
        *code = WebError_InvalidContent; // a refused document never passes for a loaded one
    // What the load refused stays for the error that names it.
    std::string refusal = std::move(metafile->Refusal);
    MetaFile_Clear(metafile);
    metafile->Refusal = std::move(refusal);
    return false;
}

static AsyncHTTP *MetaFile_Fetch(MetaFile *metafile) {
    MetaFile_Check(metafile);
    if (metafile->Fetch == nullptr) {
        metafile->Fetch = AsyncHTTP_Create(new AsyncHTTP{});
        // Parsed as JSON too, so that a signed body is verified and its payload read.
        AsyncHTTP_SetFormat(metafile->Fetch, ASYNCHTTP_FORMAT_JSON);
        AsyncHTTP_AddCompletionCallback(metafile->Fetch, metafile, MetaFile_OnFetched);
        if (metafile->LogFunction != nullptr)
            AsyncHTTP_SetUserData(metafile->Fetch, metafile->LogUser, metafile->LogFunction);
        metafile->Fetch->eventQueue = metafile->Queue;
    }
    return metafile->Fetch;
}

void MetaFile_SetEventQueue(MetaFile *metafile, EventQueue *queue) {
    MetaFile_Check(metafile);
    metafile->Queue = queue;
    if (metafile->Fetch != nullptr)
        metafile->Fetch->eventQueue = queue;
}

void MetaFile_SetReportErrors(MetaFile *metafile, bool report) {
    MetaFile_Check(metafile);
    metafile->ReportErrors = report;
}

bool MetaFile_SetMaxSize(MetaFile *metafile, int32_t maxSize) {
    return AsyncHTTP_SetMaxSize(MetaFile_Fetch(metafile), maxSize);
}

bool MetaFile_SetCertStore(MetaFile *metafile, CertStoreInterface *store) {
    return AsyncHTTP_SetCertStore(MetaFile_Fetch(metafile), store);
}

bool MetaFile_SetDigest(MetaFile *metafile, const char *hex) {
    AsyncHTTP *fetch = MetaFile_Fetch(metafile);
    if (AsyncHTTP_SetDigest(fetch, hex))
        return true;
    AsyncHTTP_SetDigest(fetch, nullptr);
    return false;
}

bool MetaFile_SetDigestAlgorithm(MetaFile *metafile, const char *name) {
    return AsyncHTTP_SetDigestAlgorithm(MetaFile_Fetch(metafile), name);
}

bool MetaFile_SetKeepRequest(MetaFile *metafile, bool keep) {
    return AsyncHTTP_SetKeepRequest(MetaFile_Fetch(metafile), keep);
}

bool MetaFile_SetSilenceLimit(MetaFile *metafile, uint32_t seconds) {
    return AsyncHTTP_SetSilenceLimit(MetaFile_Fetch(metafile), seconds);
}

bool MetaFile_AddRetryCallback(MetaFile *metafile, void *user, AsyncHTTPRetryFunction function) {
    return AsyncHTTP_AddRetryCallback(MetaFile_Fetch(metafile), user, function);
}

bool MetaFile_Start(MetaFile *metafile, const char *url, bool requireSignature) {
    CHECK_POINTER(url);
    AsyncHTTP *fetch = MetaFile_Fetch(metafile);
    if (AsyncHTTP_IsBusy(fetch))
        return false;
    AsyncHTTP_SetReportErrors(fetch, metafile->ReportErrors);
    if (!AsyncHTTP_Start(fetch, url, requireSignature))
        return false;
    metafile->Loaded = false; // until this fetch gives a metafile; a failed one never reads its body
    return true;
}

bool MetaFile_IsBusy(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return metafile->Fetch != nullptr && AsyncHTTP_IsBusy(metafile->Fetch);
}

bool MetaFile_IsDone(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return metafile->Fetch != nullptr && !AsyncHTTP_IsBusy(metafile->Fetch) && metafile->Fetch->finished;
}

bool MetaFile_IsLoaded(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return metafile->Loaded;
}

double MetaFile_GetResumeTime(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return metafile->Fetch != nullptr ? metafile->Fetch->resumeTime : 0;
}

MeterPair *MetaFile_GetMeter(MetaFile *metafile) {
    return AsyncHTTP_GetMeters(MetaFile_Fetch(metafile));
}

const std::vector<uint8_t> *MetaFile_GetBody(MetaFile *metafile) {
    MetaFile_Check(metafile);
    return metafile->Fetch != nullptr ? AsyncHTTP_GetBody(metafile->Fetch) : nullptr;
}

bool MetaFile_SaveToFile(MetaFile *metafile, const char *path) {
    return AsyncHTTP_SaveToFile(MetaFile_Fetch(metafile), path);
}

bool MetaFile_IsSaved(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return metafile->Fetch != nullptr && !AsyncHTTP_IsBusy(metafile->Fetch) && metafile->Fetch->saved;
}

void MetaFile_GetStatus(MetaFile *metafile, Dictionary *status) {
    AsyncHTTP_GetStatus(MetaFile_Fetch(metafile), status);
    Dictionary_SetInt64ByKey(status, "totalLength", metafile->Files.TotalLength);
    Dictionary_SetInt64ByKey(status, "totalPadding", metafile->Files.TotalPadding);
}

std::string MetaFile_FormatRefusal(const char *rule, std::string_view entry) {
    constexpr size_t kShown = 200;
    std::string refusal = rule;
    if (!entry.empty()) {
        refusal += " (";
        for (char c : entry.substr(0, kShown))
            refusal += (unsigned char)c < 0x20 || c == 0x7f ? '?' : c;
        if (entry.size() > kShown)
            refusal += "...";
        refusal += ")";
    }
    return refusal;
}

// Records why the load is refused, naming the entry.
static bool MetaFile_Refuse(MetaFile *metafile, const char *what, std::string_view entry) {
    metafile->Refusal = MetaFile_FormatRefusal(what, entry);
    return false;
}

// The checks a laid-out document must pass before its pieces can be cut: sizes and pads not negative, pad ranges
// apart and inside the content, one digest per piece the content spans, and without pad ranges, whole pieces and
// each file's padding inside one piece. A piece must fit one request buffer, which a 32-bit length bounds.
static bool MetaFile_CheckGeometry(MetaFile *metafile) {
    const PieceList &pieces = metafile->Pieces;
    const FileList &files = metafile->Files;
    const int64_t P = pieces.PieceSize;
    if (P <= 0 || P > INT32_MAX - STORAGEREQUEST_SLACK)
        return MetaFile_Refuse(metafile, kPieceSizeOutOfRange, std::to_string(P));
    for (const FileListMember &entry : files.Entries) {
        if (entry.Size < 0 || entry.Pad < 0 || entry.Pad > INT32_MAX)
            return MetaFile_Refuse(metafile, "Invalid size or padding", entry.Name);
        if (!MetaFile_IsSafeName(entry.Name))
            return MetaFile_Refuse(metafile, "Name leaves the tree", entry.Name);
    }
    int64_t content = files.TotalLength + files.TotalPadding;
    const std::vector<PadRange> &ranges = metafile->PadRanges;
    for (size_t i = 0; i < ranges.size(); i++) {
        if (ranges[i].Offset < 0 || ranges[i].Size < 0 || ranges[i].Offset > content - ranges[i].Size ||
            (i + 1 < ranges.size() && ranges[i].Offset + ranges[i].Size > ranges[i + 1].Offset))
            return MetaFile_Refuse(metafile, "Invalid pad range", std::to_string(ranges[i].Offset));
    }
    if (pieces.Count != content / P + (content % P != 0 ? 1 : 0))
        return MetaFile_Refuse(metafile, "Digests do not match the content", std::to_string(pieces.Count));
    if (ranges.empty()) {
        if (content % P != 0)
            return MetaFile_Refuse(metafile, "Content ends inside a piece", std::to_string(content));
        for (const FileListMember &entry : files.Entries) {
            int64_t padStart = entry.Offset + entry.Size;
            if (entry.Pad > 0 && padStart / P != (padStart + entry.Pad - 1) / P)
                return MetaFile_Refuse(metafile, "Padding across pieces", entry.Name);
        }
    }
    return true;
}

// Whether a link placed at the name resolves, by its text alone, to a place inside the tree: relative, and no ".."
// climbs above the tree's root from the link's folder.
static bool LinkStaysInside(std::string_view name, std::string_view target) {
    if (!target.empty() && IsSeparator(target[0]))
        return false;
    int64_t depth = std::count_if(name.begin(), name.end(), IsSeparator);
    size_t start = 0;
    for (size_t i = 0; i <= target.size(); i++) {
        if (i < target.size() && !IsSeparator(target[i]))
            continue;
        std::string_view part = target.substr(start, i - start);
        start = i + 1;
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            depth++;
        }
    }
    return true;
}

// Names the tree cannot hold: the same path twice, a path that is a file and a folder at once, a component or a
// path longer than a file system takes, a link whose target leaves the tree (unless allowed), an id that is no
// single path segment.
static bool MetaFile_CheckNames(MetaFile *metafile) {
    if (metafile->Id[0] != '\0' && !MetaFile_IsSafeId(metafile->Id))
        return MetaFile_Refuse(metafile, "Invalid id", metafile->Id);
    const std::vector<FileListMember> &entries = metafile->Files.Entries;
    // Each path with its separators as the lowest byte a safe name cannot hold: in plain order a path's descendants
    // then follow it directly, so that neighbours alone show a repeated path or a path that is also a folder.
    constexpr char kSeparator = '\x01';
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const FileListMember &entry : entries) {
        std::string path = entry.Name;
        size_t start = 0;
        for (size_t i = 0; i <= path.size(); i++) {
            if (i < path.size() && !IsSeparator(path[i]))
                continue;
            if (i - start > METAFILE_NAME_MAX)
                return MetaFile_Refuse(metafile, "Name component too long", entry.Name);
            if (i < path.size())
                path[i] = kSeparator;
            start = i + 1;
        }
        if (path.size() >= METAFILE_PATH_MAX)
            return MetaFile_Refuse(metafile, "Path too long", entry.Name);
        if (!metafile->AllowOutsideLinks && entry.HasAttr && (entry.Attr & METAFILE_ATTR_LINK) != 0 &&
            !LinkStaysInside(entry.Name, entry.Link))
            return MetaFile_Refuse(metafile, "Link target outside the tree", entry.Name);
        paths.push_back(std::move(path));
    }
    std::vector<size_t> order(paths.size());
    for (size_t k = 0; k < order.size(); k++)
        order[k] = k;
    std::sort(order.begin(), order.end(), [&paths](size_t a, size_t b) {
        const int compared = paths[a].compare(paths[b]);
        return compared < 0 || (compared == 0 && a < b);
    });
    for (size_t k = 1; k < order.size(); k++) {
        const std::string &before = paths[order[k - 1]], &path = paths[order[k]];
        if (path == before)
            return MetaFile_Refuse(metafile, "Name listed twice", entries[order[k]].Name);
        if (path.size() > before.size() && path[before.size()] == kSeparator &&
            path.compare(0, before.size(), before) == 0)
            return MetaFile_Refuse(metafile, "Name is a file and a folder", entries[order[k]].Name);
    }
    return true;
}

// The members every build names (an id, its files and its pieces with their digests, each possibly empty lists) and,
// when the catalog named one, that build's id: a document without them describes no build, not an empty one.
static bool MetaFile_CheckMembers(MetaFile *metafile) {
    const char *missing = metafile->Id[0] == '\0' ? "id"
                          : !metafile->HasFiles    ? "files"
                          : !metafile->HasPieces   ? "pieces"
                          : !metafile->HasDigests  ? "pieces/digests"
                                                   : nullptr;
    if (missing != nullptr)
        return MetaFile_Refuse(metafile, DOCUMENT_RULE_MISSING, missing);
    if (!metafile->ExpectedId.empty() && !Str_EqualNoCase(metafile->Id, metafile->ExpectedId.c_str()))
        return MetaFile_Refuse(metafile, DOCUMENT_RULE_OTHER_BUILD, std::string(metafile->Id) + " for " + metafile->ExpectedId);
    return true;
}

static bool MetaFile_Complete(MetaFile *metafile) {
    FileList_Flush(&metafile->Files);
    metafile->Files.Current = -1;
    MetaFile_FlushPad(metafile);
    metafile->PadCurrent = -1;
    metafile->HasPadRanges = !metafile->PadRanges.empty();
    std::stable_sort(metafile->PadRanges.begin(), metafile->PadRanges.end(),
                     [](const PadRange &a, const PadRange &b) { return a.Offset < b.Offset; });
    size_t failed = 0;
    if (!MetaFile_CheckMembers(metafile)) {
        // refused as it stands: nothing to lay out
    } else if (!FileList_Layout(&metafile->Files, metafile->PadRanges, &failed))
        MetaFile_Refuse(metafile, "File cannot be laid out",
                        metafile->Files.Entries[failed].Name.empty() ? "#" + std::to_string(failed)
                                                                     : metafile->Files.Entries[failed].Name);
    else if (MetaFile_CheckGeometry(metafile) && MetaFile_CheckNames(metafile)) {
        MetaFile_BuildPieceDataLengths(metafile);
        return true;
    }
    metafile->ErrorCode = WebError_InvalidContent;
    metafile->ErrorExtra = 0;
    MetaFile_Log(metafile, LOG_LEVEL_ERROR, "Invalid content (%s): %s",
                 MetaFile_IsSafeId(metafile->Id) ? metafile->Id : "", metafile->Refusal.c_str());
    return false;
}

static bool MetaFile_Finish(MetaFile *metafile, bool ok) {
    if (!ok && !metafile->ShapeRefusal.empty()) {
        metafile->Refusal = std::move(metafile->ShapeRefusal);
        metafile->ShapeRefusal.clear();
        metafile->ErrorCode = WebError_InvalidContent;
        metafile->ErrorExtra = 0;
        MetaFile_Log(metafile, LOG_LEVEL_ERROR, "Invalid content: %s", metafile->Refusal.c_str());
    } else if (!ok) {
        metafile->ErrorCode = WebError_JSON;
        metafile->ErrorExtra = metafile->Reader.error;
    } else {
        metafile->ErrorCode = 0;
        metafile->ErrorExtra = 0;
        ok = MetaFile_Complete(metafile);
    }
    return ok;
}

bool MetaFile_LoadStream(MetaFile *metafile, Stream *stream) {
    MetaFile_Check(metafile);
    CHECK_POINTER(stream);
    return MetaFile_Finish(metafile, Json_ParseStream(&metafile->Reader, stream));
}

bool MetaFile_LoadBuffer(MetaFile *metafile, const void *data, int64_t length) {
    MetaFile_Check(metafile);
    static const char empty = 0;
    return MetaFile_Finish(metafile, Json_ParseBuffer(&metafile->Reader, data != nullptr ? data : &empty, length));
}

void MetaFile_GetError(const MetaFile *metafile, int32_t *code, int32_t *extra) {
    MetaFile_Check(metafile);
    *code = metafile->ErrorCode;
    *extra = metafile->ErrorExtra;
}

const char *MetaFile_GetRefusal(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return metafile->Refusal.c_str();
}

void MetaFile_SetExpectedId(MetaFile *metafile, const char *id) {
    MetaFile_Check(metafile);
    metafile->ExpectedId = id != nullptr ? id : "";
}

void MetaFile_SetAllowOutsideLinks(MetaFile *metafile, bool allow) {
    MetaFile_Check(metafile);
    metafile->AllowOutsideLinks = allow;
}

const char *MetaFile_GetId(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return metafile->Id[0] != '\0' ? metafile->Id : nullptr;
}

const FileList *MetaFile_GetFiles(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return &metafile->Files;
}

const std::vector<PadRange> *MetaFile_GetPadRanges(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return &metafile->PadRanges;
}

const PieceList *MetaFile_GetPieceList(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return &metafile->Pieces;
}

bool MetaFile_HasPadRanges(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return metafile->HasPadRanges;
}

void MetaFile_BuildPieceDataLengths(MetaFile *metafile) {
    MetaFile_Check(metafile);
    const PieceList *pieces = &metafile->Pieces;
    metafile->PieceDataLengths.assign(pieces->Count, pieces->PieceSize);
    if (metafile->PadRanges.empty())
        return;
    Padding *padding = Padding_Create();
    for (int32_t i = 0; i < pieces->Count; i++) {
        Padding_Clear(padding);
        Padding_Collect(padding, metafile->PadRanges, PieceList_GetPieceOffset(pieces, i),
                        PieceList_GetPieceLast(pieces, i));
        metafile->PieceDataLengths[i] = (int32_t)(pieces->PieceSize - Padding_GetTotal(padding));
    }
    Padding_Destroy(&padding);
}

int32_t MetaFile_GetPieceDataLength(const MetaFile *metafile, int32_t index) {
    MetaFile_Check(metafile);
    CHECK_ASSERT(index >= 0 && index < (int32_t)metafile->PieceDataLengths.size(), "Index out of range (%d)", index);
    return metafile->PieceDataLengths[index];
}

int32_t MetaFile_GetPieceDataLengthCount(const MetaFile *metafile) {
    MetaFile_Check(metafile);
    return (int32_t)metafile->PieceDataLengths.size();
}

bool FileList_Layout(FileList *files, const std::vector<PadRange> &ranges, size_t *failedEntry) {
    CHECK_POINTER(files);
    files->TotalLength = 0;
    files->TotalPadding = 0;
    files->NameIndex.clear();
    files->NameIndex.reserve(files->Entries.size());
    int64_t s = 0;
    for (size_t k = 0; k < files->Entries.size(); k++) {
        const auto fail = [failedEntry, k] {
            if (failedEntry != nullptr)
                *failedEntry = k;
            return false;
        };
        FileListMember &entry = files->Entries[k];
        if (entry.Name.empty())
            return fail();
        if (!ranges.empty()) {
            if (entry.Size == 0) {
                entry.Pad = 0;
            } else {
                auto it = std::upper_bound(ranges.begin(), ranges.end(), s,
                                           [](int64_t value, const PadRange &range) { return value < range.Offset; });
                if (it == ranges.end())
                    return fail();
                for (; it != ranges.end(); ++it) {
                    int64_t e, a = it->Offset, last = it->Offset + it->Size - 1;
                    if (__builtin_add_overflow(s, entry.Size, &e) || __builtin_add_overflow(e, entry.Pad, &e))
                        return fail();
                    if (std::max(s, a) <= std::min(last, e)) {
                        if (__builtin_add_overflow(entry.Pad, (int64_t)it->Size, &entry.Pad))
                            return fail();
                    } else if (last > e) {
                        break;
                    }
                }
            }
        }
        entry.Offset = s;
        int64_t next;
        if (__builtin_add_overflow(files->TotalPadding, entry.Pad, &files->TotalPadding) ||
            __builtin_add_overflow(files->TotalLength, entry.Size, &files->TotalLength) ||
            __builtin_add_overflow(s, entry.Size, &next) || __builtin_add_overflow(next, entry.Pad, &next))
            return fail();
        files->NameIndex.emplace(Str_ToLowerCopy(entry.Name), (int32_t)k);
        s = next;
    }
    return true;
}

const FileListMember *FileList_FindByOffset(const FileList *files, int64_t offset) {
    CHECK_POINTER(files);
    auto it = std::upper_bound(files->Entries.begin(), files->Entries.end(), offset,
                               [](int64_t value, const FileListMember &entry) { return value < entry.Offset; });
    if (it == files->Entries.begin())
        return nullptr;
    --it;
    return offset < it->Offset + it->Size + it->Pad ? &*it : nullptr;
}

const FileListMember *FileList_FindByName(const FileList *files, std::string_view name) {
    CHECK_POINTER(files);
    auto it = files->NameIndex.find(Str_ToLowerCopy(name));
    return it != files->NameIndex.end() ? &files->Entries[it->second] : nullptr;
}

const FileListMember *FileList_FindByPrefix(const FileList *files, std::string_view prefix) {
    CHECK_POINTER(files);
    for (const FileListMember &entry : files->Entries)
        if (entry.Name.size() >= prefix.size() &&
            EqualNoCase(std::string_view(entry.Name).substr(0, prefix.size()), prefix))
            return &entry;
    return nullptr;
}
