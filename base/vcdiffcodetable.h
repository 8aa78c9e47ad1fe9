// The instruction set of the delta format: the default code table that maps an opcode byte to one or two
// instructions, and the readers of the format's bytes and base-128 integers (with the writer of the latter).
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t CODETABLE_CLASS_ID = 0x7e464f2b;

enum VCDiffInstructionType : uint16_t {
    VCDIFF_NOOP = 0,
    VCDIFF_ADD = 1,
    VCDIFF_RUN = 2,
    VCDIFF_COPY = 3,
};

// One half of a code table entry; Size 0 means the size follows in the instructions section.
struct VCDiffInstruction {
    uint16_t Type;
    uint16_t Size;
    uint16_t Mode;
};

// Integers of fields declared 32-bit take at most this many bytes, 64-bit ones the other.
constexpr int32_t VCDIFF_VARINT_MAX32 = 5;
constexpr int32_t VCDIFF_VARINT_MAX64 = 10;

struct CodeTable;

// A table holding the default code table; released with Class_Release. Never fails.
CodeTable *CodeTable_Create();
// Fills the table's entries with the default code table by the standard's rule.
void CodeTable_BuildDefault(CodeTable *table);
// The entry count of the table (256).
int32_t CodeTable_GetEntryCount(const CodeTable *table);
// The half (0 or 1) of the opcode's entry; false when the opcode is out of the table or the half is not 0 or 1.
bool CodeTable_GetEntry(const CodeTable *table, int32_t opcode, int32_t half, VCDiffInstruction *instruction);

// The byte at the cursor, which advances; false at the section's end.
bool VCDiff_ReadByte(const uint8_t *section, uint32_t length, uint32_t *cursor, uint8_t *byte);
// The base-128 integer at the cursor of at most maxBytes bytes (the cursor advances past it); false when the section
// ends first or the integer is longer. Callers of 32-bit fields keep the low 32 bits.
bool VCDiff_ReadVarint(const uint8_t *section, uint32_t length, uint32_t *cursor, int32_t maxBytes, uint64_t *value);
// Appends the value as a base-128 integer, most significant group first (what VCDiff_ReadVarint reads).
void VCDiff_AppendVarint(std::vector<uint8_t> *out, uint64_t value);
