// xjqunzip ARCHIVE FOLDER [--pattern=P] [--password=W]: extracts the entries of a zip archive that match the
// pattern (case ignored) into the folder with the core's zip reader, naming each refused entry on standard error.
// Exit code 0 when every entry was written, 1 when an entry was refused or could not be written, 2 when the archive
// cannot be opened or the command line does not fit. A file is only ever under its entry's name whole.
#include "core/output.h"
#include "core/mz_zip_reader.h"
#include "core/platform-error.h"
#include "core/platform.h"
#include "core/programargs.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int kExitWritten = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUnopened = 2;

// The reader's statuses in words; the system's own reason follows where a file operation failed.
constexpr struct {
    int32_t status;
    const char *words;
} kStatusWords[] = {
    {MZ_STREAM_ERROR, "the archive's data cannot be read"},
    {MZ_DATA_ERROR, "an entry's compressed data is damaged"},
    {MZ_MEM_ERROR, "out of memory"},
    {MZ_BUF_ERROR, "an entry's compressed data is damaged"},
    {MZ_PARAM_ERROR, "the request is not valid"},
    {MZ_FORMAT_ERROR, "it is no zip archive"},
    {MZ_INTERNAL_ERROR, "a file or folder could not be made"},
    {MZ_CRC_ERROR, "an entry's checksum does not match its data"},
    {MZ_CRYPT_ERROR, "an entry could not be deciphered"},
    {MZ_EXIST_ERROR, "an entry is refused (its name leaves the folder or follows a link out of it)"},
    {MZ_PASSWORD_ERROR, "the password is wrong or missing"},
    {MZ_SUPPORT_ERROR, "an entry uses a method this reader does not support"},
    {MZ_HASH_ERROR, "an entry's digest does not match its data"},
    {MZ_OPEN_ERROR, "a file could not be opened"},
    {MZ_CLOSE_ERROR, "a file could not be closed"},
    {MZ_SEEK_ERROR, "a file could not be positioned"},
    {MZ_TELL_ERROR, "a file's position could not be read"},
    {MZ_READ_ERROR, "a file could not be read"},
    {MZ_WRITE_ERROR, "a file could not be written"},
    {MZ_SIGN_ERROR, "the archive's signature does not verify"},
    {MZ_SYMLINK_ERROR, "a link could not be made"},
};

std::string Words(int32_t status) {
    std::string words = "error " + std::to_string(status);
    for (const auto &row : kStatusWords)
        if (row.status == status)
            words = row.words;
    if (const uint32_t error = Platform_GetLastError(); error != 0)
        if (const std::string reason = Platform_FormatErrorMessage(error); !reason.empty())
            words += " (" + reason.substr(0, reason.find_last_not_of('.') + 1) + ")";
    return words;
}

void TellRefused(void *, void *, mz_zip_file *info, int32_t status) {
    Output_Error("xjqunzip: refused: %s: %s\n", info->filename, Words(status).c_str());
}

constexpr ProgramArgs kProgram = {"xjqunzip", "usage: xjqunzip ARCHIVE FOLDER [--pattern=P] [--password=W]\n"
                                              "Extracts the entries of a zip archive that match the pattern.\n"};

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    const char *archive = nullptr;
    const char *folder = nullptr;
    const char *pattern = "*";
    const char *password = nullptr;
    for (int i = 1; i < argc; i++) {
        const std::string_view argument(argv[i]);
        if (argument.starts_with("--pattern="))
            pattern = argv[i] + strlen("--pattern=");
        else if (argument.starts_with("--password="))
            password = argv[i] + strlen("--password=");
        else if (argument.starts_with("-"))
            return ProgramArgs_Refuse(kProgram, argc, argv);
        else if (archive == nullptr)
            archive = argv[i];
        else if (folder == nullptr)
            folder = argv[i];
        else
            return ProgramArgs_Refuse(kProgram, argc, argv, "\"" + std::string(argument) + "\" is one word too many");
    }
    if (archive == nullptr || folder == nullptr)
        return ProgramArgs_Refuse(kProgram, argc, argv, "an archive and a folder are needed");

    void *reader = mz_zip_reader_create();
    mz_zip_reader_set_encoding(reader, MZ_ENCODING_UTF8);
    mz_zip_reader_set_pattern(reader, pattern, 1);
    mz_zip_reader_set_password(reader, password);
    mz_zip_reader_set_refused_cb(reader, nullptr, TellRefused);
    // Each file is written under a name of its own and takes the entry's name once whole: a full disk or a stop
    // leaves no torn file under that name (the reader removes the partial file of an entry it could not finish).
    mz_zip_reader_set_partial_extension(reader, ".partial");
    int exitCode = kExitWritten;
    Platform_SetLastError(0);
    int32_t status = mz_zip_reader_open_file(reader, archive);
    if (status != MZ_OK) {
        Output_Error("xjqunzip: %s cannot be opened as an archive: %s\n", archive, Words(status).c_str());
        exitCode = kExitUnopened;
    } else {
        Platform_SetLastError(0);
        status = mz_zip_reader_save_all(reader, folder);
        if (status != MZ_OK && status != MZ_END_OF_LIST) {
            // A refused entry was named as it was refused.
            if (status != MZ_EXIST_ERROR)
                Output_Error("xjqunzip: the entries could not be written into %s: %s\n", folder,
                        Words(status).c_str());
            exitCode = kExitRefused;
        }
    }
    mz_zip_reader_delete(&reader);
    return exitCode;
}
