// The zip reader's operating-system layer: folders, links, attributes, file dates, clock and text conversion, the
// path text helpers and the file stream, all on the core file, path and string operations.
//
// Every function returns the zip layer's status codes (MZ_*). Paths are UTF-8 and go through the core operations,
// which expand and canonicalise them. mz_os_check_links_under_root keeps an extraction from writing through a link
// that leads out of its destination folder.
#pragma once

#include <cstdint>
#include <ctime>

// Status codes.
constexpr int32_t MZ_OK = 0;
constexpr int32_t MZ_STREAM_ERROR = -1;
constexpr int32_t MZ_DATA_ERROR = -3;
constexpr int32_t MZ_MEM_ERROR = -4;
constexpr int32_t MZ_BUF_ERROR = -5;
constexpr int32_t MZ_END_OF_LIST = -100;
constexpr int32_t MZ_END_OF_STREAM = -101;
constexpr int32_t MZ_PARAM_ERROR = -102;
constexpr int32_t MZ_FORMAT_ERROR = -103;
constexpr int32_t MZ_INTERNAL_ERROR = -104;
constexpr int32_t MZ_CRC_ERROR = -105;
constexpr int32_t MZ_CRYPT_ERROR = -106;
constexpr int32_t MZ_EXIST_ERROR = -107;
constexpr int32_t MZ_PASSWORD_ERROR = -108;
constexpr int32_t MZ_SUPPORT_ERROR = -109;
constexpr int32_t MZ_HASH_ERROR = -110;
constexpr int32_t MZ_OPEN_ERROR = -111;
constexpr int32_t MZ_CLOSE_ERROR = -112;
constexpr int32_t MZ_SEEK_ERROR = -113;
constexpr int32_t MZ_TELL_ERROR = -114;
constexpr int32_t MZ_READ_ERROR = -115;
constexpr int32_t MZ_WRITE_ERROR = -116;
constexpr int32_t MZ_SIGN_ERROR = -117;
constexpr int32_t MZ_SYMLINK_ERROR = -118;

// Stream open modes.
constexpr int32_t MZ_OPEN_MODE_READ = 0x01;
constexpr int32_t MZ_OPEN_MODE_WRITE = 0x02;
constexpr int32_t MZ_OPEN_MODE_READWRITE = MZ_OPEN_MODE_READ | MZ_OPEN_MODE_WRITE;
constexpr int32_t MZ_OPEN_MODE_APPEND = 0x04;
constexpr int32_t MZ_OPEN_MODE_CREATE = 0x08;
constexpr int32_t MZ_OPEN_MODE_EXISTING = 0x10;

// Seek origins.
constexpr int32_t MZ_SEEK_SET = 0;
constexpr int32_t MZ_SEEK_CUR = 1;
constexpr int32_t MZ_SEEK_END = 2;

// Text encodings of entry names.
constexpr int32_t MZ_ENCODING_CODEPAGE_437 = 437;
constexpr int32_t MZ_ENCODING_UTF8 = 65001;

// ---- Folders, files and links ----

// Creates the folder with its missing parents; MZ_OK, MZ_INTERNAL_ERROR on failure, MZ_PARAM_ERROR for null.
int32_t mz_os_make_dir(const char *path);
// MZ_OK when the path exists as anything, else MZ_INTERNAL_ERROR.
int32_t mz_os_file_exists(const char *path);
// MZ_OK when the path is a folder (a link is not), else MZ_EXIST_ERROR.
int32_t mz_os_is_dir(const char *path);
// MZ_OK when the path is a symbolic link, else MZ_EXIST_ERROR.
int32_t mz_os_is_symlink(const char *path);
// Creates a link at the path holding the target text; MZ_OK or MZ_INTERNAL_ERROR.
int32_t mz_os_make_symlink(const char *path, const char *target_path);
// Erases a file or link with one attempt; MZ_OK or MZ_INTERNAL_ERROR.
int32_t mz_os_unlink(const char *path);
// Renames the file over the target (replacing a file or link there) with one attempt; MZ_OK or MZ_INTERNAL_ERROR.
int32_t mz_os_rename(const char *source_path, const char *target_path);
// Sets the permission bits (the unix mode the reader converted from the entry; set-id and sticky bits are never
// set); MZ_OK or MZ_INTERNAL_ERROR.
int32_t mz_os_set_file_attribs(const char *path, uint32_t attributes);
// Sets the access and last-write times from the non-zero ones given (seconds since 1970; the creation time has no
// counterpart here) and leaves the others; MZ_OK or MZ_INTERNAL_ERROR.
int32_t mz_os_set_file_date(const char *path, time_t modified_date, time_t accessed_date, time_t creation_date);
// MZ_OK when writing under the path follows no link out of the root folder: each link on the way must hold a
// relative target that stays under the root, and the path with all its links followed must stay under the root
// as well. MZ_EXIST_ERROR when it leaves, MZ_PARAM_ERROR for a null or empty path or a null root.
int32_t mz_os_check_links_under_root(const char *path, const char *root);

// ---- Clock, random bytes and text ----

// The monotonic clock in milliseconds.
uint64_t mz_os_ms_time();
// Not provided: the system writes no archives and needs no random bytes here. A call is fatal.
int32_t mz_os_rand(uint8_t *buf, int32_t size);
// A new UTF-16 copy of UTF-8 text when the encoding is MZ_ENCODING_UTF8; null for any other encoding or null text.
char16_t *mz_os_unicode_string_create(const char *string, int32_t encoding);
// Frees a text of mz_os_unicode_string_create and clears the pointer.
void mz_os_unicode_string_delete(char16_t **string);

// ---- Path texts ----

// Appends the slash unless the path ends with '\' or '/'; MZ_BUF_ERROR when length + 2 reaches the capacity.
int32_t mz_path_append_slash(char *path, int32_t max_path, char slash);
// Joins join to path within the capacity ('\' between them); MZ_PARAM_ERROR for null texts or capacity 0.
int32_t mz_path_combine(char *path, const char *join, int32_t max_path);
// MZ_OK when the path matches the wildcard ('*' any run, '\' and '/' alike, case ignored when asked), else
// MZ_EXIST_ERROR.
int32_t mz_path_compare_wc(const char *path, const char *wildcard, uint8_t ignore_case);
// MZ_OK when the last character is '\' or '/', else MZ_EXIST_ERROR.
int32_t mz_path_has_slash(const char *path);
// Removes all trailing '\' and '/'; MZ_OK.
int32_t mz_path_remove_slash(char *path);
// Cuts the path behind its folder part (the separator stays); MZ_OK, MZ_PARAM_ERROR for null.
int32_t mz_path_remove_filename(char *path);
// The expanded, canonical path in the output; MZ_PARAM_ERROR for capacity <= 0, MZ_INTERNAL_ERROR when it does
// not fit.
int32_t mz_path_resolve(const char *path, char *output, int32_t max_output);

// ---- File stream ----

// The operations of a stream, in the zip layer's slot order.
struct mz_stream_vtbl {
    int32_t (*open)(void *stream, const char *path, int32_t mode);
    int32_t (*is_open)(void *stream);
    int32_t (*read)(void *stream, void *buf, int32_t size);
    int32_t (*write)(void *stream, const void *buf, int32_t size);
    int64_t (*tell)(void *stream);
    int32_t (*seek)(void *stream, int64_t offset, int32_t origin);
    int32_t (*close)(void *stream);
    int32_t (*error)(void *stream);
    void *(*create)();
    void (*destroy)(void **stream);
    int32_t (*get_prop_int64)(void *stream, int32_t prop, int64_t *value);
    int32_t (*set_prop_int64)(void *stream, int32_t prop, int64_t value);
};

// The head every stream begins with.
struct mz_stream {
    const mz_stream_vtbl *vtbl;
    mz_stream *base;
};

// A new file stream with no file open.
void *mz_stream_os_create();
// Closes and frees the stream and clears the pointer.
void mz_stream_os_delete(void **stream);
// Opens the path: read only, or with MZ_OPEN_MODE_APPEND or MZ_OPEN_MODE_CREATE (an existing file made writable
// first); MZ_PARAM_ERROR for a null path or another mode, MZ_OPEN_ERROR (error kept) when the file cannot be opened.
int32_t mz_stream_os_open(void *stream, const char *path, int32_t mode);
// MZ_OK while a file is open, else MZ_OPEN_ERROR.
int32_t mz_stream_os_is_open(void *stream);
// The bytes read (0 at the end); MZ_OPEN_ERROR when not open, MZ_READ_ERROR (error kept) on failure.
int32_t mz_stream_os_read(void *stream, void *buf, int32_t size);
// The bytes written; MZ_OPEN_ERROR when not open, MZ_WRITE_ERROR (error kept) when not all were written.
int32_t mz_stream_os_write(void *stream, const void *buf, int32_t size);
// The position; MZ_OPEN_ERROR when not open, MZ_TELL_ERROR (error kept) on failure.
int64_t mz_stream_os_tell(void *stream);
// Moves the position from MZ_SEEK_SET, MZ_SEEK_CUR or MZ_SEEK_END; MZ_OPEN_ERROR when not open, MZ_SEEK_ERROR for
// another origin or a failed seek (error kept).
int32_t mz_stream_os_seek(void *stream, int64_t offset, int32_t origin);
// Closes the file when one is open; MZ_OK.
int32_t mz_stream_os_close(void *stream);
// The system error of the last failed operation.
int32_t mz_stream_os_error(void *stream);
// The file stream's operations table.
void *mz_stream_os_get_interface();
