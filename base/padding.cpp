// The padding set: ranges clipped to one span, created for one computation and destroyed after it.
#include "base/padding.h"

#include <algorithm>

#include "core/check.h"

struct Padding {
    uint32_t Tag;
    std::vector<PadRange> Ranges;
};

// Calls `part` (start, length) for each range's part inside [first, last]. The ranges lie apart, so of those that
// begin before the span only the last one can reach into it: a range crossing a piece boundary counts in both pieces.
template <typename Part>
static void PadRanges_ForEachPart(const std::vector<PadRange> &ranges, int64_t first, int64_t last, Part part) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), first,
                               [](int64_t value, const PadRange &range) { return value < range.Offset; });
    if (it != ranges.begin())
        --it;
    for (; it != ranges.end() && it->Offset <= last; ++it) {
        const int64_t start = std::max(it->Offset, first);
        const int64_t end = std::min<int64_t>(it->Offset + it->Size - 1, last);
        if (end >= start)
            part(start, end - start + 1);
    }
}

static void Padding_Check(const Padding *padding) {
    CHECK_POINTER(padding);
    CHECK_TAG(padding, PADDING_CLASS_ID, padding->Tag);
}

Padding *Padding_Create() {
    auto *padding = new Padding();
    padding->Tag = PADDING_CLASS_ID;
    return padding;
}

void Padding_Destroy(Padding **padding) {
    if (padding == nullptr || *padding == nullptr)
        return;
    Padding_Check(*padding);
    (*padding)->Tag = 0;
    delete *padding;
    *padding = nullptr;
}

void Padding_Clear(Padding *padding) {
    Padding_Check(padding);
    std::vector<PadRange>().swap(padding->Ranges);
}

void Padding_Collect(Padding *padding, const std::vector<PadRange> &ranges, int64_t first, int64_t last) {
    Padding_Check(padding);
    PadRanges_ForEachPart(ranges, first, last, [padding](int64_t start, int64_t length) {
        padding->Ranges.push_back({start, (int32_t)length});
    });
}

int64_t PadRanges_CountInSpan(const std::vector<PadRange> &ranges, int64_t first, int64_t last) {
    int64_t total = 0;
    PadRanges_ForEachPart(ranges, first, last, [&total](int64_t, int64_t length) { total += length; });
    return total;
}

const std::vector<PadRange> &Padding_GetRanges(const Padding *padding) {
    Padding_Check(padding);
    return padding->Ranges;
}

int64_t Padding_GetTotal(const Padding *padding) {
    Padding_Check(padding);
    int64_t total = 0;
    for (const PadRange &range : padding->Ranges)
        total += range.Size;
    return total;
}
