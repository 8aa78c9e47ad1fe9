// SkinFileExtract: a skin file copied to disk and into memory in queued steps with its Start and Complete
// notifications, the buffer read back as Base64, a source the skin does not have, a longer old target cut to the
// source's length, and the task type "SkinFileExtract" registered with a real workflow and run in it.
#include "skin/skinfileextract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "skin/skinfile.h"
#include "skin/skininterop.h"
#include "support/centertest.h"
#include "support/fakeclock.h"
#include "support/testutil.h"
#include "workflow/tasks/workflowfixture.h"
#include "workflow/workflow.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kSourceSize = 40000;

// Byte i is 7i + i/251 modulo 256. The first term alone repeats every 256 bytes; the second shifts
// it by one every 251, so a block copied twice or out of order no longer matches. Byte 0 is 0,
// byte 256 is 1 and byte 4096 is 16.
std::string SourceBytes() {
    std::string bytes(kSourceSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// A folder store holding "big.bin" (40000 bytes) and "small.txt"; loaded for the test's life.
class SkinStoreFolder {
public:
    // The skin lies one level below dir, so tests can put their targets beside it without adding
    // files to the store. Both files are written before the load.
    SkinStoreFolder() : dir(xjqtest::MakeTempFolder("skinextract")) {
        fs::create_directories(dir / "skin" / "docs");
        xjqtest::WriteText(dir / "skin" / "docs" / "big.bin", SourceBytes());
        xjqtest::WriteText(dir / "skin" / "small.txt", "small");
        EXPECT_TRUE(SkinFile_LoadStore((dir / "skin").c_str()));
    }
    // Unloads before deleting, so the store is not left loaded over a folder that is gone.
    ~SkinStoreFolder() {
        SkinFile_UnloadStore();
        fs::remove_all(dir);
    }
    fs::path dir;
};

// The SkinFileExtract notifications of one extractor as "Start" and "Complete:true|false".
struct EventLog {
    // Instance id of the extractor to follow. It has to be set before the start, or the
    // notifications would not match and would be dropped.
    std::string target;
    std::vector<std::string> events;

    static bool Record(void *user, const char *sender, const char *notification, const char *target,
                       Dictionary *info) {
        EventLog *log = static_cast<EventLog *>(user);
        if (strcmp(sender, "SkinFileExtract") != 0 || log->target != target)
            return true;
        std::string line = notification;
        bool successful = false;
        // The suffix is added when the info carries a "successful" value; without one the bare
        // name is logged, which gives "Start".
        if (info != nullptr && Dictionary_GetBooleanByKey(info, "successful", &successful))
            line += successful ? ":true" : ":false";
        log->events.push_back(line);
        return true;
    }
};

class SkinFileExtractTest : public ::testing::Test {
protected:
    // The observer names no sender or notification, so Record does the filtering. TearDown passes
    // the same four arguments to take it off again.
    void SetUp() override { NotificationCenter_AddObserver(nullptr, nullptr, &log, EventLog::Record); }
    void TearDown() override {
        NotificationCenter_RemoveObserver(nullptr, nullptr, &log, EventLog::Record);
        SkinFileExtract_Release(&extract);
    }
    // Makes an extractor of the source and target, starts it and runs the main thread until it is done.
    void Extract(const char *source, const std::string &target) {
        // The id exists once the extractor is created, and the log needs it before the start; both
        // names are set before the start too.
        extract = SkinFileExtract_Create();
        log.target = Class_ConvertToInstanceId(extract);
        SkinFileExtract_SetFilename(extract, source);
        SkinFileExtract_SetOutputFilename(extract, target.c_str());
        SkinFileExtract_Start(extract);
        EXPECT_TRUE(xjqtest::PumpNotificationsUntil([this] { return SkinFileExtract_IsDone(extract); }));
        // Extra rounds after the extractor is done let notifications still in the queue reach the
        // log, so a second Complete would show in the exact event lists.
        xjqtest::PumpNotificationRounds(5);
    }

    // Declared first, so the notification center is set up before the store is loaded and outlives
    // it when the fixture is destroyed.
    xjqtest::NotificationScope center;
    SkinStoreFolder store;
    SkinFileExtract *extract = nullptr;
    EventLog log;
};

TEST_F(SkinFileExtractTest, ToDiskWritesTheWholeFileAndCompletesOnce) {
    // Neither "out" nor "nested" exists yet: the extractor has to create the folders on the way to
    // its target.
    const fs::path target = store.dir / "out" / "nested" / "big.bin";
    Extract("docs/big.bin", target.string());
    EXPECT_TRUE(SkinFileExtract_IsSuccessful(extract));
    EXPECT_EQ(xjqtest::ReadText(target), SourceBytes());
    EXPECT_EQ(log.events, (std::vector<std::string>{"Start", "Complete:true"}));
}

TEST_F(SkinFileExtractTest, ALongerOldTargetEndsAtTheSourcesLength) {
    const fs::path target = store.dir / "old.txt";
    // The old file has 100 bytes and the source 5. Overwriting without cutting would leave "small"
    // followed by 95 x's.
    xjqtest::WriteText(target, std::string(100, 'x'));
    Extract("small.txt", target.string());
    EXPECT_TRUE(SkinFileExtract_IsSuccessful(extract));
    EXPECT_EQ(xjqtest::ReadText(target), "small");
}

// Kept outside the fixture because the sleep function that counts here captures nothing.
int gSleeps = 0;

TEST_F(SkinFileExtractTest, ALockedTargetIsRetriedFromTheQueueWithoutWaitingOnTheMainThread) {
    const fs::path target = store.dir / "locked.txt";
    xjqtest::WriteText(target, "locked old content");
    File *holder = File_Create();
    ASSERT_TRUE(File_Open(holder, target.c_str(), FileMode_Read)); // others may neither read nor write
    // The clock moves when the test advances it, so the test decides when a retry falls due.
    xjqtest::FakeClock clock(100);
    const FileSleepFunction previous = File_SetSleepFunction([](uint32_t) { ++gSleeps; });

    // The steps of Extract are repeated by hand, since Extract pumps until the extractor is done
    // and that cannot happen while holder has the file open.
    extract = SkinFileExtract_Create();
    log.target = Class_ConvertToInstanceId(extract);
    SkinFileExtract_SetFilename(extract, "small.txt");
    SkinFileExtract_SetOutputFilename(extract, target.c_str());
    SkinFileExtract_Start(extract);
    xjqtest::PumpNotificationRounds(20);
    EXPECT_FALSE(SkinFileExtract_IsDone(extract));
    EXPECT_EQ(gSleeps, 0);
    // The old text must survive the failed attempts: the target may not be emptied before it could
    // be opened.
    EXPECT_EQ(xjqtest::ReadText(target), "locked old content");

    File_Release(&holder);
    // The file is free by now, but the retry still waits for its time; moving the clock by 1.5
    // makes it due.
    clock.Advance(1.5);
    EXPECT_TRUE(xjqtest::PumpNotificationsUntil([this] { return SkinFileExtract_IsDone(extract); }));
    EXPECT_TRUE(SkinFileExtract_IsSuccessful(extract));
    EXPECT_EQ(xjqtest::ReadText(target), "small");
    EXPECT_EQ(gSleeps, 0);
    File_SetSleepFunction(previous);
}

TEST_F(SkinFileExtractTest, IntoMemoryKeepsTheWholeFileForTheBufferReads) {
    // An empty target selects extraction into memory.
    Extract("docs/big.bin", "");
    EXPECT_TRUE(SkinFileExtract_IsSuccessful(extract));
    EXPECT_EQ(SkinFileExtract_GetBufferSize(extract), static_cast<int64_t>(kSourceSize));
    EXPECT_EQ(log.events, (std::vector<std::string>{"Start", "Complete:true"}));

    // The script methods: whole reads, the last byte clipped, and Null outside the buffer.
    struct Row {
        const char *call;
        // The complete JSON answer, compared as text.
        std::string answer;
    };
    const std::string bytes = SourceBytes();
    // Offset 39999 with length 10 has one byte left to give, 88, which encodes as "WA==". The
    // first three bytes, 0, 7 and 14, encode as "AAcO". Offset 40000 is the first one past the end
    // and gives null, not an error.
    const Row rows[] = {
        {R"({"method":"getBuffer","offset":39999,"length":10})", "{\"returnValue\":\"" +
                                                                      Base64_Encode(bytes.substr(39999)) + "\"}"},
        {R"({"method":"getBuffer","offset":0,"length":3})", "{\"returnValue\":\"" + Base64_Encode(bytes.substr(0, 3)) +
                                                               "\"}"},
        {R"({"method":"getBuffer","offset":40000,"length":10})", "{\"returnValue\":null}"},
        {R"({"method":"getBuffer","offset":-1,"length":10})", "{\"returnValue\":null}"},
        {R"({"method":"getBufferSize"})", "{\"returnValue\":40000}"},
        {R"({"method":"getFilename"})", "{\"returnValue\":\"docs/big.bin\"}"},
    };
    ASSERT_TRUE(Interop_Init());
    InteropLibrary *library = SkinInterop_RegisterLibrary();
    ASSERT_NE(library, nullptr);
    std::string id;
    ASSERT_TRUE(Interop_NewInstance("XJQ.SkinFileExtract", &id, nullptr, nullptr, nullptr));
    // The script instance is an extractor of its own: run the same extraction through its methods.
    for (const char *call : {R"({"method":"setFilename","filename":"docs/big.bin"})", R"({"method":"start"})"}) {
        std::ostringstream out;
        EXPECT_TRUE(Interop_InvokeJson(id.c_str(), call, &out)) << call;
    }
    // The test holds an id and no extractor to ask whether it is done, so a fixed number of rounds
    // has to carry the extraction through before the buffer is read.
    xjqtest::PumpNotificationRounds(20);
    for (const Row &row : rows) {
        std::ostringstream out;
        EXPECT_TRUE(Interop_InvokeJson(id.c_str(), row.call, &out)) << row.call;
        EXPECT_EQ(out.str(), row.answer) << row.call;
    }
    std::ostringstream out;
    // A missing length makes the call itself fail, unlike an offset outside the buffer, which
    // succeeds with null.
    EXPECT_FALSE(Interop_InvokeJson(id.c_str(), R"({"method":"getBuffer","offset":0})", &out));
    Interop_Uninit();
}

TEST_F(SkinFileExtractTest, ASourceTheSkinLacksStartsAndFails) {
    const std::string lines = xjqtest::ConsoleLog([&] { Extract("docs/missing.bin", (store.dir / "m.bin").string()); });
    EXPECT_FALSE(SkinFileExtract_IsSuccessful(extract));
    // A failed extraction still sends both notifications, so an observer waiting for Complete is
    // not left hanging.
    EXPECT_EQ(log.events, (std::vector<std::string>{"Start", "Complete:false"}));
    EXPECT_NE(lines.find("Unable to extract skin file (docs/missing.bin)"), std::string::npos) << lines;
    EXPECT_FALSE(fs::exists(store.dir / "m.bin"));
}

// ---- The task type in a real workflow ----

class SkinFileExtractTaskTest : public tasktest::WorkflowTaskTest {
protected:
    void SetUp() override {
        WorkflowTaskTest::SetUp();
        store = std::make_unique<SkinStoreFolder>();
        SkinInterop_Load();
        // Fired after SkinInterop_Load, so that the skin's handler is there to add its task type
        // to this workflow.
        Workflow_FireRegisterTaskHandlers(workflow);
    }
    void TearDown() override {
        SkinInterop_Unload();
        store.reset();
        WorkflowTaskTest::TearDown();
    }
    // A pointer, so that the store is loaded after the base SetUp and unloaded before the base
    // TearDown; a plain member would live from construction to destruction of the fixture.
    std::unique_ptr<SkinStoreFolder> store;
};

TEST_F(SkinFileExtractTaskTest, WritesTheFileIntoAFolderUnderTheSourcesName) {
    const fs::path folder = store->dir / "target";
    // The folder must exist beforehand: that is what makes outputPath a place to put "big.bin" in,
    // without the source's "docs" part.
    fs::create_directories(folder);
    Load(R"({"extract": {"type": "SkinFileExtract", "path": "docs/big.bin", "outputPath": ")" + folder.string() +
         R"("}})");
    EXPECT_EQ(Run("extract"), "extract\n") << DumpLog();
    EXPECT_EQ(xjqtest::ReadText(folder / "big.bin"), SourceBytes());
}

TEST_F(SkinFileExtractTaskTest, FailuresAndTheUnregisteredType) {
    const std::string out = (store->dir / "x.bin").string();
    Load(R"({"missingSource": {"type": "SkinFileExtract", "path": "nothing.bin", "outputPath": ")" + out + R"("},
             "noOutput": {"type": "SkinFileExtract", "path": "small.txt"}})");
    // Run appends "!" and the error name to a failed task; a task that succeeds leaves just its
    // name.
    EXPECT_EQ(Run("missingSource"), "missingSource!Platform_Error_AccessInvalid\n");
    EXPECT_EQ(Run("noOutput"), "noOutput!Task_Error_MissingArg\n");
    EXPECT_EQ(CountLog("\"outputPath\" argument not defined"), 1u) << DumpLog();

    // Unregistered, the workflow has the type no more.
    const TaskTypeDef *row = nullptr;
    // Found first, so that the later miss proves the removal and not a type that was never there.
    EXPECT_TRUE(Workflow_FindTaskType(workflow, "SkinFileExtract", &row));
    Workflow_FireUnregisterTaskHandlers(workflow);
    EXPECT_FALSE(Workflow_FindTaskType(workflow, "SkinFileExtract", &row));
}

} // namespace
