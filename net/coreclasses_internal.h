// What the core's script classes share inside the network layer: one call with its typed argument readers and
// answer writers, the method table of a class and the dispatch by method hash over it.
#pragma once

#include "core/dictionary.h"
#include "net/apigen.h"
#include "net/coreclasses.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One call of a script method: arguments are read by key in the order the method takes them, each reader logging
// its own error line; the answer goes under "returnValue" (and any extra keys) of the response.
struct ScriptCall {
    void *context;
    Dictionary *request;
    Dictionary *response;
    const char *logName;
    const char *method;

    bool Text(const char *key, const char **value, bool optional = false) const {
        return ApiGen_GetStringParam(request, logName, method, key, optional, value);
    }
    bool Flag(const char *key, bool *value, bool optional = false) const {
        return ApiGen_GetBoolParam(request, logName, method, key, optional, value);
    }
    bool Int32(const char *key, int32_t *value) const {
        return ApiGen_GetInt32Param(request, logName, method, key, false, value);
    }
    bool Int64(const char *key, int64_t *value) const {
        return ApiGen_GetInt64Param(request, logName, method, key, false, value);
    }
    bool Real(const char *key, double *value) const {
        return ApiGen_GetDoubleParam(request, logName, method, key, false, value);
    }
    bool Json(const char *key, Dictionary **value) const {
        return ApiGen_GetJsonParam(request, logName, method, key, false, value);
    }

    bool Return(bool value) const { return Dictionary_SetBooleanByKey(response, "returnValue", value); }
    bool ReturnInt(int64_t value) const { return Dictionary_SetInt64ByKey(response, "returnValue", value); }
    bool ReturnReal(double value) const { return Dictionary_SetFloat64ByKey(response, "returnValue", value); }
    bool ReturnText(std::string_view value) const { return Extra("returnValue", value); }
    // The service's result as the answer, by its type: a flag, a whole number, a real number or a text.
    bool Answer(bool value) const { return Return(value); }
    template <std::integral T> bool Answer(T value) const { return ReturnInt(static_cast<int64_t>(value)); }
    bool Answer(double value) const { return ReturnReal(value); }
    bool Answer(const std::string &value) const { return ReturnText(value); }
    bool Answer(const char *value) const { return ReturnText(value != nullptr ? value : ""); }
    // An empty Dictionary under "returnValue" for the method to fill; null when it cannot be added.
    Dictionary *ReturnDictionary() const { return Dictionary_AddChildDictionary(response, "returnValue", nullptr); }
    // A further text of the answer.
    bool Extra(const char *key, std::string_view value) const {
        return Dictionary_SetStringByKeyN(response, key, value.empty() ? "" : value.data(), value.size());
    }
};

// The object a service of an object class works on: the instance's context, taken as the service's first parameter.
template <typename R, typename Object, typename... Rest>
Object *ContextObject(R (*)(Object *, Rest...), const ScriptCall &call) {
    return static_cast<Object *>(call.context);
}

// The common shapes of a method, each answering with its service's result: no argument; one or two text arguments
// (and a flag) under their keys; and no argument or one text argument on the instance's own object.
template <auto Service> bool PlainMethod(const ScriptCall &call) {
    return call.Answer(Service());
}
template <auto Service> bool TextMethod(const ScriptCall &call, const char *key) {
    const char *value = nullptr;
    return call.Text(key, &value) && call.Answer(Service(value));
}
template <auto Service> bool TextFlagMethod(const ScriptCall &call, const char *key, const char *flagKey) {
    const char *value = nullptr;
    bool flag = false;
    return call.Text(key, &value) && call.Flag(flagKey, &flag) && call.Answer(Service(value, flag));
}
template <auto Service> bool TwoTextMethod(const ScriptCall &call, const char *firstKey, const char *secondKey) {
    const char *first = nullptr;
    const char *second = nullptr;
    return call.Text(firstKey, &first) && call.Text(secondKey, &second) && call.Answer(Service(first, second));
}
template <auto Service>
bool TwoTextFlagMethod(const ScriptCall &call, const char *firstKey, const char *secondKey, const char *flagKey) {
    const char *first = nullptr;
    const char *second = nullptr;
    bool flag = false;
    return call.Text(firstKey, &first) && call.Text(secondKey, &second) && call.Flag(flagKey, &flag) &&
           call.Answer(Service(first, second, flag));
}
template <auto Service> bool ObjectMethod(const ScriptCall &call) {
    return call.Answer(Service(ContextObject(Service, call)));
}
template <auto Service> bool ObjectTextMethod(const ScriptCall &call, const char *key) {
    const char *value = nullptr;
    return call.Text(key, &value) && call.Answer(Service(ContextObject(Service, call), value));
}

// One method: its name, the hash that selects it and its body. The body reads its arguments, calls the service and
// writes the answer; false (nothing kept in the answer) when an argument was refused.
typedef bool (*ScriptMethod)(const ScriptCall &call);
struct ScriptMethodEntry {
    const char *name;
    uint32_t hash;
    ScriptMethod run;
};

struct ScriptClassTable {
    const char *className;
    const char *logName;
    const ScriptMethodEntry *methods;
    size_t count;
};

// Selects the method by the call's hash and runs it; false for an unknown hash or a refused argument, with the
// response emptied.
bool ScriptClass_Dispatch(const ScriptClassTable &table, void *context, Dictionary *request, Dictionary *response);

// The tables of the classes, one per class, beside their dispatchers.
extern const ScriptClassTable kPlatformClass;
extern const ScriptClassTable kFileSystemClass;
extern const ScriptClassTable kRegistryClass;
extern const ScriptClassTable kProcessClass;
extern const ScriptClassTable kPipeClass;
extern const ScriptClassTable kHashFileClass;
extern const ScriptClassTable kNotificationCenterClass;
extern const ScriptClassTable kWebGetClass;
extern const ScriptClassTable kAnalyticsClass;
