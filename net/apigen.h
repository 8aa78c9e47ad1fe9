// What every script-class dispatcher shares: the method lookup by hash, one typed getter per parameter kind with
// uniform error lines, and the class factory of the core's own script classes.
#pragma once

#include "core/interop.h"

#include <cstdint>

struct Dictionary;
struct DictionaryItem;

// Every routine takes the request of one script call; className and methodName only name the call in error lines.
// A getter's optional flag says that a missing parameter is no error (no line). Null out pointers stop the program.

// The method's 32-bit hash ("methodHash", the CRC-32 of the name) with *methodName pointing into the request; 0
// (ERROR line) when the request has no String "method" or no hash.
uint32_t ApiGen_GetMethod(Dictionary *request, const char *className, const char **methodName);
// True when the request has a direct item of that key with exactly that type (a DictionaryType); *item is it.
bool ApiGen_GetParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                     bool optional, uint32_t type, DictionaryItem **item);
// A Boolean parameter (*value false otherwise).
bool ApiGen_GetBoolParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                         bool optional, bool *value);
// A number parameter (a Float64 item) read as a 32-bit integer (*value 0 otherwise); false when it does not fit.
bool ApiGen_GetInt32Param(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                          bool optional, int32_t *value);
// A number parameter read as a 64-bit integer (*value 0 otherwise); false when it does not fit.
bool ApiGen_GetInt64Param(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                          bool optional, int64_t *value);
// A number parameter (*value 0 otherwise).
bool ApiGen_GetDoubleParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                           bool optional, double *value);
// A String parameter; the text belongs to the request (*value null otherwise).
bool ApiGen_GetStringParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                           bool optional, const char **value);
// A String parameter naming a tracked object of the class classId; *object holds one reference for the caller
// (Class_Release it when the call is done). False (*object null, ERROR line) when no live tracked object has the id
// or the object is of another class.
bool ApiGen_GetInstanceParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                             bool optional, uint32_t classId, void **object);
// A parameter given as JSON text (parsed into the request's new item "_<name>") or as an object; *value is the
// Dictionary, owned by the request (null otherwise).
bool ApiGen_GetJsonParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                         bool optional, Dictionary **value);

// The CreateInstance entry of the core's built-in interop library: the core's script classes by exact name
// (net/coreclasses.h). False for any other class, and for a core class whose service cannot serve now.
bool CoreInterop_CreateInstance(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);
