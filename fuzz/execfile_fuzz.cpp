// Executables from anywhere: the same bytes given to every reader (PE, ELF, Mach-O, installer package, disk image),
// to the kind and signature checks against a store that trusts every certificate and one that trusts none, and to
// the data store, must neither crash, stop the program, read out of bounds nor ask for a huge allocation.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/platform.h"
#include "core/version.h"
#include "crypto/certstorei.h"
#include "crypto/certstorenull.h"
#include "crypto/datastore.h"
#include "crypto/elffile.h"
#include "crypto/hash.h"
#include "crypto/machofile.h"
#include "crypto/pefile.h"
#include "crypto/versioninfo.h"

namespace {

// The stores the signatures are checked against, made once: trusting everything lets a signature reach its digest
// and signature checks; trusting nothing ends at the chain.
struct Stores {
    CertStoreInterface all;
    CertStoreInterface *none;

    Stores() {
        CertStoreInterface_Init(&all);
        CertStoreInterface_SetIsTrustedCallback(&all, nullptr, [](CertStoreInterface *, void *, X509 *, bool *stop) {
            *stop = false;
            return true;
        });
        CertStoreNull *nullStore = CertStoreNull_Create();
        none = CertStoreNull_GetInterface(nullStore);
        CertStoreNull_Release(&nullStore);
    }
};

// The readers that take an open file, each from the start of the file.
void ReadOpenFile(const char *path, Stores &stores) {
    File *file = File_Create();
    if (!File_Open(file, path, FileMode_Read | FileMode_ShareRead)) {
        File_Release(&file);
        return;
    }
    Stream *stream = File_GetStream(file);
    auto rewind = [file] { return File_Seek(file, 0, SEEK_SET); };

    rewind();
    uint32_t offset32 = 0, size32 = 0;
    uint64_t offset = 0, size = 0, end = 0;
    PeFile_GetCertificateTable(stream, &offset32, &size32);
    rewind();
    uint32_t length = 0;
    if (PeFile_GetCertificateLength(stream, 0, &length) && length <= (1u << 20)) {
        std::vector<uint8_t> entry(length);
        rewind();
        PeFile_ReadCertificateContent(stream, 0, entry.data(), length);
    }
    rewind();
    PeFile_ReadSections(stream, &end);
    rewind();
    PeFile_FindSection(stream, ".rsrc", &offset32, &size32);
    rewind();
    Hash *hash = Hash_Create();
    Hash_SetInterface(hash, Hash_GetInterfaceByName("SHA256"));
    PeFile_ComputeAuthenticodeDigest(stream, hash);
    Hash_Release(&hash);

    ElfFile_FindDataStore(file, &offset, &size);
    ElfFile_FindSkinStore(file, &offset, &size);

    uint64_t slice = 0;
    MachOFile_ReadHeader(file, &slice, nullptr);
    MachOFile_FindCodeSignatureCommand(file, &slice, &offset, &size);
    std::vector<uint8_t> cms;
    MachOFile_ReadEmbeddedSignature(file, &cms);
    MachOFile_VerifyStream(&stores.all, file);
    MachOFile_VerifyPkgStream(&stores.all, file);
    MachOFile_FindDiskImageDataStore(file, &offset, &size);
    File_Release(&file);
}

// The file the readers open, one per fuzzing process, removed at exit.
struct InputFile {
    std::string path = "/tmp/execfile_fuzz." + std::to_string(Platform_GetProcessId());
    ~InputFile() { unlink(path.c_str()); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Stores stores;
    static InputFile input;
    const std::string &path = input.path;
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr)
        return 0;
    const bool written = fwrite(data, 1, size, out) == size;
    fclose(out);
    if (!written)
        return 0;
    const char *p = path.c_str();

    VersionInfo_IsExecutable(p);
    VersionInfo_HasSignature(p);
    VersionInfo_VerifySignature(&stores.all, p);
    VersionInfo_VerifySignature(stores.none, p);
    VersionInfo_Load(p);
    VersionInfo_RequiresAdministrator(p);
    ElfFile_VerifySignature(&stores.all, p);
    std::string content;
    ElfFile_ReadSignedContent(p, &content);
    ElfFile_ReadVersionJson(p, &content);
    PeFile_VerifySignature(&stores.all, p);
    MachOFile_VerifyPkg(stores.none, p);
    ReadOpenFile(p, stores);

    DataStore_Read(p);
    DataStore_Parse(data, size);
    return 0;
}
