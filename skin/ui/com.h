// A minimal component object model for the window layer and the web views: GUIDs, IUnknown, IDispatch and IStream,
// BSTR and VARIANT, and CoCreateInstance over a table of the classes the program registers.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/stream.h"
#include "core/strw.h"
#include "skin/ui/win32.h"

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
    friend bool operator==(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
};
typedef GUID IID;
typedef GUID CLSID;
typedef uint32_t ULONG;
typedef uint32_t LCID;
typedef int32_t DISPID;
typedef uint16_t VARTYPE;
typedef Bstr BSTR;

constexpr HRESULT S_OK = 0, S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = (HRESULT)0x80004001, E_NOINTERFACE = (HRESULT)0x80004002, E_POINTER = (HRESULT)0x80004003,
                  E_FAIL = (HRESULT)0x80004005, E_INVALIDARG = (HRESULT)0x80070057, E_OUTOFMEMORY = (HRESULT)0x8007000E,
                  CLASS_E_NOAGGREGATION = (HRESULT)0x80040110, REGDB_E_CLASSNOTREG = (HRESULT)0x80040154,
                  HRESULT_CANCELLED = (HRESULT)0x800704C7, DISP_E_MEMBERNOTFOUND = (HRESULT)0x80020003,
                  DISP_E_UNKNOWNNAME = (HRESULT)0x80020006;
constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1, CLSCTX_ALL = 0x17;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IStream;

class IUnknown {
public:
    virtual HRESULT QueryInterface(const IID &iid, void **object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// ---- BSTR and VARIANT ----

constexpr VARTYPE VT_EMPTY = 0, VT_NULL = 1, VT_I4 = 3, VT_R8 = 5, VT_BSTR = 8, VT_DISPATCH = 9, VT_BOOL = 11,
                  VT_UNKNOWN = 13, VT_I8 = 20;
constexpr int16_t VARIANT_TRUE = -1, VARIANT_FALSE = 0;

class IDispatch;
struct VARIANT {
    VARTYPE vt;
    union {
        LONG lVal;
        int64_t llVal;
        double dblVal;
        int16_t boolVal;
        BSTR bstrVal;
        IUnknown *punkVal;
        IDispatch *pdispVal;
    };
};

// A new BSTR of the text (null text: null); freed with SysFreeString.
BSTR SysAllocString(const char16_t *text);
BSTR SysAllocStringLen(const char16_t *text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
// Empties a VARIANT; VariantClear frees what it owns (string, reference) and empties it; VariantCopy copies with
// references taken.
void VariantInit(VARIANT *value);
HRESULT VariantClear(VARIANT *value);
HRESULT VariantCopy(VARIANT *target, const VARIANT *source);

// ---- IDispatch ----

struct DISPPARAMS {
    VARIANT *rgvarg;
    DISPID *rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};
struct EXCEPINFO {
    WORD wCode;
    BSTR bstrSource;
    BSTR bstrDescription;
    HRESULT scode;
};
class ITypeInfo;
constexpr WORD DISPATCH_METHOD = 0x1, DISPATCH_PROPERTYGET = 0x2, DISPATCH_PROPERTYPUT = 0x4;

class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(UINT *count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo **info) = 0;
    virtual HRESULT GetIDsOfNames(const IID &iid, char16_t **names, UINT count, LCID locale, DISPID *ids) = 0;
    virtual HRESULT Invoke(DISPID id, const IID &iid, LCID locale, WORD flags, DISPPARAMS *params, VARIANT *result,
                           EXCEPINFO *exception, UINT *argumentError) = 0;
};

// ---- IStream ----

// Seek origins are the core's stream ones (STREAM_SEEK_SET, STREAM_SEEK_CUR, STREAM_SEEK_END: 0, 1, 2).

class IStream : public IUnknown {
public:
    virtual HRESULT Read(void *buffer, ULONG size, ULONG *read) = 0;
    virtual HRESULT Write(const void *buffer, ULONG size, ULONG *written) = 0;
    virtual HRESULT Seek(int64_t move, DWORD origin, uint64_t *position) = 0;
    virtual HRESULT SetSize(uint64_t size) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
};

// A stream over a copy of the bytes, readable, writable and seekable; null when memory runs out.
IStream *SHCreateMemStream(const BYTE *bytes, UINT size);

// ---- Objects and classes ----

// Makes an object of a class: the created object is asked for the interface; the result is its HRESULT.
typedef HRESULT (*ComClassCreator)(const IID &iid, void **object);

HRESULT CoInitializeEx(void *reserved, DWORD flags);
void CoUninitialize();
// Makes an object of a registered class (the shell's TaskbarList, ProgressDialog and FileOpenDialog are built in);
// REGDB_E_CLASSNOTREG for an unknown class, CLASS_E_NOAGGREGATION with an outer object.
HRESULT CoCreateInstance(const CLSID &clsid, IUnknown *outer, DWORD context, const IID &iid, void **object);
// Adds a class (or replaces the creator of one); true.
bool Com_RegisterClass(const CLSID &clsid, ComClassCreator creator);
// Removes a class the program added; true when it was there.
bool Com_UnregisterClass(const CLSID &clsid);
void *CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void *block);

// QueryInterface's answer for an object that stands as `self` for IUnknown and for `own`: S_OK with a reference
// taken through self, E_NOINTERFACE, or E_POINTER without an out-parameter.
template <typename Self> HRESULT Com_Answer(Self *self, const IID &asked, const IID &own, void **object) {
    if (object == nullptr)
        return E_POINTER;
    if (asked == IID_IUnknown || asked == own) {
        *object = self;
        self->AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// How the program's own objects count their references (from one; Release deletes the object at zero).
enum class ComCounting {
    Plain,
    Saturating, // a count that reached INT32_MAX stays there: the object then lives on
};

// Reference counting for the program's own objects over one or more interfaces. QueryInterface answers IUnknown and
// `Own` with the first interface; an object that answers more overrides it (QueryOwn helps).
template <ComCounting Counting, const IID &Own, typename First, typename... Rest>
class ComObjectOf : public First, public Rest... {
public:
    HRESULT QueryInterface(const IID &iid, void **object) override { return QueryOwn(iid, Own, object); }
    ULONG AddRef() override {
        if constexpr (Counting == ComCounting::Plain)
            return ++references_;
        ULONG value = references_.load();
        while (value != INT32_MAX && !references_.compare_exchange_weak(value, value + 1)) {
        }
        return value == INT32_MAX ? value : value + 1;
    }
    ULONG Release() override {
        ULONG left = 0;
        if constexpr (Counting == ComCounting::Plain) {
            left = --references_;
        } else {
            ULONG value = references_.load();
            while (value != INT32_MAX && !references_.compare_exchange_weak(value, value - 1)) {
            }
            left = value == INT32_MAX ? value : value - 1;
        }
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ~ComObjectOf() override = default;
    // Answers IUnknown and the interface named.
    HRESULT QueryOwn(const IID &asked, const IID &own, void **object) {
        return Com_Answer(static_cast<First *>(this), asked, own, object);
    }

private:
    std::atomic<ULONG> references_{1};
};

// The common case: one interface and a plain count.
template <typename Interface> using ComObject = ComObjectOf<ComCounting::Plain, IID_IUnknown, Interface>;
