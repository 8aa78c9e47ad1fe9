// Which named items depend on which others: pairs (dependent -> dependency) kept in the order added, walked in
// either direction. Main thread only.
#pragma once

#include <cstdint>

struct DependencyChain;
struct Dictionary;

constexpr uint32_t DEPENDENCYCHAIN_CLASS_ID = 0x6a9e43e0;

// Told of each name a walk reaches; true counts it.
typedef bool (*DependencyChainVisitor)(void *user, const char *name);

// Walk directions and modes.
constexpr int32_t DependencyChain_Dependencies = 1;
constexpr int32_t DependencyChain_Dependents = 2;
constexpr int32_t DependencyChain_VisitFirst = 1; // the name, then what lies beyond it
constexpr int32_t DependencyChain_VisitLast = 2;  // what lies beyond the name, then the name

// A new, empty chain (one reference).
DependencyChain *DependencyChain_Create();
// Drops one reference and clears the pointer; true when that was the last one.
bool DependencyChain_Release(DependencyChain **chain);
// Adds the pair unless an equal one exists (the dependency compared ignoring ASCII case); true when added.
bool DependencyChain_Add(DependencyChain *chain, const char *name, const char *dependency);
// The dependency of the first pair whose key is exactly the name; false when none.
bool DependencyChain_Get(DependencyChain *chain, const char *name, const char **dependency);
// The pair dictionary itself (borrowed).
Dictionary *DependencyChain_GetDictionary(DependencyChain *chain);
// Walks from the start name: direction 2 to the dependents, any other to the dependencies; mode 1 visits a name before
// walking beyond it, mode 2 after, any other walks without visiting. Each name is reached at most once per walk, so
// pairs that form a cycle end. Returns how many direct neighbours of the start the visitor accepted.
int32_t DependencyChain_Walk(DependencyChain *chain, const char *start, int32_t direction, int32_t mode, void *user,
                             DependencyChainVisitor visitor);
