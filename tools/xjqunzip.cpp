// xjqunzip ARCHIVE FOLDER [--pattern=P] [--password=W]: extracts the entries of a zip archive that match the
// pattern (case ignored) into the folder with the core's zip reader, naming each refused entry on standard error.
// Exit code 0 when every entry was written, 1 when an entry was refused or could not be written, 2 when the archive
// cannot be opened or the command line does not fit. A file is only ever under its entry's name whole.
#include "core/mz_zip_reader.h"
#include "core/output.h"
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

void TellRefused(void *, void *, mz_zip_file *info, int32_t status) {
    Output_Error("refused: %s [%d]\n", info->filename, status);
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
    int32_t status = mz_zip_reader_open_file(reader, archive);
    if (status != MZ_OK) {
        Output_Error("cannot open %s [%d]\n", archive, status);
        exitCode = kExitUnopened;
    } else {
        status = mz_zip_reader_save_all(reader, folder);
        if (status != MZ_OK && status != MZ_END_OF_LIST) {
            if (status != MZ_EXIST_ERROR)
                Output_Error("extraction failed [%d]\n", status);
            exitCode = kExitRefused;
        }
    }
    mz_zip_reader_delete(&reader);
    return exitCode;
}
