// The document task types: "IniRead"/"IniWrite", "JSONRead"/"JSONWrite", "PlistRead"/"PlistWrite" and
// "XMLRead"/"XMLWrite". A read type looks keys up in a document (a file, a URL or inline content), copies what it
// finds into the task's status and runs "read" when every key was found, else "notRead". A write type loads the
// file (or starts an empty document), sets the pairs of its arguments and saves the file; nothing is written when
// anything failed.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t INIREADTASK_CLASS_ID = 0x1bc7e39c;
constexpr uint32_t INIWRITETASK_CLASS_ID = 0xd12bd46f;
constexpr uint32_t JSONREADTASK_CLASS_ID = 0xf4ed3c8c;
constexpr uint32_t JSONWRITETASK_CLASS_ID = 0xcc73eed4;
constexpr uint32_t PLISTREADTASK_CLASS_ID = 0x5d2047e2;
constexpr uint32_t PLISTWRITETASK_CLASS_ID = 0x99187c6d;
constexpr uint32_t XMLREADTASK_CLASS_ID = 0xea32b65e;
constexpr uint32_t XMLWRITETASK_CLASS_ID = 0xa4b082a6;

// The row create functions; null for a null task.
void *IniReadTask_Create(Task *task);
void *IniWriteTask_Create(Task *task);
void *JSONReadTask_Create(Task *task);
void *JSONWriteTask_Create(Task *task);
void *PlistReadTask_Create(Task *task);
void *PlistWriteTask_Create(Task *task);
void *XMLReadTask_Create(Task *task);
void *XMLWriteTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void DocumentTasks_RegisterTypes();
