// The delta decoder: reads one window and runs its ADD, RUN and COPY instructions straight into the caller's buffer,
// every read bounded by its section and every write by the target capacity.
#include "base/vcdiffdecoder.h"

#include <cstring>

#include "base/vcdiffaddrcache.h"
#include "base/vcdiffcodetable.h"
#include "base/vcdiffinstrmap.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/memory.h"

namespace {

// Decoding goes in order: set the input and the source, read the window, then decode. Reading the
// window parses its fields and cuts the following input into data, instruction and address
// sections without copying, so the caller's bytes must stay alive until decoding ends. Decoding
// takes opcodes from the instruction section, ADD bytes from the data section and COPY addresses
// through the address cache. A run uses up the section cursors and the cache state, so another run
// needs the window read again.
constexpr uint8_t WINDOW_HAS_SOURCE_PIECES = 0x08;
constexpr uint64_t MAX_DATA_LENGTH = 2147483647;
constexpr uint64_t MAX_INSTRUCTION_SIZE = 2147483647;
constexpr int32_t NEAR_SIZE = 4;
constexpr int32_t SAME_SIZE = 3;

struct Section {
    const uint8_t *Bytes;
    uint32_t Length;
    uint32_t Cursor;
};

} // namespace

struct VCDiffDecoder {
    Class Header;
    CodeTable *Table;
    InstructionMap *Map;
    AddressCache *Cache;
    const uint8_t *Input;
    uint32_t InputLength;
    uint32_t InputPosition;
    const uint8_t *Source;
    uint32_t SourceLength;
    uint8_t WindowIndicator;
    // Splits the COPY addresses: those below it read Source, those from it on count from the start
    // of the decoded target.
    uint64_t SourceSegmentSize;
    uint64_t IgnoredFirst;
    uint64_t IgnoredSecond;
    Section Data;
    Section Instructions;
    uint32_t SourceIndex;
    uint32_t SourceCount;
    // The code table flattened for the decode loop: per opcode, both halves.
    VCDiffInstruction Entries[256][2];
};

static void VCDiffDecoder_Delete(void **object) {
    auto *decoder = static_cast<VCDiffDecoder *>(*object);
    Class_Release(reinterpret_cast<void **>(&decoder->Table));
    Class_Release(reinterpret_cast<void **>(&decoder->Map));
    Class_Release(reinterpret_cast<void **>(&decoder->Cache));
    MEMORY_FREE(decoder);
    *object = nullptr;
}

VCDiffDecoder *VCDiffDecoder_Create() {
    auto *decoder = static_cast<VCDiffDecoder *>(MEMORY_ALLOC(sizeof(VCDiffDecoder), MEMORY_ZERO));
    Class_Construct(decoder, VCDIFFDECODER_CLASS_ID, VCDiffDecoder_Delete);
    decoder->Table = CodeTable_Create();
    decoder->Cache = AddressCache_Create(NEAR_SIZE, SAME_SIZE);
    decoder->Map = InstructionMap_Create();
    // The cache must exist by now: its highest mode (8 for 4 near and 3 same slots) sets how many
    // COPY rows the map gets.
    InstructionMap_Build(decoder->Map, decoder->Table, AddressCache_GetHighestMode(decoder->Cache));
    for (int32_t opcode = 0; opcode < 256; opcode++)
        for (int32_t half = 0; half < 2; half++)
            CodeTable_GetEntry(decoder->Table, opcode, half, &decoder->Entries[opcode][half]);
    return decoder;
}

// A null pointer counts as length 0, so reading a window then fails at its first byte. Sections
// bound from the previous input stay bound until the next VCDiffDecoder_ReadWindow.
void VCDiffDecoder_SetInput(VCDiffDecoder *decoder, const uint8_t *bytes, uint32_t length) {
    CHECK_POINTER(decoder);
    decoder->Input = bytes;
    decoder->InputLength = bytes != nullptr ? length : 0;
    decoder->InputPosition = 0;
}

void VCDiffDecoder_SetSource(VCDiffDecoder *decoder, const uint8_t *bytes, uint32_t length) {
    CHECK_POINTER(decoder);
    decoder->Source = bytes;
    decoder->SourceLength = bytes != nullptr ? length : 0;
}

// The value holds until a window flagged with source pieces is read; windows without the flag
// leave it alone.
void VCDiffDecoder_SetSourceIndex(VCDiffDecoder *decoder, uint32_t index) {
    CHECK_POINTER(decoder);
    decoder->SourceIndex = index;
}

void VCDiffDecoder_SetSourceCount(VCDiffDecoder *decoder, uint32_t count) {
    CHECK_POINTER(decoder);
    decoder->SourceCount = count;
}

uint32_t VCDiffDecoder_GetSourceIndex(const VCDiffDecoder *decoder) {
    CHECK_POINTER(decoder);
    return decoder->SourceIndex;
}

uint32_t VCDiffDecoder_GetSourceCount(const VCDiffDecoder *decoder) {
    CHECK_POINTER(decoder);
    return decoder->SourceCount;
}

uint64_t VCDiffDecoder_GetSourceSegmentSize(const VCDiffDecoder *decoder) {
    CHECK_POINTER(decoder);
    return decoder->SourceSegmentSize;
}

// Five 7-bit groups carry 35 bits, 3 more than a 32-bit field holds. They are dropped here, which
// makes the later casts of such fields to uint32_t lossless.
static bool VCDiffDecoder_ReadField(VCDiffDecoder *decoder, int32_t maxBytes, uint64_t *value) {
    if (!VCDiff_ReadVarint(decoder->Input, decoder->InputLength, &decoder->InputPosition, maxBytes, value))
        return false;
    if (maxBytes == VCDIFF_VARINT_MAX32)
        *value &= 0xffffffffu;
    return true;
}

// Binds the next `length` input bytes as a section; false when they are not all there.
static bool VCDiffDecoder_TakeSection(VCDiffDecoder *decoder, uint64_t length, const uint8_t **bytes) {
    *bytes = nullptr;
    if (length == 0)
        return true;
    // InputPosition stays at or below InputLength, so this subtraction cannot wrap, whereas adding
    // a 64-bit length to the position could.
    if (length > decoder->InputLength - decoder->InputPosition)
        return false;
    *bytes = decoder->Input + decoder->InputPosition;
    decoder->InputPosition += (uint32_t)length;
    return true;
}

bool VCDiffDecoder_ReadWindow(VCDiffDecoder *decoder) {
    CHECK_POINTER(decoder);
    decoder->InputPosition = 0;
    // Emptied before the first field is read, so that after a failure VCDiffDecoder_Decode finds
    // no instructions instead of those of the last window.
    decoder->Data = {};
    decoder->Instructions = {};
    // Never leave the cache bound to the sections of an earlier input.
    AddressCache_Begin(decoder->Cache, nullptr, 0);

    uint8_t indicator;
    uint64_t deltaIndicator, dataLength, instructionsLength, addressesLength;
    // The fields vary in length, so the order of these reads is the layout itself: each starts
    // where the one before it ended.
    if (!VCDiff_ReadByte(decoder->Input, decoder->InputLength, &decoder->InputPosition, &indicator) ||
        !VCDiffDecoder_ReadField(decoder, VCDIFF_VARINT_MAX64, &decoder->SourceSegmentSize) ||
        !VCDiffDecoder_ReadField(decoder, VCDIFF_VARINT_MAX64, &decoder->IgnoredFirst) ||
        !VCDiffDecoder_ReadField(decoder, VCDIFF_VARINT_MAX64, &decoder->IgnoredSecond) ||
        !VCDiffDecoder_ReadField(decoder, VCDIFF_VARINT_MAX32, &deltaIndicator) ||
        !VCDiffDecoder_ReadField(decoder, VCDIFF_VARINT_MAX64, &dataLength) ||
        !VCDiffDecoder_ReadField(decoder, VCDIFF_VARINT_MAX32, &instructionsLength) ||
        !VCDiffDecoder_ReadField(decoder, VCDIFF_VARINT_MAX32, &addressesLength))
        return false;
    decoder->WindowIndicator = indicator;
    if (deltaIndicator != 0)
        return false;
    // These two fields are there only with the flag, between the lengths and the sections; leaving
    // them unread would shift all three sections.
    if ((indicator & WINDOW_HAS_SOURCE_PIECES) != 0) {
        uint64_t index, count;
        if (!VCDiffDecoder_ReadField(decoder, VCDIFF_VARINT_MAX32, &index) ||
            !VCDiffDecoder_ReadField(decoder, VCDIFF_VARINT_MAX32, &count))
            return false;
        decoder->SourceIndex = (uint32_t)index;
        decoder->SourceCount = (uint32_t)count;
    }
    // This length was read without the 32-bit mask, so it is bounded before it is narrowed below.
    if (dataLength > MAX_DATA_LENGTH)
        return false;
    const uint8_t *data, *instructions, *addresses;
    if (!VCDiffDecoder_TakeSection(decoder, dataLength, &data) ||
        !VCDiffDecoder_TakeSection(decoder, instructionsLength, &instructions) ||
        !VCDiffDecoder_TakeSection(decoder, addressesLength, &addresses))
        return false;
    decoder->Data = {data, (uint32_t)dataLength, 0};
    decoder->Instructions = {instructions, (uint32_t)instructionsLength, 0};
    AddressCache_Begin(decoder->Cache, addresses, (uint32_t)addressesLength);
    return true;
}

// On return *position is the end of the last completed instruction, on failure too, and the bytes
// written up to there stay in target.
bool VCDiffDecoder_Decode(VCDiffDecoder *decoder, uint8_t *target, uint64_t capacity, uint64_t *position) {
    CHECK_POINTER(decoder);
    CHECK_POINTER(position);
    CHECK_ASSERT(target != nullptr || capacity == 0, "decode target missing");
    const uint64_t start = *position;
    uint64_t at = start;
    bool ok = false;
    // References, so the cursors advance in the decoder itself. They are bound before the first
    // goto because C++ forbids jumping forward past an initialised declaration.
    Section &code = decoder->Instructions;
    Section &data = decoder->Data;
    // Establishes at <= capacity, which the size check before each write keeps true, so capacity -
    // at cannot wrap.
    if (start > capacity)
        goto done;
    while (code.Cursor < code.Length) {
        uint8_t opcode = code.Bytes[code.Cursor++];
        for (const VCDiffInstruction &half : decoder->Entries[opcode]) {
            if (half.Type == VCDIFF_NOOP)
                continue;
            uint64_t size = half.Size;
            if (size == 0) {
                if (!VCDiff_ReadVarint(code.Bytes, code.Length, &code.Cursor, VCDIFF_VARINT_MAX32, &size))
                    goto done;
                size &= 0xffffffffu;
                if (size > MAX_INSTRUCTION_SIZE)
                    goto done;
            }
            if (size > capacity - at)
                goto done;
            switch (half.Type) {
            case VCDIFF_ADD:
                if (size > data.Length - data.Cursor)
                    goto done;
                // An empty data section has null Bytes, which memcpy should not be given even for
                // 0 bytes.
                if (size > 0)
                    memcpy(target + at, data.Bytes + data.Cursor, size);
                data.Cursor += (uint32_t)size;
                break;
            case VCDIFF_RUN: {
                uint8_t byte;
                // The byte is read even when the size is 0, or the next opcode would be taken from
                // the wrong place.
                if (!VCDiff_ReadByte(code.Bytes, code.Length, &code.Cursor, &byte))
                    goto done;
                if (size > 0)
                    memset(target + at, byte, size);
                break;
            }
            case VCDIFF_COPY: {
                uint64_t address;
                const uint64_t segment = decoder->SourceSegmentSize;
                // Source segment and target form one address space. With a segment of 100 and 20
                // bytes decoded, the current position is 120, address 30 is source byte 30 and
                // address 105 is target offset 5.
                if (!AddressCache_Decode(decoder->Cache, segment + (at - start), half.Mode, &address))
                    goto done;
                if (address < segment) {
                    // The address is compared first so that the subtraction cannot wrap.
                    if (address > decoder->SourceLength || size > decoder->SourceLength - address)
                        goto done;
                    if (size > 0)
                        memcpy(target + at, decoder->Source + address, size);
                } else {
                    // Target copies must lie behind the write position; one reaching into the bytes it writes
                    // repeats them, so it runs byte by byte unless the ranges are apart.
                    uint64_t offset = address - segment;
                    if (offset >= at - start)
                        goto done;
                    uint64_t from = start + offset;
                    if (from + size <= at) {
                        memcpy(target + at, target + from, size);
                    } else {
                        // Ascending order matters, as later steps read what earlier ones wrote:
                        // after "abc", a COPY of 4 from offset 1 appends "bcbc".
                        for (uint64_t i = 0; i < size; i++)
                            target[at + i] = target[from + i];
                    }
                }
                break;
            }
            default:
                goto done;
            }
            at += size;
        }
    }
    ok = true;
done:
    *position = at;
    return ok;
}
