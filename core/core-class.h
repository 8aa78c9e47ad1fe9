// The object model: the header every shared object begins with (class tag, reference count, instance id, logging
// context), the process-wide tracker that turns instance ids back into objects, and the per-object log lines.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <fmt/core.h>

// Instance ids are 32 lower-case hexadecimal digits, a terminator and zero bytes after it.
constexpr size_t CLASS_INSTANCE_ID_SIZE = 36;
constexpr size_t CLASS_INSTANCE_ID_LENGTH = 32;

// Receives the address of the caller's pointer to the object whose count reached 0, and frees the object.
typedef void (*ClassDeleteFunction)(void **object);

// Writes one log line for an object; context is the ClassLog's context (the object).
typedef void (*ClassLogPrintFunction)(void *context, const char *format, ...);

// The logging context inside the class header, filled on first use by the class's own wrappers.
struct ClassLog {
    const char *IdText;          // the owner's InstanceId (the object itself)
    const char *Name;            // the class log name, also the key of the per-name verbose levels
    const char *SubName;         // printed after the id, separated by a dot; null for none
    int32_t Level;               // cached verbose level: -1 not yet looked up, -2 none configured
    void *Context;               // first argument of Print; printed as the address while the id is empty
    ClassLogPrintFunction Print; // writes one finished line
};

// The header of every reference-counted object, as a rule its first member.
struct Class {
    char InstanceId[CLASS_INSTANCE_ID_SIZE];
    uint32_t ClassId;
    alignas(4) int32_t RefCount; // changed only atomically
    ClassDeleteFunction Delete;
    ClassLog Log;
};

// The logging context of classes that embed it instead of the header. Lines nest under the parent's prefix.
struct ObjectLog {
    char InstanceId[CLASS_INSTANCE_ID_SIZE];
    int32_t Level; // -1 until looked up, -2 when none is configured
    const char *Name;
    const char *SubName;
    const ObjectLog *Parent;
};

// Construction and references. `object` points at the class header.

// Empties the id, sets the count to 1, the tag and the delete function, and clears the log context; the object.
void *Class_Construct(void *object, uint32_t classId, ClassDeleteFunction deleteFunction);
// Unless alreadySet, empties the id and sets the count to 1; the object.
void *Class_ResetHeader(void *object, bool alreadySet);
// The object after one more reference; null gives null. Stops when the count had already reached 0.
void *Class_AddRef(void *object);
// Drops one reference, runs Delete at 0 and always clears *object; the count left (0 for a null *object).
int32_t Class_Release(void **object);
// Class_Release on a copy of the pointer: the free function of scoped holders; the count left.
int32_t Class_ReleaseObject(void *object);
// The same as Class_AddRef and Class_Release: entries of tables that hold an add-reference and a release function.
void *Class_AddRefForward(void *object);
int32_t Class_ReleaseForward(void **object);

// A block of count bytes (not zeroed) recorded with the caller's return address; a count of 0 stops the program.
void *Class_Alloc(int32_t count);
// Frees a block of Class_Alloc; null does nothing.
void Class_Free(void *block);

// The tag of an object that begins with the header.
uint32_t Class_GetClassId(const void *object);
// The tag of an object whose header follows one pointer of its own (an operations table).
uint32_t Class_GetEmbeddedClassId(const void *object);
// The tag of an object whose header follows 64 bytes of members of its own.
uint32_t Class_GetClassIdAt64(const void *object);

// Instance ids and the tracker.

// Gives the object a fresh id and registers it; true. Stops before Class_Init.
bool Class_TrackInstance(void *object);
// Class_TrackInstance with the id the 16 bytes stand for, chosen by the caller (an owner that numbers its objects);
// false, with nothing changed, when another object has that id.
bool Class_TrackInstanceAs(void *object, const uint8_t packed[16]);
// Fills the 36-byte buffer with a fresh id without tracking anything; the buffer.
char *Class_NewInstanceId(char *id);
// The 16 bytes an id's 32 hexadecimal digits (either case) stand for, for records that keep many ids; false, with
// nothing written, for text of any other form (an id another process gave).
bool Class_PackInstanceId(const char *id, uint8_t packed[16]);
// The id text (lower-case digits, terminated) of 16 packed bytes; the buffer.
char *Class_UnpackInstanceId(const uint8_t packed[16], char id[CLASS_INSTANCE_ID_SIZE]);
// Removes the object from the tracker and empties its id; true. Stops when the object is not tracked.
bool Class_UntrackInstance(void *object);
// The tracked object whose id equals the first 32 characters of the text (no reference taken), or null.
void *Class_ConvertFromInstanceId(const char *id);
// The tracked object with that id and class tag, with a reference added for the caller (under the tracker's lock, so
// the object cannot be freed in between), or null: none tracked, another class (*wrongClass set when given), or an
// object already on its way out (count 0).
void *Class_RetainFromInstanceId(const char *id, uint32_t classId, bool *wrongClass);
// The object's id text (its own first bytes); null for null.
const char *Class_ConvertToInstanceId(const void *object);
// Class_TrackInstance and Class_UntrackInstance for singletons tracking themselves.
bool Class_TrackSelf(void *object);
bool Class_UntrackSelf(void *object);
// Creates the tracker; true. Stops when it exists already.
bool Class_Init();
// Drops the tracker with whatever it still holds; true.
bool Class_Uninit();

// Object logging.

// Fills an empty log context (no name yet) for the object: id text, name, level -1, context, print function.
void ClassLog_Attach(ClassLog *log, void *object, const char *name, ClassLogPrintFunction print);
// True when the class log name has a verbose level of at least `level` (looked up once and cached).
bool ClassLog_IsEnabled(ClassLog *log, int32_t level);
// Writes the message as one prefixed line per text line through the log's print function; true.
bool ClassLog_Print(ClassLog *log, int32_t indent, const char *format, va_list args);
// Attaches the object's log under the name when it has none yet, then writes the message when the name's verbose level
// is at least `level`: the trace line of classes that log at levels.
void ClassLog_TraceV(ClassLog *log, void *object, const char *name, int32_t level, const char *format, va_list args);
// Attaches the object's log under the name when it has none yet, then writes the message whatever the verbose level:
// the line of classes that log their failures always.
void ClassLog_WriteV(ClassLog *log, void *object, const char *name, const char *format, va_list args);
// A print function for classes without one of their own: a DEBUG line.
void ClassLog_PrintDebug(void *context, const char *format, ...);

// Fresh id, level -1, the name ("" for null), no sub-name, the parent; the log.
ObjectLog *ObjectLog_Init(ObjectLog *log, const char *name, const ObjectLog *parent);
// The verbose level of the log's name (looked up once), -2 when none is configured.
int32_t ObjectLog_GetLevel(ObjectLog *log);
// Writes the "{}"-formatted message at the level as one prefixed line per text line.
void ObjectLog_PrintV(const ObjectLog *log, int32_t level, int32_t indent, fmt::string_view format,
                      fmt::format_args args);
template <typename... Args>
void ObjectLog_Print(const ObjectLog *log, int32_t level, int32_t indent, fmt::format_string<Args...> format,
                     Args &&...args) {
    ObjectLog_PrintV(log, level, indent, format, fmt::make_format_args(args...));
}
// When the log's level is at least `level`, prints the one-string message at DEBUG with indent 0.
void ObjectLog_PrintWithString(ObjectLog *log, int32_t level, const char *format, const char *text);

// Typed forms, so that callers hold their own pointer types.
template <typename T> T *Class_AddRef(T *object) {
    return static_cast<T *>(Class_AddRef(static_cast<void *>(object)));
}
template <typename T> int32_t Class_Release(T **object) {
    return Class_Release(reinterpret_cast<void **>(object));
}
