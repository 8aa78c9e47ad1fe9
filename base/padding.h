// Padding ranges of a build's content and the scratch set that clips them to a span (the padding inside a piece).
#pragma once

#include <cstdint>
#include <vector>

constexpr uint32_t PADDING_CLASS_ID = 0xebd73fb4;

// A run of padding bytes in the content: the offset of its first byte and its length.
struct PadRange {
    int64_t Offset;
    int32_t Size;
};

struct Padding;

// A new, empty set; never fails.
Padding *Padding_Create();
// Frees the set and clears the caller's pointer; null does nothing.
void Padding_Destroy(Padding **padding);
// Empties the set and gives its storage back.
void Padding_Clear(Padding *padding);
// Appends the parts of the ranges (sorted by offset, apart) that fall inside [first, last], wherever each begins.
void Padding_Collect(Padding *padding, const std::vector<PadRange> &ranges, int64_t first, int64_t last);
// The number of padding bytes of the ranges (sorted by offset, apart) inside [first, last]; no set is needed.
int64_t PadRanges_CountInSpan(const std::vector<PadRange> &ranges, int64_t first, int64_t last);
// The collected parts.
const std::vector<PadRange> &Padding_GetRanges(const Padding *padding);
// The sum of the collected parts' lengths.
int64_t Padding_GetTotal(const Padding *padding);
