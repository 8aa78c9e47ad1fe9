// The routines every script-class dispatcher shares: the method hash of a call and its parameters by name and type,
// with one error line per bad call, and the factory of the core's own script classes.
#include "net/apigen.h"

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/str.h"
#include "net/coreclasses.h"

#include <cstring>

namespace {

// The longest name of the item that keeps a JSON parameter's parsed text.
constexpr size_t kJsonItemKeySize = 128;

// Gives a null name as an empty string, because passing null to a %s conversion is undefined.
const char *Text(const char *text) {
    return text != nullptr ? text : "";
}

// Gives a bad parameter's error one shape, "message (class.method::parameter)", so that the
// getters below differ only in the message.
void LogParameter(const char *message, const char *className, const char *methodName, const char *paramName) {
    LOG_ERROR("%s (%s.%s::%s)", message, Text(className), Text(methodName), Text(paramName));
}
// The create step of one core class; the same arguments as CoreInterop_CreateInstance.
typedef bool (*CoreClassCreate)(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext);

// One row of the table that CoreInterop_CreateInstance searches: the exact class name a script
// asks for and the step that builds it.
struct CoreClass {
    const char *name;
    CoreClassCreate create;
};

// In the order the names are compared.
constexpr CoreClass kCoreClasses[] = {
    {"XJQ.Process", CoreClasses_CreateProcess},
    {"XJQ.Pipe", CoreClasses_CreatePipe},
    {"XJQ.Registry", CoreClasses_CreateRegistry},
    {"XJQ.FileSystem", CoreClasses_CreateFileSystem},
    {"XJQ.HashFile", CoreClasses_CreateHashFile},
    {"XJQ.Platform", CoreClasses_CreatePlatform},
    {"XJQ.NotificationCenter", CoreClasses_CreateNotificationCenter},
    {"XJQ.Analytics", CoreClasses_CreateAnalytics},
    {"XJQ.WebGet", CoreClasses_CreateWebGet},
};

} // namespace

// Reads the name first, so that the line about a missing hash can still say which method was
// called. Zero is the failure answer; after a missing hash *methodName stays set, while a missing
// or non-String name leaves it null.
uint32_t ApiGen_GetMethod(Dictionary *request, const char *className, const char **methodName) {
    CHECK_POINTER(request);
    CHECK_POINTER(methodName);
    *methodName = nullptr;
    uint32_t type = DictionaryType_Unknown;
    if (!Dictionary_GetTypeByKey(request, "method", &type)) {
        LOG_ERROR("Class invoker unable to find method (%s)", Text(className));
        return 0;
    }
    if (type != DictionaryType_String) {
        LOG_ERROR("Method type is not a string (%s)", Text(className));
        return 0;
    }
    Dictionary_GetStringByKey(request, "method", methodName);
    // Read wide and cut to the low 32 bits: half of all hashes lie above the signed 32-bit range.
    int64_t hash = 0;
    if (!Dictionary_GetInt64ByKey(request, "methodHash", &hash)) {
        LOG_ERROR("Method lookup hash not found (%s.%s)", Text(className), Text(*methodName));
        return 0;
    }
    // The cast keeps only the low 32 bits, so 3000000000 and its signed form -1294967296 give the
    // same hash.
    return static_cast<uint32_t>(hash);
}

// The lookup that each typed getter goes through. The optional flag only silences the error line:
// a missing or mistyped parameter still returns false with *item null. The type must match exactly
// and nothing is converted, so the text "5" is no number here.
bool ApiGen_GetParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                     bool optional, uint32_t type, DictionaryItem **item) {
    CHECK_POINTER(request);
    CHECK_POINTER(paramName);
    CHECK_POINTER(item);
    *item = nullptr;
    DictionaryItem *found = nullptr;
    if (!Dictionary_FindItemByKey(request, paramName, nullptr, &found)) {
        if (!optional)
            LogParameter("Parameter missing", className, methodName, paramName);
        return false;
    }
    if (Dictionary_GetItemType(request, found) != type) {
        if (!optional)
            LogParameter("Incorrect parameter type", className, methodName, paramName);
        return false;
    }
    *item = found;
    return true;
}

// The value is set to false before the lookup, so a caller with an optional parameter may ignore
// the result and use the default.
bool ApiGen_GetBoolParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                         bool optional, bool *value) {
    CHECK_POINTER(value);
    *value = false;
    DictionaryItem *item = nullptr;
    if (!ApiGen_GetParam(request, className, methodName, paramName, optional, DictionaryType_Boolean, &item))
        return false;
    return Dictionary_GetItemBoolean(request, item, value);
}

// Fails in two stages: GetParam refuses an item that is not a Float64, then the conversion refuses
// a number that does not fit. 3000000000 passes the first stage and fails the second, since the
// largest int32 is 2147483647.
bool ApiGen_GetInt32Param(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                          bool optional, int32_t *value) {
    CHECK_POINTER(value);
    *value = 0;
    DictionaryItem *item = nullptr;
    if (!ApiGen_GetParam(request, className, methodName, paramName, optional, DictionaryType_Float64, &item))
        return false;
    if (Dictionary_GetItemInt32(request, item, value))
        return true;
    // GetParam found the item and its type right, so it logged nothing; the failed conversion
    // needs its own line.
    if (!optional)
        LogParameter("Incorrect parameter type", className, methodName, paramName);
    return false;
}

// Works in the same two stages as the 32-bit getter with the wider range, so 3000000000 is
// accepted here.
bool ApiGen_GetInt64Param(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                          bool optional, int64_t *value) {
    CHECK_POINTER(value);
    *value = 0;
    DictionaryItem *item = nullptr;
    if (!ApiGen_GetParam(request, className, methodName, paramName, optional, DictionaryType_Float64, &item))
        return false;
    if (Dictionary_GetItemInt64(request, item, value))
        return true;
    if (!optional)
        LogParameter("Incorrect parameter type", className, methodName, paramName);
    return false;
}

// Needs no line of its own after GetParam, because the item is already a Float64 and is read
// without narrowing.
bool ApiGen_GetDoubleParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                           bool optional, double *value) {
    CHECK_POINTER(value);
    *value = 0;
    DictionaryItem *item = nullptr;
    if (!ApiGen_GetParam(request, className, methodName, paramName, optional, DictionaryType_Float64, &item))
        return false;
    return Dictionary_GetItemFloat64(request, item, value);
}

// Hands out a pointer into the request, not a copy, so the text must not be used after the request
// or this item is gone.
bool ApiGen_GetStringParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                           bool optional, const char **value) {
    CHECK_POINTER(value);
    *value = nullptr;
    DictionaryItem *item = nullptr;
    if (!ApiGen_GetParam(request, className, methodName, paramName, optional, DictionaryType_String, &item))
        return false;
    return Dictionary_GetItemString(request, item, value);
}

// Reads the id as a String parameter, then turns it into a counted reference. The optional flag
// covers only the first step: an id that is present but names no usable object is logged even for
// an optional parameter.
bool ApiGen_GetInstanceParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                             bool optional, uint32_t classId, void **object) {
    CHECK_POINTER(object);
    *object = nullptr;
    const char *instanceId = nullptr;
    if (!ApiGen_GetStringParam(request, className, methodName, paramName, optional, &instanceId))
        return false;
    // A page may name any tracked object: its class is checked here, as a failed call, so that a wrong id never
    // reaches a dispatcher that would take the object for its own class.
    bool wrongClass = false;
    // The reference is held in a local until it is known to be good, so *object stays null on
    // failure and the caller has nothing to release.
    void *candidate = Class_RetainFromInstanceId(instanceId, classId, &wrongClass);
    if (candidate == nullptr) {
        LogParameter(wrongClass ? "Incorrect instance class" : "Instance not found", className, methodName, paramName);
        return false;
    }
    *object = candidate;
    return true;
}

// Tries the parameter as JSON text first and as an object second. Text that does not parse falls
// through to the second try, which finds a String where it wants a Dictionary and reports an
// incorrect type unless the parameter is optional.
bool ApiGen_GetJsonParam(Dictionary *request, const char *className, const char *methodName, const char *paramName,
                         bool optional, Dictionary **value) {
    CHECK_POINTER(value);
    *value = nullptr;
    DictionaryItem *item = nullptr;
    // Passes true for optional whatever the caller said: an object is a valid form too, so not
    // finding a String is no error yet.
    if (ApiGen_GetParam(request, className, methodName, paramName, true, DictionaryType_String, &item)) {
        const char *text = nullptr;
        Dictionary_GetItemString(request, item, &text);
        // The underscore keeps the parsed copy beside the original item: the text of "options" is
        // parsed into "_options".
        char key[kJsonItemKeySize] = "_";
        Str_Concat(key, paramName, sizeof key);
        DictionaryItem *parsedItem = nullptr;
        Dictionary *parsed = Dictionary_AddChildDictionary(request, key, &parsedItem);
        Json json;
        Json_Init(&json, parsed, true);
        if (parsed != nullptr && Json_ParseBuffer(&json, Text(text), static_cast<int64_t>(strlen(Text(text))))) {
            DictionaryItem *first = nullptr;
            Dictionary *child = nullptr;
            // When the first parsed item is itself a container, the caller gets that one;
            // otherwise it gets the dictionary that was parsed into.
            if (Dictionary_GetFirstItem(parsed, &first) && Dictionary_GetItemChild(parsed, first, &child))
                *value = child;
            else
                *value = parsed;
            return true;
        }
        // Takes the half-built item out again, so that a failed parse leaves nothing extra in the
        // request.
        if (parsedItem != nullptr)
            Dictionary_RemoveItem(request, &parsedItem);
    }
    if (!ApiGen_GetParam(request, className, methodName, paramName, optional, DictionaryType_Dictionary, &item))
        return false;
    return Dictionary_GetItemChild(request, item, value);
}

// Clears the four outputs before the search, so a caller that gets false for an unknown name never
// sees stale function pointers. The owner and its callback are passed on unchecked, as they came.
bool CoreInterop_CreateInstance(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                InteropReleaseFunction *release, InteropProcessFunction *process, void **userContext) {
    CHECK_POINTER(className);
    CHECK_POINTER(instanceId);
    CHECK_POINTER(invoke);
    CHECK_POINTER(release);
    CHECK_POINTER(process);
    CHECK_POINTER(userContext);
    *invoke = nullptr;
    *release = nullptr;
    *process = nullptr;
    *userContext = nullptr;
    for (const CoreClass &coreClass : kCoreClasses) {
        // The comparison is exact and case-sensitive, so "xjq.pipe" matches no row.
        if (strcmp(coreClass.name, className) != 0)
            continue;
        // The first match decides: when its create step fails, that failure is the answer and no
        // later row is tried.
        return coreClass.create(className, instanceId, instanceIdSize, owner, ownerCallback, invoke, release, process,
                                userContext);
    }
    return false;
}
