// The default code table of the delta format and the integer reader the decoder and its address cache share.
#include "base/vcdiffcodetable.h"

#include "core/check.h"
#include "core/core-class.h"
#include "core/memory.h"

namespace {

// Fills the 256-entry table through two small lambdas that share a running opcode, so the order of
// the loops alone decides which opcode an instruction gets. Readers then fetch an entry one half
// at a time. The integer and byte functions keep no state of their own: the readers move the
// caller's cursor through a bounded section, and the writer produces what the integer reader takes
// back.
constexpr int32_t ENTRY_COUNT = 256;
constexpr uint16_t MODE_COUNT = 9;      // self, here, 4 near and 3 same modes
constexpr uint16_t NEAR_MODE_LIMIT = 6; // modes below it pair an ADD with COPYs of sizes 4 to 6

} // namespace

struct CodeTable {
    Class Header;
    int32_t EntryCount;
    VCDiffInstruction Entries[ENTRY_COUNT][2];
};

static void CodeTable_Delete(void **object) {
    MEMORY_FREE(*object);
    *object = nullptr;
}

CodeTable *CodeTable_Create() {
    auto *table = static_cast<CodeTable *>(MEMORY_ALLOC(sizeof(CodeTable), MEMORY_ZERO));
    Class_Construct(table, CODETABLE_CLASS_ID, CodeTable_Delete);
    CodeTable_BuildDefault(table);
    return table;
}

void CodeTable_BuildDefault(CodeTable *table) {
    CHECK_POINTER(table);
    table->EntryCount = ENTRY_COUNT;
    int32_t opcode = 0;
    auto single = [&](uint16_t type, uint16_t size, uint16_t mode) {
        table->Entries[opcode][0] = {type, size, mode};
        table->Entries[opcode][1] = {VCDIFF_NOOP, 0, 0};
        opcode++;
    };
    auto pair = [&](VCDiffInstruction first, VCDiffInstruction second) {
        table->Entries[opcode][0] = first;
        table->Entries[opcode][1] = second;
        opcode++;
    };
    single(VCDIFF_RUN, 0, 0);
    single(VCDIFF_ADD, 0, 0);
    // Sizes 1 to 17 take opcodes 2 to 18; other sizes need opcode 1 above, whose size is written
    // out after it.
    for (uint16_t size = 1; size <= 17; size++)
        single(VCDIFF_ADD, size, 0);
    // Sixteen opcodes per mode from 19 on, the one with size 0 first: mode 2 starts at 19 + 2 * 16
    // = 51.
    for (uint16_t mode = 0; mode < MODE_COUNT; mode++) {
        single(VCDIFF_COPY, 0, mode);
        for (uint16_t size = 4; size <= 18; size++)
            single(VCDIFF_COPY, size, mode);
    }
    for (uint16_t mode = 0; mode < NEAR_MODE_LIMIT; mode++)
        for (uint16_t add = 1; add <= 4; add++)
            for (uint16_t copy = 4; copy <= 6; copy++)
                pair({VCDIFF_ADD, add, 0}, {VCDIFF_COPY, copy, mode});
    for (uint16_t mode = NEAR_MODE_LIMIT; mode < MODE_COUNT; mode++)
        for (uint16_t add = 1; add <= 4; add++)
            pair({VCDIFF_ADD, add, 0}, {VCDIFF_COPY, 4, mode});
    for (uint16_t mode = 0; mode < MODE_COUNT; mode++)
        pair({VCDIFF_COPY, 4, mode}, {VCDIFF_ADD, 1, 0});
    // The groups add up to 1 RUN + 18 ADD + 144 COPY + 72 and 12 ADD-COPY + 9 COPY-ADD = 256. A
    // changed loop bound shifts the opcodes after it.
    CHECK_ASSERT(opcode == ENTRY_COUNT, "default code table has 256 entries");
}

int32_t CodeTable_GetEntryCount(const CodeTable *table) {
    CHECK_POINTER(table);
    return table->EntryCount;
}

bool CodeTable_GetEntry(const CodeTable *table, int32_t opcode, int32_t half, VCDiffInstruction *instruction) {
    CHECK_POINTER(table);
    CHECK_POINTER(instruction);
    if (opcode < 0 || opcode >= table->EntryCount || half < 0 || half > 1)
        return false;
    *instruction = table->Entries[opcode][half];
    return true;
}

bool VCDiff_ReadByte(const uint8_t *section, uint32_t length, uint32_t *cursor, uint8_t *byte) {
    if (*cursor >= length)
        return false;
    *byte = section[(*cursor)++];
    return true;
}

// Cursor and value are stored only on success, so a failed read leaves both as they were. The
// bytes 0x82 0x2c give 2, shifted to 256, then 256 + 44 = 300.
bool VCDiff_ReadVarint(const uint8_t *section, uint32_t length, uint32_t *cursor, int32_t maxBytes, uint64_t *value) {
    uint64_t result = 0;
    uint32_t at = *cursor;
    for (int32_t count = 0;; count++) {
        if (count >= maxBytes || at >= length)
            return false;
        uint8_t byte = section[at++];
        result += byte & 0x7f;
        if ((byte & 0x80) == 0)
            break;
        result <<= 7;
    }
    *cursor = at;
    *value = result;
    return true;
}

// Splitting yields the lowest group first, so the groups are buffered and written backwards, with
// the top bit set on all but the last. The do loop makes 0 one zero byte.
void VCDiff_AppendVarint(std::vector<uint8_t> *out, uint64_t value) {
    uint8_t groups[VCDIFF_VARINT_MAX64];
    int count = 0;
    do {
        groups[count++] = value & 0x7f;
        value >>= 7;
    } while (value != 0);
    while (count > 1)
        out->push_back(groups[--count] | 0x80);
    out->push_back(groups[0]);
}
