// The decoder of delta pieces: one window of the delta format (no file header, source fields always present, RUN
// bytes in the instructions section, no checksum) run against the source bytes into a caller's buffer.
#pragma once

#include <cstdint>

constexpr uint32_t VCDIFFDECODER_CLASS_ID = 0x5daaaf9f;

struct VCDiffDecoder;

// A decoder with the default code table, its instruction map and a 4-near, 3-same address cache; released with
// Class_Release. Never fails.
VCDiffDecoder *VCDiffDecoder_Create();
// Sets the delta bytes the next window is read from (kept by pointer, not copied).
void VCDiffDecoder_SetInput(VCDiffDecoder *decoder, const uint8_t *bytes, uint32_t length);
// Sets the source bytes COPYs below the source segment size read from (kept by pointer).
void VCDiffDecoder_SetSource(VCDiffDecoder *decoder, const uint8_t *bytes, uint32_t length);
// The first source piece and the number of source pieces, as the piece header or the window set them.
void VCDiffDecoder_SetSourceIndex(VCDiffDecoder *decoder, uint32_t index);
void VCDiffDecoder_SetSourceCount(VCDiffDecoder *decoder, uint32_t count);
uint32_t VCDiffDecoder_GetSourceIndex(const VCDiffDecoder *decoder);
uint32_t VCDiffDecoder_GetSourceCount(const VCDiffDecoder *decoder);
// The source segment size of the window read last.
uint64_t VCDiffDecoder_GetSourceSegmentSize(const VCDiffDecoder *decoder);
// Reads the window fields from the input's start and locates its three sections; false when a field cannot be read,
// the delta indicator is not 0, or a section does not fit in the input.
bool VCDiffDecoder_ReadWindow(VCDiffDecoder *decoder);
// Runs the window's instructions into target from *position (which ends at the decoded length); false when any read
// leaves its section or the source, any write passes capacity, a target COPY is not behind the write position, or an
// instruction is unknown.
bool VCDiffDecoder_Decode(VCDiffDecoder *decoder, uint8_t *target, uint64_t capacity, uint64_t *position);
