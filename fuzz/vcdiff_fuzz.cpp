// Fuzz target of the delta decoder: any window is read and decoded or refused without reading or writing outside
// the input, the source or the target capacity; the first bytes of the input serve as the source.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/vcdiffdecoder.h"
#include "core/core-class.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    // First byte: source length (taken from the end of the input); the rest: the delta.
    size_t sourceLength = data[0] < size - 1 ? data[0] : size - 1;
    std::vector<uint8_t> source(data + size - sourceLength, data + size);
    std::vector<uint8_t> delta(data + 1, data + size);
    VCDiffDecoder *decoder = VCDiffDecoder_Create();
    VCDiffDecoder_SetInput(decoder, delta.data(), (uint32_t)delta.size());
    VCDiffDecoder_SetSource(decoder, source.data(), (uint32_t)source.size());
    if (VCDiffDecoder_ReadWindow(decoder)) {
        std::vector<uint8_t> target(4096);
        uint64_t position = 0;
        VCDiffDecoder_Decode(decoder, target.data(), target.size(), &position);
        if (position > target.size())
            abort();
    }
    Class_Release(reinterpret_cast<void **>(&decoder));
    return 0;
}
