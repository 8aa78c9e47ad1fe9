// Drives the content repository's modules from outside, for tests and fixture checks:
// repodriver metafile FILE | repodriver vcdiff DELTA SOURCE OUT [--capacity N].
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/vcdiffdecoder.h"
#include "core/core-class.h"

namespace {

constexpr uint64_t kDefaultCapacity = 64ull * 1024 * 1024;

int Usage() {
    fprintf(stderr, "usage: repodriver metafile FILE\n"
                    "       repodriver vcdiff DELTA SOURCE OUT [--capacity N]\n");
    return 2;
}

bool ReadWhole(const char *path, std::vector<uint8_t> *bytes) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "repodriver: %s: %s\n", path, strerror(errno));
        return false;
    }
    uint8_t block[65536];
    size_t count;
    while ((count = fread(block, 1, sizeof block, file)) > 0)
        bytes->insert(bytes->end(), block, block + count);
    bool ok = !ferror(file);
    fclose(file);
    if (!ok)
        fprintf(stderr, "repodriver: %s: read error\n", path);
    return ok;
}

std::string JsonString(const char *text) {
    if (text == nullptr)
        return "null";
    std::string out = "\"";
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

int RunMetaFile(const char *path) {
    std::vector<uint8_t> body;
    if (!ReadWhole(path, &body))
        return 1;
    MetaFile *metafile = MetaFile_Create();
    bool ok = MetaFile_LoadBuffer(metafile, body.data(), (int64_t)body.size());
    if (!ok) {
        int32_t code, extra;
        MetaFile_GetError(metafile, &code, &extra);
        printf("{\"error\": %d, \"extra\": %d}\n", code, extra);
        MetaFile_Destroy(&metafile);
        return 1;
    }
    const FileList *files = MetaFile_GetFiles(metafile);
    const PieceList *pieces = MetaFile_GetPieceList(metafile);
    std::string lengths;
    for (int32_t i = 0; i < MetaFile_GetPieceDataLengthCount(metafile); i++)
        lengths += (i ? ", " : "") + std::to_string(MetaFile_GetPieceDataLength(metafile, i));
    printf("{\"id\": %s, \"totalLength\": %lld, \"totalPadding\": %lld, \"pieceSize\": %d, \"algorithm\": %s, "
           "\"hashPadding\": %s, \"pieceCount\": %d, \"pieceDataLengths\": [%s]}\n",
           JsonString(MetaFile_GetId(metafile)).c_str(), (long long)files->TotalLength, (long long)files->TotalPadding,
           pieces->PieceSize, JsonString(pieces->Algorithm).c_str(), pieces->HashPadding ? "true" : "false",
           pieces->Count, lengths.c_str());
    MetaFile_Destroy(&metafile);
    return 0;
}

int RunVCDiff(int argc, char **argv) {
    uint64_t capacity = kDefaultCapacity;
    if (argc == 7 && strcmp(argv[5], "--capacity") == 0) {
        char *end = nullptr;
        capacity = strtoull(argv[6], &end, 10);
        if (end == argv[6] || *end != '\0')
            return Usage();
    } else if (argc != 5) {
        return Usage();
    }
    std::vector<uint8_t> delta, source;
    if (!ReadWhole(argv[2], &delta) || !ReadWhole(argv[3], &source))
        return 1;
    if (delta.size() > UINT32_MAX || source.size() > UINT32_MAX) {
        fprintf(stderr, "repodriver: input too large\n");
        return 1;
    }
    VCDiffDecoder *decoder = VCDiffDecoder_Create();
    VCDiffDecoder_SetInput(decoder, delta.data(), (uint32_t)delta.size());
    VCDiffDecoder_SetSource(decoder, source.data(), (uint32_t)source.size());
    // Left uninitialised: only the decoded bytes are touched, so a large capacity costs no page it does not use.
    std::unique_ptr<uint8_t[]> target(new (std::nothrow) uint8_t[capacity > 0 ? capacity : 1]);
    if (target == nullptr) {
        fprintf(stderr, "repodriver: no memory for a target of %llu bytes\n", (unsigned long long)capacity);
        return 1;
    }
    uint64_t position = 0;
    bool ok = VCDiffDecoder_ReadWindow(decoder) && VCDiffDecoder_Decode(decoder, target.get(), capacity, &position);
    Class_Release(reinterpret_cast<void **>(&decoder));
    if (!ok) {
        fprintf(stderr, "repodriver: %s: delta refused\n", argv[2]);
        return 1;
    }
    FILE *out = fopen(argv[4], "wb");
    if (out == nullptr || fwrite(target.get(), 1, position, out) != position || fclose(out) != 0) {
        fprintf(stderr, "repodriver: %s: cannot write\n", argv[4]);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "metafile") == 0)
        return RunMetaFile(argv[2]);
    if (argc >= 5 && strcmp(argv[1], "vcdiff") == 0)
        return RunVCDiff(argc, argv);
    return Usage();
}
