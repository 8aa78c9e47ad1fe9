// The instruction map: built once from the code table, it answers which opcode encodes an instruction or a pair.
#include "base/vcdiffinstrmap.h"

#include <algorithm>
#include <vector>

#include "core/check.h"
#include "core/core-class.h"
#include "core/memory.h"

// Two flat tables of opcodes are filled from the code table, with -1 for an empty cell. The first
// is indexed by instruction row and size and gives the opcode of a single instruction. That opcode
// selects a block of the second table, where the row and size of the following instruction give
// the opcode of the pair. An encoder can thus look up one instruction, then try to join the next
// to it. Until the map is built it has no rows, and lookups give -1.
struct InstructionMap {
    Class Header;
    int32_t Rows;        // NOOP, ADD, RUN, then COPY per mode
    int32_t FirstSizes;  // columns of the first map: sizes 0 to the largest first-half size
    int32_t SecondSizes; // columns of the second map
    int32_t Opcodes;     // rows of second maps: one per opcode of the table
    std::vector<int16_t> *First;
    std::vector<int16_t> *Second;
};

static void InstructionMap_Delete(void **object) {
    auto *map = static_cast<InstructionMap *>(*object);
    delete map->First;
    delete map->Second;
    MEMORY_FREE(map);
    *object = nullptr;
}

InstructionMap *InstructionMap_Create() {
    auto *map = static_cast<InstructionMap *>(MEMORY_ALLOC(sizeof(InstructionMap), MEMORY_ZERO));
    Class_Construct(map, INSTRUCTIONMAP_CLASS_ID, InstructionMap_Delete);
    // The struct is raw zeroed memory on which no constructor runs, so the vectors are created
    // separately and held by pointer; InstructionMap_Delete has to delete them before it frees the
    // block.
    map->First = new std::vector<int16_t>();
    map->Second = new std::vector<int16_t>();
    return map;
}

// The mode picks the row only for COPY. With highest mode 8 there are 12 rows: COPY in mode 0 is
// row 3, in mode 8 row 11, and mode 9 gives -1.
static int32_t InstructionMap_Row(const InstructionMap *map, int32_t type, int32_t mode) {
    if (type < VCDIFF_NOOP || type > VCDIFF_COPY || mode < 0)
        return -1;
    int32_t row = type == VCDIFF_COPY ? VCDIFF_COPY + mode : type;
    return row < map->Rows ? row : -1;
}

static int16_t *InstructionMap_FirstCell(InstructionMap *map, const VCDiffInstruction &half) {
    int32_t row = InstructionMap_Row(map, half.Type, half.Mode);
    if (row < 0 || half.Size >= map->FirstSizes)
        return nullptr;
    return &(*map->First)[(size_t)row * map->FirstSizes + half.Size];
}

void InstructionMap_Build(InstructionMap *map, const CodeTable *table, int32_t highestMode) {
    CHECK_POINTER(map);
    CHECK_POINTER(table);
    CHECK_ASSERT(highestMode >= 0, "instruction map needs a mode");
    int32_t count = CodeTable_GetEntryCount(table);
    int32_t maxFirst = 0;
    int32_t maxSecond = 0;
    VCDiffInstruction halves[2];
    // Measures the columns first. In the default table the largest single is a COPY of 18 and the
    // largest second half a COPY of 6, giving 19 and 7 columns.
    for (int32_t opcode = 0; opcode < count; opcode++) {
        CodeTable_GetEntry(table, opcode, 0, &halves[0]);
        CodeTable_GetEntry(table, opcode, 1, &halves[1]);
        bool pair = halves[0].Type != VCDIFF_NOOP && halves[1].Type != VCDIFF_NOOP;
        const VCDiffInstruction &single = halves[0].Type != VCDIFF_NOOP ? halves[0] : halves[1];
        maxFirst = std::max<int32_t>(maxFirst, pair ? halves[0].Size : single.Size);
        if (pair)
            maxSecond = std::max<int32_t>(maxSecond, halves[1].Size);
    }
    map->Rows = VCDIFF_COPY + highestMode + 1;
    map->FirstSizes = maxFirst + 1;
    map->SecondSizes = maxSecond + 1;
    map->Opcodes = count;
    map->First->assign((size_t)map->Rows * map->FirstSizes, -1);
    map->Second->assign((size_t)count * map->Rows * map->SecondSizes, -1);

    for (int32_t opcode = 0; opcode < count; opcode++) {
        CodeTable_GetEntry(table, opcode, 0, &halves[0]);
        CodeTable_GetEntry(table, opcode, 1, &halves[1]);
        if (halves[0].Type != VCDIFF_NOOP && halves[1].Type != VCDIFF_NOOP)
            continue;
        const VCDiffInstruction &single = halves[0].Type != VCDIFF_NOOP ? halves[0] : halves[1];
        int16_t *cell = InstructionMap_FirstCell(map, single);
        // When the table repeats an instruction, the lowest opcode is kept.
        if (cell != nullptr && *cell < 0)
            *cell = (int16_t)opcode;
    }
    // Pairs wait until all singles are in, because a pair is filed under the single opcode of its
    // first half, and one without such an opcode is skipped.
    for (int32_t opcode = 0; opcode < count; opcode++) {
        CodeTable_GetEntry(table, opcode, 0, &halves[0]);
        CodeTable_GetEntry(table, opcode, 1, &halves[1]);
        if (halves[0].Type == VCDIFF_NOOP || halves[1].Type == VCDIFF_NOOP)
            continue;
        int16_t *first = InstructionMap_FirstCell(map, halves[0]);
        int32_t row = InstructionMap_Row(map, halves[1].Type, halves[1].Mode);
        if (first == nullptr || *first < 0 || row < 0)
            continue;
        // ADD 1 is opcode 2, so its pair with a COPY of 4 in mode 0 (opcode 163) lands in cell (2
        // * 12 + 3) * 7 + 4 = 193.
        int16_t &cell = (*map->Second)[((size_t)*first * map->Rows + row) * map->SecondSizes + halves[1].Size];
        if (cell < 0)
            cell = (int16_t)opcode;
    }
}

// Size 0 finds the opcode whose size is written out: in the default table ADD 18 has a column but
// no entry and gives -1, while ADD 0 gives 1.
int32_t InstructionMap_LookupFirst(const InstructionMap *map, int32_t type, int32_t size, int32_t mode) {
    CHECK_POINTER(map);
    int32_t row = InstructionMap_Row(map, type, mode);
    if (row < 0 || size < 0 || size >= map->FirstSizes)
        return -1;
    return (*map->First)[(size_t)row * map->FirstSizes + size];
}

// A firstOpcode of -1 gives -1, so a failed InstructionMap_LookupFirst can be passed straight on.
int32_t InstructionMap_LookupSecond(const InstructionMap *map, int32_t firstOpcode, int32_t type, int32_t size,
                                    int32_t mode) {
    CHECK_POINTER(map);
    int32_t row = InstructionMap_Row(map, type, mode);
    if (row < 0 || size < 0 || size >= map->SecondSizes || firstOpcode < 0 || firstOpcode >= map->Opcodes)
        return -1;
    return (*map->Second)[((size_t)firstOpcode * map->Rows + row) * map->SecondSizes + size];
}
