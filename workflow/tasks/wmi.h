// System queries in the management query language (WQL): a small reader of SELECT queries (WHERE with comparisons,
// LIKE, IS NULL, AND, OR, NOT and parentheses) over the classes of workflow/tasks/wmiprovider.h, and the task type
// "WMI", which filters the result objects by property names, publishes them as "items" and "itemCount" and runs
// "matched" or "notMatched". Only this machine answers: the namespace must be empty or "root\cimv2". A query runs
// within a time budget; overrunning it fails the query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Dictionary;
struct Task;

constexpr uint32_t WMITASK_CLASS_ID = 0xa906f7f6;

// The kinds of a property value, numbered as the system's variant types.
enum WmiValueType : uint16_t {
    WmiValue_Empty = 0,
    WmiValue_Null = 1,
    WmiValue_I2 = 2,
    WmiValue_I4 = 3,
    WmiValue_R4 = 4,
    WmiValue_R8 = 5,
    WmiValue_Date = 7,
    WmiValue_BStr = 8,
    WmiValue_Bool = 11,
    WmiValue_Unknown = 13,
    WmiValue_I1 = 16,
    WmiValue_UI1 = 17,
    WmiValue_UI2 = 18,
    WmiValue_UI4 = 19,
    WmiValue_I8 = 20,
    WmiValue_UI8 = 21,
    WmiValue_Array = 0x2000, // with an element type: the elements hold the values
};

// One property value: the integer kinds and Bool in `bits` (the low bytes of the kind's width), the float kinds in
// `real`, text in `text`, an array's values (each of the element type) in `elements`.
struct WmiValue {
    uint16_t type = WmiValue_Empty;
    uint64_t bits = 0;
    double real = 0;
    std::string text;
    std::vector<WmiValue> elements;
};

// Adds the value under the name to the object by the conversion rules (integers as Int64: 16- and 32-bit ones read as
// signed, 8-bit ones as unsigned; floats as Float64; text as String; Bool as Boolean; Null as Null; a one-dimensional
// array as a List of its converted elements); false, adding nothing, for any other kind (Empty, Date, Unknown ...).
bool Wmi_AddValue(Dictionary *object, const char *name, const WmiValue &value);

// Runs the query in the namespace (null or empty: "root\cimv2") and appends one unnamed Dictionary of properties per
// result object to the List `results` (entries already there stay); true when the query ran to its end (also with no
// object). False, with a log line that says why and the objects read so far left in the list, for another namespace,
// a query that does not read, an unknown class or property, or an overrun of the time budget.
bool Wmi_Query(const char *server, const char *query, Dictionary *results);
// Sets the time budget of a query in milliseconds (0: none at all, so every query overruns; negative: the default of
// 10 s); true.
bool Wmi_SetTimeBudget(int32_t ms);

// The create function of the "WMI" row (addRef and release: TaskHandler_AddRef and TaskHandler_Release); null for a
// null task.
void *WmiTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void WmiTask_RegisterTypes();
