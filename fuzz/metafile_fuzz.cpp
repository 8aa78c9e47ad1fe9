// Fuzz target of the metafile reader: any document loads or fails with an error pair, the same way whether it comes
// in one buffer or one byte at a time, and a loaded document's geometry holds together.
#include <cstdint>
#include <cstdlib>

#include "base/metafile.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || !BeginsWithoutMark(data, size))
        return 0;
    MetaFile *whole = MetaFile_Create();
    MetaFile *bytewise = MetaFile_Create();
    bool ok = MetaFile_LoadBuffer(whole, data, (int64_t)size);
    ChunkSource source(data, size, 1);
    if (MetaFile_LoadStream(bytewise, &source.stream) != ok)
        abort();
    int32_t code, extra, code2, extra2;
    MetaFile_GetError(whole, &code, &extra);
    MetaFile_GetError(bytewise, &code2, &extra2);
    if (code != code2 || extra != extra2 || ok != (code == 0))
        abort();
    if (ok) {
        const FileList *files = MetaFile_GetFiles(whole);
        const PieceList *pieces = MetaFile_GetPieceList(whole);
        int64_t content = files->TotalLength + files->TotalPadding;
        if (pieces->PieceSize <= 0 || (int64_t)pieces->Count * pieces->PieceSize < content)
            abort();
        for (int32_t i = 0; i < MetaFile_GetPieceDataLengthCount(whole); i++)
            if (MetaFile_GetPieceDataLength(whole, i) < 0)
                abort();
    }
    MetaFile_Destroy(&whole);
    MetaFile_Destroy(&bytewise);
    return 0;
}
