// Dependency pairs in a Dictionary that allows duplicate keys, and the walks over them.
#include "workflow/dependencychain.h"

#include <set>
#include <string>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"

// Stores name-to-dependency pairs as strings in one dictionary and walks them transitively in
// either direction. Duplicate keys are allowed so that one name can have several dependencies,
// while DependencyChain_Add refuses a pair that is already there. A walk recurses depth first and
// shares one set of reached names, so cycles end and no name is visited twice. Names compare
// without regard to case throughout the adding and walking.
struct DependencyChain {
    Class header;
    Dictionary *pairs;
};

namespace {

DependencyChain *Checked(DependencyChain *chain) {
    CHECK_POINTER(chain);
    CHECK_TAG(chain, DEPENDENCYCHAIN_CLASS_ID, Class_GetClassId(chain));
    return chain;
}

void Delete(void **object) {
    DependencyChain *chain = static_cast<DependencyChain *>(*object);
    *object = nullptr;
    Dictionary_Release(&chain->pairs);
    delete chain;
}

// Gives names that differ only in ASCII case the same key in the reached set; other bytes stay as
// they are.
std::string LowerAscii(const char *text) {
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

struct Walk {
    DependencyChain *chain;
    int32_t direction;
    int32_t mode;
    void *user;
    DependencyChainVisitor visitor;
    std::set<std::string> reached; // lower-cased names already reached
};

// Scans all pairs for those matching start and recurses into each new name. The count covers this
// level only, as nested results are dropped: with A -> B and B -> C, walking A's dependencies
// calls the visitor for B and C but returns 1 if it accepts both.
int32_t WalkFrom(Walk &walk, const char *start) {
    int32_t count = 0;
    Dictionary *pairs = walk.chain->pairs;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(pairs, &item); more; more = Dictionary_GetNextItem(pairs, item, &item)) {
        const char *key = nullptr;
        const char *value = nullptr;
        if (!Dictionary_GetItemKey(pairs, item, &key) || key == nullptr ||
            !Dictionary_IsItemType(pairs, item, DictionaryType_String) ||
            !Dictionary_GetItemString(pairs, item, &value) || value == nullptr)
            continue;
        const bool dependents = walk.direction == DependencyChain_Dependents;
        if (!Str_EqualNoCase(dependents ? value : key, start))
            continue;
        // Copied: the visitor may change the chain.
        const std::string next = dependents ? key : value;
        // Marked before the visit and the recursion, so a cycle back to this name stops here.
        if (!walk.reached.insert(LowerAscii(next.c_str())).second)
            continue;
        // For A -> B -> C, walking A's dependencies visits B then C in this mode, and C then B
        // with VisitLast. A false from the visitor lowers the count but does not stop the walk.
        if (walk.mode == DependencyChain_VisitFirst) {
            if (walk.visitor(walk.user, next.c_str()))
                count++;
            WalkFrom(walk, next.c_str());
        } else if (walk.mode == DependencyChain_VisitLast) {
            WalkFrom(walk, next.c_str());
            if (walk.visitor(walk.user, next.c_str()))
                count++;
        } else {
            WalkFrom(walk, next.c_str());
        }
    }
    return count;
}

} // namespace

DependencyChain *DependencyChain_Create() {
    DependencyChain *chain = new DependencyChain();
    Class_Construct(chain, DEPENDENCYCHAIN_CLASS_ID, Delete);
    chain->pairs = Dictionary_Create();
    Dictionary_SetAllowDuplicates(chain->pairs, true);
    return chain;
}

bool DependencyChain_Release(DependencyChain **chain) {
    CHECK_POINTER(chain);
    Checked(*chain);
    return Class_Release(reinterpret_cast<void **>(chain)) == 0;
}

// Compares both halves without case, so "build" -> "LIB" is refused after "Build" -> "Lib", while
// "Build" -> "Zip" is added. Each call scans all pairs.
bool DependencyChain_Add(DependencyChain *chain, const char *name, const char *dependency) {
    Checked(chain);
    CHECK_POINTER(name);
    CHECK_POINTER(dependency);
    Dictionary *pairs = chain->pairs;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(pairs, &item); more; more = Dictionary_GetNextItem(pairs, item, &item)) {
        const char *key = nullptr;
        const char *value = nullptr;
        if (Dictionary_GetItemKey(pairs, item, &key) && key != nullptr && Str_EqualNoCase(key, name) &&
            Dictionary_GetItemString(pairs, item, &value) && value != nullptr && Str_EqualNoCase(value, dependency)) {
            LOG_WARNING("DependencyChain - Duplicate - %s -> %s", name, dependency);
            return false;
        }
    }
    LOG_DEBUG("DependencyChain - Added - %s -> %s", name, dependency);
    Dictionary_AddString(pairs, name, dependency, nullptr);
    return true;
}

bool DependencyChain_Get(DependencyChain *chain, const char *name, const char **dependency) {
    Checked(chain);
    CHECK_POINTER(name);
    CHECK_POINTER(dependency);
    *dependency = nullptr;
    return Dictionary_GetStringByKey(chain->pairs, name, dependency) && *dependency != nullptr;
}

// Hands out the live dictionary, not a copy: pairs written through it skip the duplicate check and
// show up in later walks.
Dictionary *DependencyChain_GetDictionary(DependencyChain *chain) {
    return Checked(chain)->pairs;
}

int32_t DependencyChain_Walk(DependencyChain *chain, const char *start, int32_t direction, int32_t mode, void *user,
                             DependencyChainVisitor visitor) {
    Checked(chain);
    CHECK_POINTER(start);
    CHECK_POINTER(visitor);
    Walk walk{chain, direction, mode, user, visitor, {}};
    // Seeding the set with start keeps a cycle such as A -> B -> A from visiting A itself.
    walk.reached.insert(LowerAscii(start));
    return WalkFrom(walk, start);
}
