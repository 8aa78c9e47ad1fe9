// The padding set: ranges clipped to one span, created for one computation and destroyed after it.
#include "base/padding.h"

#include <algorithm>

#include "core/check.h"

struct Padding {
    uint32_t Tag;
    std::vector<PadRange> Ranges;
};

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
    // A range beginning at or before `first` is not visited: the walk starts at the upper bound by offset.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), first,
                               [](int64_t value, const PadRange &range) { return value < range.Offset; });
    for (; it != ranges.end() && it->Offset <= last; ++it) {
        int64_t end = std::min<int64_t>(it->Offset + it->Size - 1, last);
        if (end >= it->Offset)
            padding->Ranges.push_back({it->Offset, (int32_t)(end - it->Offset + 1)});
    }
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
