// "RegistryKeyCreate", "RegistryKeyDelete", "RegistryKeyExists", "RegistryKeyWrite" and "RegistryKeyRead": the
// registry (core/registry.h) for workflows. A key is named by "hive" (a root name), "location" (the key path, '/'
// and '\' both separators, a trailing one ignored; normalised by Registry_FixPath) and "view". Exists and read try
// the views of a "view" list in turn; delete takes a list of locations and, with "value", deletes only those values,
// whose names are used exactly as given. Write turns a number of a JSON document into a DWORD when it fits a signed
// 32-bit integer and a QWORD otherwise, and a text (every value of a YAML document) into a string value.
//
// "security" on a write records a grant for the named group on the key. The store's file permissions stay what
// guards the machine hive: its documents are writable by root only, and a grant on one key cannot widen who may
// write the whole document, so on that hive it is a record, not a permission.
//
// All five run on the main thread; a hive name outside the table is Task_Error_InvalidArg.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t REGISTRYKEYCREATETASK_CLASS_ID = 0xa5704bf6;
constexpr uint32_t REGISTRYKEYDELETETASK_CLASS_ID = 0xf7dc09f7;
constexpr uint32_t REGISTRYKEYEXISTSTASK_CLASS_ID = 0x34e6951f;
constexpr uint32_t REGISTRYKEYWRITETASK_CLASS_ID = 0x99187c6d;
constexpr uint32_t REGISTRYKEYREADTASK_CLASS_ID = 0x5d2047e2;

constexpr const char *RegistryKey_Error_Create = "RegistryKey_Error_Create";
constexpr const char *RegistryKey_Error_Delete = "RegistryKey_Error_Delete";
constexpr const char *RegistryKey_Error_Write = "RegistryKey_Error_Write";

// Row create functions (addRef and release: TaskHandler_AddRef and TaskHandler_Release); null for a null task.
void *RegistryKeyCreateTask_Create(Task *task);
void *RegistryKeyDeleteTask_Create(Task *task);
void *RegistryKeyExistsTask_Create(Task *task);
void *RegistryKeyWriteTask_Create(Task *task);
void *RegistryKeyReadTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void RegistryTasks_RegisterTypes();
