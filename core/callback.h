// Callback slots: a user pointer and a function kept together and read and written atomically, so that a module can
// hand its callback to another thread; the slot may own a reference to its user object.
#pragma once

#include <cstdint>
#include <mutex>

// Bit 0 of User set means the slot owns a reference to the user object (a class object), released when cleared.
// Function null means the slot is empty.
struct alignas(16) Callback {
    uintptr_t User;
    void *Function;
};

// A slot whose setting and clearing are serialised, for readers that need a consistent pair.
struct LockedCallback {
    Callback Slot;
    std::mutex Lock;
};

// Stores the pair; with own set takes a reference on the user (Class_AddRef) that the slot keeps. A previous owned
// user is not released: clear the slot first. True. A misaligned slot or a user with bit 0 set stops the program.
bool Callback_Set(Callback *slot, bool own, void *user, void *function);
// True when a function is set; *user (bit 0 cleared) and *function when asked for.
bool Callback_Get(const Callback *slot, void **user, void **function);
// Empties the slot, releasing an owned user exactly once; true.
bool Callback_Clear(Callback *slot);

// With a null function the same as LockedCallback_Clear; otherwise sets the pair without ownership under the lock.
bool LockedCallback_Set(LockedCallback *slot, void *user, void *function);
// Callback_Clear under the lock; true.
bool LockedCallback_Clear(LockedCallback *slot);
// Reads the pair under the lock; true when a function is set.
bool LockedCallback_Get(LockedCallback *slot, void **user, void **function);

// Typed read of the function word.
template <typename F> bool Callback_GetAs(const Callback *slot, void **user, F *function) {
    void *raw = nullptr;
    bool set = Callback_Get(slot, user, &raw);
    if (function != nullptr)
        *function = reinterpret_cast<F>(raw);
    return set;
}
