// Fuzz target of the skin store: the input as an envelope (every field checked against the bytes there are), and the
// input as the archive image of a stored skin, loaded from a file and every entry read plain, as gzip and by seeking.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "skin/skinfile.h"
#include "skin/skinstore.h"

namespace {

// One byte of key material: the fewest key-derivation rounds, so the archive reader gets the time.
const std::vector<uint8_t> kMaterial = {0x5a};

// The stored skin of each input goes to one temporary file, removed when the process ends.
struct StoreFile {
    std::string path;
    StoreFile() {
        char name[] = "/tmp/xjq_skinstore_fuzz.XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            abort();
        close(fd);
        path = name;
    }
    ~StoreFile() { unlink(path.c_str()); }
};

const std::string &StorePath() {
    static const StoreFile file;
    return file.path;
}

void ReadEntry(const std::string &name, bool gzip, int32_t step) {
    SkinFile *file = SkinFile_Construct();
    SkinFile_SetGzipAllowed(file, gzip);
    if (SkinFile_Open(file, name.c_str())) {
        const uint64_t size = SkinFile_GetSize(file);
        std::vector<uint8_t> buffer((size_t)step);
        uint64_t total = 0;
        int32_t count = 0;
        if (!gzip)
            SkinFile_Seek(file, 3, 0);
        while (SkinFile_Read(file, buffer.data(), step, &count) && total < (1u << 24))
            total += (uint64_t)count;
        // A member framed as gzip is exactly as long as announced, whatever the entry's data holds.
        if (SkinFile_IsGzip(file) && Stream_GetError(SkinFile_GetStream(file)) == 0 && total != size)
            abort();
    }
    SkinFile_Release(&file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint8_t kEmpty = 0;
    const uint8_t *bytes = data != nullptr ? data : &kEmpty;
    SkinStore_OpenEnvelope(bytes, size);

    std::vector<uint8_t> sealed;
    if (!SkinStore_SealEnvelope(bytes, size, kMaterial, &sealed))
        abort();
    FILE *out = fopen(StorePath().c_str(), "wb");
    if (out == nullptr || fwrite(sealed.data(), 1, sealed.size(), out) != sealed.size() || fclose(out) != 0)
        abort();
    if (SkinFile_LoadStore(StorePath().c_str())) {
        std::vector<std::string> names;
        SkinFile_ListArchiveNames(&names);
        for (size_t i = 0; i < names.size() && i < 16; i++) {
            ReadEntry(names[i], true, 7);
            ReadEntry(names[i], false, 4096);
            SkinFile_Exists(names[i].c_str());
        }
        SkinFile_UnloadStore();
    }
    return 0;
}
