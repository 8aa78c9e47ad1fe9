// The workflow's live tasks: creation order, the parent of each and its children, kept so that every look-up and
// every removal costs the same however many tasks live (a queue of 100,000 actions, a chain as deep).
#include <algorithm>
#include <iterator>

#include "core/check.h"
#include "workflow/workflow_internal.h"

// The pointer stays valid until its own entry is removed, because a std::list does not move its
// elements when others come or go. The parent, child and sibling links rely on the same property.
WorkflowTaskEntry *WorkflowTaskList::Find(const Task *task) const {
    auto found = index_.find(task);
    return found != index_.end() ? &*found->second : nullptr;
}

void WorkflowTaskList::Add(Task *task, Task *parent) {
    CHECK_POINTER(task);
    CHECK_ASSERT(index_.find(task) == index_.end(), "Task already live");
    // A parent that is no longer live is treated like none: the task is added without a parent.
    WorkflowTaskEntry *parentEntry = parent != nullptr ? Find(parent) : nullptr;
    entries_.push_back({task, nextSequence_++});
    auto entry = std::prev(entries_.end());
    index_.emplace(task, entry);
    if (parentEntry == nullptr)
        return;
    entry->parent = parentEntry;
    entry->previousSibling = parentEntry->lastChild;
    if (parentEntry->lastChild != nullptr)
        parentEntry->lastChild->nextSibling = &*entry;
    else
        parentEntry->firstChild = &*entry;
    parentEntry->lastChild = &*entry;
    parentEntry->childCount++;
}

Task *WorkflowTaskList::Unlink(WorkflowTaskEntry *entry) {
    CHECK_POINTER(entry);
    auto found = index_.find(entry->task);
    CHECK_ASSERT(found != index_.end() && &*found->second == entry, "Entry not in the list");
    // Closes the gap among the siblings; where there is no neighbour on a side, the parent's first
    // or last child pointer is moved instead.
    if (WorkflowTaskEntry *parent = entry->parent) {
        (entry->previousSibling != nullptr ? entry->previousSibling->nextSibling : parent->firstChild) =
            entry->nextSibling;
        (entry->nextSibling != nullptr ? entry->nextSibling->previousSibling : parent->lastChild) =
            entry->previousSibling;
        parent->childCount--;
    }
    // The children stay live, now without a parent.
    for (WorkflowTaskEntry *child = entry->firstChild; child != nullptr;) {
        WorkflowTaskEntry *next = child->nextSibling;
        child->parent = nullptr;
        child->previousSibling = nullptr;
        child->nextSibling = nullptr;
        child = next;
    }
    // Read before the erase, which destroys the entry; the caller's entry pointer is dead
    // afterwards.
    Task *task = entry->task;
    auto position = found->second;
    index_.erase(found);
    entries_.erase(position);
    return task;
}

Task *WorkflowTaskList::HandOver(WorkflowTaskEntry *entry) {
    CHECK_POINTER(entry);
    CHECK_ASSERT(entry->parent != nullptr && entry->childCount == 1, "Entry without a parent or one child");
    WorkflowTaskEntry *child = entry->firstChild;
    // The child takes over the entry's place between its siblings, so the parent's childCount
    // stays right without a change. It keeps its own sequence number, and its own children are not
    // touched.
    child->parent = entry->parent;
    child->previousSibling = entry->previousSibling;
    child->nextSibling = entry->nextSibling;
    (entry->previousSibling != nullptr ? entry->previousSibling->nextSibling : entry->parent->firstChild) = child;
    (entry->nextSibling != nullptr ? entry->nextSibling->previousSibling : entry->parent->lastChild) = child;
    Task *task = entry->task;
    auto found = index_.find(task);
    CHECK_ASSERT(found != index_.end() && &*found->second == entry, "Entry not in the list");
    auto position = found->second;
    index_.erase(found);
    entries_.erase(position);
    return task;
}

std::vector<Task *> WorkflowTaskList::Subtree(const WorkflowTaskEntry *entry) const {
    CHECK_POINTER(entry);
    std::vector<const WorkflowTaskEntry *> found{entry};
    // The vector is both the queue and the result. It is walked by index, since push_back may move
    // its storage and would break an iterator.
    for (size_t next = 0; next < found.size(); next++)
        for (const WorkflowTaskEntry *child = found[next]->firstChild; child != nullptr; child = child->nextSibling)
            found.push_back(child);
    // Children are made after their parents: newest first puts every descendant before its ancestors.
    std::sort(found.begin(), found.end(),
              [](const WorkflowTaskEntry *a, const WorkflowTaskEntry *b) { return a->sequence > b->sequence; });
    std::vector<Task *> tasks;
    tasks.reserve(found.size());
    for (const WorkflowTaskEntry *each : found)
        tasks.push_back(each->task);
    return tasks;
}

std::vector<Task *> WorkflowTaskList::TakeAll() {
    std::vector<Task *> tasks;
    tasks.reserve(entries_.size());
    for (const WorkflowTaskEntry &entry : entries_)
        tasks.push_back(entry.task);
    // The index goes before the entries it points into. nextSequence_ is not reset, so tasks added
    // later still get higher numbers.
    index_.clear();
    entries_.clear();
    return tasks;
}
