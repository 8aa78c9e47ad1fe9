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
#include "core/stream.h"

constexpr uint32_t METAFILE_CLASS_ID = 0x6d7a3c51;
constexpr size_t METAFILE_ID_SIZE = 134;
// Error pairs of a load: the document is not valid JSON (with the reader's code), or its content is invalid.
constexpr int32_t METAFILE_ERROR_JSON = 987;
constexpr int32_t METAFILE_ERROR_INVALID_CONTENT = 976;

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

// Starts a fetch of the document at the URL; the fetcher later hands the body to MetaFile_LoadStream. False when it
// cannot start.
typedef bool (*MetaFileFetchFunction)(void *user, MetaFile *metafile, const char *url, bool requireSignature);

// A new, empty metafile with the defaults; never fails.
MetaFile *MetaFile_Create();
// Frees the metafile and clears the caller's pointer; null does nothing.
void MetaFile_Destroy(MetaFile **metafile);
// Drops every result of an earlier load (files, pad ranges, pieces, id, data lengths, error).
void MetaFile_Reset(MetaFile *metafile);
// Sets the function that fetches documents for MetaFile_Start.
void MetaFile_SetFetcher(MetaFile *metafile, MetaFileFetchFunction fetch, void *user);
// Starts fetching the document at the URL through the fetcher; false while busy or without a fetcher.
bool MetaFile_Start(MetaFile *metafile, const char *url, bool requireSignature);
// True from MetaFile_Start until the body was loaded.
bool MetaFile_IsBusy(const MetaFile *metafile);
// True once a load finished, with or without success.
bool MetaFile_IsDone(const MetaFile *metafile);
// Reads the document from the stream and completes the load (layout, checks, piece data lengths); false with the
// error pair set (987 with the reader's code, or 976 for invalid content).
bool MetaFile_LoadStream(MetaFile *metafile, Stream *stream);
// MetaFile_LoadStream over the bytes.
bool MetaFile_LoadBuffer(MetaFile *metafile, const void *data, int64_t length);
// The error pair of the last load; (0, 0) after a success.
void MetaFile_GetError(const MetaFile *metafile, int32_t *code, int32_t *extra);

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
// there are pad ranges, or a content length beyond 64 bits.
bool FileList_Layout(FileList *files, const std::vector<PadRange> &ranges);
// The file whose extent [offset, offset + size + pad) holds the content offset (the last of several at one offset),
// or null.
const FileListMember *FileList_FindByOffset(const FileList *files, int64_t offset);
// The first file of that name, compared without regard to case, or null.
const FileListMember *FileList_FindByName(const FileList *files, std::string_view name);
// A file whose name begins with the prefix, compared without regard to case, or null.
const FileListMember *FileList_FindByPrefix(const FileList *files, std::string_view prefix);
