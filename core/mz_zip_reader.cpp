// The zip archive reader on libzip: the archive is read through a libzip source over an mz_stream (the file stream
// of the operating-system layer for files) or over memory, and every file-system step of an extraction goes
// through the operating-system layer, which also supplies the link check.
#include "core/mz_zip_reader.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform-file.h"
#include "core/platform.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>
#include <zip.h>

namespace {

constexpr uint32_t kDefaultProgressInterval = 1000;
// Both the buffer size and the largest single read in CopyEntry, so the progress callback and its
// chance to stop the save come at most once per 256 KiB written.
constexpr int32_t kCopyChunk = 256 * 1024;
// A link target longer than the system's longest path is no link target.
constexpr int32_t kMaxLinkTarget = 4096;
constexpr uint32_t kDosAttributeReadOnly = 0x01;
constexpr uint32_t kDosAttributeFolder = 0x10;
constexpr uint32_t kPermissionsReadOnly = 0444;

// Everything behind one handle. The archive, the stream and the image belong together: libzip
// keeps reading from the stream or the image until the archive is discarded, so neither may go
// before it. The settings (pattern, password, callbacks and the like) survive a close and apply to
// the next archive opened.
struct Reader {
    zip_t *archive = nullptr;
    zip_file_t *entry = nullptr;
    mz_stream *stream = nullptr;
    // Set only by mz_zip_reader_open_file; a stream passed to mz_zip_reader_open stays the
    // caller's and is not deleted on close.
    bool ownsStream = false;
    int64_t streamSize = 0;
    // Mirrors the position of the stream so that StreamSource can answer a tell or compute a
    // relative seek without asking it. It must change with each successful read and seek, and
    // anything else that moves the stream while the archive is open breaks it.
    int64_t streamPosition = 0;
    // The last failure inside StreamSource, kept here because libzip fetches it with a separate
    // ZIP_SOURCE_ERROR call after the failing command.
    zip_error_t sourceError{};
    // Holds the archive bytes only when mz_zip_reader_open_buffer was asked to copy them; the
    // libzip buffer source points into it, so it must not be resized while the archive is open.
    std::vector<uint8_t> image;

    // Index of the current entry in the archive, or -1 when there is none: before the first move,
    // after a search that found nothing, and after a close.
    int64_t current = -1;
    mz_zip_file info{};
    // Owns the text that info.filename points to, so the two must be replaced together, as
    // LoadEntry does.
    std::string name;

    std::string pattern;
    // Kept apart from the text because an empty pattern is still a pattern, while a null one turns
    // matching off.
    bool hasPattern = false;
    bool ignoreCase = false;
    std::string password;
    bool raw = false;
    bool plainOnly = false;
    std::string partialExtension; // files are written under their name with it, then renamed; empty: directly
    int32_t encoding = 0;

    mz_zip_reader_entry_cb entryCallback = nullptr;
    void *entryUser = nullptr;
    mz_zip_reader_progress_cb progressCallback = nullptr;
    void *progressUser = nullptr;
    mz_zip_reader_refused_cb refusedCallback = nullptr;
    void *refusedUser = nullptr;
    uint32_t progressInterval = kDefaultProgressInterval;
    // Kept between entries so that saving many files allocates the copy buffer once.
    std::vector<uint8_t> copyBuffer;
};

Reader *AsReader(void *handle) {
    CHECK_POINTER(handle);
    return static_cast<Reader *>(handle);
}

// Maps a libzip code to the status callers see. Several codes share one status, for example a
// missing and a wrong password, and a code without a case of its own becomes MZ_INTERNAL_ERROR.
int32_t StatusOfZipError(int code) {
    switch (code) {
    case ZIP_ER_OK:
        return MZ_OK;
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return MZ_PASSWORD_ERROR;
    case ZIP_ER_CRC:
        return MZ_CRC_ERROR;
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
        return MZ_SUPPORT_ERROR;
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
        return MZ_FORMAT_ERROR;
    case ZIP_ER_MEMORY:
        return MZ_MEM_ERROR;
    case ZIP_ER_ZLIB:
        return MZ_DATA_ERROR;
    case ZIP_ER_READ:
        return MZ_READ_ERROR;
    case ZIP_ER_SEEK:
        return MZ_SEEK_ERROR;
    case ZIP_ER_OPEN:
        return MZ_OPEN_ERROR;
    default:
        return MZ_INTERNAL_ERROR;
    }
}

// Used for name lookups and for the stat call alike, so the name a pattern or a search was
// compared with is the same text that LoadEntry stores.
zip_flags_t NameFlags(const Reader *reader) {
    return reader->encoding == MZ_ENCODING_CODEPAGE_437 ? ZIP_FL_ENC_GUESS : ZIP_FL_ENC_RAW;
}

// ---- The libzip source over an mz_stream ----

zip_int64_t StreamSource(void *user, void *data, zip_uint64_t length, zip_source_cmd_t command) {
    // libzip calls this for each operation on the archive bytes, with the reader as user data.
    // Failures return -1 after recording the cause in sourceError, and the reader must stay at the
    // same address while the archive is open.
    Reader *reader = static_cast<Reader *>(user);
    mz_stream *stream = reader->stream;
    switch (command) {
    // There is nothing to do here because the stream is already open and its lifetime belongs to
    // the reader or its caller. Freeing the source therefore leaves the stream usable.
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_READ: {
        // The stream counts in int32_t while libzip asks with 64 bits, so a larger request is cut
        // to INT32_MAX. A short count is a valid answer to a read, and the position advances by
        // what was really delivered.
        const int32_t n = stream->vtbl->read(stream, data, (int32_t)std::min<zip_uint64_t>(length, INT32_MAX));
        if (n < 0) {
            zip_error_set(&reader->sourceError, ZIP_ER_READ, stream->vtbl->error(stream));
            return -1;
        }
        reader->streamPosition += n;
        return n;
    }
    case ZIP_SOURCE_STAT: {
        zip_stat_t *stat = static_cast<zip_stat_t *>(data);
        zip_stat_init(stat);
        // The size was measured once in mz_zip_reader_open; the stream must not grow or shrink
        // while the archive is open.
        stat->size = (zip_uint64_t)reader->streamSize;
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof *stat;
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&reader->sourceError, data, length);
    case ZIP_SOURCE_SEEK: {
        // libzip passes the offset and its origin packed in data. The helper unpacks them, turns
        // them into an absolute offset and rejects one outside 0 to streamSize, setting
        // sourceError itself. With position 100 and size 500, a seek of +50 from the current
        // position gives 150.
        const zip_int64_t target = zip_source_seek_compute_offset(
            (zip_uint64_t)reader->streamPosition, (zip_uint64_t)reader->streamSize, data, length, &reader->sourceError);
        if (target < 0)
            return -1;
        if (stream->vtbl->seek(stream, target, MZ_SEEK_SET) != MZ_OK) {
            zip_error_set(&reader->sourceError, ZIP_ER_SEEK, stream->vtbl->error(stream));
            return -1;
        }
        // Updated only after the stream has moved, so a failed seek leaves the recorded position
        // as it was.
        reader->streamPosition = target;
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return reader->streamPosition;
    case ZIP_SOURCE_SUPPORTS:
        // The list ends at -1. A command handled above but absent here would not be offered to
        // libzip, and one listed here needs a case above.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&reader->sourceError, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// Takes over the source in either outcome: on success the archive owns it and zip_discard releases
// it, on failure it is freed here. A null source means its creation failed, and the error then
// already holds the reason. The caller initializes and finishes the error.
int32_t OpenSource(Reader *reader, zip_source_t *source, zip_error_t *error) {
    if (source == nullptr)
        return StatusOfZipError(zip_error_code_zip(error));
    reader->archive = zip_open_from_source(source, ZIP_RDONLY, error);
    if (reader->archive == nullptr) {
        // A failed zip_open_from_source leaves the source with its caller, so without this call it
        // would leak.
        zip_source_free(source);
        return StatusOfZipError(zip_error_code_zip(error));
    }
    return MZ_OK;
}

// ---- Entries ----

bool IsUnixHost(const mz_zip_file &info) {
    // The host system is the high byte: 0x0300 gives 3, which is Unix. The answer decides how
    // external_fa is read, as a Unix mode or as DOS attributes.
    const uint32_t host = info.version_madeby >> 8;
    return host == ZIP_OPSYS_UNIX || host == ZIP_OPSYS_OS_X;
}

uint32_t UnixType(const mz_zip_file &info) {
    // Unix hosts keep the file mode in the upper 16 bits. For example, 0x81A40000 shifted by 16 is
    // 0x81A4, octal 0100644: a regular file with permissions 644. The result means nothing for
    // other hosts, so callers test IsUnixHost first.
    return (info.external_fa >> 16) & FILE_MODE_TYPE_MASK;
}

bool IsLinkEntry(const mz_zip_file &info) {
    return IsUnixHost(info) && UnixType(info) == FILE_MODE_LINK;
}

bool IsFolderEntry(const mz_zip_file &info, std::string_view name) {
    // A trailing separator marks a folder whatever the host or the attributes say. That would also
    // catch a link whose name ends in one, which is why callers rule out links first.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
        return true;
    return IsUnixHost(info) ? UnixType(info) == FILE_MODE_FOLDER : (info.external_fa & kDosAttributeFolder) != 0;
}

// The permission bits to give a saved file: the unix ones as recorded, or read-only for a read-only entry of
// another system; false when the entry records none (the file keeps what its creation gave it).
bool PermissionsOf(const mz_zip_file &info, uint32_t *mode) {
    if (IsUnixHost(info)) {
        *mode = (info.external_fa >> 16) & FILE_MODE_PERMISSIONS;
        // A Unix entry with no permission bits at all counts as not recorded; applying 0 would
        // leave a file nobody could open.
        return *mode != 0;
    }
    *mode = kPermissionsReadOnly;
    return (info.external_fa & kDosAttributeReadOnly) != 0;
}

// Makes the entry at the index current and fills its record from libzip. Nothing in the reader
// changes if the stat call fails. The caller closes any open entry beforehand, because entry reads
// go by the open handle and not by the index.
int32_t LoadEntry(Reader *reader, int64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(reader->archive, (zip_uint64_t)index, NameFlags(reader), &stat) != 0)
        return StatusOfZipError(zip_error_code_zip(zip_get_error(reader->archive)));
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(reader->archive, (zip_uint64_t)index, 0, &host, &attributes);

    reader->current = index;
    reader->name = stat.name != nullptr ? stat.name : "";
    mz_zip_file &info = reader->info;
    info = mz_zip_file{};
    // Only the host byte is known here, so the low byte stays 0; IsUnixHost looks at nothing else.
    info.version_madeby = (uint16_t)(host << 8);
    info.compression_method = stat.comp_method;
    info.modified_date = stat.mtime;
    info.crc = stat.crc;
    info.compressed_size = (int64_t)stat.comp_size;
    info.uncompressed_size = (int64_t)stat.size;
    // Taken after the name has been assigned, since the assignment may move the text. The pointer
    // holds until the next LoadEntry.
    info.filename = reader->name.c_str();
    info.filename_size = (uint16_t)std::min<size_t>(reader->name.size(), UINT16_MAX);
    info.external_fa = attributes;
    if (stat.encryption_method != ZIP_EM_NONE)
        info.flag |= MZ_ZIP_FLAG_ENCRYPTED;
    if (stat.encryption_method == ZIP_EM_AES_128 || stat.encryption_method == ZIP_EM_AES_192 ||
        stat.encryption_method == ZIP_EM_AES_256)
        info.aes_version = 2;
    return MZ_OK;
}

// Moves to the first entry at or after the index whose name matches the pattern.
int32_t GotoMatching(Reader *reader, int64_t index) {
    if (reader->archive == nullptr)
        return MZ_PARAM_ERROR;
    // An open entry would otherwise stay readable while another one is current.
    mz_zip_reader_entry_close(reader);
    const int64_t count = zip_get_num_entries(reader->archive, 0);
    for (; index < count; index++) {
        const char *name = zip_get_name(reader->archive, (zip_uint64_t)index, NameFlags(reader));
        if (name == nullptr)
            return StatusOfZipError(zip_error_code_zip(zip_get_error(reader->archive)));
        if (!reader->hasPattern || mz_path_compare_wc(name, reader->pattern.c_str(), reader->ignoreCase) == MZ_OK)
            return LoadEntry(reader, index);
    }
    // Leaves no current entry after the last match, so a further call for the next entry reports
    // the end again instead of starting over.
    reader->current = -1;
    return MZ_END_OF_LIST;
}

bool SameEntryName(std::string_view a, std::string_view b, bool ignoreCase) {
    // Comparing sizes first lets the loop index both names with one counter. It holds because
    // neither a separator swap nor the case folding below changes the length.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i];
        char y = b[i];
        if ((x == '/' || x == '\\') && (y == '/' || y == '\\'))
            continue;
        if (ignoreCase) {
            // Folds only the ASCII letters, 'A' (65) becoming 'a' (97), so the result does not
            // depend on the locale and bytes of UTF-8 sequences are compared exactly.
            x = (x >= 'A' && x <= 'Z') ? (char)(x + 32) : x;
            y = (y >= 'A' && y <= 'Z') ? (char)(y + 32) : y;
        }
        if (x != y)
            return false;
    }
    return true;
}

// ---- Saving ----

// The entry name as a relative path of plain components joined by '/'; false for a name that is empty, absolute,
// begins with a drive letter or holds a ".." component. "." and empty components are dropped; "~" is a name.
bool RelativeEntryPath(std::string_view name, std::string *relative) {
    // Builds the path component by component, treating both slashes as separators on every system.
    // "a//./b\c" becomes "a/b/c", "a/../b" is refused although it would stay inside, and "./" is
    // refused because nothing remains of it.
    relative->clear();
    if (name.empty() || name[0] == '/' || name[0] == '\\')
        return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    size_t at = 0;
    while (at < name.size()) {
        // Without a further separator the search gives npos, which the minimum turns into the end
        // of the name; at then passes the end and the loop stops.
        const size_t end = std::min(name.find_first_of("/\\", at), name.size());
        const std::string_view component = name.substr(at, end - at);
        at = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..")
            return false;
        if (!relative->empty())
            *relative += '/';
        *relative += component;
    }
    return !relative->empty();
}

// The destination as an absolute canonical folder without a trailing separator ("/" for the top).
std::string DestinationRoot(const char *destination) {
    std::string root = destination != nullptr ? File_MakeExpandedPath(destination) : std::string();
    // A null or empty destination ends up here too and becomes the working folder. The root has to
    // be absolute because the link check and every entry path are built on it.
    if (!File_IsAbsolute(root))
        root = Platform_GetWorkingDirectory() + "/" + root;
    File_FixPath(root, false);
    return root.empty() ? "/" : root;
}

// Copies the open entry into the stream, telling the progress callback as it goes.
int32_t CopyEntry(Reader *reader, void *out) {
    const mz_zip_reader_progress_cb progress = reader->progressCallback;
    int64_t position = 0;
    int64_t reported = 0;
    uint64_t reportedAt = mz_os_ms_time();
    if (progress != nullptr) {
        // The first call comes before any byte is read, so even an empty entry is reported once
        // and can be stopped.
        const int32_t answer = progress(reader, reader->progressUser, &reader->info, 0);
        if (answer != MZ_OK)
            return answer;
    }
    reader->copyBuffer.resize(kCopyChunk);
    for (;;) {
        const int32_t n = mz_zip_reader_entry_read(reader, reader->copyBuffer.data(), kCopyChunk);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        const int32_t written = mz_stream_os_write(out, reader->copyBuffer.data(), n);
        // A short write without an error of its own, as on a full disk, must still fail, or the
        // file would be left incomplete under a good status.
        if (written != n)
            return written < 0 ? written : MZ_WRITE_ERROR;
        position += n;
        const uint64_t now = mz_os_ms_time();
        if (progress != nullptr && now - reportedAt >= reader->progressInterval) {
            reportedAt = now;
            reported = position;
            const int32_t answer = progress(reader, reader->progressUser, &reader->info, position);
            if (answer != MZ_OK)
                return answer;
        }
    }
    // Reports the final position unless the last timed call already did. An entry of 0 bytes gets
    // no second call, since reported and position are both still 0.
    if (progress != nullptr && reported != position)
        return progress(reader, reader->progressUser, &reader->info, position);
    return MZ_OK;
}

// Writes the current entry to its file, through a partial name when an extension is set. SaveEntry
// has already created the folder and removed a link at the path itself.
int32_t SaveFile(Reader *reader, const std::string &path) {
    const bool partial = !reader->partialExtension.empty();
    const std::string written = partial ? path + reader->partialExtension : path;
    // The partial name is replaced like the entry's own: a link standing there is removed, never written through.
    if (partial && mz_os_is_symlink(written.c_str()) == MZ_OK && mz_os_unlink(written.c_str()) != MZ_OK)
        return MZ_OPEN_ERROR;
    // The entry is opened before the output file, so a wrong password or an unsupported method
    // leaves an existing file untouched.
    int32_t status = mz_zip_reader_entry_open(reader);
    if (status != MZ_OK)
        return status;
    void *out = mz_stream_os_create();
    status = mz_stream_os_open(out, written.c_str(), MZ_OPEN_MODE_CREATE | MZ_OPEN_MODE_WRITE);
    const bool opened = status == MZ_OK;
    if (opened)
        status = CopyEntry(reader, out);
    mz_zip_reader_entry_close(reader);
    // Closing can itself report a failure, so its status counts, but only when the copy had none:
    // the first error is the one returned.
    const int32_t closed = mz_stream_os_close(out);
    mz_stream_os_delete(&out);
    if (status == MZ_OK)
        status = closed;
    if (status == MZ_OK) {
        // Times and permissions are set under the written name, before the rename, so that the
        // file already carries them when it appears under its own name.
        mz_os_set_file_date(written.c_str(), reader->info.modified_date, reader->info.accessed_date,
                            reader->info.creation_date);
        uint32_t mode = 0;
        if (PermissionsOf(reader->info, &mode))
            mz_os_set_file_attribs(written.c_str(), mode);
        if (partial && mz_os_rename(written.c_str(), path.c_str()) != MZ_OK)
            status = MZ_WRITE_ERROR;
    }
    // Nothing resumes an entry: a torn partial file only holds space.
    if (status != MZ_OK && partial && opened)
        mz_os_unlink(written.c_str());
    return status;
}

// The content of a link entry is its target text. It is read whole and checked before the link is
// made, and the path must already be free, which SaveEntry sees to.
int32_t SaveLink(Reader *reader, const std::string &path) {
    int32_t status = mz_zip_reader_entry_open(reader);
    if (status != MZ_OK)
        return status;
    std::string target;
    char buffer[1024];
    int32_t n = 0;
    // Stops at the end, at an error, or at a piece that would pass the limit. With full reads, a
    // target of 5000 bytes gives four pieces of 1024 (4096 in all), and the fifth, of 904, ends
    // the loop with n still above 0, which is how the test below knows the target was too long.
    while ((n = mz_zip_reader_entry_read(reader, buffer, (int32_t)sizeof buffer)) > 0 &&
           (int32_t)target.size() + n <= kMaxLinkTarget)
        target.append(buffer, (size_t)n);
    mz_zip_reader_entry_close(reader);
    if (n < 0)
        return n;
    // A zero byte would cut the target short once it is passed on as a C string, so the link would
    // point elsewhere than the entry says.
    if (n > 0 || target.empty() || target.find('\0') != std::string::npos)
        return MZ_SYMLINK_ERROR;
    return mz_os_make_symlink(path.c_str(), target.c_str()) == MZ_OK ? MZ_OK : MZ_SYMLINK_ERROR;
}

// Saves the current entry under the root; *refused tells a refusal (a hostile name or a link on the way out of the
// root) from a failure.
int32_t SaveEntry(Reader *reader, const std::string &root, bool *refused) {
    *refused = false;
    std::string relative;
    if (!RelativeEntryPath(reader->name, &relative)) {
        *refused = true;
        return MZ_EXIST_ERROR;
    }
    const bool isLink = IsLinkEntry(reader->info);
    // Tests the name as recorded, because RelativeEntryPath has already turned each backslash of
    // the relative path into a slash.
    if (reader->plainOnly && (isLink || reader->name.find('\\') != std::string::npos)) {
        *refused = true;
        return MZ_EXIST_ERROR;
    }
    const bool isFolder = !isLink && IsFolderEntry(reader->info, reader->name);
    // The top folder already ends in a separator: "/" and "a/b" give "/a/b", while "/out" gives
    // "/out/a/b".
    const std::string path = (root == "/" ? root : root + "/") + relative;
    std::string folder(File_GetDirectory(path));
    if (isFolder)
        folder = path;
    // For a folder entry the path itself is checked, for a file or link its parent. The check runs
    // for each entry, since an earlier entry of the same archive may have placed a link on the
    // way, and before the callback and any creation.
    if (mz_os_check_links_under_root(folder.c_str(), root.c_str()) != MZ_OK) {
        *refused = true;
        return MZ_EXIST_ERROR;
    }
    if (reader->entryCallback != nullptr) {
        const int32_t answer = reader->entryCallback(reader, reader->entryUser, &reader->info, path.c_str());
        if (answer != MZ_OK)
            return answer;
    }
    if (isFolder)
        return mz_os_make_dir(path.c_str());
    // Archives need not list folders ahead of their files, so the parent may still be missing.
    if (mz_os_is_dir(folder.c_str()) != MZ_OK) {
        const int32_t status = mz_os_make_dir(folder.c_str());
        if (status != MZ_OK)
            return status;
    }
    // Whatever stands at the entry's own path is replaced, never written through: a link (an earlier entry's
    // included) is removed first, and a new link needs the place free.
    if (mz_os_is_symlink(path.c_str()) == MZ_OK ||
        (isLink && mz_os_file_exists(path.c_str()) == MZ_OK && mz_os_is_dir(path.c_str()) != MZ_OK)) {
        const int32_t status = mz_os_unlink(path.c_str());
        if (status != MZ_OK)
            return status;
    }
    return isLink ? SaveLink(reader, path) : SaveFile(reader, path);
}

} // namespace

void *mz_zip_reader_create() {
    // The block is raw memory, so the constructor is run in place to set up the strings and
    // vectors; mz_zip_reader_delete runs the destructor by hand to match.
    void *block = MEMORY_ALLOC(sizeof(Reader), MEMORY_ZERO);
    Reader *reader = new (block) Reader{};
    zip_error_init(&reader->sourceError);
    return reader;
}

void mz_zip_reader_delete(void **handle) {
    CHECK_POINTER(handle);
    if (*handle == nullptr)
        return;
    Reader *reader = AsReader(*handle);
    // Must come before the error and the reader are torn down, because discarding the archive can
    // still call StreamSource with this reader.
    mz_zip_reader_close(reader);
    zip_error_fini(&reader->sourceError);
    reader->~Reader();
    MEMORY_FREE(reader);
    *handle = nullptr;
}

int32_t mz_zip_reader_open(void *handle, void *stream) {
    Reader *reader = AsReader(handle);
    CHECK_POINTER(stream);
    mz_zip_reader_close(reader);
    reader->stream = static_cast<mz_stream *>(stream);
    const mz_stream_vtbl *ops = reader->stream->vtbl;
    // The size is found by seeking to the end, and the stream is then rewound so that it agrees
    // with streamPosition starting at 0.
    reader->streamSize = ops->seek(stream, 0, MZ_SEEK_END) == MZ_OK ? ops->tell(stream) : -1;
    if (reader->streamSize < 0 || ops->seek(stream, 0, MZ_SEEK_SET) != MZ_OK) {
        reader->stream = nullptr;
        return MZ_SEEK_ERROR;
    }
    reader->streamPosition = 0;
    // Drops a failure left by an earlier archive, so that libzip cannot be handed an old cause.
    zip_error_fini(&reader->sourceError);
    zip_error_init(&reader->sourceError);
    zip_error_t error;
    zip_error_init(&error);
    const int32_t status = OpenSource(reader, zip_source_function_create(StreamSource, reader, &error), &error);
    zip_error_fini(&error);
    // The stream is forgotten, not deleted: on failure it remains with the caller, and
    // mz_zip_reader_open_file relies on that to delete it once.
    if (status != MZ_OK)
        reader->stream = nullptr;
    return status;
}

int32_t mz_zip_reader_open_file(void *handle, const char *path) {
    Reader *reader = AsReader(handle);
    if (path == nullptr)
        return MZ_PARAM_ERROR;
    mz_zip_reader_close(reader);
    void *stream = mz_stream_os_create();
    int32_t status = mz_stream_os_open(stream, path, MZ_OPEN_MODE_READ);
    if (status == MZ_OK)
        status = mz_zip_reader_open(reader, stream);
    if (status != MZ_OK) {
        LOG_ERROR("Unable to open zip archive (%s) [%d]", path, status);
        mz_stream_os_delete(&stream);
        return status;
    }
    // Set last because mz_zip_reader_open starts with a close, which resets the flag.
    reader->ownsStream = true;
    return MZ_OK;
}

int32_t mz_zip_reader_open_buffer(void *handle, const uint8_t *buf, int32_t len, uint8_t copy) {
    Reader *reader = AsReader(handle);
    if (buf == nullptr || len < 0)
        return MZ_PARAM_ERROR;
    // Has to precede the copy, since closing clears the image.
    mz_zip_reader_close(reader);
    const uint8_t *data = buf;
    if (copy != 0) {
        reader->image.assign(buf, buf + len);
        data = reader->image.data();
    }
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the bytes, which belong to the caller or to the image.
    const int32_t status = OpenSource(reader, zip_source_buffer_create(data, (zip_uint64_t)len, 0, &error), &error);
    zip_error_fini(&error);
    if (status != MZ_OK)
        reader->image.clear();
    return status;
}

int32_t mz_zip_reader_is_open(void *handle) {
    return AsReader(handle)->archive != nullptr ? MZ_OK : MZ_PARAM_ERROR;
}

int32_t mz_zip_reader_close(void *handle) {
    Reader *reader = AsReader(handle);
    mz_zip_reader_entry_close(reader);
    // Discards instead of closing with zip_close because nothing is ever written back. It comes
    // before the stream and the image are released, as the source still refers to them.
    if (reader->archive != nullptr)
        zip_discard(reader->archive);
    reader->archive = nullptr;
    if (reader->ownsStream) {
        void *stream = reader->stream;
        mz_stream_os_delete(&stream);
    }
    reader->stream = nullptr;
    reader->ownsStream = false;
    reader->image.clear();
    reader->current = -1;
    return MZ_OK;
}

void mz_zip_reader_set_pattern(void *handle, const char *pattern, uint8_t ignore_case) {
    Reader *reader = AsReader(handle);
    reader->hasPattern = pattern != nullptr;
    reader->pattern = pattern != nullptr ? pattern : "";
    reader->ignoreCase = ignore_case != 0;
}

void mz_zip_reader_set_password(void *handle, const char *password) {
    AsReader(handle)->password = password != nullptr ? password : "";
}

void mz_zip_reader_set_raw(void *handle, uint8_t raw) {
    AsReader(handle)->raw = raw != 0;
}

void mz_zip_reader_set_encoding(void *handle, int32_t encoding) {
    AsReader(handle)->encoding = encoding;
}

void mz_zip_reader_set_entry_cb(void *handle, void *userdata, mz_zip_reader_entry_cb cb) {
    Reader *reader = AsReader(handle);
    reader->entryCallback = cb;
    reader->entryUser = userdata;
}

void mz_zip_reader_set_progress_cb(void *handle, void *userdata, mz_zip_reader_progress_cb cb) {
    Reader *reader = AsReader(handle);
    reader->progressCallback = cb;
    reader->progressUser = userdata;
}

void mz_zip_reader_set_plain_only(void *handle, uint8_t plain_only) {
    AsReader(handle)->plainOnly = plain_only != 0;
}

void mz_zip_reader_set_partial_extension(void *handle, const char *extension) {
    AsReader(handle)->partialExtension = extension != nullptr ? extension : "";
}

void mz_zip_reader_set_refused_cb(void *handle, void *userdata, mz_zip_reader_refused_cb cb) {
    Reader *reader = AsReader(handle);
    reader->refusedCallback = cb;
    reader->refusedUser = userdata;
}

void mz_zip_reader_set_progress_interval(void *handle, uint32_t milliseconds) {
    AsReader(handle)->progressInterval = milliseconds;
}

int32_t mz_zip_reader_goto_first_entry(void *handle) {
    return GotoMatching(AsReader(handle), 0);
}

int32_t mz_zip_reader_goto_next_entry(void *handle) {
    Reader *reader = AsReader(handle);
    // Without a current entry there is no place to go on from, so this does not start at the first
    // entry; mz_zip_reader_goto_first_entry has to be called before it.
    if (reader->current < 0)
        return reader->archive == nullptr ? MZ_PARAM_ERROR : MZ_END_OF_LIST;
    return GotoMatching(reader, reader->current + 1);
}

// Searches from the start and ignores the pattern; of several entries with the same name the first
// wins. A later move to the next entry goes on from the one found, with the pattern applied again.
int32_t mz_zip_reader_locate_entry(void *handle, const char *filename, uint8_t ignore_case) {
    Reader *reader = AsReader(handle);
    if (reader->archive == nullptr || filename == nullptr)
        return MZ_PARAM_ERROR;
    mz_zip_reader_entry_close(reader);
    const int64_t count = zip_get_num_entries(reader->archive, 0);
    for (int64_t index = 0; index < count; index++) {
        const char *name = zip_get_name(reader->archive, (zip_uint64_t)index, NameFlags(reader));
        if (name != nullptr && SameEntryName(name, filename, ignore_case != 0))
            return LoadEntry(reader, index);
    }
    reader->current = -1;
    return MZ_END_OF_LIST;
}

int32_t mz_zip_reader_entry_get_info(void *handle, mz_zip_file **file_info) {
    Reader *reader = AsReader(handle);
    CHECK_POINTER(file_info);
    *file_info = nullptr;
    // The pointer given out is the reader's own record, so after a move it describes the new
    // entry; a caller that needs the old values must copy them.
    if (reader->current < 0)
        return MZ_PARAM_ERROR;
    *file_info = &reader->info;
    return MZ_OK;
}

int32_t mz_zip_reader_entry_is_dir(void *handle) {
    Reader *reader = AsReader(handle);
    if (reader->current < 0)
        return MZ_PARAM_ERROR;
    return !IsLinkEntry(reader->info) && IsFolderEntry(reader->info, reader->name) ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_zip_reader_entry_is_symlink(void *handle) {
    Reader *reader = AsReader(handle);
    if (reader->current < 0)
        return MZ_PARAM_ERROR;
    return IsLinkEntry(reader->info) ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_zip_reader_entry_open(void *handle) {
    Reader *reader = AsReader(handle);
    if (reader->current < 0)
        return MZ_PARAM_ERROR;
    // Opening again starts the same entry from its beginning.
    mz_zip_reader_entry_close(reader);
    const char *password = reader->password.empty() ? nullptr : reader->password.c_str();
    reader->entry = zip_fopen_index_encrypted(reader->archive, (zip_uint64_t)reader->current,
                                              reader->raw ? ZIP_FL_COMPRESSED : 0, password);
    if (reader->entry == nullptr) {
        const int32_t status = StatusOfZipError(zip_error_code_zip(zip_get_error(reader->archive)));
        LOG_ERROR("Unable to open zip entry (%s) [%d]", reader->name.c_str(), status);
        return status;
    }
    return MZ_OK;
}

int32_t mz_zip_reader_entry_read(void *handle, void *buf, int32_t len) {
    Reader *reader = AsReader(handle);
    if (reader->entry == nullptr || buf == nullptr || len < 0)
        return MZ_PARAM_ERROR;
    const zip_int64_t n = zip_fread(reader->entry, buf, (zip_uint64_t)len);
    if (n < 0) {
        const int32_t status = StatusOfZipError(zip_error_code_zip(zip_file_get_error(reader->entry)));
        LOG_ERROR("Unable to read zip entry (%s) [%d]", reader->name.c_str(), status);
        return status;
    }
    // The cast loses nothing, as the count cannot exceed len, itself an int32_t.
    return (int32_t)n;
}

// May be called with no entry open, which lets every move, open and close call it without a test.
int32_t mz_zip_reader_entry_close(void *handle) {
    Reader *reader = AsReader(handle);
    if (reader->entry != nullptr)
        zip_fclose(reader->entry);
    reader->entry = nullptr;
    return MZ_OK;
}

// Walks the matching entries in archive order and saves each. A refusal is remembered and passed
// over, while any other status but MZ_OK ends the loop.
int32_t mz_zip_reader_save_all(void *handle, const char *destination_dir) {
    Reader *reader = AsReader(handle);
    const std::string root = DestinationRoot(destination_dir);
    int32_t status = mz_zip_reader_goto_first_entry(reader);
    // Reaching the end on the first move means that nothing matched; after the loop the same
    // status means that all entries were visited.
    if (status == MZ_END_OF_LIST)
        return status;
    bool anyRefused = false;
    while (status == MZ_OK) {
        bool refused = false;
        status = SaveEntry(reader, root, &refused);
        if (refused) {
            anyRefused = true;
            LOG_WARNING("Zip entry refused: it would be written outside %s (%s)", root.c_str(), reader->name.c_str());
            if (reader->refusedCallback != nullptr)
                reader->refusedCallback(reader, reader->refusedUser, &reader->info, status);
            // Clears the refusal so the loop moves on; anyRefused keeps it for the final result.
            status = MZ_OK;
        }
        if (status == MZ_OK)
            status = mz_zip_reader_goto_next_entry(reader);
    }
    if (status == MZ_END_OF_LIST)
        return anyRefused ? MZ_EXIST_ERROR : MZ_OK;
    LOG_ERROR("Unable to save zip entry (%s) [%d]", reader->name.c_str(), status);
    return status;
}
