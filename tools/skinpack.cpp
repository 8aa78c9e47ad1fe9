// skinpack: makes the stored form of a skin and reads one back.
//   skinpack FOLDER OUT             zips the folder's files (links left out) and writes the magic and the sealed
//                                   envelope to OUT, ready to be embedded as an executable's ".skinstore" section
//   skinpack --extract STORE FOLDER writes every file of a store (a folder, a stored skin or an executable carrying
//                                   one) into the folder, each read through SkinFile
// Exit code 0 on success, 1 with the reason on standard error when the store is refused or a file fails, 2 for bad
// usage.
#include <optional>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/output.h"
#include "core/path.h"
#include "core/programargs.h"
#include "crypto/elffile.h"
#include "skin/skinfile.h"
#include "skin/skinstore.h"

namespace fs = std::filesystem;

namespace {

int Fail(const std::string &reason) {
    Output_Error("skinpack: %s\n", reason.c_str());
    return 1;
}

constexpr ProgramArgs kProgram = {"skinpack", "usage: skinpack FOLDER OUT\n       skinpack --extract STORE FOLDER\n"};

// The regular files under the folder as '/'-separated relative names, sorted so that a tree always packs alike.
std::vector<std::string> FilesUnder(const fs::path &folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error))
            names.push_back(it->path().lexically_relative(folder).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool ReadWhole(const fs::path &path, std::vector<uint8_t> *bytes) {
    FILE *in = fopen(path.c_str(), "rb");
    if (in == nullptr)
        return false;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0)
        bytes->insert(bytes->end(), buffer, buffer + n);
    const bool ok = ferror(in) == 0;
    fclose(in);
    return ok;
}

bool WriteWhole(const fs::path &path, const void *bytes, size_t length) {
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    const bool ok = fwrite(bytes, 1, length, out) == length;
    return fclose(out) == 0 && ok;
}

// Zips the files into a temporary archive beside the output (deflated, with their modification times).
int Pack(const fs::path &folder, const fs::path &output) {
    if (!fs::is_directory(folder))
        return Fail(folder.string() + " is no folder");
    const fs::path temporary = output.string() + ".zip.tmp";
    int error = 0;
    zip_t *archive = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        return Fail("cannot create " + temporary.string());
    for (const std::string &name : FilesUnder(folder)) {
        const fs::path path = folder / name;
        zip_source_t *source = zip_source_file(archive, path.c_str(), 0, -1);
        const zip_int64_t index =
            source != nullptr ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            fs::remove(temporary);
            return Fail("cannot add " + path.string());
        }
        zip_set_file_compression(archive, (zip_uint64_t)index, ZIP_CM_DEFLATE, 9);
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        fs::remove(temporary);
        return Fail("cannot write " + temporary.string());
    }
    std::vector<uint8_t> image, sealed;
    const bool read = ReadWhole(temporary, &image);
    fs::remove(temporary);
    if (!read)
        return Fail("cannot read back " + temporary.string());
    if (!SkinStore_SealEnvelope(image.data(), image.size(), SkinStore_DefaultKeyMaterial(), &sealed))
        return Fail("cannot seal the archive");
    if (!WriteWhole(output, sealed.data(), sealed.size()))
        return Fail("cannot write " + output.string());
    return 0;
}

// Copies one file of the loaded store through SkinFile into the folder.
bool ExtractOne(const std::string &name, const fs::path &folder) {
    const std::string fixed = File_MakeFixedPath(name, false);
    if (fixed.empty() || File_IsAbsolute(fixed) || fixed == ".." || fixed.starts_with("../"))
        return false;
    const fs::path target = folder / fixed;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    SkinFile *file = SkinFile_Construct();
    FILE *out = nullptr;
    bool ok = SkinFile_Open(file, name.c_str()) && (out = fopen(target.c_str(), "wb")) != nullptr;
    uint8_t buffer[65536];
    int32_t count = 0;
    while (ok && SkinFile_Read(file, buffer, sizeof(buffer), &count))
        ok = fwrite(buffer, 1, (size_t)count, out) == (size_t)count;
    ok = ok && Stream_GetError(SkinFile_GetStream(file)) == 0;
    if (out != nullptr && fclose(out) != 0)
        ok = false;
    SkinFile_Release(&file);
    return ok;
}

// Why a path does not load as a store, as far as a look at the file tells.
std::string RefusalReason(const char *store) {
    std::error_code error;
    if (!fs::exists(store, error))
        return "it does not exist";
    if (ElfFile_IsElf(store))
        return "an ELF file without a stored skin that opens in a .skinstore section";
    std::vector<uint8_t> bytes;
    ReadWhole(store, &bytes);
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    if (text.find(SKINSTORE_MAGIC) == std::string_view::npos)
        return text.starts_with("PK\x03\x04") ? "a plain zip archive, not a stored skin" : "no stored skin in it";
    return "its stored skin does not open (cut, damaged, not ours, or no zip archive inside)";
}

int Extract(const char *store, const fs::path &folder) {
    if (!SkinFile_LoadStore(store))
        return Fail(std::string(store) + " is refused as a skin store: " + RefusalReason(store));
    std::vector<std::string> names;
    if (!SkinFile_ListArchiveNames(&names))
        names = FilesUnder(store);
    int result = 0;
    for (const std::string &name : names) {
        if (!ExtractOne(name, folder))
            result = Fail("cannot extract " + name);
    }
    SkinFile_UnloadStore();
    return result;
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    if (argc == 4 && std::string_view(argv[1]) == "--extract")
        return Extract(argv[2], argv[3]);
    if (argc == 3 && !std::string_view(argv[1]).starts_with("--"))
        return Pack(argv[1], argv[2]);
    return ProgramArgs_Refuse(kProgram, argc, argv);
}
