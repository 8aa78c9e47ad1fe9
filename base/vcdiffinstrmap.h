// The inverse of the code table: the opcode an encoder writes for one instruction or for a pair of instructions.
#pragma once

#include <cstdint>

#include "base/vcdiffcodetable.h"

constexpr uint32_t INSTRUCTIONMAP_CLASS_ID = 0x842f53af;

struct InstructionMap;

// An empty map; released with Class_Release. Never fails.
InstructionMap *InstructionMap_Create();
// Fills the map from the table for COPY modes up to highestMode (replacing what it held). Stops on a negative mode.
void InstructionMap_Build(InstructionMap *map, const CodeTable *table, int32_t highestMode);
// The opcode whose entry is this single instruction, or -1 when none fits or the size is above the map's columns.
int32_t InstructionMap_LookupFirst(const InstructionMap *map, int32_t type, int32_t size, int32_t mode);
// The opcode of the pair (single instruction of firstOpcode, this instruction), or -1 when none fits.
int32_t InstructionMap_LookupSecond(const InstructionMap *map, int32_t firstOpcode, int32_t type, int32_t size,
                                    int32_t mode);
