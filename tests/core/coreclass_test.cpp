// tsan
// The object model: reference counts and release, the instance tracker, class tags, object log lines and callback
// slots with and without ownership of their user.
#include "core/callback.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/str.h"
#include "core/strformat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Class_Construct stores this tag in a widget's header and Widget_GetValue compares against it.
// The pattern in WrongTagStopsWithTheClassMismatch spells the same number out, so the two have to
// change together.
constexpr uint32_t kWidgetTag = 0x1d2c3b4a;

// The header has to stay the first member: Widget_Create and the tests pass the widget itself, not
// the address of its header, to the Class functions.
struct Widget {
    Class header;
    int value;
};

// Atomic because Widget_Delete also runs on the worker threads of
// ThreadsShareCountsTrackerAndSlots.
std::atomic<int> g_deletes{0};
// Holds the address of the pointer variable the delete function was given, not the address of the
// object. It is only compared, never followed, since that variable may be gone by then.
std::atomic<void **> g_deletedThrough{nullptr};

// Receives the address of the holder rather than the object, so it can delete the widget and empty
// the holder in one call. The address is recorded before the delete so that a test can tell which
// holder arrived here.
void Widget_Delete(void **object) {
    ++g_deletes;
    g_deletedThrough = object;
    delete static_cast<Widget *>(*object);
    *object = nullptr;
}

// The caller gets the single reference that construction gives. Plain new leaves the fields
// uninitialised, so whatever the header holds afterwards comes from Class_Construct. The 7 is what
// WrongTagStopsWithTheClassMismatch reads back.
Widget *Widget_Create() {
    auto *widget = new Widget;
    Class_Construct(widget, kWidgetTag, Widget_Delete);
    widget->value = 7;
    return widget;
}

// The check every operation of a class begins with.
int Widget_GetValue(Widget *widget) {
    // The null check comes first because the tag check reads through the pointer.
    CHECK_POINTER(widget);
    CHECK_TAG(widget, kWidgetTag, Class_GetClassId(widget));
    return widget->value;
}

// Gives each test zeroed counters and a fresh instance tracker. Class_Init stops the process when
// a tracker already exists, so TearDown has to remove it before the next test's SetUp.
class ClassTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_deletes = 0;
        g_deletedThrough = nullptr;
        Class_Init();
    }
    void TearDown() override { Class_Uninit(); }
};

// Accepts lower-case hex digits only, followed by NUL bytes up to the full buffer size. An id in
// upper case, a shorter id or leftover bytes after the text all fail.
bool IsInstanceId(const char *id) {
    for (size_t i = 0; i < CLASS_INSTANCE_ID_LENGTH; ++i) {
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    // Checks every byte after the digits, not just the first terminator, so the padding has to be
    // cleared too.
    for (size_t i = CLASS_INSTANCE_ID_LENGTH; i < CLASS_INSTANCE_ID_SIZE; ++i)
        if (id[i] != '\0')
            return false;
    return true;
}

TEST_F(ClassTest, ConstructedObjectHasOneReferenceAndNoId) {
    Widget *widget = Widget_Create();
    EXPECT_EQ(widget->header.RefCount, 1);
    EXPECT_EQ(widget->header.InstanceId[0], '\0');
    // No name means that no log is attached yet. The level of -1 is the starting value, replaced
    // once a level is looked up: LevelsComeFromTheVerboseOption sees it become 2.
    EXPECT_EQ(widget->header.Log.Name, nullptr);
    EXPECT_EQ(widget->header.Log.Level, -1);
    EXPECT_EQ(Class_GetClassId(widget), kWidgetTag);
    EXPECT_EQ(Class_Release(&widget), 0);
}

TEST_F(ClassTest, ReleaseClearsTheHolderAndDeletesAtZero) {
    Widget *first = Widget_Create();
    // AddRef returns its argument, so a second holder can be filled in the same step. The count
    // goes from 1 to 2.
    Widget *second = Class_AddRef(first);
    ASSERT_EQ(second, first);
    EXPECT_EQ(first->header.RefCount, 2);

    // Release takes the address of the holder, returns the count that is left and empties that
    // holder even though the object lives on through the other one.
    EXPECT_EQ(Class_Release(&second), 1);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(g_deletes, 0);

    EXPECT_EQ(Class_Release(&first), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(g_deletes, 1);
    // The delete function must be handed the caller's own variable, not a copy of the pointer.
    EXPECT_EQ(g_deletedThrough, reinterpret_cast<void **>(&first));

    // A holder that is already empty releases nothing.
    EXPECT_EQ(Class_Release(&first), 0);
    EXPECT_EQ(g_deletes, 1);
    EXPECT_EQ(Class_AddRef(static_cast<Widget *>(nullptr)), nullptr);
}

TEST_F(ClassTest, ReleaseObjectAndForwardsCountAlike) {
    Widget *widget = Widget_Create();
    // The forwarding variants work on void pointers but move the same count: 2 after this line, 1
    // after ReleaseObject, 0 after ReleaseForward.
    void *forwarded = Class_AddRefForward(widget);
    // ReleaseObject takes the object instead of a holder's address, so widget keeps its value
    // here. After the next release it points at a deleted object and must not be used.
    EXPECT_EQ(Class_ReleaseObject(widget), 1);
    EXPECT_EQ(Class_ReleaseForward(&forwarded), 0);
    EXPECT_EQ(forwarded, nullptr);
    EXPECT_EQ(g_deletes, 1);
}

TEST_F(ClassTest, TrackerGivesIdsAndFindsObjectsByTheFirst32Characters) {
    Widget *widget = Widget_Create();
    Widget *other = Widget_Create();
    ASSERT_TRUE(Class_TrackInstance(widget));
    ASSERT_TRUE(Class_TrackInstance(other));
    ASSERT_TRUE(IsInstanceId(widget->header.InstanceId)) << widget->header.InstanceId;
    EXPECT_STRNE(widget->header.InstanceId, other->header.InstanceId);
    EXPECT_EQ(Class_ConvertToInstanceId(widget), widget->header.InstanceId);

    // A copy is needed because untracking clears the text in the header, and the old id is looked
    // up once more after that.
    std::string id = widget->header.InstanceId;
    // Only the leading 32 characters decide. An id with "-and-more" or "x" behind it still finds
    // its object, while 31 characters or an empty text find nothing.
    struct Case {
        std::string text;
        void *expected;
    } cases[] = {
        {id, widget},
        {id + "-and-more", widget},
        {id.substr(0, 31), nullptr},
        {"", nullptr},
        {std::string(other->header.InstanceId) + "x", other},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Class_ConvertFromInstanceId(c.text.c_str()), c.expected) << c.text;
    EXPECT_EQ(Class_ConvertFromInstanceId(nullptr), nullptr);

    // Untracking clears the id in the header and removes the entry from the tracker, without
    // disturbing the other object's entry.
    ASSERT_TRUE(Class_UntrackInstance(widget));
    EXPECT_EQ(widget->header.InstanceId[0], '\0');
    EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
    EXPECT_EQ(Class_ConvertFromInstanceId(other->header.InstanceId), other);

    // Both objects are out of the tracker before their last release, so no id is left leading to a
    // deleted widget.
    Class_UntrackSelf(other);
    Class_Release(&widget);
    Class_Release(&other);
}

TEST_F(ClassTest, TrackingTwiceLeavesOnlyTheNewId) {
    Widget *widget = Widget_Create();
    Class_TrackSelf(widget);
    // Copied because the second tracking call overwrites the text in the header. The old text must
    // then find nothing, or one object would answer to two ids.
    std::string first = widget->header.InstanceId;
    Class_TrackInstance(widget);
    EXPECT_NE(first, widget->header.InstanceId);
    EXPECT_EQ(Class_ConvertFromInstanceId(first.c_str()), nullptr);
    EXPECT_EQ(Class_ConvertFromInstanceId(widget->header.InstanceId), widget);
    Class_UntrackInstance(widget);
    Class_Release(&widget);
}

TEST_F(ClassTest, NewInstanceIdTracksNothing) {
    char id[CLASS_INSTANCE_ID_SIZE];
    // Fills the buffer with a character that is neither a hex digit nor NUL, so IsInstanceId
    // succeeds only if every byte, padding included, was written.
    memset(id, 'z', sizeof id);
    EXPECT_EQ(Class_NewInstanceId(id), id);
    EXPECT_TRUE(IsInstanceId(id)) << id;
    // The id is well formed but belongs to no object, so the lookup has to come back empty.
    EXPECT_EQ(Class_ConvertFromInstanceId(id), nullptr);
}

// Packing keeps every bit of an id made here (the text comes back in lower case) and takes no text of another form.
TEST_F(ClassTest, PackedIdsComeBackWholeAndOtherTextIsRefused) {
    for (int i = 0; i < 64; i++) {
        char id[CLASS_INSTANCE_ID_SIZE];
        Class_NewInstanceId(id);
        // Odd rounds turn the id into upper case, so packing is tried with both forms. The NUL
        // bytes at the end pass through unchanged.
        if (i % 2 == 1)
            for (char &c : id)
                c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
        // Sixteen bytes hold exactly 32 hex digits at four bits each, so nothing of the id is
        // lost.
        uint8_t packed[16];
        ASSERT_TRUE(Class_PackInstanceId(id, packed)) << id;
        char back[CLASS_INSTANCE_ID_SIZE];
        Class_UnpackInstanceId(packed, back);
        // Compared without regard to case because unpacking gives lower case even for the ids that
        // went in as upper case.
        EXPECT_TRUE(Str_EqualNoCase(back, id)) << id;
        EXPECT_EQ(back[CLASS_INSTANCE_ID_LENGTH], '\0');
    }
    // Covers too few digits, one too many, and texts of the right length holding a letter past f,
    // a blank or braces.
    const char *const refused[] = {
        "",
        "0123456789abcdef",
        "0123456789abcdef0123456789abcde",   // 31 digits
        "0123456789abcdef0123456789abcdef0", // 33
        "0123456789abcdef0123456789abcdeg",
        "0123456789abcdef 123456789abcdef",
        "{0123456789abcdef0123456789abcde}",
    };
    for (const char *text : refused) {
        uint8_t packed[16] = {1};
        EXPECT_FALSE(Class_PackInstanceId(text, packed)) << text;
        EXPECT_EQ(packed[0], 1) << text;
    }
}

TEST_F(ClassTest, EmbeddedHeadersAreFoundAfterTheirPrefix) {
    // The two structs put the header behind a single pointer and behind 64 bytes, the two places
    // where GetEmbeddedClassId and GetClassIdAt64 look for it.
    struct Embedded {
        const void *operations;
        Class header;
    } embedded{};
    struct Long {
        char prefix[64];
        Class header;
    } longer{};
    // These objects live on the stack and are no widgets, so they must never be released:
    // Widget_Delete would try to delete them. The function only fills the argument here.
    Class_Construct(&embedded.header, 0xabcdef01, Widget_Delete);
    Class_Construct(&longer.header, 0x12345678, Widget_Delete);
    EXPECT_EQ(Class_GetEmbeddedClassId(&embedded), 0xabcdef01u);
    EXPECT_EQ(Class_GetClassIdAt64(&longer), 0x12345678u);
}

TEST_F(ClassTest, AllocatedBlocksComeFromTheAllocator) {
    auto *block = static_cast<char *>(Class_Alloc(40));
    ASSERT_NE(block, nullptr);
    // Writes the whole requested size, so a block that is too small has a chance to show.
    memset(block, 'a', 40);
    Class_Free(block);
    Class_Free(nullptr);
}

TEST_F(ClassTest, ThreadsShareCountsTrackerAndSlots) {
    // The main thread keeps this reference throughout, so the shared count never falls to zero
    // inside a worker, however the threads interleave.
    Widget *shared = Widget_Create();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([shared] {
            // Each thread tracks a widget of its own. Tracking one object from several threads
            // would replace the id between the tracking call and the lookup.
            Widget *own = Widget_Create();
            for (int i = 0; i < 500; ++i) {
                Widget *reference = Class_AddRef(shared);
                Class_TrackInstance(own);
                EXPECT_EQ(Class_ConvertFromInstanceId(own->header.InstanceId), own);
                Class_UntrackInstance(own);
                Class_Release(&reference);
            }
            Class_Release(&own);
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(shared->header.RefCount, 1);
    // One delete for each thread's own widget. The shared one is still alive with its first
    // reference.
    EXPECT_EQ(g_deletes, 4);

    // Clears racing on one owning slot release its user once between them.
    for (int round = 0; round < 100; ++round) {
        Callback slot{};
        // The owning slot raises the count from 1 to 2. Four clears then race, and exactly one may
        // release: none would leave 2, and two would bring it to 0 and delete the widget. The
        // function is only a non-null address here and is not called through the slot.
        Callback_Set(&slot, true, shared, reinterpret_cast<void *>(&Widget_Delete));
        std::vector<std::thread> clearers;
        for (int t = 0; t < 4; ++t)
            clearers.emplace_back([&slot] { Callback_Clear(&slot); });
        for (std::thread &thread : clearers)
            thread.join();
        ASSERT_EQ(shared->header.RefCount, 1);
    }
    Class_Release(&shared);
}

using ClassDeathTest = ClassTest;

TEST_F(ClassDeathTest, UntrackingAnUntrackedObjectStops) {
    Widget *widget = Widget_Create();
    // The statement runs in a child process, which exits with code 1 after writing the message.
    // The widget in this process is unchanged and still needs its release below.
    EXPECT_EXIT(Class_UntrackInstance(widget), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(count != 0\\) Unable to remove instance from class instance hash table "
                "\\(.*core-class\\.cpp:[0-9]+\\)");
    Class_Release(&widget);
}

TEST_F(ClassDeathTest, WrongTagStopsWithTheClassMismatch) {
    Widget *widget = Widget_Create();
    // The damaged tag is set before the child process starts, so the child inherits it. It is put
    // back afterwards so that this process can read the value normally.
    widget->header.ClassId = 0xdeadbeef;
    EXPECT_EXIT(Widget_GetValue(widget), ::testing::ExitedWithCode(1),
                "ABORT - Class mismatch pointer \\(0x[0-9A-Fa-f]+: expected 0x1d2c3b4a but was 0xdeadbeef\\)");
    widget->header.ClassId = kWidgetTag;
    EXPECT_EQ(Widget_GetValue(widget), 7);
    Class_Release(&widget);
}

TEST_F(ClassDeathTest, ProgrammingErrorsStop) {
    Widget dead{};
    Class_Construct(&dead, kWidgetTag, nullptr);
    // With a count of 0, AddRef raises it to 1, which fails the demand for more than 1. An object
    // whose last reference is gone cannot be brought back.
    dead.header.RefCount = 0;
    EXPECT_EXIT(Class_AddRef(&dead), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(Platform_Increment\\(&self->RefCount\\) > 1\\) AddRef\\(\\) while the "
                "object is being destroyed");

    Widget *orphan = new Widget{};
    // Without a delete function the last release has nothing to call and stops. That happens in
    // the child only, so here orphan still points at the object and is freed with plain delete.
    Class_Construct(orphan, kWidgetTag, nullptr);
    EXPECT_EXIT(Class_Release(&orphan), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(self->Delete\\) Class delete function pointer is null \\[\\]");
    delete orphan;

    // A null holder address is an error, unlike a holder that contains null, for which Release
    // returns 0.
    EXPECT_EXIT(Class_Release(static_cast<void **>(nullptr)), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // The size check fails because 0 bytes is less than the one byte of a char.
    EXPECT_EXIT(
        Class_Alloc(0), ::testing::ExitedWithCode(1),
        "ABORT - Assertion failed \\(\\(sizeof\\(char\\) \\* \\(count\\)\\) >= int32_t\\(sizeof\\(char\\)\\)\\) "
        "SIZE\\(0\\) too small to hold TYPE\\(char\\)");
    // SetUp has already created the tracker, so a second call without Class_Uninit in between has
    // to stop.
    EXPECT_EXIT(Class_Init(), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(g_tracker == nullptr\\) Class already initialized");
}

// Object log lines -------------------------------------------------------------------------------------------------

std::vector<std::string> g_printed;

// Formats the arguments at once and keeps the text, since they are gone after the call. Each call
// adds one element, so the size of g_printed is the number of lines printed. The first argument is
// ignored.
void CapturePrint(void *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string line;
    Str_FormatV(format, line, args);
    va_end(args);
    g_printed.push_back(line);
}

// ClassLog_Print takes a va_list, so this wrapper turns ordinary arguments into one. The result is
// stored first because va_end must run before returning.
bool PrintClassLog(ClassLog *log, int indent, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool done = ClassLog_Print(log, indent, format, args);
    va_end(args);
    return done;
}

TEST_F(ClassTest, ClassLogWritesOnePrefixedLinePerTextLine) {
    Widget *widget = Widget_Create();
    ClassLog_Attach(&widget->header.Log, widget, "Widget", CapturePrint);
    EXPECT_EQ(widget->header.Log.Context, widget);

    // Untracked: the address stands in for the id.
    g_printed.clear();
    PrintClassLog(&widget->header.Log, 0, "%s", "one");
    ASSERT_EQ(g_printed.size(), 1u);
    // The address is padded to at least eight hex digits, but a longer one is printed in full.
    EXPECT_EQ(g_printed[0], Str_Format("Widget.%08llx - one", (unsigned long long)reinterpret_cast<uintptr_t>(widget)));

    Class_TrackInstance(widget);
    // Log lines show only the first eight characters of the id.
    std::string id8(widget->header.InstanceId, 8);
    // Runs of CR and LF count as one break, so empty lines vanish, yet an empty message still
    // gives one line with its prefix. Each indent step adds four blanks: "x" at indent 2 under
    // "pool" becomes "Widget.", eight id characters, ".pool - ", eight blanks and "x".
    struct Case {
        const char *message;
        int indent;
        const char *subName;
        std::vector<std::string> lines;
    } cases[] = {
        {"first\r\n\r\nsecond\n", 0, nullptr, {"first", "second"}},
        {"", 0, nullptr, {""}},
        {"a\r\rb", 1, nullptr, {"    a", "    b"}},
        {"x", 2, "pool", {"        x"}},
    };
    for (const Case &c : cases) {
        g_printed.clear();
        widget->header.Log.SubName = c.subName;
        PrintClassLog(&widget->header.Log, c.indent, "%s", c.message);
        std::vector<std::string> expected;
        for (const std::string &line : c.lines)
            expected.push_back("Widget." + id8 + (c.subName ? std::string(".") + c.subName : "") + " - " + line);
        EXPECT_EQ(g_printed, expected) << c.message;
    }
    widget->header.Log.SubName = nullptr;

    // A second attach keeps the context already filled.
    ClassLog_Attach(&widget->header.Log, nullptr, "Other", nullptr);
    EXPECT_STREQ(widget->header.Log.Name, "Widget");

    Class_UntrackInstance(widget);
    Class_Release(&widget);
}

// Lines that reach the log file: logging to a file of this test's own folder.
class ObjectLogTest : public ClassTest {
protected:
    void SetUp() override {
        ClassTest::SetUp();
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/coreclass_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/objects.log";
        Debug_SetFlags(0x2);
        // The digit before a name is its level: Widget gets 2, Parent gets 3, and Gadget without a
        // digit gets 1. The tests below rely on these numbers and on Child not being listed.
        Log_Init(Log_Get(), "test --verbose=2Widget,Gadget,3Parent", path_.c_str(), LOG_LEVEL_DEBUG);
    }
    void TearDown() override {
        // The file is closed before its folder is removed, and the base class is torn down last,
        // the reverse of SetUp.
        Log_CloseFile(Log_Get());
        Debug_SetFlags(0);
        std::filesystem::remove_all(folder_);
        ClassTest::TearDown();
    }
    // The texts of the lines written so far, without their stamps.
    std::vector<std::string> Lines() {
        // Closing comes before reading so that everything written is in the file, and before
        // removing it so that later lines go to a new file instead of the deleted one.
        Log_CloseFile(Log_Get());
        std::ifstream in(path_);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // The stamp ends at the first blank, so a stamp followed by "INFO - text" comes back
            // as "INFO - text". A line without a blank is kept whole.
            size_t blank = line.find(' ');
            lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
        }
        // Removing the file makes each call return only what was logged since the previous one. If
        // nothing was logged there is no file to read, and the result is an empty list.
        std::filesystem::remove(path_);
        return lines;
    }
    std::string folder_;
    std::string path_;
};

TEST_F(ObjectLogTest, LevelsComeFromTheVerboseOption) {
    Widget *widget = Widget_Create();
    ClassLog_Attach(&widget->header.Log, widget, "Widget", nullptr);
    EXPECT_TRUE(ClassLog_IsEnabled(&widget->header.Log, 2));
    EXPECT_FALSE(ClassLog_IsEnabled(&widget->header.Log, 3));
    // The checks above also stored the level in the header, where construction had left -1.
    EXPECT_EQ(widget->header.Log.Level, 2);
    Class_Release(&widget);

    ObjectLog gadget, quiet;
    ObjectLog_Init(&gadget, "Gadget", nullptr);
    // A null name is stored as empty text, and such a log gets level -2, distinct from the -1 of a
    // level not looked up yet.
    ObjectLog_Init(&quiet, nullptr, nullptr);
    EXPECT_TRUE(IsInstanceId(gadget.InstanceId));
    EXPECT_STREQ(quiet.Name, "");
    EXPECT_EQ(ObjectLog_GetLevel(&gadget), 1);
    EXPECT_EQ(ObjectLog_GetLevel(&quiet), -2);
}

TEST_F(ObjectLogTest, ObjectLogLinesKeepInnerEmptyLinesAndNestUnderParents) {
    ObjectLog parent, child;
    ObjectLog_Init(&parent, "Parent", nullptr);
    ObjectLog_Init(&child, "Child", &parent);
    child.SubName = "sub";
    std::string p8(parent.InstanceId, 8);
    std::string c8(child.InstanceId, 8);
    // Throws away whatever the log holds so far, so the comparisons below see only their own
    // lines.
    Lines();

    // Unlike ClassLog_Print, the empty line in the middle stays as a bare prefix. The newline at
    // the end adds no further line.
    ObjectLog_Print(&parent, LOG_LEVEL_INFO, 0, "{}\n\n{}\n", "first", "second");
    std::string top = "Parent." + p8 + " - ";
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"INFO - " + top + "first", "INFO - " + top, "INFO - " + top + "second"}));

    ObjectLog_Print(&child, LOG_LEVEL_DEBUG, 1, "value {:d}\r\nend", 42);
    // The parent's prefix comes first, then the child's with its sub name, and the indent follows
    // last, directly before the text. Both lines of the message repeat all of it.
    std::string nested = top + "Child." + c8 + ".sub - " + "    ";
    EXPECT_EQ(Lines(), (std::vector<std::string>{"DEBUG - " + nested + "value 42", "DEBUG - " + nested + "end"}));

    // An empty message writes nothing here, whereas ClassLog_Print gives a line with only the
    // prefix.
    ObjectLog_Print(&child, LOG_LEVEL_DEBUG, 0, "{}", "");
    EXPECT_TRUE(Lines().empty());

    // Printed at DEBUG only while the level asked for is configured (Parent has 3).
    ObjectLog_PrintWithString(&parent, 3, "open {}", "file.txt");
    ObjectLog_PrintWithString(&parent, 4, "hidden {}", "file.txt");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"DEBUG - " + top + "open file.txt"}));
}

// Callback slots ---------------------------------------------------------------------------------------------------

void SlotFunction() {}

TEST_F(ClassTest, OwningSlotReleasesItsUserExactlyOnce) {
    Widget *widget = Widget_Create();
    // A slot of all zeros is an empty one, and Get accepts null for results the caller does not
    // want.
    Callback slot{};
    EXPECT_FALSE(Callback_Get(&slot, nullptr, nullptr));

    ASSERT_TRUE(Callback_Set(&slot, true, widget, reinterpret_cast<void *>(&SlotFunction)));
    EXPECT_EQ(widget->header.RefCount, 2);
    // Bit 0 of the stored user marks ownership, so the field is not a usable pointer while it is
    // set. Get returns the address without the mark.
    EXPECT_EQ(slot.User & 1, 1u);
    void *user = nullptr;
    void (*function)() = nullptr;
    EXPECT_TRUE(Callback_GetAs(&slot, &user, &function));
    EXPECT_EQ(user, widget);
    EXPECT_EQ(function, &SlotFunction);

    ASSERT_TRUE(Callback_Clear(&slot));
    EXPECT_EQ(widget->header.RefCount, 1);
    EXPECT_EQ(slot.User, 0u);
    EXPECT_EQ(slot.Function, nullptr);
    // Clearing an empty slot must not release again, or the count would fall to 0 while widget
    // still holds the object.
    Callback_Clear(&slot);
    EXPECT_EQ(widget->header.RefCount, 1);
    // The user variable still holds the widget from the earlier call, so this shows that a failed
    // Get empties it.
    EXPECT_FALSE(Callback_Get(&slot, &user, nullptr));
    EXPECT_EQ(user, nullptr);

    // Without ownership the count stays and clearing releases nothing.
    Callback_Set(&slot, false, widget, reinterpret_cast<void *>(&SlotFunction));
    EXPECT_EQ(widget->header.RefCount, 1);
    EXPECT_EQ(slot.User & 1, 0u);
    Callback_Clear(&slot);
    EXPECT_EQ(widget->header.RefCount, 1);

    // The slot's reference can be the last one.
    Callback_Set(&slot, true, widget, reinterpret_cast<void *>(&SlotFunction));
    // The count goes from 2 to 1 and widget becomes null, leaving the slot as the only holder.
    // Clearing it then deletes the object.
    Class_Release(&widget);
    EXPECT_EQ(g_deletes, 0);
    Callback_Clear(&slot);
    EXPECT_EQ(g_deletes, 1);
}

TEST_F(ClassTest, LockedSlotClearsOnANullFunction) {
    LockedCallback locked{};
    // A plain int serves as the user: this slot takes no reference, so the user needs no Class
    // header.
    int user = 0;
    ASSERT_TRUE(LockedCallback_Set(&locked, &user, reinterpret_cast<void *>(&SlotFunction)));
    void *gotUser = nullptr;
    void *gotFunction = nullptr;
    EXPECT_TRUE(LockedCallback_Get(&locked, &gotUser, &gotFunction));
    EXPECT_EQ(gotUser, &user);
    EXPECT_EQ(gotFunction, reinterpret_cast<void *>(&SlotFunction));
    // The user passed along is not kept: a null function empties the slot, and the next Get fails
    // and sets its user result to null.
    ASSERT_TRUE(LockedCallback_Set(&locked, &user, nullptr));
    EXPECT_FALSE(LockedCallback_Get(&locked, &gotUser, &gotFunction));
    EXPECT_EQ(gotUser, nullptr);
}

TEST_F(ClassDeathTest, SlotRefusesAUserWithBitZeroSet) {
    Callback slot{};
    // The alignment makes bytes + 1 certain to be odd. Such an address would collide with the
    // ownership mark in bit 0, and it is refused even when no ownership is asked for.
    alignas(8) char bytes[16];
    EXPECT_EXIT(Callback_Set(&slot, false, bytes + 1, reinterpret_cast<void *>(&SlotFunction)),
                ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(\\(reinterpret_cast<intptr_t>\\(user_ptr\\) & 1\\) == 0\\) Unaligned user "
                "pointer");
}

} // namespace
