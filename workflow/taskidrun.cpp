// A lane's numbered ids as a repeating cycle (see workflow/taskidrun.h).
#include "workflow/taskidrun.h"

#include <algorithm>

#include "core/check.h"

namespace {

// How many ids a run may hold and still learn a longer cycle: beyond, an id that breaks the cycle starts a new run.
constexpr uint64_t kLearningIds = 4 * TaskIdRun::kLongestCycle;

} // namespace

TaskIdRun::TaskIdRun(TaskOrdinal first, uint32_t tag) : lane_(first.lane), first_(first.seq) {
    cycle_.push_back({0, tag});
}

TaskIdRun::Place TaskIdRun::At(uint64_t index) const {
    const uint64_t length = cycle_.size();
    if (index < length)
        return cycle_[index];
    const Place &place = cycle_[index % length];
    return {span_ * (index / length) + place.offset, place.tag};
}

uint64_t TaskIdRun::SeqAt(uint64_t index) const {
    CHECK_ASSERT(index < count_, "no id at that index");
    return first_ + At(index).offset;
}

uint32_t TaskIdRun::TagAt(uint64_t index) const {
    CHECK_ASSERT(index < count_, "no id at that index");
    return At(index).tag;
}

bool TaskIdRun::Append(TaskOrdinal ordinal, uint32_t tag) {
    if (ordinal.lane != lane_)
        return false;
    const uint64_t offset = ordinal.seq - first_;
    if (span_ != 0) {
        const Place expected = At(count_);
        if (expected.offset == offset && expected.tag == tag) {
            count_++;
            return true;
        }
    }
    return Relearn(offset, tag);
}

// The shortest cycle that every id so far and the new one follow, when there is one (a run that is still short enough
// to look at whole: a cycle learnt too early, from ids taken off since, gives way to the one the ids follow).
bool TaskIdRun::Relearn(uint64_t offset, uint32_t tag) {
    if (count_ + 1 > kLearningIds)
        return false;
    std::vector<Place> ids;
    ids.reserve(count_ + 1);
    for (uint64_t i = 0; i < count_; i++)
        ids.push_back(At(i));
    ids.push_back({offset, tag});
    const size_t total = ids.size();
    for (size_t length = 1; length <= std::min<size_t>(total, kLongestCycle); length++) {
        if (length == total) {
            // No repetition yet: the ids themselves are the cycle, each number once.
            if (std::any_of(ids.begin(), ids.end() - 1, [&](const Place &p) { return p.offset == offset; }))
                return false;
            cycle_ = std::move(ids);
            span_ = 0;
            count_ = total;
            return true;
        }
        const uint64_t span = ids[length].offset;
        const auto follows = [&](size_t i) {
            return ids[i].offset == ids[i - length].offset + span && ids[i].tag == ids[i - length].tag;
        };
        if (span == 0 || !follows(total - 1))
            continue;
        bool all = true;
        for (size_t i = length; i < total && all; i++)
            all = follows(i);
        for (size_t i = 0; i < length && all; i++)
            all = ids[i].offset != span;
        if (!all)
            continue;
        ids.resize(length);
        cycle_ = std::move(ids);
        span_ = span;
        count_ = total;
        return true;
    }
    return false;
}

void TaskIdRun::Truncate(uint64_t count) {
    CHECK_ASSERT(count >= 1 && count <= count_, "a run keeps at least one of its ids");
    count_ = count;
    if (count_ < cycle_.size()) {
        cycle_.resize(count_);
        span_ = 0;
    }
}

TaskIdRun TaskIdRun::From(uint64_t index) const {
    CHECK_ASSERT(index < count_, "no id at that index");
    const Place start = At(index);
    TaskIdRun rest({lane_, first_ + start.offset}, start.tag);
    rest.count_ = count_ - index;
    const uint64_t length = std::min<uint64_t>(cycle_.size(), rest.count_);
    rest.cycle_.clear();
    for (uint64_t q = 0; q < length; q++) {
        const Place place = At(index + q);
        rest.cycle_.push_back({place.offset - start.offset, place.tag});
    }
    rest.span_ = rest.count_ > rest.cycle_.size() ? span_ : 0;
    return rest;
}

std::optional<uint64_t> TaskIdRun::IndexOf(uint64_t seq) const {
    const uint64_t below = CountBelow(seq);
    if (below < count_ && SeqAt(below) == seq)
        return below;
    return std::nullopt;
}

uint64_t TaskIdRun::CountBelow(uint64_t seq) const {
    if (seq <= first_)
        return 0;
    const uint64_t offset = seq - first_;
    const auto lower = [&](uint64_t within, uint64_t length) {
        return static_cast<uint64_t>(std::lower_bound(cycle_.begin(), cycle_.begin() + static_cast<ptrdiff_t>(length),
                                                      within, [](const Place &p, uint64_t o) { return p.offset < o; }) -
                                     cycle_.begin());
    };
    const uint64_t length = cycle_.size();
    if (span_ == 0 || count_ <= length)
        return lower(offset, std::min<uint64_t>(length, count_));
    const uint64_t cycles = offset / span_;
    if (cycles > count_ / length)
        return count_;
    return std::min<uint64_t>(count_, cycles * length + lower(offset % span_, length));
}
