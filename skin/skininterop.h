// The skin's script classes and the page calls bound to a skin window: the class factory that the host registers
// with the interop layer (XJQ.SkinApp, XJQ.SkinWindow, XJQ.TextFileReader, XJQ.TextFileWriter, XJQ.SkinFileExtract,
// XJQ.HttpRequest, XJQ.DirectorySize), the registration of the skin's task type with every workflow, and
// InteropBridge, the four page calls (create, has, invoke, release) that every page transport turns into. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "core/interop.h"

// ---- InteropBridge ----

constexpr size_t INTEROPBRIDGE_OWNER_SIZE = 37;

struct InteropBridge {
    char ownerId[INTEROPBRIDGE_OWNER_SIZE];
};

// Empties the owner and copies at most 36 characters of the id (null: none).
void InteropBridge_Init(InteropBridge *bridge, const char *ownerId);
// Creates an instance of the class for the page of the window (null or empty: the bridge's owner). The owner must
// be one of the skin application's open windows; false when it is not, or when no library makes the class.
// *instanceId: in, an id the page wants (may be empty); out, the id of the instance.
bool InteropBridge_CreateInstance(InteropBridge *bridge, const char *windowId, const char *className,
                                  std::string *instanceId);
// Whether the id names one of the skin application's open windows.
bool InteropBridge_IsOpenWindow(const char *windowId);
// Whether an instance of the id lives.
bool InteropBridge_HasInstance(InteropBridge *bridge, const char *instanceId);
// Runs the JSON call on the instance and writes the JSON result to the output; false for an unknown id or a failed
// call.
bool InteropBridge_Invoke(InteropBridge *bridge, const char *instanceId, const char *json, std::ostream *result);
// Drops the page's instance; false for an unknown id.
bool InteropBridge_ReleaseInstance(InteropBridge *bridge, const char *instanceId);
// Replaces the route of an instance's events back to its window's page (SkinWindow_InteropRoute until then; null:
// none), for tests whose windows are not skin windows.
void InteropBridge_SetOwnerCallback(InteropExecuteFunction callback);

// ---- The skin's class library ----

// The class factory in the interop layer's form: for a class of the skin's table whose module has filled its slot,
// fills the entries and the instance id (cut to the buffer) and answers true; false for any other name (letter case
// counts) so that the next library is asked.
bool SkinInterop_GetClass(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                          InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                          InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);
// Fills the slot of one of the skin's classes whose module is not part of this file's own (XJQ.SkinWindow,
// XJQ.TextFileReader, XJQ.TextFileWriter, XJQ.HttpRequest, XJQ.DirectorySize); the function has the factory's form
// and receives the owner window as owner. Null empties the slot. False for a name outside the table.
bool SkinInterop_SetClassFactory(const char *className, InteropCreateInstanceFunction create);
// Observes Workflow/RegisterTaskHandlers and Workflow/UnregisterTaskHandlers: the workflow named by the target gains
// (loses) the task type "SkinFileExtract".
void SkinInterop_Load();
// Removes both observers.
void SkinInterop_Unload();
// Registers the factory with the interop layer as the built-in library "skin" (with SkinInterop_Load and
// SkinInterop_Unload as its entries); the library, null when it cannot be added.
InteropLibrary *SkinInterop_RegisterLibrary();
