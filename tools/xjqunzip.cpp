// xjqunzip ARCHIVE FOLDER [--pattern=P] [--password=W]: extracts the entries of a zip archive that match the
// pattern (case ignored) into the folder with the core's zip reader, naming each refused entry on standard error.
// Exit code 0 when every entry was written, 1 when an entry was refused or could not be written, 2 when the archive
// cannot be opened.
#include "core/mz_zip_reader.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr int kExitWritten = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUnopened = 2;

void TellRefused(void *, void *, mz_zip_file *info, int32_t status) {
    fprintf(stderr, "refused: %s [%d]\n", info->filename, status);
}

int Usage() {
    fputs("usage: xjqunzip ARCHIVE FOLDER [--pattern=P] [--password=W]\n", stderr);
    return kExitUnopened;
}

} // namespace

int main(int argc, char **argv) {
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
        else if (archive == nullptr)
            archive = argv[i];
        else if (folder == nullptr)
            folder = argv[i];
        else
            return Usage();
    }
    if (archive == nullptr || folder == nullptr)
        return Usage();

    void *reader = mz_zip_reader_create();
    mz_zip_reader_set_encoding(reader, MZ_ENCODING_UTF8);
    mz_zip_reader_set_pattern(reader, pattern, 1);
    mz_zip_reader_set_password(reader, password);
    mz_zip_reader_set_refused_cb(reader, nullptr, TellRefused);
    int exitCode = kExitWritten;
    int32_t status = mz_zip_reader_open_file(reader, archive);
    if (status != MZ_OK) {
        fprintf(stderr, "cannot open %s [%d]\n", archive, status);
        exitCode = kExitUnopened;
    } else {
        status = mz_zip_reader_save_all(reader, folder);
        if (status != MZ_OK && status != MZ_END_OF_LIST) {
            if (status != MZ_EXIST_ERROR)
                fprintf(stderr, "extraction failed [%d]\n", status);
            exitCode = kExitRefused;
        }
    }
    mz_zip_reader_delete(&reader);
    return exitCode;
}
