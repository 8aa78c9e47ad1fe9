// The table of named certificate stores under a reader-writer lock. A reference handed out by Find is cloned while
// the lock is held, so it stays valid whatever happens to the table after the lock is released.
#include "crypto/certstoretable.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/check.h"

namespace {

struct Entry {
    CertStoreInterface *store; // the table's own reference
    bool replace;
};

// Lets the map be searched with a view, without making a string first.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

} // namespace

struct CertStoreTable {
    uint32_t tag = CERTSTORETABLE_CLASS_ID;
    std::shared_mutex lock;
    std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries;
};

namespace {

CertStoreTable *Checked(CertStoreTable *table) {
    CHECK_POINTER(table);
    CHECK_TAG(table, CERTSTORETABLE_CLASS_ID, table->tag);
    return table;
}

} // namespace

bool CertStoreTable_Create(CertStoreTable **table) {
    CHECK_POINTER(table);
    *table = new (std::nothrow) CertStoreTable();
    return *table != nullptr;
}

bool CertStoreTable_Release(CertStoreTable **table) {
    CHECK_POINTER(table);
    CertStoreTable *held = Checked(*table);
    *table = nullptr;
    for (auto &[name, entry] : held->entries)
        CertStoreInterface_Release(&entry.store);
    held->tag = 0;
    delete held;
    return true;
}

bool CertStoreTable_Add(CertStoreTable *table, const char *name, bool replace, CertStoreInterface *store) {
    Checked(table);
    CHECK_POINTER(name);
    CHECK_POINTER(store);
    std::unique_lock exclusive(table->lock);
    if (table->entries.find(std::string_view(name)) != table->entries.end())
        return false;
    table->entries.emplace(name, Entry{CertStoreInterface_Clone(store), replace});
    return true;
}

CertStoreInterface *CertStoreTable_Find(CertStoreTable *table, std::string_view name) {
    Checked(table);
    std::shared_lock shared(table->lock);
    auto found = table->entries.find(name);
    return found != table->entries.end() ? CertStoreInterface_Clone(found->second.store) : nullptr;
}
