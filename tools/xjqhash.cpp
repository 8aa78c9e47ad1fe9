// Prints the digest of each file the way sha256sum does ("<lower-case hex>  <file>"), for comparing the system's
// digests with other programs: xjqhash ALG FILE..., xjqhash --hmac ALG KEY FILE, or xjqhash --stepped ALG FILE...,
// which computes each digest through the stepped file hasher.
#include "core/output.h"
#include "core/programargs.h"
#include "crypto/hash.h"
#include "crypto/hashfile.h"
#include "crypto/hmac.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlockSize = 64 * 1024;

constexpr ProgramArgs kProgram = {"xjqhash", "usage: xjqhash ALG FILE...\n       xjqhash --hmac ALG KEY FILE\n"
                                             "       xjqhash --stepped ALG FILE...\n"
                                             "ALG: CRC, MD5, SHA1, SHA256, SHA384 or SHA512\n"};

// Feeds the whole file to the sink block by block; false when it cannot be read.
bool ReadFile(const char *path, const std::function<bool(const uint8_t *, size_t)> &sink) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        Output_Error("xjqhash: %s: %s\n", path, strerror(errno));
        return false;
    }
    std::vector<uint8_t> block(kBlockSize);
    bool ok = true;
    size_t count = 0;
    while (ok && (count = fread(block.data(), 1, block.size(), file)) > 0)
        ok = sink(block.data(), count);
    if (ferror(file)) {
        Output_Error("xjqhash: %s: read error\n", path);
        ok = false;
    }
    fclose(file);
    return ok;
}

int HashFiles(const HashInterface *table, int count, char **paths) {
    Hash *hash = Hash_Create();
    Hash_SetInterface(hash, table);
    int status = 0;
    for (int n = 0; n < count; n++) {
        Hash_Reset(hash);
        if (!ReadFile(paths[n],
                      [&](const uint8_t *bytes, size_t length) { return Hash_Update(hash, bytes, length); })) {
            status = 1;
            continue;
        }
        Output_Message("%s  %s\n", Hash_FinalHex(hash).c_str(), paths[n]);
    }
    Hash_Release(&hash);
    return status;
}

int HmacFile(const HashInterface *table, const char *key, const char *path) {
    HMAC *hmac = HMAC_Create();
    int status = 1;
    if (!HMAC_SetHash(hmac, table)) {
        Output_Error("xjqhash: %s has no HMAC\n", table->name);
    } else if (HMAC_SetKey(hmac, key, (int32_t)strlen(key)) &&
               ReadFile(path, [&](const uint8_t *bytes, size_t length) { return HMAC_Update(hmac, bytes, length); })) {
        Output_Message("%s  %s\n", HMAC_FinalHex(hmac).c_str(), path);
        status = 0;
    }
    HMAC_Release(&hmac);
    return status;
}

// The digest of each file through HashFile steps, as the process object and the file-check task compute it.
int HashFilesStepped(const HashInterface *table, int count, char **paths) {
    HashFile *hashFile = HashFile_Create();
    int status = 0;
    for (int n = 0; n < count; n++) {
        HashFile_Reset(hashFile);
        HashFile_SetHashInterface(hashFile, table);
        HashFile_SetPath(hashFile, paths[n]);
        int successful = 0; // an aligned user word, as callback slots require
        HashFile_SetCompletionCallback(hashFile, &successful,
                                       [](HashFile *, void *user, bool ok) { *static_cast<int *>(user) = ok ? 1 : 0; });
        if (HashFile_Start(hashFile)) {
            while (HashFile_Step(hashFile)) {
            }
        }
        if (successful == 0) {
            Output_Error("xjqhash: %s: not hashed (error %d)\n", paths[n], HashFile_GetLastError(hashFile));
            status = 1;
            continue;
        }
        Output_Message("%s  %s\n", HashFile_GetDigestText(hashFile).c_str(), paths[n]);
    }
    HashFile_Release(&hashFile);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    const bool hmac = argc > 1 && strcmp(argv[1], "--hmac") == 0;
    const bool stepped = argc > 1 && strcmp(argv[1], "--stepped") == 0;
    const int first = hmac || stepped ? 2 : 1;
    if (argc < first + (hmac ? 3 : 2) || (hmac && argc != 5))
        return ProgramArgs_Refuse(kProgram, argc, argv);
    const HashInterface *table = Hash_FindInterfaceByName(argv[first]);
    if (table == nullptr) {
        return ProgramArgs_Refuse(kProgram, argc, argv, std::string("unknown digest ") + argv[first]);
    }
    if (stepped)
        return HashFilesStepped(table, argc - 3, argv + 3);
    return hmac ? HmacFile(table, argv[3], argv[4]) : HashFiles(table, argc - 2, argv + 2);
}
