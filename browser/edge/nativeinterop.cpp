// NativeInteropDispatch: the page's "NativeInterop" automation object over the owner window's InteropBridge.
#include "browser/edge/nativeinterop.h"

#include <sstream>
#include <string>

#include "core/log.h"
#include "core/strw.h"
#include "skin/skininterop.h"

// Lets a page script reach an interop bridge through late-bound COM calls. A caller turns a name
// into an id with GetIDsOfNames, then passes the id to Invoke, which either runs the method at
// once or hands out a function object to be called later. Both routes end in Call, which reads the
// arguments as UTF-8 text, asks the bridge and writes the answer into the caller's VARIANT. The
// function objects live inside the main object and forward their calls and counting to it.
const IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

struct MethodName {
    const char16_t *name;
    DISPID id;
};
constexpr MethodName kMethods[] = {
    {u"invoke", NATIVEINTEROP_DISPID_INVOKE},
    {u"createInstance", NATIVEINTEROP_DISPID_CREATEINSTANCE},
    {u"hasInstance", NATIVEINTEROP_DISPID_HASINSTANCE},
    {u"releaseInstance", NATIVEINTEROP_DISPID_RELEASEINSTANCE},
};

// Matches the whole name, case included, so "Invoke" is unknown while "invoke" gives 66345. A null
// name is unknown too.
DISPID IdOfName(const char16_t *name) {
    for (const MethodName &method : kMethods)
        if (name != nullptr && std::u16string_view(name) == method.name)
            return method.id;
    return DISPID_UNKNOWN;
}

// The caller owns the new BSTR through the VARIANT. The null check comes first so that no string
// is allocated with nobody to free it.
void SetText(VARIANT *result, const std::string &text) {
    if (result == nullptr)
        return;
    result->vt = VT_BSTR;
    result->bstrVal = StrW_ToBstr(text);
}

void SetNull(VARIANT *result) {
    if (result != nullptr)
        result->vt = VT_NULL;
}

class NativeInteropObject;

// One of the four function objects: an IDispatch whose identity and count are the object's.
class FunctionObject : public IDispatch {
public:
    // A plain pointer without a reference: the function object is a member of its owner, so a
    // counted one would keep the owner alive forever.
    NativeInteropObject *owner = nullptr;
    DISPID id = 0;

    HRESULT QueryInterface(const IID &iid, void **object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT *count) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const IID &iid, char16_t **names, UINT count, LCID locale, DISPID *ids) override;
    HRESULT Invoke(DISPID, const IID &iid, LCID locale, WORD flags, DISPPARAMS *params, VARIANT *result,
                   EXCEPINFO *exception, UINT *argumentError) override;
};

class NativeInteropObject : public ComObjectOf<ComCounting::Plain, IID_IDispatch, IDispatch> {
public:
    explicit NativeInteropObject(const char *ownerWindowId) {
        InteropBridge_Init(&bridge_, ownerWindowId);
        const DISPID ids[4] = {NATIVEINTEROP_DISPID_CREATEINSTANCE, NATIVEINTEROP_DISPID_HASINSTANCE,
                               NATIVEINTEROP_DISPID_RELEASEINSTANCE, NATIVEINTEROP_DISPID_INVOKE};
        for (int i = 0; i < 4; ++i) {
            functions_[i].owner = this;
            functions_[i].id = ids[i];
        }
    }

    HRESULT GetTypeInfoCount(UINT *count) override {
        if (count != nullptr)
            *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    // Goes on past an unknown name so that every slot of ids is filled: "invoke", "foo" gives
    // 66345, -1 and DISP_E_UNKNOWNNAME.
    HRESULT GetIDsOfNames(const IID &, char16_t **names, UINT count, LCID, DISPID *ids) override {
        HRESULT result = S_OK;
        for (UINT i = 0; i < count; ++i) {
            ids[i] = IdOfName(names[i]);
            if (ids[i] == DISPID_UNKNOWN)
                result = DISP_E_UNKNOWNNAME;
        }
        return result;
    }
    HRESULT Invoke(DISPID id, const IID &iid, LCID, WORD flags, DISPPARAMS *params, VARIANT *result, EXCEPINFO *,
                   UINT *) override {
        if (!(iid == IID_NULL))
            return DISP_E_UNKNOWNINTERFACE;
        // Paths that set no value thus leave VT_EMPTY. Whatever the VARIANT held before is
        // overwritten, not freed.
        if (result != nullptr)
            VariantInit(result);
        // An exact comparison: a caller that sends DISPATCH_METHOD and DISPATCH_PROPERTYGET
        // together wants a call and goes on to Call.
        if (flags == DISPATCH_PROPERTYGET) {
            FunctionObject *function = FunctionOf(id);
            if (function == nullptr)
                return E_NOTIMPL;
            if (result != nullptr) {
                result->vt = VT_DISPATCH;
                result->pdispVal = function;
                // The reference belongs to the function handed out; its Release comes back to this
                // object's count.
                AddRef();
            }
            return S_OK;
        }
        if ((flags & DISPATCH_METHOD) == 0)
            return E_NOTIMPL;
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        return Call(id, params != nullptr ? params : &none, result);
    }

private:
    ~NativeInteropObject() override = default;

    FunctionObject *FunctionOf(DISPID id) {
        for (FunctionObject &function : functions_)
            if (function.id == id)
                return &function;
        return nullptr;
    }

    // Bad arguments are answered in two ways: createInstance and invoke give null with S_OK,
    // hasInstance and releaseInstance fail with E_INVALIDARG.
    HRESULT Call(DISPID id, DISPPARAMS *params, VARIANT *result) {
        std::string first, second;
        switch (id) {
        case NATIVEINTEROP_DISPID_CREATEINSTANCE: {
            std::string instanceId;
            if (!IEScriptInvoker_GetArgument(params, 0, &first)) {
                SetNull(result);
                return S_OK;
            }
            // The second argument is optional. Its type is tested first, so leaving it out logs
            // nothing and instanceId stays empty; the bridge gets the same string to write the id
            // to.
            if (IEScriptInvoker_GetArgumentType(params, 1) == VT_BSTR)
                IEScriptInvoker_GetArgument(params, 1, &instanceId);
            if (InteropBridge_CreateInstance(&bridge_, nullptr, first.c_str(), &instanceId))
                SetText(result, instanceId);
            else
                SetNull(result);
            return S_OK;
        }
        case NATIVEINTEROP_DISPID_HASINSTANCE:
            if (!IEScriptInvoker_GetArgument(params, 0, &first))
                return E_INVALIDARG;
            if (result != nullptr) {
                result->vt = VT_BOOL;
                result->boolVal = InteropBridge_HasInstance(&bridge_, first.c_str()) ? VARIANT_TRUE : VARIANT_FALSE;
            }
            return S_OK;
        case NATIVEINTEROP_DISPID_INVOKE: {
            std::ostringstream reply;
            // The bridge runs only when both arguments are BSTRs; if it fails, anything it wrote
            // to reply is dropped.
            if (IEScriptInvoker_GetArgument(params, 0, &first) && IEScriptInvoker_GetArgument(params, 1, &second) &&
                InteropBridge_Invoke(&bridge_, first.c_str(), second.c_str(), &reply))
                SetText(result, reply.str());
            else
                SetNull(result);
            return S_OK;
        }
        case NATIVEINTEROP_DISPID_RELEASEINSTANCE:
            if (!IEScriptInvoker_GetArgument(params, 0, &first))
                return E_INVALIDARG;
            // S_FALSE leaves the result VT_EMPTY, whereas a successful release gives VT_NULL.
            if (!InteropBridge_ReleaseInstance(&bridge_, first.c_str()))
                return S_FALSE;
            SetNull(result);
            return S_OK;
        default:
            return E_NOTIMPL;
        }
    }

    InteropBridge bridge_{};
    FunctionObject functions_[4];
};

HRESULT FunctionObject::QueryInterface(const IID &iid, void **object) {
    return Com_Answer(static_cast<IDispatch *>(this), iid, IID_IDispatch, object);
}
// Holding just a function object keeps the whole owner alive, and with it the bridge and the other
// functions.
ULONG FunctionObject::AddRef() {
    return owner->AddRef();
}
ULONG FunctionObject::Release() {
    return owner->Release();
}
HRESULT FunctionObject::GetTypeInfoCount(UINT *count) {
    return owner->GetTypeInfoCount(count);
}
HRESULT FunctionObject::GetIDsOfNames(const IID &iid, char16_t **names, UINT count, LCID locale, DISPID *ids) {
    return owner->GetIDsOfNames(iid, names, count, locale, ids);
}
// A property get on a function object therefore yields the same object again, with one more
// reference.
HRESULT FunctionObject::Invoke(DISPID, const IID &iid, LCID locale, WORD flags, DISPPARAMS *params, VARIANT *result,
                               EXCEPINFO *exception, UINT *argumentError) {
    // A function object runs its own method whatever id the caller passed.
    return owner->Invoke(id, iid, locale, flags, params, result, exception, argumentError);
}

} // namespace

IDispatch *NativeInteropDispatch_Create(const char *ownerWindowId) {
    return new NativeInteropObject(ownerWindowId);
}

const char16_t *NativeInteropDispatch_GetName() {
    return u"NativeInterop";
}

// Automation passes arguments last first: with three of them, index 0 is rgvarg[2] and index 2 is
// rgvarg[0]. The range check also keeps the unsigned subtraction from wrapping.
int32_t IEScriptInvoker_GetArgumentType(DISPPARAMS *params, UINT index) {
    if (params == nullptr || index >= params->cArgs)
        return -1;
    return params->rgvarg[params->cArgs - 1 - index].vt;
}

// On false, text keeps its old value. Only a plain VT_BSTR passes; numbers are not converted and
// by-reference strings are refused.
bool IEScriptInvoker_GetArgument(DISPPARAMS *params, UINT index, std::string *text) {
    const int32_t type = IEScriptInvoker_GetArgumentType(params, index);
    if (type < 0) {
        LOG_DEBUG("param outside of range");
        return false;
    }
    if (type != VT_BSTR) {
        LOG_DEBUG("argument not a BSTR");
        return false;
    }
    // A null BSTR is a valid empty string, and SysStringLen gives 0 for it. Taking the length from
    // the BSTR keeps text after an embedded null character.
    const BSTR value = params->rgvarg[params->cArgs - 1 - index].bstrVal;
    *text = StrW_ToUtf8(std::u16string_view(value != nullptr ? value : u"", SysStringLen(value)));
    return true;
}
