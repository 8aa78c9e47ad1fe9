// The component object model's small run-time: strings, variants, a memory stream and the class table behind
// CoCreateInstance.
#include "skin/ui/com.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "skin/ui/shell.h"

// Gives the program its own small COM layer: strings, variants, an in-memory stream and class
// lookup. A creator registered for a CLSID goes into one mutex-guarded table, and CoCreateInstance
// searches that table before it asks the shell. The creator then makes the object and answers for
// the requested interface. Variants own what they hold, so VariantCopy and VariantClear must stay
// in step about strings and references. Streams start with one reference, which belongs to the
// caller.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

BSTR SysAllocString(const char16_t *text) {
    return text != nullptr ? Bstr_AllocLen(text, (uint32_t)StrW_Length(text)) : nullptr;
}

BSTR SysAllocStringLen(const char16_t *text, UINT length) {
    return Bstr_AllocLen(text, length);
}
void SysFreeString(BSTR text) {
    Bstr_Free(text);
}
UINT SysStringLen(BSTR text) {
    return Bstr_Length(text);
}

void VariantInit(VARIANT *value) {
    value->vt = VT_EMPTY;
    // llVal spans the union's pointers as well, so a later read of bstrVal or punkVal finds null.
    value->llVal = 0;
}

HRESULT VariantClear(VARIANT *value) {
    if (value == nullptr)
        return E_INVALIDARG;
    switch (value->vt) {
    case VT_BSTR:
        SysFreeString(value->bstrVal);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (value->punkVal != nullptr)
            value->punkVal->Release();
        break;
    default:
        break;
    }
    // Emptying the variant after the release makes a second VariantClear harmless, because the
    // freed pointer is gone.
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT *target, const VARIANT *source) {
    if (target == nullptr || source == nullptr)
        return E_INVALIDARG;
    // Copying onto itself must stop here, since the clear below would free the very string about
    // to be copied.
    if (target == source)
        return S_OK;
    VariantClear(target);
    *target = *source;
    switch (source->vt) {
    case VT_BSTR:
        // The plain assignment above left both variants pointing at one string, so the target gets
        // its own. The length comes from the BSTR, which keeps text after an embedded NUL.
        target->bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (source->bstrVal != nullptr && target->bstrVal == nullptr) {
            // Without this the target would still hold the source's pointer, and both variants
            // would free it.
            VariantInit(target);
            return E_OUTOFMEMORY;
        }
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (target->punkVal != nullptr)
            target->punkVal->AddRef();
        break;
    default:
        break;
    }
    return S_OK;
}

namespace {

// A growable byte buffer with one position shared by reads and writes. The position may lie past
// the end: reads there give nothing, and a write fills the gap.
class MemoryStream final : public ComObject<IStream> {
public:
    explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
    HRESULT QueryInterface(const IID &iid, void **object) override { return QueryOwn(iid, IID_IStream, object); }
    HRESULT Read(void *buffer, ULONG size, ULONG *read) override {
        // With 10 bytes, position 8 and size 4, n is 2 and the result is S_FALSE. Testing the
        // position first keeps the unsigned subtraction from wrapping.
        const size_t n = position_ < bytes_.size() ? std::min<size_t>(size, bytes_.size() - position_) : 0;
        if (n > 0)
            memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        if (read != nullptr)
            *read = (ULONG)n;
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT Write(const void *buffer, ULONG size, ULONG *written) override {
        // Growth is zero-filled: writing 3 bytes at position 12 of a 10-byte stream makes it 15
        // long, with bytes 10 and 11 zero.
        if (position_ + size > bytes_.size())
            bytes_.resize(position_ + size);
        memcpy(bytes_.data() + position_, buffer, size);
        position_ += size;
        if (written != nullptr)
            *written = size;
        return S_OK;
    }
    HRESULT Seek(int64_t move, DWORD origin, uint64_t *position) override {
        int64_t base = origin == (DWORD)STREAM_SEEK_SET
                           ? 0
                           : (origin == (DWORD)STREAM_SEEK_CUR ? (int64_t)position_ : (int64_t)bytes_.size());
        // The position changes only after both checks, so a refused seek leaves it where it was.
        // From the end of 10 bytes, a move of -4 gives 6.
        if (origin > (DWORD)STREAM_SEEK_END || base + move < 0)
            return E_INVALIDARG;
        position_ = (size_t)(base + move);
        if (position != nullptr)
            *position = position_;
        return S_OK;
    }
    HRESULT SetSize(uint64_t size) override {
        bytes_.resize((size_t)size);
        return S_OK;
    }
    HRESULT Commit(DWORD) override { return S_OK; }

private:
    std::string bytes_;
    size_t position_ = 0;
};

struct ClassRow {
    CLSID clsid;
    ComClassCreator creator;
};

struct ClassTable {
    std::mutex lock;
    std::vector<ClassRow> rows;
};

ClassTable &Classes() {
    // Built on first use, so a class can be registered even from another file's static
    // initialiser.
    static ClassTable table;
    return table;
}

} // namespace

IStream *SHCreateMemStream(const BYTE *bytes, UINT size) {
    return new (std::nothrow)
        MemoryStream(bytes != nullptr ? std::string(reinterpret_cast<const char *>(bytes), size) : std::string());
}

HRESULT CoInitializeEx(void *, DWORD) {
    return S_OK;
}
void CoUninitialize() {}

HRESULT CoCreateInstance(const CLSID &clsid, IUnknown *outer, DWORD, const IID &iid, void **object) {
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    ComClassCreator creator = nullptr;
    {
        // The lock covers the lookup alone. The creator runs after it is released, because it may
        // itself create or register classes and the mutex is not recursive.
        std::lock_guard<std::mutex> hold(Classes().lock);
        for (const ClassRow &row : Classes().rows)
            if (row.clsid == clsid)
                creator = row.creator;
    }
    if (creator == nullptr)
        creator = Shell_FindClass(clsid);
    return creator != nullptr ? creator(iid, object) : REGDB_E_CLASSNOTREG;
}

bool Com_RegisterClass(const CLSID &clsid, ComClassCreator creator) {
    std::lock_guard<std::mutex> hold(Classes().lock);
    // Replacing in place keeps one row per CLSID, which the lookup and the removal rely on.
    for (ClassRow &row : Classes().rows)
        if (row.clsid == clsid) {
            row.creator = creator;
            return true;
        }
    Classes().rows.push_back(ClassRow{clsid, creator});
    return true;
}

bool Com_UnregisterClass(const CLSID &clsid) {
    std::lock_guard<std::mutex> hold(Classes().lock);
    return std::erase_if(Classes().rows, [&](const ClassRow &row) { return row.clsid == clsid; }) > 0;
}

void *CoTaskMemAlloc(size_t size) {
    return malloc(size);
}
void CoTaskMemFree(void *block) {
    free(block);
}
