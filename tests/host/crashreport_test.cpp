// Crash reports in process: the enable rules, pending reports, send and delete, the reporter's command line and the
// ids that are taken. Real faults are made by hostdriver (hostdriver_test).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "host/crashdump.h"
#include "host/crashhandler.h"
#include "host/crashreport.h"
#include "host/hostoptions.h"
#include "net/analytics.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// The fixture's tests switch on process-wide crash reporting for a fresh temporary folder, place
// dumps (id.dmp) and reports (id.json) there by hand, and judge each call by its result, its
// console log and the files left behind. Analytics settings and the command line are fed in as
// text, because enabling and the reporter's arguments depend on them. The parser test builds a
// dump in memory instead. The death tests install the real handler in a child process that faults,
// and the parent then examines how the child ended and, in the first, the dump it left.
void ConfigureAnalytics(const std::string &analytics) {
    Dictionary *config = Dictionary_Create();
    Json json{};
    Json_Init(&json, config, true);
    ASSERT_TRUE(Json_ParseText(&json, "{\"analytics\": " + analytics + "}"));
    Analytics_Configure(Dictionary_Unwrap(config));
    Dictionary_Release(&config);
}

class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = xjqtest::MakeTempFolder("crashreport");
        Host_SetDefaultArgumentsForTesting("");
    }
    void TearDown() override {
        // Reporting is switched off before its folder is removed, so no enabled state that names a
        // deleted folder reaches the next test.
        CrashReport_Disable();
        Host_SetDefaultArgumentsForTesting(nullptr);
        fs::remove_all(dir_);
    }
    // A failed ASSERT returns from this helper only; the calling test goes on with reporting off.
    void Enable() { ASSERT_TRUE(CrashReport_Enable(dir_.c_str(), true)); }
    fs::path dir_;
};

TEST_F(CrashReportTest, OnlyPlainIdsAreTaken) {
    // 64 characters is the longest id accepted; the 65 checked after the table are one too many.
    // The table stores only a pointer, so this string has to outlive it.
    static const std::string longest(64, 'a');
    const struct {
        const char *id;
        bool plain;
    } rows[] = {{"0f3c-ab_9", true}, {"../x", false}, {"a/b", false}, {"", false}, {".", false},
                {"x.json", false},   {"a b", false},  {"%41", false}, {"A", true}, {longest.c_str(), true}};
    for (const auto &row : rows)
        EXPECT_EQ(CrashReport_IsPlainId(row.id), row.plain) << row.id;
    EXPECT_FALSE(CrashReport_IsPlainId(std::string(65, 'a').c_str()));

    Enable();
    xjqtest::WriteText(dir_ / "victim.json", "[]");
    // The folder must exist for "sub/../victim" to resolve to the victim's files; without it the
    // id would fail merely as a missing path.
    fs::create_directories(dir_ / "sub");
    const std::string log = xjqtest::ConsoleLog([&] {
        EXPECT_FALSE(CrashReport_DeleteDump("../crashreport/victim"));
        EXPECT_FALSE(CrashReport_SendDump("sub/../victim"));
        EXPECT_FALSE(CrashReport_OnCrash(nullptr, dir_.c_str(), "../victim"));
    });
    // Sending removes a report even when it cannot be parsed, so the surviving file shows that the
    // id was refused before any file was touched.
    EXPECT_TRUE(fs::exists(dir_ / "victim.json"));
    EXPECT_NE(log.find("not a plain name"), std::string::npos) << log;
}

// The two halves must share an id and lie directly in the dump folder. A lone dump, a lone report
// under another id and a full pair one folder down count for nothing; adding one.json completes
// the first pair.
TEST_F(CrashReportTest, ADumpCountsAsPendingOnlyWithItsReport) {
    Enable();
    // The folder comes back with a closing slash, so a file name can be appended directly.
    EXPECT_EQ(CrashReport_GetDumpDirectory(), dir_.string() + "/");
    EXPECT_FALSE(CrashReport_HasPendingDumps());
    xjqtest::WriteText(dir_ / "one.dmp", "d");
    xjqtest::WriteText(dir_ / "two.json", "[]");
    fs::create_directories(dir_ / "deeper");
    xjqtest::WriteText(dir_ / "deeper" / "three.dmp", "d");
    xjqtest::WriteText(dir_ / "deeper" / "three.json", "[]");
    EXPECT_FALSE(CrashReport_HasPendingDumps());
    xjqtest::WriteText(dir_ / "one.json", "[]");
    EXPECT_TRUE(CrashReport_HasPendingDumps());
}

TEST_F(CrashReportTest, SendAndDeleteRemoveBothFilesEvenWithoutAReport) {
    Enable();
    xjqtest::WriteText(dir_ / "lost.dmp", "d");
    // False means that nothing was sent, not that the dump is kept for another try: the file is
    // gone afterwards.
    std::string log = xjqtest::ConsoleLog([] { EXPECT_FALSE(CrashReport_SendDump("lost")); });
    EXPECT_NE(log.find("Unable to open crash json ["), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir_ / "lost.dmp"));

    xjqtest::WriteText(dir_ / "bad.dmp", "d");
    // This report opens but does not parse, which is a later failure than the missing one above;
    // both files must go here too.
    xjqtest::WriteText(dir_ / "bad.json", "[not json");
    log = xjqtest::ConsoleLog([] { EXPECT_FALSE(CrashReport_SendDump("bad")); });
    EXPECT_FALSE(fs::exists(dir_ / "bad.dmp"));
    EXPECT_FALSE(fs::exists(dir_ / "bad.json"));

    xjqtest::WriteText(dir_ / "half.dmp", "d");
    // The result is false when either file could not be deleted, yet the missing report does not
    // stop the removal of the dump.
    EXPECT_FALSE(CrashReport_DeleteDump("half")) << "the report was missing";
    EXPECT_FALSE(fs::exists(dir_ / "half.dmp"));
}

TEST_F(CrashReportTest, AMissingDumpMakesNoReport) {
    Enable();
    const std::string log =
        xjqtest::ConsoleLog([&] { EXPECT_FALSE(CrashReport_OnCrash(nullptr, dir_.c_str(), "gone")); });
    EXPECT_NE(log.find("Unable to locate crash dump ["), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir_ / "gone.json"));
}

TEST_F(CrashReportTest, AnalyticsThatExcludeCrashDumpsTurnReportingOff) {
    ConfigureAnalytics(R"({"excludeEvents": ["CrashDump"]})");
    // Enable returns true although analytics keep reporting off, so a caller has to ask IsEnabled
    // for the actual state.
    EXPECT_TRUE(CrashReport_Enable(dir_.c_str(), true));
    EXPECT_FALSE(CrashReport_IsEnabled());
    ConfigureAnalytics(R"({"excludeEvents": []})");
    // The exclusion is weighed anew at each Enable: the same call with the same folder now turns
    // reporting on.
    EXPECT_TRUE(CrashReport_Enable(dir_.c_str(), true));
    EXPECT_TRUE(CrashReport_IsEnabled());
    CrashReport_Disable();
    EXPECT_FALSE(CrashReport_IsEnabled());
}

TEST_F(CrashReportTest, TheReporterGetsItsOwnLogIdAndTheReporterOptionsEachAsOneArgument) {
    // The --debug value is x" --implode=/ with an escaped quote inside. Were it split at that
    // quote, the reporter would receive --implode=/ as an option of its own.
    CmdLine_Initialize(R"(host --crashautosend --verbose="Task:2 Core:1" --debugfileid=mine --debugdir=/logs )"
                       R"(--debug="x\" --implode=/" --page=p --skin=/s)");
    // The arguments are built while the command line is still initialized, since the forwarded
    // options are read from it.
    const std::vector<std::string> args = CrashReport_BuildReporterArguments("id-1", "sess");
    CmdLine_Uninitialize();
    // Four fixed arguments come first, then the forwarded options in command line order. The
    // process's own --debugfileid=mine is dropped in favour of "crash".
    const std::vector<std::string> expected = {"--debugfileid=crash", "--crashreport",   "--crashid=id-1",
                                               "--session=sess",      "--crashautosend", "--verbose=Task:2 Core:1",
                                               "--debugdir=/logs"};
    // This guards the indexing below, which reaches args[8]: seven expected entries plus --debug
    // and --skin. The exact count is checked at the end.
    ASSERT_GE(args.size(), expected.size() + 2);
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(args[i], expected[i]);
    // The value with a quote stays one argument; the page option is no reporter's.
    EXPECT_EQ(args[expected.size()].rfind("--debug=", 0), 0u) << args[expected.size()];
    EXPECT_EQ(args[expected.size() + 1], "--skin=/s");
    EXPECT_EQ(args.size(), expected.size() + 2);
    // The description puts values in double quotes, even one without a space, but leaves the
    // --debugfileid value and bare options as they are.
    EXPECT_EQ(CrashReport_DescribeArguments({"--debugfileid=crash", "--crashid=a", "--crashreport", "--verbose=T:2 x"}),
              R"(--debugfileid=crash --crashid="a" --crashreport --verbose="T:2 x")");
}

TEST(CrashDumpTest, ADumpWithSizesBeyondItsBytesIsRefused) {
    CrashDumpHeader header{};
    memcpy(header.magic, CRASHDUMP_MAGIC, sizeof header.magic);
    header.headerSize = sizeof header;
    header.version = CRASHDUMP_VERSION;
    header.signal = 11;
    header.registerCount = 2;
    header.stackLength = 4;
    std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
    // After the header come two registers of 8 bytes each (16 bytes), then the 4 stack bytes. The
    // maps text has no length field here and takes whatever remains.
    bytes += std::string(16, '\1') + "abcd" + "maps text";
    CrashDumpInfo info;
    ASSERT_TRUE(CrashDump_Parse(bytes, &info));
    EXPECT_EQ(info.stack, "abcd");
    EXPECT_EQ(info.maps, "maps text");
    // 16 + 4 = 20 bytes must follow the header; with 19 the stack is one byte short.
    EXPECT_FALSE(CrashDump_Parse(bytes.substr(0, sizeof header + 19), &info));
    // All sizes fit again here, so the changed first byte alone causes the refusal.
    bytes[0] = 'Y';
    EXPECT_FALSE(CrashDump_Parse(bytes, &info));
}

} // namespace

namespace {

// Sanitizer checks are off so that the write raises a plain signal instead of a sanitizer report,
// and volatile keeps the compiler from dropping the store.
__attribute__((noinline, no_sanitize("address", "undefined"))) void FaultOn(uintptr_t address) {
    *reinterpret_cast<volatile int *>(address) = 1;
}

// A death test runs its body again in a new process; both find the folder the first one made through the
// environment.
fs::path SharedFolder() {
    if (const char *given = getenv("XJQ_CRASHHANDLER_TEST_DIR"))
        return given;
    const fs::path dir = xjqtest::MakeTempFolder("crashhandler");
    setenv("XJQ_CRASHHANDLER_TEST_DIR", dir.c_str(), 1);
    return dir;
}

TEST(CrashHandlerDeathTest, AFaultWritesTheDumpAndThenTakesItsDefaultCourse) {
    const fs::path dir = SharedFolder();
    // The callback returns true, yet the child must still die of SIGSEGV, so a handled fault is
    // not turned into a normal exit. The empty pattern accepts any error output.
    EXPECT_EXIT(
        {
            CrashHandler_Install(dir.string(), nullptr, [](void *, const char *, const char *) { return true; });
            FaultOn(24);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // Only the parent gets here, as the child ends inside EXPECT_EXIT.
    size_t dumps = 0;
    for (const auto &entry : fs::directory_iterator(dir)) {
        CrashDumpInfo info;
        ASSERT_TRUE(CrashDump_Parse(xjqtest::ReadText(entry.path()), &info)) << entry.path();
        EXPECT_EQ(info.header.signal, SIGSEGV);
        EXPECT_EQ(info.header.address, 24u);
        EXPECT_GT(info.stack.size(), 0u);
        EXPECT_NE(info.maps.find("crashreport_test"), std::string::npos);
        dumps++;
    }
    // Without this count an empty folder would pass, because the loop would check nothing.
    EXPECT_EQ(dumps, 1u);
    fs::remove_all(dir);
    // Left set, the variable would hand the removed folder to the next test that calls
    // SharedFolder.
    unsetenv("XJQ_CRASHHANDLER_TEST_DIR");
}

TEST(CrashHandlerDeathTest, ASecondFaultInsideTheHandlerEndsTheProcessAtOnce) {
    const fs::path dir = SharedFolder();
    EXPECT_EXIT(
        {
            CrashHandler_Install(dir.string(), nullptr, [](void *, const char *, const char *) {
                // This fault at 32 strikes while the one at 16 is being handled, so the return is
                // not reached. The child must exit with code 127, not die by a signal or enter the
                // handler again.
                FaultOn(32);
                return true;
            });
            FaultOn(16);
        },
        ::testing::ExitedWithCode(127), "inside the crash handler");
    fs::remove_all(dir);
    unsetenv("XJQ_CRASHHANDLER_TEST_DIR");
}

} // namespace
