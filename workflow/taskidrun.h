// Numbered task ids of one lane kept as a cycle: the rounds of a loop through several tasks come in a pattern that
// repeats (each task of the loop made at the same distance from the one before it, each ending the same way), so a
// loop of any length is a first number, a count and one cycle of distances and tags, however many rounds it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "workflow/taskid.h"

class TaskIdRun {
public:
    // The longest cycle a run learns: a loop through that many tasks, each ending its own way.
    static constexpr size_t kLongestCycle = 64;

    // A run of one id, with its tag (what the owner keeps of it: an index of its own).
    TaskIdRun(TaskOrdinal first, uint32_t tag);

    uint64_t Lane() const { return lane_; }
    uint64_t Count() const { return count_; }
    // The number and the tag of the id at the index (below Count()).
    uint64_t SeqAt(uint64_t index) const;
    uint32_t TagAt(uint64_t index) const;
    // Appends the id when the run goes on with it: the same lane, a number not in the run, the cycle learnt so far or
    // a longer one that all the run's ids follow. False, nothing changed, otherwise.
    bool Append(TaskOrdinal ordinal, uint32_t tag);
    // Lets the last ids go; the run keeps the first count (at least one).
    void Truncate(uint64_t count);
    // The ids from the index on, as a run of their own.
    TaskIdRun From(uint64_t index) const;

    // For runs whose numbers rise (each appended above the last, none past the top of the range): the index of the
    // number, when it is one of the run's, and how many of the run's numbers lie below it.
    std::optional<uint64_t> IndexOf(uint64_t seq) const;
    uint64_t CountBelow(uint64_t seq) const;

private:
    struct Place {
        uint64_t offset; // from the first number
        uint32_t tag;
    };
    Place At(uint64_t index) const;
    bool Relearn(uint64_t offset, uint32_t tag);

    uint64_t lane_;
    uint64_t first_;
    uint64_t count_ = 1;
    uint64_t span_ = 0;         // from an id to the one a cycle later; known once the run holds more than a cycle
    std::vector<Place> cycle_; // the first cycle's ids
};
