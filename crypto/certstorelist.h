// The list store: asks its member stores in order; the first that trusts (or finds a key, or holds a raw key) wins
// and a member's outright refusal ends the search. The application's "app" store is one.
#pragma once

#include <cstdint>

struct CertStoreInterface;

constexpr uint32_t CERTSTORELIST_CLASS_ID = 0x62acf23d;

// A reference-counted store, safe to ask from any thread while members are added or cleared. A null store or one of
// another class is fatal in every operation.
struct CertStoreList;

// A new empty list store, one reference.
CertStoreList *CertStoreList_Create();
// Appends a reference of its own to the member (a clone); true. A null member is fatal.
bool CertStoreList_Add(CertStoreList *list, CertStoreInterface *member);
// Releases every member, the last first, and empties the list; true.
bool CertStoreList_Clear(CertStoreList *list);
// Its interface, with one more reference.
CertStoreInterface *CertStoreList_GetInterface(CertStoreList *list);
// Drops one reference and clears the variable (the members go with the last); the references left.
int32_t CertStoreList_Release(CertStoreList **list);
