// The engine's run-time library: loading "libcef.so" from the application folder and resolving every call the back
// end uses, UTF-16 string helpers over the library's own string functions, and the adapter that hands the program's
// objects to the engine as reference-counted C structures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "browser/cef/cefcapi.h"

// The library's file name beside the program, and the user-data folder below the user's application-data folder.
constexpr const char *CEF_LIBRARY_NAME = "libcef.so";
constexpr const char *CEF_USER_DATA_FOLDER = "CEF/User Data";

// Loads the library and resolves every call; false (and nothing kept) when it does not load, an entry is missing or
// a library is already loaded. The loader writes "dlopen %s: %s\n" or "dlsym %s: %s\n" to standard error.
bool CefApi_Load(const char *path);
// The resolved calls; null until CefApi_Load succeeded.
const CefApi *CefApi_Get();
// Forgets the library (tests load another runtime afterwards); the library itself stays mapped.
void CefApi_ResetForTesting();

// ---- Strings ----

// A UTF-16 string made from UTF-8 text, cleared when dropped.
class CefString {
public:
    CefString() = default;
    explicit CefString(std::string_view text) { Set(text); }
    CefString(const CefString &) = delete;
    CefString &operator=(const CefString &) = delete;
    ~CefString() { Clear(); }
    void Set(std::string_view text);
    void Clear();
    const cef_string_t *Get() const { return &value_; }
    cef_string_t *Get() { return &value_; }

private:
    cef_string_t value_{};
};

// Fills a string field of an engine record from UTF-8 text.
void CefString_Assign(cef_string_t *field, std::string_view text);
// The UTF-8 text of a string; empty for null.
std::string CefString_ToUtf8(const cef_string_t *value);
// The UTF-8 text of a string the engine handed over for the caller to free, which it frees; empty for null.
std::string CefString_TakeUserFree(cef_string_userfree_t value);

// ---- References ----

// Adds one reference of any engine structure, or drops one of each given (null is skipped): a callback that only
// passes its arguments by drops them all in one call.
template <typename T> inline void CefRef_Add(T *object) {
    if (object != nullptr)
        reinterpret_cast<cef_base_ref_counted_t *>(object)->add_ref(reinterpret_cast<cef_base_ref_counted_t *>(object));
}
template <typename... T> inline void CefRef_Release(T *...objects) {
    const auto drop = [](auto *object) {
        if (object != nullptr)
            reinterpret_cast<cef_base_ref_counted_t *>(object)->release(
                reinterpret_cast<cef_base_ref_counted_t *>(object));
    };
    (drop(objects), ...);
}
// Holds one reference that it drops when it goes.
template <typename T> class CefHeld {
public:
    explicit CefHeld(T *object = nullptr) : object_(object) {}
    CefHeld(const CefHeld &) = delete;
    CefHeld &operator=(const CefHeld &) = delete;
    ~CefHeld() { CefRef_Release(object_); }
    T *get() const { return object_; }
    T *operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    T *release() {
        T *object = object_;
        object_ = nullptr;
        return object;
    }

private:
    T *object_;
};

// ---- Adapter ----

// The class operations every adapted object offers, in this order; the engine structure follows the pointer to them.
struct CefClassOps {
    void (*destroy)(void *object);
    void (*addRef)(void *object);
    int (*release)(void *object);
    int (*hasOneRef)(void *object);
    int (*hasAtLeastOneRef)(void *object);
};

// One interface of an object: the table pointer, then the engine structure whose base steps back to it.
template <typename S> struct CefInterface {
    const CefClassOps *ops;
    S cef;
};

template <typename S> inline CefInterface<S> *CefInterface_From(S *cef) {
    if (cef == nullptr)
        return nullptr;
    return reinterpret_cast<CefInterface<S> *>(reinterpret_cast<char *>(cef) - offsetof(CefInterface<S>, cef));
}

// The reference count of an adapted object: atomic when the engine touches it from several threads, plain when it
// stays on one.
template <bool Atomic> struct CefRefCount;
template <> struct CefRefCount<true> {
    std::atomic<int32_t> value{1};
    void Add() { value.fetch_add(1, std::memory_order_relaxed); }
    bool Drop() { return value.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool One() const { return value.load(std::memory_order_acquire) == 1; }
};
template <> struct CefRefCount<false> {
    int32_t value = 1;
    void Add() { ++value; }
    bool Drop() { return --value == 0; }
    bool One() const { return value == 1; }
};

// Base of the program's engine objects: Derived holds CefInterface<S> members (its own or a base's) and one count. Bind
// fills an interface's size and base functions; its callbacks are filled by the class.
template <typename Derived, bool Atomic> class CefObject {
public:
    void AddRef() { count_.Add(); }
    int Release() {
        if (!count_.Drop())
            return 0;
        delete static_cast<Derived *>(this);
        return 1;
    }
    bool HasOneRef() const { return count_.One(); }

    // The object behind an interface structure (null for null).
    template <typename S, auto Member> static Derived *From(S *cef) {
        CefInterface<S> *iface = CefInterface_From(cef);
        if (iface == nullptr)
            return nullptr;
        return reinterpret_cast<Derived *>(reinterpret_cast<char *>(iface) -
                                           Ops<S, Member>::offset.load(std::memory_order_relaxed));
    }

    template <typename S, auto Member> void Bind() {
        CefInterface<S> &iface = static_cast<Derived *>(this)->*Member;
        // The same for every object of the class; objects made on different threads store it alike.
        Ops<S, Member>::offset.store(static_cast<size_t>(reinterpret_cast<char *>(&iface) -
                                                         reinterpret_cast<char *>(static_cast<Derived *>(this))),
                                     std::memory_order_relaxed);
        iface.ops = &Ops<S, Member>::table;
        iface.cef.base.size = sizeof(S);
        iface.cef.base.add_ref = [](cef_base_ref_counted_t *self) {
            From<S, Member>(reinterpret_cast<S *>(self))->AddRef();
        };
        iface.cef.base.release = [](cef_base_ref_counted_t *self) {
            return From<S, Member>(reinterpret_cast<S *>(self))->Release();
        };
        iface.cef.base.has_one_ref = [](cef_base_ref_counted_t *self) {
            return From<S, Member>(reinterpret_cast<S *>(self))->HasOneRef() ? 1 : 0;
        };
        iface.cef.base.has_at_least_one_ref = [](cef_base_ref_counted_t *) { return 1; };
    }

    // A new reference to the interface, for handing it to the engine.
    template <typename S, auto Member> S *Share() {
        AddRef();
        return &(static_cast<Derived *>(this)->*Member).cef;
    }

protected:
    CefObject() = default;
    ~CefObject() = default;

private:
    template <typename S, auto Member> struct Ops {
        static inline std::atomic<size_t> offset{0};
        static Derived *Object(void *iface) { return From<S, Member>(&static_cast<CefInterface<S> *>(iface)->cef); }
        static constexpr CefClassOps table = {
            [](void *iface) { delete Object(iface); },
            [](void *iface) { Object(iface)->AddRef(); },
            [](void *iface) { return Object(iface)->Release(); },
            [](void *iface) { return Object(iface)->HasOneRef() ? 1 : 0; },
            [](void *) { return 1; },
        };
    };
    CefRefCount<Atomic> count_;
};
