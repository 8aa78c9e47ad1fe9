// The metafile: one build of a content tree (its id, files, padding ranges and pieces), read as a stream from its
// JSON document without ever holding it as a tree, then laid out and checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/digestlist.h"
#include "base/padding.h"
#include "core/meter.h"
#include "core/stream.h"
#include "net/asynchttp.h"
#include "net/webget.h"

constexpr uint32_t METAFILE_CLASS_ID = 0x6d7a3c51;
constexpr size_t METAFILE_ID_SIZE = 134;
// The longest name component (bytes) and the longest path (bytes with the terminating zero) the file systems of
// the installed tree take; a listed name beyond either is refused at load.
constexpr size_t METAFILE_NAME_MAX = 255;
constexpr size_t METAFILE_PATH_MAX = 4096;

// File attribute bits.
constexpr uint8_t METAFILE_ATTR_READONLY = 0x01;
constexpr uint8_t METAFILE_ATTR_HIDDEN = 0x02;
constexpr uint8_t METAFILE_ATTR_LINK = 0x08;
constexpr uint8_t METAFILE_ATTR_DIRECTORY_LINK = 0x20;

struct FileListMember {
    std::string Name; // relative path, '/'-separated
    std::string Link;
    double Mtime = 0;
    uint8_t Attr = 0;
    bool HasAttr = false;
    int64_t Pad = 0;
    int64_t Size = 0;
    int64_t Offset = 0; // first byte in the content, set by the layout
};

struct FileList {
    std::vector<FileListMember> Entries;
    std::unordered_map<std::string, int32_t> NameIndex; // lower-cased name -> first entry of that name
    int64_t TotalLength = -1;
    int64_t TotalPadding = -1;
    int32_t Current = -1; // index of the entry under construction
    FileListMember Building;
};

struct MetaFile;
struct CertStoreInterface;
struct Dictionary;
struct EventQueue;

// The metafile's log line writer (printf-style).
typedef void (*MetaFileLogFunction)(void *user, const char *format, ...);

// A new, empty metafile with the defaults; never fails.
MetaFile *MetaFile_Create();
// Frees the metafile with its fetch and clears the caller's pointer; null does nothing.
void MetaFile_Destroy(MetaFile **metafile);
// Drops every result of an earlier load (files, pad ranges, pieces, id, data lengths, error) and cancels the fetch,
// keeping its settings.
void MetaFile_Reset(MetaFile *metafile);

// Where the metafile's lines go (null function: the core debug log); the fetch's lines take the same road.
void MetaFile_SetLogCallback(MetaFile *metafile, void *user, MetaFileLogFunction function);
void MetaFile_Log(MetaFile *metafile, int32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The fetch of the document. It reads the body as JSON (a signed body is verified against the cert store and its
// payload read), completes on the event queue given here and never retries by itself: the retry callbacks decide.
// Settings are made while no fetch runs.
void MetaFile_SetEventQueue(MetaFile *metafile, EventQueue *queue);
// Whether a failed fetch is reported as a web error (handed to the fetch on every start).
void MetaFile_SetReportErrors(MetaFile *metafile, bool report);
// The largest body in bytes; 0 for no limit.
bool MetaFile_SetMaxSize(MetaFile *metafile, int32_t maxSize);
bool MetaFile_SetCertStore(MetaFile *metafile, CertStoreInterface *store);
// The expected digest of the body as hex text, whose length picks the algorithm; a body of another digest fails the
// fetch with 979 and is never read. Empty clears; false (and nothing pinned) when no algorithm has that length.
bool MetaFile_SetDigest(MetaFile *metafile, const char *hex);
// The algorithm of the digest that a save computes (null clears); false for an unknown name.
bool MetaFile_SetDigestAlgorithm(MetaFile *metafile, const char *name);
// Keeps the body after the completion, for a later save.
bool MetaFile_SetKeepRequest(MetaFile *metafile, bool keep);
// Seconds without a byte after which a fetch attempt ends as a time-out; 0: the web request's default.
bool MetaFile_SetSilenceLimit(MetaFile *metafile, uint32_t seconds);
bool MetaFile_AddRetryCallback(MetaFile *metafile, void *user, AsyncHTTPRetryFunction function);
// Starts fetching the document at the URL (a "file://" URL for a local one); the flag demands a validly signed body
// when no digest is pinned. False, and nothing started, while a fetch runs. Earlier results stay until a load
// replaces them or MetaFile_Reset drops them.
bool MetaFile_Start(MetaFile *metafile, const char *url, bool requireSignature);
// True while the fetch runs.
bool MetaFile_IsBusy(const MetaFile *metafile);
// True once the fetch finished: it succeeded, or it failed and no retry follows.
bool MetaFile_IsDone(const MetaFile *metafile);
// True when the last fetch, once finished, gave a metafile (false from its start on).
bool MetaFile_IsLoaded(const MetaFile *metafile);
// The time (monotonic seconds) before which a retry of a failed fetch must not start.
double MetaFile_GetResumeTime(const MetaFile *metafile);
// The fetch's byte meters.
MeterPair *MetaFile_GetMeter(MetaFile *metafile);
// The body as received when the request is kept; null otherwise.
const std::vector<uint8_t> *MetaFile_GetBody(MetaFile *metafile);
// Writes the fetched body, byte for byte, to the path through the fetch's asynchronous save; false while a fetch
// runs. MetaFile_IsSaved: the last save finished without error.
bool MetaFile_SaveToFile(MetaFile *metafile, const char *path);
bool MetaFile_IsSaved(const MetaFile *metafile);
// The fetch's "errorCount", "errorCode", "errorCodeEx", "resumeTime" and "digest", then "totalLength" and
// "totalPadding".
void MetaFile_GetStatus(MetaFile *metafile, Dictionary *status);

// Reads the document from the stream and completes the load (layout, checks, piece data lengths); false with the
// error pair set (987 with the reader's code, or 976 for invalid content: a document that is no JSON object, a member
// of the wrong type, no "id", "files", "pieces" or "pieces"/"digests", another build than the one expected, a
// geometry the copy cannot cut, a name the tree cannot hold, an id that is no path segment, a link leaving the tree).
bool MetaFile_LoadStream(MetaFile *metafile, Stream *stream);
// MetaFile_LoadStream over the bytes.
bool MetaFile_LoadBuffer(MetaFile *metafile, const void *data, int64_t length);
// The error pair of the last load; (0, 0) after a success.
void MetaFile_GetError(const MetaFile *metafile, int32_t *code, int32_t *extra);
// Why the last load was refused as invalid content, naming the entry; empty after a success.
const char *MetaFile_GetRefusal(const MetaFile *metafile);
// The id of the build the document must describe (compared without regard to case), as the catalog named it; a
// document of another build is refused at load. Null or empty: any build. Kept across MetaFile_Reset.
void MetaFile_SetExpectedId(MetaFile *metafile, const char *id);
// Whether a link entry may point outside the tree (an absolute target, or one whose ".." climbs above the root);
// false by default: such a metafile is refused at load. A setting of this machine, never of a fetched document.
void MetaFile_SetAllowOutsideLinks(MetaFile *metafile, bool allow);

// The rules a repository document's shape breaks (metafile, catalog, alias), named in its refusal.
constexpr const char *DOCUMENT_RULE_NOT_OBJECT = "The document is not a JSON object";
constexpr const char *DOCUMENT_RULE_MISSING = "A required member is missing";
constexpr const char *DOCUMENT_RULE_EMPTY = "A required member is empty";
constexpr const char *DOCUMENT_RULE_WRONG_TYPE = "A member has the wrong type";
constexpr const char *DOCUMENT_RULE_OTHER_BUILD = "The build is not the one the catalog named";
constexpr const char *DOCUMENT_RULE_UNSAFE_ID = "The build id is empty or no single path segment";

// A refusal's words: the rule, then the entry it names in parentheses, cut at 200 bytes and without control
// characters, so that a hostile name can neither flood nor forge a log line.
std::string MetaFile_FormatRefusal(const char *rule, std::string_view entry);
// Whether an id can be one path segment: no separator, not ".", no "..", no control character.
bool MetaFile_IsSafeId(std::string_view id);
// Whether a listed name stays inside the content tree: relative, without an empty, "." or ".." component ('\'
// separates too) and without a control character.
bool MetaFile_IsSafeName(std::string_view name);

// The build id, or null when it is empty.
const char *MetaFile_GetId(const MetaFile *metafile);
const FileList *MetaFile_GetFiles(const MetaFile *metafile);
// The pad ranges, sorted by offset.
const std::vector<PadRange> *MetaFile_GetPadRanges(const MetaFile *metafile);
const PieceList *MetaFile_GetPieceList(const MetaFile *metafile);
// True when the document had a non-empty "pad" list.
bool MetaFile_HasPadRanges(const MetaFile *metafile);
// Fills the data length of every piece: the piece size less the pad-range bytes collected for its span.
void MetaFile_BuildPieceDataLengths(MetaFile *metafile);
// The data bytes of the piece; stops on an index outside the array.
int32_t MetaFile_GetPieceDataLength(const MetaFile *metafile, int32_t index);
// The number of pieces with a data length.
int32_t MetaFile_GetPieceDataLengthCount(const MetaFile *metafile);

// Assigns offsets and padding (from the pad ranges when there are any, else each file's own), sums the totals and
// fills the name index; false for a file without a name, a non-empty file with no pad range after its start while
// there are pad ranges, or a content length beyond 64 bits; the index of the entry that failed goes to failedEntry
// when it is given.
bool FileList_Layout(FileList *files, const std::vector<PadRange> &ranges, size_t *failedEntry = nullptr);
// The file whose extent [offset, offset + size + pad) holds the content offset (the last of several at one offset),
// or null.
const FileListMember *FileList_FindByOffset(const FileList *files, int64_t offset);
// The first file of that name, compared without regard to case, or null.
const FileListMember *FileList_FindByName(const FileList *files, std::string_view name);
// A file whose name begins with the prefix, compared without regard to case, or null.
const FileListMember *FileList_FindByPrefix(const FileList *files, std::string_view prefix);
