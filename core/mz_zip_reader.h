// The zip archive reader: an archive from a file (read through the file stream of the operating-system layer) or
// from memory, its entries walked with an optional name pattern, read one at a time or all saved into a folder.
//
// Saving into a folder keeps every write inside it: entry names that are absolute, carry a drive letter or a ".."
// component are refused, "~" is only a name, the link check runs on each entry's folder with the destination as
// root before it is created and written, and a link standing at an entry's own path is replaced, never followed.
// Every file-system step goes through the operating-system layer. Statuses are the MZ_* codes of that layer.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/mz_os_core.h"

// Compression methods.
constexpr uint16_t MZ_COMPRESS_METHOD_STORE = 0;
constexpr uint16_t MZ_COMPRESS_METHOD_DEFLATE = 8;

// Entry flag bits.
constexpr uint16_t MZ_ZIP_FLAG_ENCRYPTED = 0x1;

// The record of the current entry; the texts live until the reader moves to another entry or closes.
struct mz_zip_file {
    uint16_t version_madeby; // the host system in the high byte
    uint16_t flag;
    uint16_t compression_method;
    time_t modified_date; // seconds since 1970
    time_t accessed_date; // 0: not recorded
    time_t creation_date; // 0: not recorded
    uint32_t crc;
    int64_t compressed_size;
    int64_t uncompressed_size;
    uint16_t filename_size;
    uint32_t external_fa;
    const char *filename;
    uint16_t aes_version; // 0 unless the entry is AES-enciphered
};

// Told about each entry before it is saved (path: where it goes); anything but MZ_OK stops the save with it.
typedef int32_t (*mz_zip_reader_entry_cb)(void *handle, void *userdata, mz_zip_file *file_info, const char *path);
// Told the uncompressed position inside the entry being saved: at its start, at most once an interval and at its
// end; anything but MZ_OK stops the save with it.
typedef int32_t (*mz_zip_reader_progress_cb)(void *handle, void *userdata, mz_zip_file *file_info, int64_t position);
// Told about each entry that save-all refuses (status: why) before it goes on with the next.
typedef void (*mz_zip_reader_refused_cb)(void *handle, void *userdata, mz_zip_file *file_info, int32_t status);

// A new reader with no archive (progress interval 1000 ms, no pattern, no password).
void *mz_zip_reader_create();
// Closes the reader, frees it and clears the pointer.
void mz_zip_reader_delete(void **handle);

// Opens the archive over an open, seekable stream (any mz_stream; it must outlive the reader's use); the libzip
// status mapped to MZ_* (MZ_FORMAT_ERROR for no archive) on failure.
int32_t mz_zip_reader_open(void *handle, void *stream);
// Opens the archive file through the file stream; MZ_OPEN_ERROR when the file cannot be opened, else as above.
int32_t mz_zip_reader_open_file(void *handle, const char *path);
// Opens an archive image in memory, copied when asked (otherwise it must outlive the reader's use).
int32_t mz_zip_reader_open_buffer(void *handle, const uint8_t *buf, int32_t len, uint8_t copy);
// MZ_OK while an archive is open, else MZ_PARAM_ERROR.
int32_t mz_zip_reader_is_open(void *handle);
// Closes the entry and the archive (and a file the reader opened); MZ_OK.
int32_t mz_zip_reader_close(void *handle);

// Only names matching the wildcard (see mz_path_compare_wc) are visited; null visits all.
void mz_zip_reader_set_pattern(void *handle, const char *pattern, uint8_t ignore_case);
// The password of enciphered entries (traditional or AES); null or empty for none.
void mz_zip_reader_set_password(void *handle, const char *password);
// With raw set, an opened entry gives its stored (compressed) bytes.
void mz_zip_reader_set_raw(void *handle, uint8_t raw);
// The encoding of names without the UTF-8 flag: MZ_ENCODING_CODEPAGE_437 converts them to UTF-8; others take the
// bytes as they stand.
void mz_zip_reader_set_encoding(void *handle, int32_t encoding);
void mz_zip_reader_set_entry_cb(void *handle, void *userdata, mz_zip_reader_entry_cb cb);
void mz_zip_reader_set_progress_cb(void *handle, void *userdata, mz_zip_reader_progress_cb cb);
void mz_zip_reader_set_refused_cb(void *handle, void *userdata, mz_zip_reader_refused_cb cb);
// With plain-only set, save-all also refuses link entries and names holding a backslash (which other systems read as a
// name character): no link is made from an entry.
void mz_zip_reader_set_plain_only(void *handle, uint8_t plain_only);
// The least time between two progress calls inside one entry.
void mz_zip_reader_set_progress_interval(void *handle, uint32_t milliseconds);
// With an extension (".part"), save-all writes each file under its name with the extension added and gives it its
// name only once it is complete: a write that fails (a full disk) leaves nothing under the entry's name, and its
// partial file is removed. Null or empty writes under the name itself.
void mz_zip_reader_set_partial_extension(void *handle, const char *extension);

// Moves to the first (next) entry matching the pattern; MZ_END_OF_LIST when there is none, MZ_PARAM_ERROR with no
// archive open.
int32_t mz_zip_reader_goto_first_entry(void *handle);
int32_t mz_zip_reader_goto_next_entry(void *handle);
// Moves to the entry of that name ('\' and '/' alike, case ignored when asked); MZ_END_OF_LIST when there is none.
int32_t mz_zip_reader_locate_entry(void *handle, const char *filename, uint8_t ignore_case);
// The record of the current entry; MZ_PARAM_ERROR without one.
int32_t mz_zip_reader_entry_get_info(void *handle, mz_zip_file **file_info);
// MZ_OK when the current entry is a folder, else MZ_EXIST_ERROR (MZ_PARAM_ERROR without one).
int32_t mz_zip_reader_entry_is_dir(void *handle);
// MZ_OK when the current entry is a symbolic link, else MZ_EXIST_ERROR (MZ_PARAM_ERROR without one).
int32_t mz_zip_reader_entry_is_symlink(void *handle);

// Opens the current entry for reading; MZ_PASSWORD_ERROR for a missing or wrong password, MZ_SUPPORT_ERROR for an
// unknown method or cipher.
int32_t mz_zip_reader_entry_open(void *handle);
// Reads up to len bytes of the open entry: the count, 0 at its end, or a status (MZ_CRC_ERROR when the bytes do
// not match the entry's CRC-32, MZ_DATA_ERROR for broken compressed data).
int32_t mz_zip_reader_entry_read(void *handle, void *buf, int32_t len);
// Closes the open entry; MZ_OK.
int32_t mz_zip_reader_entry_close(void *handle);

// Saves every entry matching the pattern into the folder (null or empty: the working folder), creating folders,
// files and links with their times and permission bits. An entry refused for its name or for a link on its way
// out of the folder is skipped (told to the refused callback) and the save goes on; any other failure, or a
// callback's stop, ends it with that status. MZ_OK when all were saved, MZ_EXIST_ERROR when any was refused,
// MZ_END_OF_LIST when no entry matches.
int32_t mz_zip_reader_save_all(void *handle, const char *destination_dir);
