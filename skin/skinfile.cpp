// The skin store and SkinFile: files of a folder read through File, entries of the deciphered archive image read
// through the zip reader (each open file with a reader of its own over the shared image), and the gzip framing of
// deflated entries.
#include "skin/skinfile.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/core-class.h"
#include "core/file.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/mz_os_core.h"
#include "core/mz_zip_reader.h"
#include "core/path.h"
#include "skin/skinstore.h"

namespace {

constexpr const char *kLogName = "SkinFile";
// A gzip stream is a 10-byte header, the raw deflate data, then an 8-byte trailer holding the CRC
// and the plain size. Together they add 18 bytes to the compressed size, which
// SkinFile_GetGzipSize counts in. The header size also sets the length of the pending buffer, so
// it must stay the larger of the two.
constexpr int32_t kHeaderSize = 10;
constexpr int32_t kTrailerSize = 8;
constexpr int32_t kSeekPiece = 8192;

// Where ReadArchive stands in an entry: the header is still to be sent, the data is being read, or
// the end was reached. Entries served plain start at GzipData, so they never get a header.
enum GzipState : uint32_t { GzipHeader = 0, GzipData = 1, GzipDone = 2 };

constexpr size_t kIdleReaders = 4;

// One process-wide store, loaded and unloaded on the main thread while no file is open.
struct Store {
    std::string path; // empty: none loaded; a folder's path ends with '/'
    bool folder = false;
    // Readers borrow these bytes rather than copy them, so the vector may not be changed or freed
    // while a reader over it lives.
    std::vector<uint8_t> image;
    // Opening a reader parses the archive's directory, which costs more than reading a small entry: readers of closed
    // files wait here for the next open. Files may be read on several threads, each with a reader of its own.
    std::mutex idleLock;
    std::vector<void *> idle;
    uint64_t generation = 0; // a reader over an earlier image never comes back
};

Store &TheStore() {
    static Store store;
    return store;
}

// A reader over the image, open at no entry; null (with the status) when the image does not open.
void *TakeReader(Store &store, uint64_t *generation, int32_t *status) {
    {
        // The lock covers only the idle list and the generation. Parsing the directory for a new
        // reader happens after it is released, so a slow open does not hold up other threads.
        std::lock_guard<std::mutex> hold(store.idleLock);
        *generation = store.generation;
        if (!store.idle.empty()) {
            void *zip = store.idle.back();
            store.idle.pop_back();
            *status = MZ_OK;
            return zip;
        }
    }
    void *zip = mz_zip_reader_create();
    *status = mz_zip_reader_open_buffer(zip, store.image.data(), (int32_t)store.image.size(), 0);
    if (*status != MZ_OK)
        mz_zip_reader_delete(&zip);
    return zip;
}

// Takes back a reader from SkinFile_Close or SkinFile_Exists and leaves the caller's pointer null,
// whether the reader is kept or deleted. Closing the entry and clearing raw mode first means the
// next user does not inherit the state of the last one.
void GiveBackReader(Store &store, uint64_t generation, void **zip) {
    mz_zip_reader_entry_close(*zip);
    mz_zip_reader_set_raw(*zip, 0);
    {
        std::lock_guard<std::mutex> hold(store.idleLock);
        // A reader from before an unload points into a freed image, so a differing generation
        // sends it to deletion. So does a full list: with four already idle, the fifth is deleted,
        // outside the lock.
        if (generation == store.generation && store.idle.size() < kIdleReaders) {
            store.idle.push_back(*zip);
            *zip = nullptr;
            return;
        }
    }
    mz_zip_reader_delete(zip);
}

} // namespace

// One open skin file, served from either a folder file or an archive entry; at most one of file
// and zip is set, and both are null while closed. SkinFile_Open fills the entry facts,
// SkinFile_Read moves the position, and SkinFile_Close resets the object so that it can be opened
// again. The class header must stay first, because the object's own address is handed to the Class
// functions.
struct SkinFile {
    Class header;
    Stream stream;
    File *file = nullptr; // folder mode
    void *zip = nullptr;  // archive mode
    uint64_t zipGeneration = 0;
    std::string subName;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    // Guards the sizes taken from the archive: Close leaves the old numbers in place and clears
    // only this flag, so the size getters must test it.
    bool hasEntry = false;
    double modifiedTime = 0;
    uint64_t size = 0;
    uint64_t position = 0; // bytes delivered since opening
    uint8_t pending[kHeaderSize] = {};
    uint32_t pendingCount = 0;
    uint32_t pendingPosition = 0;
    uint32_t gzipState = GzipHeader;
    // What the caller asked for, kept across opens. gzipActive is what the current entry really
    // gets, and is worked out anew at each archive open.
    bool gzipAllowed = false;
    bool gzipActive = false;
};

namespace {

SkinFile *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, SKINFILE_CLASS_ID, Class_GetClassId(object));
    return static_cast<SkinFile *>(object);
}

void AttachLog(SkinFile *file) {
    if (file->header.Log.Name == nullptr)
        ClassLog_Attach(&file->header.Log, file, kLogName, nullptr);
    // The log borrows the text of subName, so this must run again after subName changes. Say and
    // Trace do so before each line.
    file->header.Log.SubName = file->subName.empty() ? nullptr : file->subName.c_str();
}

// A line of the file's own log: what it opened, and why an open failed.
void Say(SkinFile *file, const char *format, ...) {
    AttachLog(file);
    va_list args;
    va_start(args, format);
    ClassLog_Print(&file->header.Log, 0, format, args);
    va_end(args);
}

// Per-read lines, written only when the class's verbose level asks for them.
void Trace(SkinFile *file, const char *format, ...) {
    AttachLog(file);
    va_list args;
    va_start(args, format);
    ClassLog_TraceV(&file->header.Log, file, kLogName, 2, format, args);
    va_end(args);
}

// Writes the low byte first, as gzip wants its numbers: 0x12345678 becomes 78 56 34 12.
void PutLe32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; i++)
        out[i] = (uint8_t)(value >> (8 * i));
}

// The store's path for a folder-store name: the joined path made canonical, or empty when the name is absolute or
// the path leaves the folder, textually or through a link.
std::string FolderPath(const Store &store, const char *name) {
    if (File_IsAbsolute(name))
        return {};
    std::string path = store.path + name;
    File_FixPath(path, false);
    // The store path ends with '/', so the prefix test cannot match a sibling folder. With a store
    // of "/skins/", the name "../skins2/a" becomes "/skins2/a", whose first seven characters
    // differ. The length test also turns away a name that comes out as the folder itself.
    if (path.size() <= store.path.size() || path.compare(0, store.path.size(), store.path) != 0)
        return {};
    if (mz_os_check_links_under_root(path.c_str(), store.path.c_str()) != MZ_OK)
        return {};
    return path;
}

// Delivers pending framing bytes; the count given.
int32_t TakePending(SkinFile *file, uint8_t *buffer, int32_t capacity) {
    const int32_t n = std::min<int32_t>(capacity, (int32_t)(file->pendingCount - file->pendingPosition));
    memcpy(buffer, file->pending + file->pendingPosition, (size_t)n);
    file->pendingPosition += (uint32_t)n;
    // Resetting both counters once drained lets the buffer be filled again and makes ReadArchive
    // go on to its next stage.
    if (file->pendingPosition == file->pendingCount)
        file->pendingCount = file->pendingPosition = 0;
    return n;
}

// Writes the framing bytes straight into the buffer when they fit, else keeps them pending and delivers what fits;
// the count delivered.
int32_t PutFraming(SkinFile *file, const uint8_t *bytes, int32_t size, uint8_t *buffer, int32_t capacity) {
    if (capacity >= size) {
        memcpy(buffer, bytes, (size_t)size);
        return size;
    }
    // This overwrites the pending buffer, so nothing may be waiting in it. ReadArchive guarantees
    // that by draining pending bytes before it does anything else.
    memcpy(file->pending, bytes, (size_t)size);
    file->pendingCount = (uint32_t)size;
    file->pendingPosition = 0;
    return TakePending(file, buffer, capacity);
}

// Produces the next bytes of an archive entry: leftover framing first, then the header, the data
// and the trailer. It returns false only when nothing is left to deliver. Since header and data
// can share one call, delivered tracks how much of the buffer is already used.
bool ReadArchive(SkinFile *file, uint8_t *buffer, int32_t capacity, int32_t *count) {
    // This must come before the GzipDone test. The trailer is queued after the state is set to
    // done, so a trailer cut short by a small buffer is still handed out by later calls.
    if (file->pendingCount > file->pendingPosition) {
        *count = TakePending(file, buffer, capacity);
        return true;
    }
    int32_t delivered = 0;
    if (file->gzipState == GzipHeader) {
        file->gzipState = GzipData;
        uint8_t header[kHeaderSize] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0};
        // The modification time sits in bytes 4 to 7 of the header, in whole seconds; an unknown
        // time is 0, which gzip reads as no time given.
        PutLe32(header + 4, (uint32_t)(int64_t)file->modifiedTime);
        delivered = PutFraming(file, header, kHeaderSize, buffer, capacity);
        // Stops when the header was cut short or filled the buffer exactly. With a capacity of 4,
        // four bytes go out and six stay pending. With a capacity of 10 there is no room left, and
        // a read of zero bytes below would be taken for the end of the entry.
        if (delivered < kHeaderSize || delivered == capacity) {
            *count = delivered;
            return true;
        }
    }
    if (file->gzipState == GzipDone)
        return false;
    const int32_t n = mz_zip_reader_entry_read(file->zip, buffer + delivered, capacity - delivered);
    if (n > 0) {
        *count = delivered + n;
        return true;
    }
    if (n < 0)
        Stream_SetError(&file->stream, n);
    // A plain entry has no trailer, so its end is reported at once.
    if (!file->gzipActive) {
        file->gzipState = GzipDone;
        *count = delivered;
        return delivered > 0;
    }
    uint8_t trailer[kTrailerSize];
    // The CRC and size come from the archive's directory and describe the inflated data. The size
    // is cut to its low 32 bits, which is what the gzip trailer is defined to hold.
    PutLe32(trailer, file->crc);
    PutLe32(trailer + 4, (uint32_t)file->uncompressedSize);
    file->gzipState = GzipDone;
    *count = delivered + PutFraming(file, trailer, kTrailerSize, buffer + delivered, capacity - delivered);
    return true;
}

// Opens a file below the store's folder. On failure it may leave the File object behind;
// SkinFile_Open then calls SkinFile_Close, which releases it.
bool OpenFolderFile(SkinFile *file, const Store &store, const char *name) {
    Say(file, "Opening from disk");
    const std::string path = FolderPath(store, name);
    if (path.empty() || !File_Exists(path.c_str())) {
        Say(file, "Cannot find %s", name);
        return false;
    }
    file->file = File_Create();
    File_SetRetries(file->file, 1);
    // The existence test above does not rule out a folder, so that is checked here before opening.
    if (File_IsDirectory(path.c_str()) || !File_Open(file->file, path.c_str(), FileMode_Read | FileMode_ShareRead)) {
        Say(file, "Cannot open %s", path.c_str());
        return false;
    }
    file->subName = path;
    AttachLog(file);
    double seconds = 0;
    // The time is asked of the open file rather than of the path, so it belongs to the file that
    // will be read.
    file->modifiedTime = File_GetModifiedTimeOfOpen(file->file, &seconds) ? seconds : 0;
    const int64_t length = File_GetLength(file->file);
    file->size = length > 0 ? (uint64_t)length : 0;
    return true;
}

// Finds the entry, records its facts, settles whether it is served as gzip or plain, and then
// opens it. The steps build on each other, so keep their order. An early return leaves the reader
// in file->zip for SkinFile_Close to give back.
bool OpenArchiveEntry(SkinFile *file, Store &store, const char *name) {
    file->gzipActive = file->gzipAllowed;
    Say(file, "Opening from zip");
    int32_t status = MZ_OK;
    file->zip = TakeReader(store, &file->zipGeneration, &status);
    if (file->zip == nullptr) {
        Say(file, "Unable to open zip for read (%d)", status);
        return false;
    }
    // The last argument makes the lookup ignore case, so "Main.HTML" finds "main.html". In folder
    // mode the file system decides that instead.
    status = mz_zip_reader_locate_entry(file->zip, name, 1);
    if (status != MZ_OK) {
        Say(file, "Cannot locate (%s %d)", name, status);
        return false;
    }
    mz_zip_file *info = nullptr;
    status = mz_zip_reader_entry_get_info(file->zip, &info);
    if (status != MZ_OK) {
        Say(file, "Cannot get entry info (%d)", status);
        return false;
    }
    if (mz_zip_reader_entry_is_dir(file->zip) == MZ_OK) {
        Say(file, "Cannot open entry (%d)", SKINFILE_ERROR_FOLDER_ENTRY);
        return false;
    }
    file->subName = info->filename;
    AttachLog(file);
    // Must be set before SkinFile_GetGzipSize is called below, which gives no size without it.
    file->hasEntry = true;
    file->method = info->compression_method;
    file->crc = info->crc;
    file->compressedSize = info->compressed_size > 0 ? (uint64_t)info->compressed_size : 0;
    file->uncompressedSize = info->uncompressed_size > 0 ? (uint64_t)info->uncompressed_size : 0;
    file->modifiedTime = info->modified_date > 0 ? (double)info->modified_date : 0;
    // Only a deflated entry can be wrapped as gzip without compressing it again. Entries stored in
    // another way are served plain even when gzip is allowed.
    file->gzipActive = file->gzipActive && file->method == MZ_COMPRESS_METHOD_DEFLATE;
    if (file->gzipActive) {
        // Relies on gzipActive being final by now, since the framing is added only then: 500
        // compressed bytes give a size of 518.
        SkinFile_GetGzipSize(file, &file->size);
    } else {
        file->size = file->uncompressedSize;
        file->gzipState = GzipData;
    }
    // In raw mode the reader hands out the deflate data as stored, which is what belongs between
    // the gzip header and trailer. It has to be chosen before the entry is opened.
    mz_zip_reader_set_raw(file->zip, file->gzipActive ? 1 : 0);
    status = mz_zip_reader_entry_open(file->zip);
    if (status != MZ_OK) {
        Say(file, "Failed to read entry in zip (%d)", status);
        return false;
    }
    return true;
}

bool StreamRead(void *context, void *buffer, int32_t length, int32_t *count) {
    return SkinFile_Read(Checked(context), buffer, length, count);
}
bool StreamSeek(void *context, int64_t offset, int whence) {
    return SkinFile_Seek(Checked(context), offset, whence);
}
bool StreamGetSize(void *context, int64_t *size) {
    *size = (int64_t)SkinFile_GetSize(Checked(context));
    return true;
}
bool StreamIsOpen(void *context) {
    return SkinFile_IsOpen(Checked(context));
}
bool StreamClose(void *context) {
    return SkinFile_Close(Checked(context));
}

// The stream's callbacks lead back to the public functions, so reading through the stream and
// reading through SkinFile share one position. The context they receive is the SkinFile given to
// Stream_Init.
const StreamOps kSkinFileOps = {
    nullptr, nullptr, StreamRead, StreamSeek, nullptr, nullptr, StreamGetSize, StreamIsOpen, StreamClose,
};

// Called through the class when the object is released. Closing first returns the reader to the
// idle list. The destructor is run by hand because the object was built in place in a block from
// MEMORY_ALLOC, which is then freed separately.
void Delete(void **object) {
    SkinFile *file = Checked(*object);
    SkinFile_Close(file);
    file->~SkinFile();
    MEMORY_FREE(file);
    *object = nullptr;
}

} // namespace

// Loads a folder, or the archive appended to a file, as the one store. It refuses if a store is
// already loaded. The store's fields are changed only after the checks have passed, so a failed
// load leaves it empty and another path can be tried.
bool SkinFile_LoadStore(const char *path) {
    Store &store = TheStore();
    if (!store.path.empty() || path == nullptr || *path == '\0')
        return false;
    // A link is resolved first, so the stored path is the real location that FolderPath compares
    // names against.
    std::string target = File_IsLink(path) ? File_ResolveLinks(path) : std::string(path);
    if (target.empty() || !File_Exists(target.c_str()))
        return false;
    const bool folder = File_IsDirectory(target.c_str());
    if (!folder) {
        std::vector<uint8_t> image = SkinStore_ReadAppended(target.c_str());
        // The zip reader takes the length as a 32-bit signed number, so a larger image cannot be
        // passed on.
        if (image.empty() || image.size() > INT32_MAX)
            return false;
        // A trial open, so that an image that is no archive is refused here and not at the first
        // file. The reader is dropped before the image moves into the store.
        void *zip = mz_zip_reader_create();
        const int32_t status = mz_zip_reader_open_buffer(zip, image.data(), (int32_t)image.size(), 0);
        mz_zip_reader_delete(&zip);
        if (status != MZ_OK) {
            LOG_ERROR("Skin store holds no zip archive (%s) [%d]", target.c_str(), status);
            return false;
        }
        store.image = std::move(image);
    }
    store.folder = folder;
    // Set last, because a path that is not empty is what marks the store as loaded.
    store.path = File_FixPath(target, folder);
    return true;
}

// Idle readers go first, since they point into the image. Raising the generation makes
// GiveBackReader delete a reader taken before this call instead of keeping it for the next store.
void SkinFile_UnloadStore() {
    Store &store = TheStore();
    {
        std::lock_guard<std::mutex> hold(store.idleLock);
        for (void *&zip : store.idle)
            mz_zip_reader_delete(&zip);
        store.idle.clear();
        store.generation++;
    }
    store.path.clear();
    store.folder = false;
    // Swapping with an empty vector frees the memory; clear() would keep the capacity, and the
    // image may be large.
    std::vector<uint8_t>().swap(store.image);
}

bool SkinFile_IsLoaded() {
    return !TheStore().path.empty();
}

bool SkinFile_Exists(const char *name) {
    CHECK_POINTER(name);
    const Store &store = TheStore();
    if (store.path.empty())
        return false;
    if (store.folder) {
        const std::string path = FolderPath(store, name);
        return !path.empty() && File_Exists(path.c_str());
    }
    uint64_t generation = 0;
    int32_t status = MZ_OK;
    // Borrows a reader only for the lookup. No entry is opened, so a later open can reuse the
    // reader with its parsed directory.
    void *zip = TakeReader(TheStore(), &generation, &status);
    const bool found = zip != nullptr && mz_zip_reader_locate_entry(zip, name, 1) == MZ_OK;
    if (zip != nullptr)
        GiveBackReader(TheStore(), generation, &zip);
    return found;
}

// Walks the archive with a reader of its own, leaving the idle list alone. Folder entries are
// skipped. Only reaching the end of the list counts as success; on another status the names
// gathered so far remain in the vector.
bool SkinFile_ListArchiveNames(std::vector<std::string> *names) {
    CHECK_POINTER(names);
    names->clear();
    const Store &store = TheStore();
    if (store.path.empty() || store.folder)
        return false;
    void *zip = mz_zip_reader_create();
    int32_t status = mz_zip_reader_open_buffer(zip, store.image.data(), (int32_t)store.image.size(), 0);
    if (status == MZ_OK)
        status = mz_zip_reader_goto_first_entry(zip);
    while (status == MZ_OK) {
        mz_zip_file *info = nullptr;
        if (mz_zip_reader_entry_is_dir(zip) != MZ_OK && mz_zip_reader_entry_get_info(zip, &info) == MZ_OK)
            names->push_back(info->filename);
        status = mz_zip_reader_goto_next_entry(zip);
    }
    mz_zip_reader_delete(&zip);
    return status == MZ_END_OF_LIST;
}

SkinFile *SkinFile_Construct() {
    void *block = MEMORY_ALLOC(sizeof(SkinFile), MEMORY_ZERO);
    // The initialiser resets the whole object, the class header included, so Class_Construct and
    // Stream_Init must come after it.
    SkinFile *file = new (block) SkinFile{};
    Class_Construct(file, SKINFILE_CLASS_ID, Delete);
    Stream_Init(&file->stream, file, &kSkinFileOps);
    return file;
}

void SkinFile_Release(SkinFile **file) {
    CHECK_POINTER(file);
    Checked(*file);
    Class_Release(reinterpret_cast<void **>(file));
}

void SkinFile_SetGzipAllowed(SkinFile *file, bool allowed) {
    Checked(file)->gzipAllowed = allowed;
}

// Opens a name from the loaded store. The file must be closed, which is asserted; a new open does
// not close the old one.
bool SkinFile_Open(SkinFile *file, const char *name) {
    Checked(file);
    CHECK_POINTER(name);
    CHECK_ASSERT(file->file == nullptr && file->zip == nullptr, "Already open");
    Store &store = TheStore();
    if (store.path.empty()) {
        Say(file, "Cannot find %s", name);
        return false;
    }
    // SkinFile_Close does not clear the stream's error, so one from an earlier file has to be
    // removed here.
    Stream_SetError(&file->stream, 0);
    const bool opened = store.folder ? OpenFolderFile(file, store, name) : OpenArchiveEntry(file, store, name);
    // Both open functions may fail halfway with a File or a reader already taken; closing gives it
    // back and resets the state.
    if (!opened)
        SkinFile_Close(file);
    return opened;
}

// Reads up to capacity bytes and returns false at the end, with a count of 0. A true result may
// carry fewer bytes than asked, for instance just the gzip header, so callers must go on until
// false. A capacity of 0 only tells whether the file is open.
bool SkinFile_Read(SkinFile *file, void *buffer, int32_t capacity, int32_t *count) {
    Checked(file);
    CHECK_POINTER(buffer);
    CHECK_POINTER(count);
    *count = 0;
    if (capacity <= 0)
        return capacity == 0 && SkinFile_IsOpen(file);
    bool more = false;
    if (file->file != nullptr)
        more = File_Read(file->file, buffer, (uint32_t)capacity, count) && *count > 0;
    else if (file->zip != nullptr)
        more = ReadArchive(file, static_cast<uint8_t *>(buffer), capacity, count);
    if (!more)
        *count = 0;
    // Counts what was delivered, framing included, so for a gzip entry the position refers to the
    // gzip stream and not to the inflated data.
    file->position += (uint64_t)*count;
    Trace(file, "Read %s(%d)", more ? "" : "complete ", *count);
    return more;
}

// A folder file seeks freely. An archive entry can only move forward from the start of the stream,
// by reading and throwing away bytes, so the cost grows with the distance.
bool SkinFile_Seek(SkinFile *file, int64_t offset, int origin) {
    Checked(file);
    if (file->file != nullptr) {
        if (!File_Seek(file->file, offset, origin))
            return false;
        int64_t position = 0;
        // The offset may be relative to another origin, so the new position is asked of the file
        // rather than computed.
        file->position = File_Tell(file->file, &position) && position > 0 ? (uint64_t)position : 0;
        return true;
    }
    if (file->zip == nullptr)
        return false;
    if (origin != STREAM_SEEK_SET || offset < 0 || (uint64_t)offset < file->position) {
        Say(file, "Cannot seek from origin (%lli:%d)", (long long)offset, origin);
        return false;
    }
    uint8_t discard[kSeekPiece];
    while (file->position < (uint64_t)offset) {
        // Going from 10000 to 30000 takes pieces of 8192, 8192 and 3616 bytes. SkinFile_Read moves
        // the position itself, so a short read just leaves more for the next round.
        const int32_t piece = (int32_t)std::min<uint64_t>(kSeekPiece, (uint64_t)offset - file->position);
        int32_t n = 0;
        if (!SkinFile_Read(file, discard, piece, &n))
            break;
    }
    return true;
}

// Calling this on a file that is not open succeeds and does nothing, which Delete relies on.
bool SkinFile_Close(SkinFile *file) {
    Checked(file);
    if (file->file == nullptr && file->zip == nullptr)
        return true;
    // Logged before the reset below, while subName still names the file.
    Say(file, "Closed");
    if (file->file != nullptr)
        File_Release(&file->file);
    if (file->zip != nullptr)
        GiveBackReader(TheStore(), file->zipGeneration, &file->zip);
    file->hasEntry = false;
    file->gzipState = GzipHeader;
    file->gzipActive = false;
    file->pendingCount = file->pendingPosition = 0;
    file->position = 0;
    file->size = 0;
    file->modifiedTime = 0;
    file->subName.clear();
    // The log pointed into subName, which was just cleared, so the pointer is dropped with it.
    file->header.Log.SubName = nullptr;
    return true;
}

bool SkinFile_IsOpen(SkinFile *file) {
    Checked(file);
    return file->file != nullptr || file->zip != nullptr;
}

// The number of bytes reading will deliver: the framed size for a gzip entry, the inflated size
// for a plain one, the file's length in folder mode, and 0 when closed.
uint64_t SkinFile_GetSize(SkinFile *file) {
    return Checked(file)->size;
}

double SkinFile_GetModifiedTime(SkinFile *file) {
    return Checked(file)->modifiedTime;
}

bool SkinFile_IsGzip(SkinFile *file) {
    return Checked(file)->gzipActive;
}

Stream *SkinFile_GetStream(SkinFile *file) {
    return &Checked(file)->stream;
}

// The framing is counted only while gzip is active; otherwise this is the bare compressed size.
// Folder files and closed files have no entry, so it returns false and leaves the size untouched.
bool SkinFile_GetGzipSize(SkinFile *file, uint64_t *size) {
    Checked(file);
    CHECK_POINTER(size);
    if (!file->hasEntry)
        return false;
    *size = file->compressedSize + (file->gzipActive ? kHeaderSize + kTrailerSize : 0);
    return true;
}

// The inflated size, even when the entry is served as gzip and SkinFile_GetSize reports the
// compressed form.
bool SkinFile_GetEntrySize(SkinFile *file, uint64_t *size) {
    Checked(file);
    CHECK_POINTER(size);
    if (!file->hasEntry)
        return false;
    *size = file->uncompressedSize;
    return true;
}
