// NativeInteropDispatch: the automation object a page sees as "NativeInterop". Its four methods (createInstance,
// hasInstance, invoke, releaseInstance) are also function objects of their own, and all five interfaces share one
// identity and one reference count; the calls go to the InteropBridge of the owner window. Everything crosses as
// BSTRs. Main thread only.
#pragma once

#include "skin/ui/com.h"

constexpr DISPID NATIVEINTEROP_DISPID_INVOKE = 66345;
constexpr DISPID NATIVEINTEROP_DISPID_CREATEINSTANCE = 66346;
constexpr DISPID NATIVEINTEROP_DISPID_HASINSTANCE = 66347;
constexpr DISPID NATIVEINTEROP_DISPID_RELEASEINSTANCE = 66348;

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = (HRESULT)0x80020001;
constexpr DISPID DISPID_UNKNOWN = -1;

extern const IID IID_NULL;

// A new object with one reference for the window of that instance id.
IDispatch *NativeInteropDispatch_Create(const char *ownerWindowId);
// "NativeInterop".
const char16_t *NativeInteropDispatch_GetName();

// Reading a page argument: the UTF-8 text of argument index (counted from the first the page wrote) when it is a
// BSTR; false otherwise (logged at debug level).
bool IEScriptInvoker_GetArgument(DISPPARAMS *params, UINT index, std::string *text);
// The VARIANT type of the argument; -1 when out of range.
int32_t IEScriptInvoker_GetArgumentType(DISPPARAMS *params, UINT index);
