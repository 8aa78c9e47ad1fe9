// Drives the content repository's modules from outside, for tests and fixture checks: repodriver metafile FILE... |
// repodriver vcdiff DELTA SOURCE OUT [--capacity N] | repodriver vcdiff --list FILE [--capacity N].
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/metafile.h"
#include "base/vcdiffdecoder.h"
#include "core/core-class.h"

namespace {

constexpr uint64_t kDefaultCapacity = 64ull * 1024 * 1024;

int Usage() {
    fprintf(stderr, "usage: repodriver metafile FILE...\n"
                    "       repodriver vcdiff DELTA SOURCE OUT [--capacity N]\n"
                    "       repodriver vcdiff --list FILE [--capacity N]   (lines of DELTA<tab>SOURCE<tab>OUT)\n");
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

// Prints the geometry of one metafile as a JSON line, or the error pair; false when it does not load.
bool PrintMetaFile(const char *path) {
    std::vector<uint8_t> body;
    if (!ReadWhole(path, &body))
        return false;
    MetaFile *metafile = MetaFile_Create();
    bool ok = MetaFile_LoadBuffer(metafile, body.data(), (int64_t)body.size());
    if (!ok) {
        int32_t code, extra;
        MetaFile_GetError(metafile, &code, &extra);
        printf("{\"error\": %d, \"extra\": %d}\n", code, extra);
        MetaFile_Destroy(&metafile);
        return false;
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
    return true;
}

// Every file is read, one line each, so that one run checks a whole set of fixtures.
int RunMetaFiles(int argc, char **argv) {
    int status = 0;
    for (int i = 2; i < argc; i++)
        if (!PrintMetaFile(argv[i]))
            status = 1;
    return status;
}

// Decodes one delta against its source into the target buffer and writes the result; false after a message.
bool DecodeOne(VCDiffDecoder *decoder, const std::string &deltaPath, const std::string &sourcePath,
               const std::string &outPath, uint8_t *target, uint64_t capacity) {
    std::vector<uint8_t> delta, source;
    if (!ReadWhole(deltaPath.c_str(), &delta) || !ReadWhole(sourcePath.c_str(), &source))
        return false;
    if (delta.size() > UINT32_MAX || source.size() > UINT32_MAX) {
        fprintf(stderr, "repodriver: %s: input too large\n", deltaPath.c_str());
        return false;
    }
    VCDiffDecoder_SetInput(decoder, delta.data(), (uint32_t)delta.size());
    VCDiffDecoder_SetSource(decoder, source.data(), (uint32_t)source.size());
    uint64_t position = 0;
    if (!VCDiffDecoder_ReadWindow(decoder) || !VCDiffDecoder_Decode(decoder, target, capacity, &position)) {
        fprintf(stderr, "repodriver: %s: delta refused\n", deltaPath.c_str());
        return false;
    }
    FILE *out = fopen(outPath.c_str(), "wb");
    bool written = out != nullptr && fwrite(target, 1, position, out) == position;
    if (out != nullptr && fclose(out) != 0)
        written = false;
    if (!written)
        fprintf(stderr, "repodriver: %s: cannot write\n", outPath.c_str());
    return written;
}

// The jobs of a list file: one a line, DELTA, SOURCE and OUT separated by tabs.
bool ReadJobList(const char *path, std::vector<std::array<std::string, 3>> *jobs) {
    std::vector<uint8_t> text;
    if (!ReadWhole(path, &text))
        return false;
    std::string_view rest(reinterpret_cast<const char *>(text.data()), text.size());
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty())
            continue;
        std::array<std::string, 3> job;
        for (int field = 0; field < 3; field++) {
            size_t tab = line.find('\t');
            if ((field < 2) == (tab == std::string_view::npos)) {
                fprintf(stderr, "repodriver: %s: a line without three tab-separated paths\n", path);
                return false;
            }
            job[field] = std::string(line.substr(0, tab));
            line = field < 2 ? line.substr(tab + 1) : std::string_view();
        }
        jobs->push_back(std::move(job));
    }
    return true;
}

int RunVCDiff(int argc, char **argv) {
    uint64_t capacity = kDefaultCapacity;
    int fixed = argc;
    if (argc >= 6 && strcmp(argv[argc - 2], "--capacity") == 0) {
        char *end = nullptr;
        capacity = strtoull(argv[argc - 1], &end, 10);
        if (end == argv[argc - 1] || *end != '\0')
            return Usage();
        fixed = argc - 2;
    }
    std::vector<std::array<std::string, 3>> jobs;
    if (fixed == 4 && strcmp(argv[2], "--list") == 0) {
        if (!ReadJobList(argv[3], &jobs))
            return 1;
    } else if (fixed == 5) {
        jobs.push_back({argv[2], argv[3], argv[4]});
    } else {
        return Usage();
    }
    // Left uninitialised: only the decoded bytes are touched, so a large capacity costs no page it does not use.
    std::unique_ptr<uint8_t[]> target(new (std::nothrow) uint8_t[capacity > 0 ? capacity : 1]);
    if (target == nullptr) {
        fprintf(stderr, "repodriver: no memory for a target of %llu bytes\n", (unsigned long long)capacity);
        return 1;
    }
    VCDiffDecoder *decoder = VCDiffDecoder_Create();
    int status = 0;
    for (const auto &job : jobs)
        if (!DecodeOne(decoder, job[0], job[1], job[2], target.get(), capacity))
            status = 1;
    Class_Release(reinterpret_cast<void **>(&decoder));
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "metafile") == 0)
        return RunMetaFiles(argc, argv);
    if (argc >= 4 && strcmp(argv[1], "vcdiff") == 0)
        return RunVCDiff(argc, argv);
    return Usage();
}
