// System queries: the classes read from a fixture root (tests/data/workflow/wmi/root) give exact values; the query
// reader's conditions and refusals; the value conversion; the time budget; and the "WMI" task through wf-run on this
// machine, whose operating-system caption is os-release's PRETTY_NAME.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/dictionary.h"
#include "support/testutil.h"
#include "workflow/taskfixture.h"
#include "workflow/tasks/wfrundoc.h"
#include "workflow/tasks/wmi.h"
#include "workflow/tasks/wmiprovider.h"

namespace {

// Points the provider at the fixture files before each test. Root and time budget are set through
// free functions with no object behind them, so they outlive a test unless they are put back.
class WmiFixtureTest : public ::testing::Test {
protected:
    void SetUp() override { WmiProvider_SetRoot((std::string(XJQ_TEST_DATA_DIR) + "/workflow/wmi/root").c_str()); }
    // Runs after a failed assertion too, so a test that stops with a zero budget does not pass it
    // on to the next one.
    void TearDown() override {
        WmiProvider_SetRoot(nullptr);
        Wmi_SetTimeBudget(-1);
    }
    // The query's objects as the test utilities describe a List, or "failed" and what it read.
    static std::string Query(const char *query, const char *server = nullptr) {
        // The caller owns the list: the query fills it, and it is described before it is released.
        Dictionary *list = Dictionary_Create();
        const bool ran = Wmi_Query(server, query, list);
        // The description follows the prefix directly, so a result of exactly "failed " also
        // proves that the failed query left no objects in the list.
        std::string text = (ran ? "" : "failed ") + xjqtest::DescribeDictionary(list);
        Dictionary_Release(&list);
        return text;
    }
};

// Compares whole objects, so a missing, extra or differently typed property shows up. The units
// differ between classes: TotalVisibleMemorySize 16384000 is in kilobytes, and 16384000 * 1024
// gives the 16777216000 bytes of TotalPhysicalMemory. Both are texts, while small numbers such as
// ThreadCount are integers.
TEST_F(WmiFixtureTest, ClassesReadTheSystemFiles) {
    struct Row {
        const char *query;
        const char *expected;
    } rows[] = {
        {"SELECT * FROM Win32_OperatingSystem",
         R"x(D{BuildNumber:S"6.1.0-test",Caption:S"Testix Linux 3 (tern)",CSName:S"fixturehost",)x"
         R"x(FreePhysicalMemory:S"8192000",LastBootUpTime:S"20231114221320.000000+000",)x"
         R"x(Manufacturer:S"Testix Linux",Name:S"Testix Linux 3 (tern)",NumberOfProcesses:I2,)x"
         R"(OSArchitecture:S"64-bit",OSType:I36,TotalVisibleMemorySize:S"16384000",Version:S"3"})"},
        {"select * from win32_computersystem",
         R"x(D{Domain:N,Manufacturer:S"Fixture Corp",Model:S"Model 7",Name:S"fixturehost",)x"
         R"x(NumberOfLogicalProcessors:I2,NumberOfProcessors:I1,SystemType:S"x64-based PC",)x"
         R"(TotalPhysicalMemory:S"16777216000"})"},
        {"SELECT * FROM Win32_Processor",
         R"x(D{AddressWidth:I64,DeviceID:S"CPU0",Manufacturer:S"GenuineTest",MaxClockSpeed:I3500,)x"
         R"(Name:S"Test CPU @ 2.00GHz",NumberOfCores:I2,NumberOfLogicalProcessors:I2})"},
        {"SELECT * FROM Win32_BIOS",
         R"x(D{BIOSVersion:L[S"1.2.3"],Manufacturer:S"Fixture BIOS Inc.",Name:S"1.2.3",)x"
         R"x(ReleaseDate:S"20220315000000.000000+000",SerialNumber:N,SMBIOSBIOSVersion:S"1.2.3",)x"
         R"(Version:S"1.2.3"})"},
        {"SELECT * FROM Win32_Process",
         R"x(D{CommandLine:S""/sbin/init" "--log level"",ExecutablePath:N,Name:S"init (x)",)x"
         R"x(ParentProcessId:I0,ProcessId:I1,ThreadCount:I1,WorkingSetSize:S"1048576"},D{CommandLine:N,)x"
         R"x(ExecutablePath:N,Name:S"kworker/0:1",ParentProcessId:I2,ProcessId:I42,ThreadCount:I4,)x"
         R"(WorkingSetSize:N})"},
        {"SELECT DeviceID, FileSystem, DriveType FROM Win32_LogicalDisk",
         R"x(D{DeviceID:S"/",DriveType:I3,FileSystem:S"ext4"},D{DeviceID:S"/home",DriveType:I3,)x"
         R"(FileSystem:S"xfs"},D{DeviceID:S"/media/cd",DriveType:I5,FileSystem:S"iso9660"})"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the query is
    // printed to tell which row it was.
    for (const Row &row : rows)
        EXPECT_EQ(Query(row.query), row.expected) << row.query;
}

// The fixture has two processes to tell apart: 1, "init (x)", with one thread and parent 0, and
// 42, "kworker/0:1", with four threads, parent 2 and no command line. An empty expected text means
// that the query ran and selected nothing; a refused one would give "failed ".
TEST_F(WmiFixtureTest, ConditionsSelectObjects) {
    // LIKE must cover the whole name, so 'init' does not match "init (x)". '[^k]%' matches names
    // that do not begin with k, and NOT turns that round to leave 42. WorkingSetSize > 999999
    // shows why a text is compared as a number: 1048576 is larger, but as a text it would sort
    // before "999999".
    struct Row {
        const char *query;
        const char *expected;
    } rows[] = {
        {"SELECT ProcessId FROM Win32_Process WHERE Name = 'INIT (X)'", "D{ProcessId:I1}"},
        {"SELECT ProcessId FROM Win32_Process WHERE Name LIKE 'kw%:_'", "D{ProcessId:I42}"},
        {"SELECT ProcessId FROM Win32_Process WHERE Name LIKE '[a-j]%'", "D{ProcessId:I1}"},
        {"SELECT ProcessId FROM Win32_Process WHERE Name LIKE '%%i%%T%(_)'", "D{ProcessId:I1}"},
        {"SELECT ProcessId FROM Win32_Process WHERE Name LIKE 'init'", ""},
        {"SELECT ProcessId FROM Win32_Process WHERE Name NOT LIKE '[^k]%'", "D{ProcessId:I42}"},
        {"SELECT ProcessId FROM Win32_Process WHERE ThreadCount > 1 AND NOT (ProcessId = 1 OR ParentProcessId = 0)",
         "D{ProcessId:I42}"},
        {"SELECT ProcessId FROM Win32_Process WHERE 2 <= ThreadCount", "D{ProcessId:I42}"},
        {"SELECT ProcessId FROM Win32_Process WHERE CommandLine IS NULL", "D{ProcessId:I42}"},
        {"SELECT ProcessId FROM Win32_Process WHERE WorkingSetSize IS NOT NULL", "D{ProcessId:I1}"},
        // 64-bit values are texts, compared as numbers with a number.
        {"SELECT ProcessId FROM Win32_Process WHERE WorkingSetSize > 999999", "D{ProcessId:I1}"},
        {"SELECT ProcessId FROM Win32_Process WHERE processid = 1 or processid = 42",
         "D{ProcessId:I1},D{ProcessId:I42}"},
        {R"(SELECT ProcessId FROM Win32_Process WHERE Name = "it's")", ""},
        {"SELECT ProcessId FROM Win32_Process WHERE Name <> 'init (x)' AND Name != 'kworker/0:1'", ""},
        {"SELECT Caption FROM Win32_OperatingSystem WHERE OSType = 36", R"x(D{Caption:S"Testix Linux 3 (tern)"})x"},
        // Any case and either slash name the local namespace.
        {"SELECT OSType FROM Win32_OperatingSystem", "D{OSType:I36}"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Query(row.query), row.expected) << row.query;
    // An empty server name counts as the local namespace, just like the null that Query passes by
    // default.
    for (const char *server : {"", "root\\cimv2", "ROOT/CIMV2"})
        EXPECT_EQ(Query("SELECT OSType FROM Win32_OperatingSystem", server), "D{OSType:I36}") << server;
}

TEST_F(WmiFixtureTest, QueriesThatCannotRunFail) {
    // The first nine break the grammar. The last three read well but name an unknown class or
    // property, and a property is checked in the condition as well as in the selected list.
    const char *queries[] = {
        "SELECT FROM Win32_Process",
        "SELECT * Win32_Process",
        "SELECT * FROM Win32_Process WHERE",
        "SELECT * FROM Win32_Process WHERE Name = 'open",
        "SELECT * FROM Win32_Process WHERE (Name = 'a'",
        "SELECT * FROM Win32_Process WHERE Name LIKE 5",
        "SELECT * FROM Win32_Process WHERE Name IS 'a'",
        "SELECT * FROM Win32_Process WHERE Name ~ 'a'",
        "SELECT * FROM Win32_Process extra",
        "SELECT * FROM Win32_Nothing",
        "SELECT NoSuchProperty FROM Win32_Process",
        "SELECT Name FROM Win32_Process WHERE NoSuchProperty = 1",
    };
    for (const char *query : queries)
        EXPECT_EQ(Query(query), "failed ") << query;
    // Another machine is refused even with the right namespace, and so is another namespace on
    // this machine.
    for (const char *server : {"\\\\other\\root\\cimv2", "root\\default"})
        EXPECT_EQ(Query("SELECT OSType FROM Win32_OperatingSystem", server), "failed ") << server;
    // A deeply nested condition is refused, not a stack overflow.
    std::string deep = "SELECT * FROM Win32_Process WHERE ";
    // The parentheses are never closed, so the text could not run in any case. What counts is that
    // the reader comes back with a refusal at this depth instead of recursing 10000 levels.
    for (int i = 0; i < 10000; i++)
        deep += "(";
    EXPECT_EQ(Query(deep.c_str()), "failed ");
}

// Runs the same query with and without a budget, so the time limit is the one thing that can
// explain the different results.
TEST_F(WmiFixtureTest, AnOverrunOfTheTimeBudgetFailsTheQuery) {
    // A budget of zero is already spent when the query starts, so the test needs neither a slow
    // query nor a sleep.
    Wmi_SetTimeBudget(0);
    EXPECT_EQ(Query("SELECT ProcessId FROM Win32_Process"), "failed ");
    // Put back here and not left to TearDown, because the second query has to run without the
    // limit.
    Wmi_SetTimeBudget(-1);
    EXPECT_EQ(Query("SELECT ProcessId FROM Win32_Process"), "D{ProcessId:I1},D{ProcessId:I42}");
}

// Builds a value by hand, without a provider. Integer and boolean kinds carry their raw pattern in
// bits, real kinds use real and strings use text; the fields a kind does not use keep their
// defaults. The type may include the array flag, and then the caller fills elements.
WmiValue Scalar(uint16_t type, uint64_t bits, double real = 0, const char *text = "") {
    WmiValue value;
    value.type = type;
    value.bits = bits;
    value.real = real;
    value.text = text;
    return value;
}

// Pins how raw bits become numbers. The 16-bit and 32-bit kinds come out signed even when their
// type is unsigned: UI2 0x8000 is 32768 - 65536 = -32768. The 8-bit kinds come out unsigned, so I1
// 0xFF is 255. A boolean is true for 2 as well as for 1. Null is stored as a null value, whereas
// Empty, Date and Unknown add no property.
TEST(WmiValues, KindsConvertByTheTable) {
    struct Row {
        WmiValue value;
        const char *expected; // "" when the property is left out
    } rows[] = {
        {Scalar(WmiValue_Null, 0), "N"},
        {Scalar(WmiValue_I2, 0xFFFF), "I-1"},
        {Scalar(WmiValue_UI2, 0x8000), "I-32768"},
        {Scalar(WmiValue_I4, 0xFFFFFFFF), "I-1"},
        {Scalar(WmiValue_UI4, 0x80000000), "I-2147483648"},
        {Scalar(WmiValue_I1, 0xFF), "I255"},
        {Scalar(WmiValue_UI1, 0x80), "I128"},
        {Scalar(WmiValue_I8, 0x8000000000000000), "I-9223372036854775808"},
        {Scalar(WmiValue_UI8, 12345678901234), "I12345678901234"},
        {Scalar(WmiValue_R4, 0, 0.5), "F0.5"},
        {Scalar(WmiValue_R8, 0, -2.25), "F-2.25"},
        {Scalar(WmiValue_BStr, 0, 0, "café"), R"(S"café")"},
        {Scalar(WmiValue_Bool, 2), "Btrue"},
        {Scalar(WmiValue_Bool, 0), "Bfalse"},
        {Scalar(WmiValue_Empty, 0), ""},
        {Scalar(WmiValue_Date, 0, 45000.5), ""},
        {Scalar(WmiValue_Unknown, 0), ""},
    };
    // A new dictionary for each row keeps the description down to the one property under test.
    for (const Row &row : rows) {
        Dictionary *object = Dictionary_Create();
        // The return value tells whether a property was added, so it has to agree with the
        // dictionary's content checked next.
        EXPECT_EQ(Wmi_AddValue(object, "p", row.value), row.expected[0] != '\0') << row.expected;
        EXPECT_EQ(xjqtest::DescribeDictionary(object), row.expected[0] != '\0' ? std::string("p:") + row.expected : "")
            << row.expected;
        Dictionary_Release(&object);
    }

    // Arrays: every element up to the last, each converted as a single value of the element type.
    WmiValue texts = Scalar(WmiValue_Array | WmiValue_BStr, 0);
    WmiValue reals = Scalar(WmiValue_Array | WmiValue_R8, 0);
    // Holds one element, so that its refusal below comes from the element type and not from an
    // empty array.
    WmiValue dates = Scalar(WmiValue_Array | WmiValue_Date, 0);
    for (const char *text : {"a", "b", "last"})
        texts.elements.push_back(Scalar(WmiValue_BStr, 0, 0, text));
    for (double real : {1.5, -0.25})
        reals.elements.push_back(Scalar(WmiValue_R8, 0, real));
    dates.elements.push_back(Scalar(WmiValue_Date, 0, 1));
    // All three arrays go into one dictionary, so the final description also shows that the
    // refused one left no "dates" key behind.
    Dictionary *object = Dictionary_Create();
    EXPECT_TRUE(Wmi_AddValue(object, "texts", texts));
    EXPECT_TRUE(Wmi_AddValue(object, "reals", reals));
    EXPECT_FALSE(Wmi_AddValue(object, "dates", dates));
    EXPECT_EQ(xjqtest::DescribeDictionary(object), R"(texts:L[S"a",S"b",S"last"],reals:L[F1.5,F-0.25])");
    Dictionary_Release(&object);
}

// ---- The task through wf-run, on this machine --------------------------------------------------------------------

class WmiTaskTest : public ::testing::Test {
protected:
    // Runs "start" (and "matched"/"notMatched" outcomes that log) through wf-run, logging into the folder; the summary.
    std::string Run(const std::string &start) {
        // The text of "start" goes in unchanged and may bring further tasks on lines of its own,
        // as the Macro case does with "q". Tasks m and n each log their own name, so the summary
        // shows which outcome was taken.
        xjqtest::WriteText(folder / "doc.yaml", "start: " + start +
                                                    "\nm: {type: Log, message: m}\nn: {type: Log, message: n}\n"
                                                    "load: {type: Status}\nunload: {type: Status}\n");
        // A test may call Run several times in the same folder. Removing the old log makes Log()
        // speak for the latest run alone; a missing file is no error here.
        std::filesystem::remove(folder / "wf.log");
        return tasktest::RunWorkflowFile(folder / "doc.yaml", "",
                                         "--debug --debugdir=" + folder.Path().string() + " --logname=wf.log");
    }
    // Returns an empty text when the run wrote no log, so that the search in the test fails with a
    // message.
    std::string Log() const {
        return std::filesystem::exists(folder / "wf.log") ? xjqtest::ReadText(folder / "wf.log") : "";
    }
    // os-release's PRETTY_NAME, as python3 reads it.
    static std::string PrettyName() {
        // Python's own reader gives a second opinion on the same file. Without end='' the output
        // would carry a line break and never match the caption.
        return xjqtest::CommandOutput("/usr/bin/python3 -c \"import platform; "
                                      "print(platform.freedesktop_os_release()['PRETTY_NAME'], end='')\"");
    }

    xjqtest::TempFolder folder{"wmitask"};
};

// wf-run is a process of its own, so the fixture root does not apply and the expected text has to
// be built from this machine's name.
TEST_F(WmiTaskTest, TheOperatingSystemsCaptionIsOsReleasesPrettyName) {
    const std::string name = PrettyName();
    // Stops here if the name could not be read, as the comparisons below would mean nothing.
    ASSERT_FALSE(name.empty());
    // One line per task: what "start" published, then the m that "matched" ran, then the exit
    // code.
    const std::string expected = "start items=[{'Caption': '" + name + "'}] itemCount=1\nm\nrc=0\n";
    EXPECT_EQ(Run("{type: WMI, query: 'SELECT Caption FROM Win32_OperatingSystem', matched: m, notMatched: n}"),
              expected);
    // "key" keeps one property, "keys" (expanded) several; "server" names the same local namespace either way.
    EXPECT_EQ(Run("{type: WMI, query: 'SELECT * FROM Win32_OperatingSystem', key: Caption, server: 'ROOT/cimv2', "
                  "matched: m, notMatched: n}"),
              expected);
    // The macro publishes which=Caption before q starts, so '{which}' becomes the key Caption.
    // OSType stays a number in the published item.
    EXPECT_EQ(Run("{type: Macro, keyValuePairs: {which: Caption}, success: q}\n"
                  "q: {type: WMI, query: 'SELECT * FROM Win32_OperatingSystem WHERE OSType = 36', "
                  "keys: ['{which}', OSType], matched: m, notMatched: n}"),
              "start which=Caption\nq items=[{'Caption': '" + name + "', 'OSType': 36}] itemCount=1\nm\nrc=0\n");
}

// A query that finds nothing and one that cannot run look the same from outside: an empty list,
// notMatched and exit code 0. A task without a query is different: it ends with an error, runs
// neither outcome, and wf-run returns 1.
TEST_F(WmiTaskTest, NothingToShowRunsNotMatched) {
    struct Row {
        const char *start;
        const char *expected;
    } rows[] = {
        {"{type: WMI, query: 'SELECT * FROM Win32_Process WHERE ProcessId < 0', matched: m, notMatched: n}",
         "start items=[] itemCount=0\nn\nrc=0\n"},
        // Objects emptied by "keys" stay in "items", but do not match.
        {"{type: WMI, query: 'SELECT * FROM Win32_OperatingSystem', keys: [NoSuchKey], matched: m, notMatched: n}",
         "start items=[{}] itemCount=1\nn\nrc=0\n"},
        {"{type: WMI, query: 'SELECT * FROM', matched: m, notMatched: n}", "start items=[] itemCount=0\nn\nrc=0\n"},
        {"{type: WMI, matched: m, notMatched: n}", "start!Task_Error_MissingArg\nrc=1\n"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Run(row.start), row.expected) << row.start;
    // A failed query says why.
    EXPECT_EQ(Run("{type: WMI, query: 'SELECT * FROM Win32_BIOS', server: '\\\\far\\root\\cimv2', "
                  "matched: m, notMatched: n}"),
              "start items=[] itemCount=0\nn\nrc=0\n");
    // The published result does not tell a refused server from an empty answer, so the reason has
    // to be looked up in the log. YAML leaves backslashes alone in single quotes, so the server
    // appears there as it was written.
    EXPECT_NE(Log().find(R"(Only this machine's namespace root\cimv2 can be queried (\\far\root\cimv2))"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Run("{type: WMI, query: 'SELECT * FROM', notMatched: n}"), "start items=[] itemCount=0\nn\nrc=0\n");
    // Reads the log of the run just above, since Run removed the one about the refused server.
    EXPECT_NE(Log().find("Query does not read: class name expected (SELECT * FROM)"), std::string::npos) << Log();
}

} // namespace
