// Named certificate stores: a table from names to store references, read by many threads and added to rarely.
#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/certstorei.h"

constexpr uint32_t CERTSTORETABLE_CLASS_ID = 0x10c29036;

// Names are compared byte for byte (letter case counts). Entries are never removed one by one, and never replaced:
// the replace flag given with an entry is kept, but whether a later store may replace an entry added with it set is
// not settled, so for now a name once added always keeps its first store. A null table or one of another class is
// fatal in every operation.
struct CertStoreTable;

// A new empty table in *table; false (and null) when memory runs out. A null out is fatal.
bool CertStoreTable_Create(CertStoreTable **table);
// Gives back every entry's store reference, frees the table and clears the variable; true. A store referenced
// elsewhere stays alive.
bool CertStoreTable_Release(CertStoreTable **table);
// Adds the name with its own reference to the store (a clone) and the replace flag; true. False, with the first
// entry left in place, when the name is present already. A null name or store is fatal.
bool CertStoreTable_Add(CertStoreTable *table, const char *name, bool replace, CertStoreInterface *store);
// A new reference to the store of that name, which the caller releases; null when the name is not in the table.
CertStoreInterface *CertStoreTable_Find(CertStoreTable *table, std::string_view name);
