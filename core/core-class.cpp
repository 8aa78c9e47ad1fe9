// The object model: class headers with their reference counts, the instance tracker that scripts name objects
// through, and the prefixed log lines of objects (printf-style for class headers, "{}"-style for object logs).
#include "core/core-class.h"

#include "core/check.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strformat.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

namespace {

// Keeps shared objects alive by reference count, finds them again by instance id and writes their
// prefixed log lines. Class_Construct fills a header with a count of 1; Class_AddRef and
// Class_Release move the count, and the release that reaches 0 runs the object's delete function.
// Tracking writes an id into the header and maps it to the object's address in one process-wide
// table, which needs Class_Init first and holds no reference, so an object must be untracked
// before it is freed. ClassLog and ObjectLog each cache the verbose level of their name and cut
// messages into lines.
constexpr int32_t kLevelUnknown = -1;
constexpr int32_t kLevelNone = -2;
constexpr size_t kClassLogBufferSize = 8192;
// Parents deeper than this are a loop, not a hierarchy.
constexpr int kMaxLogDepth = 64;

// The tracker key: the first 32 characters of an id, zero-padded.
struct InstanceKey {
    // The zero start matters: KeyOf stops at the terminator of a short id, and the bytes behind it
    // must be equal for equal texts to compare and hash alike.
    std::array<char, CLASS_INSTANCE_ID_LENGTH> bytes{};
    bool operator==(const InstanceKey &other) const = default;
};

// Text behind the 32nd character is ignored, so a 40-character text finds the same entry as its
// first 32. Letter case is kept: an id in upper-case digits does not match the lower-case one that
// Class_UnpackInstanceId writes.
InstanceKey KeyOf(const char *id) {
    InstanceKey key;
    for (size_t i = 0; i < key.bytes.size() && id[i] != '\0'; ++i)
        key.bytes[i] = id[i];
    return key;
}

struct InstanceKeyHash {
    size_t operator()(const InstanceKey &key) const {
        // 64-bit FNV-1a over the whole key, padding included. The cast to uint8_t in the loop
        // keeps a char of 0x80 or above from being sign-extended into the upper bits of the hash.
        uint64_t hash = 0xcbf29ce484222325ull;
        for (char c : key.bytes)
            hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
        return static_cast<size_t>(hash);
    }
};

// The map holds bare addresses. Look-ups take the lock shared; tracking and untracking take it
// exclusively.
struct InstanceTracker {
    std::shared_mutex lock;
    std::unordered_map<InstanceKey, void *, InstanceKeyHash> map;
};

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// finished tracker. While it is null, RequireTracker stops the program, but the look-ups by id
// just answer null.
std::atomic<InstanceTracker *> g_tracker{nullptr};

Class *HeaderOf(void *object) {
    return static_cast<Class *>(object);
}

InstanceTracker *RequireTracker() {
    InstanceTracker *tracker = g_tracker.load(std::memory_order_acquire);
    CHECK_ASSERT(tracker != nullptr, "Class not initialized");
    return tracker;
}

// The configured verbose level of a log name, or -2.
int32_t LookUpLevel(const char *name) {
    // "None configured" needs a value of its own beside kLevelUnknown, or a name without a level
    // would be looked up again at each call. Being negative, it also fails the `current >= level`
    // test for level 0 and up.
    std::optional<int> level = Log_GetVerboseLevel(Log_Get(), name);
    return level.has_value() ? *level : kLevelNone;
}

uint32_t ClassIdAt(const void *object, size_t offset) {
    CHECK_POINTER(object);
    uint32_t classId;
    // The offset counts bytes to the header, not to the tag: with offset 0 the tag is read at byte
    // 36, right behind InstanceId, and with offset 64 at byte 100.
    memcpy(&classId, static_cast<const char *>(object) + offset + offsetof(Class, ClassId), sizeof classId);
    return classId;
}

// The prefix of one object log line, without the text.
std::string ObjectLogPrefix(const ObjectLog *log, int32_t indent) {
    const char *dot = log->SubName != nullptr ? "." : "";
    const char *subName = log->SubName != nullptr ? log->SubName : "";
    const char *name = log->Name != nullptr ? log->Name : "";
    // Four blanks per step, so indent 2 gives a width of 8. A negative indent becomes 0 because
    // fmt throws on a negative width.
    int width = indent > 0 ? indent * 4 : 0;
    if (log->InstanceId[0] != '\0') {
        // strnlen keeps the read inside the field even without a terminator. Of the id only 8
        // characters are printed: name "Net", id "0123abcd..." and sub-name "rx" give
        // "Net.0123abcd.rx - ".
        std::string_view id(log->InstanceId, strnlen(log->InstanceId, sizeof log->InstanceId));
        return fmt::format("{}.{:.8}{}{} - {:{}}", name, id, dot, subName, "", width);
    }
    // Without an id the address of the log itself tells objects apart, padded to at least 8
    // hexadecimal digits.
    return fmt::format("{}.{:08x}{}{} - {:{}}", name, reinterpret_cast<uintptr_t>(log), dot, subName, "", width);
}

} // namespace

// Construction and references ----------------------------------------------------------------------------------------

void *Class_Construct(void *object, uint32_t classId, ClassDeleteFunction deleteFunction) {
    CHECK_POINTER(object);
    // Wipes whatever id and count the memory held. Never run it on an object that is still
    // tracked: its table entry would stay behind with no id in the header to remove it by.
    Class_ResetHeader(object, false);
    Class *self = HeaderOf(object);
    self->ClassId = classId;
    self->Delete = deleteFunction;
    // The class fills its log context on first use; until then it must read as empty, not as leftover memory.
    self->Log = ClassLog{nullptr, nullptr, nullptr, kLevelUnknown, nullptr, nullptr};
    return object;
}

void *Class_ResetHeader(void *object, bool alreadySet) {
    CHECK_POINTER(object);
    if (!alreadySet) {
        Class *self = HeaderOf(object);
        memset(self->InstanceId, 0, sizeof self->InstanceId);
        // The creator holds this first reference, so a new object is given up with one
        // Class_Release and no Class_AddRef before it.
        self->RefCount = 1;
    }
    return object;
}

void *Class_AddRef(void *object) {
    if (object == nullptr)
        return nullptr;
    Class *self = HeaderOf(object);
    // The test is on the count after the increment: a caller who rightly holds a reference sees at
    // least 2, while 1 means the count was 0 and deletion had begun.
    CHECK_ASSERT(Platform_Increment(&self->RefCount) > 1, "AddRef() while the object is being destroyed [%s]",
                 self->InstanceId);
    return object;
}

int32_t Class_Release(void **object) {
    CHECK_POINTER(object);
    if (*object == nullptr)
        return 0;
    Class *self = HeaderOf(*object);
    // Decide by this result, never by reading RefCount again: of several threads releasing at once
    // just one gets 0, and for the others the object may already be gone.
    int32_t count = Platform_Decrement(&self->RefCount);
    if (count == 0) {
        CHECK_ASSERT(self->Delete, "Class delete function pointer is null [%s]", self->InstanceId);
        // The delete function gets the address of the pointer, which still holds the object at
        // this moment, so the pointer may be cleared only afterwards. Nothing may read self from
        // here on.
        self->Delete(object);
    }
    *object = nullptr;
    return count;
}

int32_t Class_ReleaseObject(void *object) {
    // Only the local copy of the pointer is cleared. The caller's own pointer keeps the old
    // address and must not be used once its reference is given up.
    return Class_Release(&object);
}

void *Class_AddRefForward(void *object) {
    return Class_AddRef(object);
}

int32_t Class_ReleaseForward(void **object) {
    return Class_Release(object);
}

void *Class_Alloc(int32_t count) {
    // Written out rather than through CHECK_ASSERT so that a negative count is caught too.
    if (count < 1)
        FATAL("Assertion failed (%s) SIZE(%d) too small to hold TYPE(%s)",
              "(sizeof(char) * (count)) >= int32_t(sizeof(char))", count, "char");
    // The file and line are the same for all blocks allocated here, so the return address is what
    // tells the callers apart. The cast relies on the check above: -1 would turn into a huge
    // unsigned size.
    return Memory_Alloc(static_cast<uint64_t>(count), 0, __FILE__, __LINE__, __builtin_return_address(0));
}

void Class_Free(void *block) {
    Memory_Free(block, __FILE__, __LINE__);
}

uint32_t Class_GetClassId(const void *object) {
    return ClassIdAt(object, 0);
}

uint32_t Class_GetEmbeddedClassId(const void *object) {
    return ClassIdAt(object, sizeof(void *));
}

uint32_t Class_GetClassIdAt64(const void *object) {
    return ClassIdAt(object, 64);
}

// Instance ids and the tracker ---------------------------------------------------------------------------------------

char *Class_NewInstanceId(char *id) {
    CHECK_POINTER(id);
    Str_NewUuidInto(id, CLASS_INSTANCE_ID_SIZE);
    return id;
}

bool Class_PackInstanceId(const char *id, uint8_t packed[16]) {
    CHECK_POINTER(id);
    // Digits are gathered here first, so that a bad character halfway leaves the caller's 16 bytes
    // as they were.
    uint8_t bytes[16];
    for (size_t i = 0; i < CLASS_INSTANCE_ID_LENGTH; i++) {
        const char c = id[i];
        uint8_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint8_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint8_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint8_t>(c - 'A' + 10);
        else
            return false; // the terminator of a shorter text stops here too
        // The even digit assigns the whole byte and the odd one is added below it, which is why
        // the array needs no initial value: "a7" gives 0xA0, then 0xA7.
        bytes[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? digit << 4 : bytes[i / 2] | digit);
    }
    // Reading this index is within bounds because 32 digits came before it without a terminator.
    // Text that goes on behind them is refused, unlike in KeyOf, which ignores the rest.
    if (id[CLASS_INSTANCE_ID_LENGTH] != '\0')
        return false;
    memcpy(packed, bytes, sizeof bytes);
    return true;
}

char *Class_UnpackInstanceId(const uint8_t packed[16], char id[CLASS_INSTANCE_ID_SIZE]) {
    CHECK_POINTER(packed);
    CHECK_POINTER(id);
    constexpr char digits[] = "0123456789abcdef";
    // Clears all 36 bytes, not just the terminator, as TrackUnder copies the whole buffer into the
    // header.
    memset(id, 0, CLASS_INSTANCE_ID_SIZE);
    for (size_t i = 0; i < 16; i++) {
        // High half first, the reverse of Class_PackInstanceId: 0xA7 becomes 'a', '7'.
        id[2 * i] = digits[packed[i] >> 4];
        id[2 * i + 1] = digits[packed[i] & 0x0F];
    }
    return id;
}

namespace {

// Registers the object under the id (a full id text); unless told to take it over, false with nothing changed when
// another object has it.
bool TrackUnder(void *object, const char (&id)[CLASS_INSTANCE_ID_SIZE], bool takeOver) {
    InstanceTracker *tracker = RequireTracker();
    Class *self = HeaderOf(object);
    // One exclusive lock covers the test for another owner, the removal of the former entry, the
    // new id and the insertion, so no look-up can meet a half-done change.
    std::unique_lock guard(tracker->lock);
    if (auto taken = tracker->map.find(KeyOf(id));
        !takeOver && taken != tracker->map.end() && taken->second != object)
        return false;
    // Tracking an object twice must not leave its former id behind, pointing at it after it is gone.
    if (self->InstanceId[0] != '\0') {
        auto former = tracker->map.find(KeyOf(self->InstanceId));
        // The former entry is erased only while it still points at this object; if another object
        // has taken that id over, the entry is no longer this one's to remove.
        if (former != tracker->map.end() && former->second == object)
            tracker->map.erase(former);
    }
    memcpy(self->InstanceId, id, sizeof id);
    tracker->map.insert_or_assign(KeyOf(self->InstanceId), object);
    return true;
}

} // namespace

bool Class_TrackInstance(void *object) {
    CHECK_POINTER(object);
    char id[CLASS_INSTANCE_ID_SIZE];
    Class_NewInstanceId(id);
    // A freshly made id skips the test for another owner, so the result is true.
    // Class_TrackInstanceAs passes false because an id chosen by the caller can already be in use.
    return TrackUnder(object, id, true);
}

bool Class_TrackInstanceAs(void *object, const uint8_t packed[16]) {
    CHECK_POINTER(object);
    CHECK_POINTER(packed);
    char id[CLASS_INSTANCE_ID_SIZE];
    Class_UnpackInstanceId(packed, id);
    return TrackUnder(object, id, false);
}

bool Class_UntrackInstance(void *object) {
    CHECK_POINTER(object);
    InstanceTracker *tracker = RequireTracker();
    Class *self = HeaderOf(object);
    // Class_RetainFromInstanceId reads the object under the shared lock, so once this exclusive
    // lock has been held and the entry erased, no look-up can reach the object any more. That is
    // why untracking has to come before freeing.
    std::unique_lock guard(tracker->lock);
    InstanceKey key = KeyOf(self->InstanceId);
    size_t count = tracker->map.count(key);
    CHECK_ASSERT(count != 0, "Unable to remove instance from class instance hash table");
    tracker->map.erase(key);
    // Clearing the first byte is enough, since an id counts as present by that byte alone. Log
    // lines of the object print its address from then on.
    self->InstanceId[0] = '\0';
    return true;
}

void *Class_ConvertFromInstanceId(const char *id) {
    if (id == nullptr)
        return nullptr;
    InstanceTracker *tracker = g_tracker.load(std::memory_order_acquire);
    if (tracker == nullptr)
        return nullptr;
    InstanceKey key = KeyOf(id);
    // The lock ends with the call, so nothing here keeps the returned object alive. A caller
    // without a reference of its own needs Class_RetainFromInstanceId.
    std::shared_lock guard(tracker->lock);
    auto found = tracker->map.find(key);
    return found != tracker->map.end() ? found->second : nullptr;
}

void *Class_RetainFromInstanceId(const char *id, uint32_t classId, bool *wrongClass) {
    // Cleared before the first return, so null with the flag still false means "not found or being
    // destroyed" and never "wrong class".
    if (wrongClass != nullptr)
        *wrongClass = false;
    if (id == nullptr)
        return nullptr;
    InstanceTracker *tracker = g_tracker.load(std::memory_order_acquire);
    if (tracker == nullptr)
        return nullptr;
    InstanceKey key = KeyOf(id);
    std::shared_lock guard(tracker->lock);
    auto found = tracker->map.find(key);
    if (found == tracker->map.end())
        return nullptr;
    auto *object = static_cast<Class *>(found->second);
    if (object->ClassId != classId) {
        if (wrongClass != nullptr)
            *wrongClass = true;
        return nullptr;
    }
    // Untracking takes the lock exclusively before an object is freed, so the count read here is the live one.
    int32_t *count = &object->RefCount;
    // Raises the count only from a value above 0, where Class_AddRef would stop the program on a
    // dying object. A failed exchange reloads seen: if it was 1 and another thread dropped it to
    // 0, the loop ends with null; if it became 2, the next try is 2 to 3.
    for (int32_t seen = __atomic_load_n(count, __ATOMIC_ACQUIRE); seen > 0;) {
        if (__atomic_compare_exchange_n(count, &seen, seen + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return object;
    }
    return nullptr;
}

const char *Class_ConvertToInstanceId(const void *object) {
    if (object == nullptr)
        return nullptr;
    // No copy is made: the text changes when the object is tracked anew or untracked, and it ends
    // with the object.
    return static_cast<const Class *>(object)->InstanceId;
}

bool Class_TrackSelf(void *object) {
    return Class_TrackInstance(object);
}

bool Class_UntrackSelf(void *object) {
    return Class_UntrackInstance(object);
}

bool Class_Init() {
    CHECK_ASSERT(g_tracker == nullptr, "Class already initialized");
    g_tracker.store(new InstanceTracker, std::memory_order_release);
    return true;
}

bool Class_Uninit() {
    // Neither releases nor deletes the objects still in the map. No other thread may be inside a
    // tracker call, because the lock is destroyed too. Without a tracker this does nothing.
    delete g_tracker.exchange(nullptr, std::memory_order_acq_rel);
    return true;
}

// Object logging -----------------------------------------------------------------------------------------------------

void ClassLog_Attach(ClassLog *log, void *object, const char *name, ClassLogPrintFunction print) {
    CHECK_POINTER(log);
    // A set name marks the log as attached, so wrappers can call this before each line; the first
    // name and print function stay.
    if (log->Name != nullptr)
        return;
    // Points at the header's id field instead of copying it, so later tracking or untracking shows
    // in the prefix without another call.
    log->IdText = static_cast<const char *>(object);
    log->Name = name;
    log->SubName = nullptr;
    log->Level = kLevelUnknown;
    log->Context = object;
    log->Print = print != nullptr ? print : ClassLog_PrintDebug;
}

bool ClassLog_IsEnabled(ClassLog *log, int32_t level) {
    CHECK_POINTER(log);
    // Every writer stores the same value, so a plain (relaxed) store is enough.
    std::atomic_ref<int32_t> cached(log->Level);
    int32_t current = cached.load(std::memory_order_relaxed);
    if (current == kLevelUnknown) {
        // The name is needed for the first look-up only, so ClassLog_Attach has to run before it.
        // Once cached, a later change of the configured level does not reach this log.
        CHECK_POINTER(log->Name);
        current = LookUpLevel(log->Name);
        cached.store(current, std::memory_order_relaxed);
    }
    return current >= level;
}

void ClassLog_TraceV(ClassLog *log, void *object, const char *name, int32_t level, const char *format, va_list args) {
    ClassLog_Attach(log, object, name, nullptr);
    if (ClassLog_IsEnabled(log, level))
        ClassLog_Print(log, 0, format, args);
}

void ClassLog_WriteV(ClassLog *log, void *object, const char *name, const char *format, va_list args) {
    ClassLog_Attach(log, object, name, nullptr);
    ClassLog_Print(log, 0, format, args);
}

bool ClassLog_Print(ClassLog *log, int32_t indent, const char *format, va_list args) {
    CHECK_POINTER(log);
    CHECK_POINTER(format);
    auto buffer = std::make_unique<char[]>(kClassLogBufferSize);
    size_t length = Str_FormatToBuffer(buffer.get(), kClassLogBufferSize, format, args);
    std::string_view text(buffer.get(), length);

    // A log that was never attached still prints: missing parts become empty and the line goes to
    // ClassLog_PrintDebug.
    ClassLogPrintFunction print = log->Print != nullptr ? log->Print : ClassLog_PrintDebug;
    const char *name = log->Name != nullptr ? log->Name : "";
    const char *dot = log->SubName != nullptr ? "." : "";
    const char *subName = log->SubName != nullptr ? log->SubName : "";
    int width = indent > 0 ? indent * 4 : 0;
    bool hasId = log->IdText != nullptr && log->IdText[0] != '\0';
    // The message travels as an argument with an explicit length, because its pieces have no
    // terminator of their own and a '%' in it must not be read as a format again.
    auto emit = [&](std::string_view line) {
        if (hasId)
            print(log->Context, "%s.%.8s%s%s - %*s%.*s", name, log->IdText, dot, subName, width, "", (int)line.size(),
                  line.data());
        else
            print(log->Context, "%s.%08llx%s%s - %*s%.*s", name,
                  (unsigned long long)reinterpret_cast<uintptr_t>(log->Context), dot, subName, width, "",
                  (int)line.size(), line.data());
    };

    // An empty message still writes one line with the prefix alone, whereas one made only of line
    // breaks writes nothing.
    if (text.empty()) {
        emit(text);
        return true;
    }
    // Every run of CR and LF ends a line; the empty lines between them are dropped.
    size_t start = 0;
    // "a\r\n\nb" gives two lines, "a" and "b".
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            emit(text.substr(start, end - start));
        start = text.find_first_not_of("\r\n", end);
        if (start == std::string_view::npos)
            break;
    }
    return true;
}

void ClassLog_PrintDebug(void *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Debug_LogV(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, true, format, args);
    va_end(args);
}

ObjectLog *ObjectLog_Init(ObjectLog *log, const char *name, const ObjectLog *parent) {
    CHECK_POINTER(log);
    // This id only marks log lines; the log is not registered with the tracker and cannot be found
    // by it.
    Class_NewInstanceId(log->InstanceId);
    log->Level = kLevelUnknown;
    log->Name = name != nullptr ? name : "";
    log->SubName = nullptr;
    // Just the pointer is kept and followed at each line, so the parent has to outlive this log.
    log->Parent = parent;
    return log;
}

int32_t ObjectLog_GetLevel(ObjectLog *log) {
    CHECK_POINTER(log);
    std::atomic_ref<int32_t> cached(log->Level);
    int32_t current = cached.load(std::memory_order_acquire);
    if (current == kLevelUnknown) {
        current = LookUpLevel(log->Name != nullptr ? log->Name : "");
        cached.exchange(current, std::memory_order_acq_rel);
    }
    return current;
}

void ObjectLog_PrintV(const ObjectLog *log, int32_t level, int32_t indent, fmt::string_view format,
                      fmt::format_args args) {
    CHECK_POINTER(log);
    std::string message;
    // fmt throws when the format and its arguments do not match. The raw format and the reason are
    // then logged in place of the message, so a bad format neither loses the line nor ends the
    // caller.
    try {
        message = fmt::vformat(format, args);
    } catch (const std::exception &error) {
        message = fmt::format("{} [format error: {}]", std::string_view(format.data(), format.size()), error.what());
    }
    if (message.empty())
        return;

    // The parents' prefixes come first, the top's leftmost; each parent prints at indent 0.
    std::string parents;
    const ObjectLog *child = log;
    // Goes upward and inserts each prefix at the front, so a log under "mid" under "top" reads
    // top, mid, log. A log that names itself as parent ends the walk at once.
    for (int depth = 0; depth < kMaxLogDepth && child->Parent != nullptr && child->Parent != child; ++depth) {
        child = child->Parent;
        parents.insert(0, ObjectLogPrefix(child, 0));
    }
    std::string prefix = parents + ObjectLogPrefix(log, indent);

    // CR, LF and CR LF each end a line; empty lines inside are kept, none follows a final break.
    std::string_view text(message);
    size_t start = 0;
    // "a\r\n\nb\n" gives three lines: "a", an empty one and "b".
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        Debug_Log(level, __FILE__, __LINE__, 0, "%s%.*s", prefix.c_str(), (int)line.size(), line.data());
        if (end == std::string_view::npos)
            break;
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
}

void ObjectLog_PrintWithString(ObjectLog *log, int32_t level, const char *format, const char *text) {
    CHECK_POINTER(log);
    CHECK_POINTER(format);
    if (ObjectLog_GetLevel(log) < level)
        return;
    // fmt reports a null C string as an error, so null is printed as empty text. The named
    // variable is needed too, because make_format_args keeps a reference to its argument.
    const char *value = text != nullptr ? text : "";
    ObjectLog_PrintV(log, LOG_LEVEL_DEBUG, 0, format, fmt::make_format_args(value));
}
