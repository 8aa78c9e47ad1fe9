// Callback slots on x86-64: the pair is replaced with one 16-byte compare-exchange where the processor has it, and
// word by word otherwise; a slot that owns its user releases it exactly once when cleared.
#include "core/callback.h"

#include "core/core-class.h"
#include "core/check.h"

#include <cpuid.h>

namespace {

using Pair = unsigned __int128;

// Tested once: every x86-64 processor of the last fifteen years has it, but the fallback keeps old ones working.
bool HasPairExchange() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
            return false;
        return (ecx & bit_CMPXCHG16B) != 0;
    }();
    return has;
}

uintptr_t LoadWord(const uintptr_t *word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

void *LoadFunction(const Callback *slot) {
    return __atomic_load_n(&slot->Function, __ATOMIC_ACQUIRE);
}

} // namespace

bool Callback_Set(Callback *slot, bool own, void *user, void *function) {
    CHECK_POINTER(slot);
    void *callback_pointers = slot;
    void *user_ptr = user;
    CHECK_ASSERT((reinterpret_cast<intptr_t>(callback_pointers) & (sizeof(void *) - 1)) == 0, "Unaligned value");
    CHECK_ASSERT((reinterpret_cast<intptr_t>(user_ptr) & 1) == 0, "Unaligned user pointer");

    uintptr_t userWord = reinterpret_cast<uintptr_t>(user);
    if (own && user != nullptr) {
        Class_AddRef(user);
        userWord |= 1;
    }

    if (HasPairExchange() && (reinterpret_cast<uintptr_t>(slot) & 15) == 0) {
        // User is the low word, Function the high one (little-endian layout of the struct).
        Pair desired = (static_cast<Pair>(reinterpret_cast<uintptr_t>(function)) << 64) | userWord;
        auto *pair = reinterpret_cast<Pair *>(slot);
        Pair expected = 0;
        while (!__atomic_compare_exchange_n(pair, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
        return true;
    }

    // Word by word: the slot reads empty while the user changes, so no reader pairs the new user with an old function.
    __atomic_store_n(&slot->Function, nullptr, __ATOMIC_RELEASE);
    uintptr_t expected = LoadWord(&slot->User);
    while (!__atomic_compare_exchange_n(&slot->User, &expected, userWord, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    __atomic_store_n(&slot->Function, function, __ATOMIC_RELEASE);
    return true;
}

bool Callback_Get(const Callback *slot, void **user, void **function) {
    CHECK_POINTER(slot);
    void *fn = LoadFunction(slot);
    uintptr_t userWord = LoadWord(&slot->User);
    if (user != nullptr)
        *user = reinterpret_cast<void *>(userWord & ~static_cast<uintptr_t>(1));
    if (function != nullptr)
        *function = fn;
    return fn != nullptr;
}

bool Callback_Clear(Callback *slot) {
    CHECK_POINTER(slot);
    __atomic_store_n(&slot->Function, nullptr, __ATOMIC_RELEASE);
    // Taking the user word out in one exchange lets only one of two racing clears release an owned user.
    uintptr_t userWord = __atomic_exchange_n(&slot->User, static_cast<uintptr_t>(0), __ATOMIC_ACQ_REL);
    void *owned = reinterpret_cast<void *>(userWord & ~static_cast<uintptr_t>(1));
    if ((userWord & 1) != 0 && owned != nullptr)
        Class_Release(&owned);
    return true;
}

bool LockedCallback_Set(LockedCallback *slot, void *user, void *function) {
    CHECK_POINTER(slot);
    if (function == nullptr)
        return LockedCallback_Clear(slot);
    std::lock_guard guard(slot->Lock);
    return Callback_Set(&slot->Slot, false, user, function);
}

bool LockedCallback_Clear(LockedCallback *slot) {
    CHECK_POINTER(slot);
    std::lock_guard guard(slot->Lock);
    return Callback_Clear(&slot->Slot);
}

bool LockedCallback_Get(LockedCallback *slot, void **user, void **function) {
    CHECK_POINTER(slot);
    std::lock_guard guard(slot->Lock);
    return Callback_Get(&slot->Slot, user, function);
}
