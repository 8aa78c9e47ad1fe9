// The single door between page scripts and native code: interop libraries (built in or loaded as plug-ins) make
// script objects by class name, the registry keeps them under instance ids and routes method calls to them.
#pragma once

#include "core/interopcallback.h"
#include "core/platform.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

struct Dictionary;

// A registered library (opaque, tag 0x645de094), reference counted; removed libraries go in a later sweep.
struct InteropLibrary;

// The entries a library hands out for one instance.
// invoke(user context, request, response): one method call; true on success.
typedef bool (*InteropInvokeFunction)(void *userContext, Dictionary *request, Dictionary *response);
// release(address of the instance's user context): frees the native object and clears the field; the result is
// not used.
typedef bool (*InteropReleaseFunction)(void **userContext);
// process(user context): a poll step run on every sweep while the instance lives; the result is not used.
typedef bool (*InteropProcessFunction)(void *userContext);

// The five entries of a library, exported by a plug-in under the names "Interop_CreateInstance",
// "Interop_SetOverride", "Interop_SetOption", "Interop_Load" and "Interop_Unload" (only the first is required).
// CreateInstance(class name, instance-id buffer (in: the requested id or empty; out: the id to use), buffer size,
// owner argument, owner callback, out invoke, out release, out process, out user context): true when the library
// makes objects of that class.
typedef bool (*InteropCreateInstanceFunction)(const char *className, char *instanceId, int32_t instanceIdSize,
                                              void *owner, InteropExecuteFunction ownerCallback,
                                              InteropInvokeFunction *invoke, InteropReleaseFunction *release,
                                              InteropProcessFunction *process, void **userContext);
// SetOverride(host function name, host function): hands the library one function of the host.
typedef void (*InteropSetOverrideFunction)(const char *name, void *function);
// SetOption(key path, value text): one leaf of the application configuration.
typedef void (*InteropSetOptionFunction)(const char *key, const char *value);
// Load() after the host functions; Unload() before the module goes.
typedef void (*InteropLoadFunction)();
typedef void (*InteropUnloadFunction)();

// ---- Life cycle -----------------------------------------------------------------------------------------------

// Starts the registry: sweep position at the end, verbose when "Interop" has verbose level 6 or more; true.
bool Interop_Init();
// Ends it all: the pending sweep is cancelled, every remaining instance is released through its release entry,
// every library unloaded (a running unload thread awaited up to 120 s) and its module freed, sinks, callbacks and
// queued events freed, options forgotten; true. Main thread only.
bool Interop_Uninit();
// Sets the verbose flag (lines for creations, removals, activity and failed removals); true.
bool Interop_SetVerbose(bool verbose);

// ---- Libraries ------------------------------------------------------------------------------------------------

// Answers whether authentication is on; libraries ask through the host's "Authenticate_Enabled".
typedef bool (*InteropAuthenticateQuery)();
// Installs the query (the crypto tier does at start); true.
bool Interop_SetAuthenticateQuery(InteropAuthenticateQuery query);

// Registers a library linked into the program (no module): Interop_AddLibrary under the name.
InteropLibrary *Interop_RegisterLibrary(const char *name, InteropLoadFunction load, InteropUnloadFunction unload,
                                        InteropCreateInstanceFunction createInstance,
                                        InteropSetOverrideFunction setOverride, InteropSetOptionFunction setOption);
// Loads a plug-in by path and registers it under the path; a plug-in already registered comes back with one more
// reference. Null (ERROR line, nothing left loaded) when it does not load or lacks Interop_CreateInstance. Main
// thread only.
InteropLibrary *Interop_LoadLibrary(const char *path);
// Interop_LoadLibrary of the module at the path, registered under another name (the plug-in's own path when the
// module is loaded from an open descriptor's /proc/self/fd entry).
InteropLibrary *Interop_LoadLibraryAs(const char *path, const char *name);
// Appends a library, hands it the 20 host functions, calls its Load entry and then passes it every leaf of the
// options; the library, or null (ERROR line) without a CreateInstance entry.
InteropLibrary *Interop_AddLibrary(const char *name, PlatformModule module, InteropLoadFunction load,
                                   InteropUnloadFunction unload, InteropCreateInstanceFunction createInstance,
                                   InteropSetOverrideFunction setOverride, InteropSetOptionFunction setOption);
// Counts one pending removal of the library of that name (ASCII case ignored); it goes in a later sweep once none of
// its instances lives. False when no library (that is not already unloading) has the name.
bool Interop_RemoveLibrary(const char *name);
// Keeps the options (borrowed; null forgets them); libraries registered later receive every leaf; true.
bool Interop_SetOptions(Dictionary *options);
// Passes one option to every registered library that takes options; true.
bool Interop_SetOptionAll(const char *key, const char *value);
// Passes one option to the library when it takes options; true.
bool InteropLibrary_SetOption(InteropLibrary *library, const char *key, const char *value);
// The registered library of that module with one more reference; null for none or a null module.
InteropLibrary *Interop_FindLibraryByModule(PlatformModule module);
// The library's name (the plug-in's path, or the name a built-in library was registered under).
const char *InteropLibrary_GetName(const InteropLibrary *library);
// The number of registered libraries, those still being unloaded included.
int32_t Interop_GetLibraryCount();
// The number of instances the library made that are still in the map (released ones included).
int32_t Interop_CountLibraryInstances(InteropLibrary *library);

// ---- Instances ------------------------------------------------------------------------------------------------

// Makes an instance of the class: the libraries are asked in registration order. *instanceId is the requested id
// ("undefined" or empty: none) and receives the instance's id. A live instance of the requested id is reused as it
// is. False (DEBUG line) when no library makes the class. Main thread only.
bool Interop_NewInstance(const char *className, std::string *instanceId, void *owner, void *ownerArgument,
                         InteropExecuteFunction ownerCallback);
// Whether a live instance has the id. Any thread.
bool Interop_HasInstance(const char *instanceId);
// Calls the instance's invoke entry with "#methodHash" (the CRC-32 of the method name) added to the request; the
// entry's result, false (DEBUG line) for a request without a String "method" or an unknown id. Main thread only.
bool Interop_Invoke(const char *instanceId, Dictionary *request, Dictionary *response);
// Interop_Invoke of a JSON request; the response is written to the output as one compact JSON object. True when the
// call succeeded and the output is still good. Main thread only.
bool Interop_InvokeJson(const char *instanceId, const char *json, std::ostream *output);
// Drops the page's reference; the next sweep releases the instance. False (DEBUG line) for an unknown id. Any thread.
bool Interop_ReleaseInstance(const char *instanceId);
// The number of instances with that owner, released ones included. Main thread only.
int32_t Interop_CountOwnerInstances(void *owner);
// Releases and removes every instance of the owner (every instance for null), whatever its count; true. Main thread.
bool Interop_RemoveOwnerInstances(void *owner);
// The sweep: polls live instances, removes released ones, then the library sweep and the delivery pass, each for
// about 0.1 s at most before it resumes in a later sweep; true. Main thread only.
bool Interop_RemoveReleased();
// Posts one sweep to the main event queue (coalesced with a pending one); true.
bool Interop_ScheduleSweep();
// Writes a new 32-digit UUID text into the buffer; false when size < 32.
bool Interop_GenerateInstanceId(char *buffer, size_t size);
