// Core start-up and its utilities: option flags, the log folder and header, exit codes, the date, duration and hex
// texts, and the coredriver run from outside for the log file, the leak report and the credits.
#include "core/clocks.h"
#include "core/core.h"

#include "core/cmdline.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/random.h"
#include "core/str.h"

#include "support/testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a missing log
// fails the caller's comparison instead of throwing.
std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the date in the form used in log file names: 12/13/2026 becomes 12.13.2026.
std::string TodayUtc() {
    std::string day;
    Time_Format(Time_GetWallClock(), TIME_FORMAT_MONTH | TIME_FORMAT_DAY | TIME_FORMAT_YEAR, &day);
    for (char &c : day)
        c = c == '/' ? '.' : c;
    return day;
}

// Each test gets a fresh folder that serves as HOME and holds the XDG folders, removed afterwards. Folder values
// are read from the environment on each call, so a test's values hold for that test. A death test's child runs the
// test again in a new process: it finds the parent's folder in the environment and leaves it to the parent.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char *shared = getenv(kHomeVariable); shared != nullptr && *shared != '\0') {
            m_home = shared;
        } else {
            // mkdtemp replaces the X characters in place, so this must be a writable array and not
            // a pointer to a literal.
            char pattern[] = "/tmp/xjq-core-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            m_home = pattern;
            m_owner = true;
            // Set as soon as the folder exists, so that a death test's child finds it and does not
            // create one of its own.
            setenv(kHomeVariable, pattern, 1);
        }
        setenv("HOME", m_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_home / "state").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_home / "cache").c_str(), 1);
        setenv("TZ", "UTC", 1);
        // The logger is shared by the whole process, so a level set by an earlier test would
        // otherwise still apply here.
        Log_SetLevel(Log_Get(), LOG_LEVEL_RAW);
    }
    // Command line, flags, logger and exit code are process-wide and go back to their neutral
    // state for the next test. The log file is closed before its folder is removed. Just the
    // process that created the folder removes it, and it clears the variable so that the next test
    // gets a new folder.
    void TearDown() override {
        if (m_cmdline)
            CmdLine_Uninitialize();
        Debug_SetFlags(0);
        Log_CloseFile(Log_Get());
        Log_Init(Log_Get(), "", "", LOG_LEVEL_RAW);
        Core_SetExitCode(0);
        if (m_owner) {
            unsetenv(kHomeVariable);
            fs::remove_all(m_home);
        }
    }
    // Leaves the release to TearDown. A test that needs several command lines in turn calls
    // CmdLine_Initialize itself and releases each one before the next.
    void CommandLine(const std::string &text) {
        CmdLine_Initialize(text.c_str());
        m_cmdline = true;
    }

    static constexpr const char *kHomeVariable = "XJQ_CORE_TEST_HOME";
    fs::path m_home;
    // True in the process that created the folder, false in a child that took it over from the
    // environment.
    bool m_owner = false;
    bool m_cmdline = false;
};

// ---- Options ----

TEST(CoreOptions, OptionsGiveTheFlagWord) {
    // Some options bring other flags along: --perday gives 0x8A and --perprocess 0x20A, both with
    // 0x8 and 0x2 beside their own bit. With --memorytracking present, --memorycrt loses its bit
    // 0x80000 whatever the order. Longer names and other letter case, as in --debugfileid and
    // --Debug, set nothing.
    const std::pair<const char *, uint32_t> cases[] = {
        {"", 0},
        {"prog --debug", 0x2},
        {"prog --debugfile", 0x40002},
        {"prog --debugthread", 0x102},
        {"prog --perday", 0x8A},
        {"prog --perprocess", 0x20A},
        {"prog --window", 0x1},
        {"prog --window --debug", 0x3},
        {"prog --memorytracking", 0x20000},
        {"prog --memorycrt", 0x80000},
        {"prog --memorycrt --memorytracking", 0x20000},
        {"prog --cmdline --commit --append --memorytest --memoryreport", 0x10 | 0x10000 | 0x8 | 0x4000 | 0x400},
        {"prog --debugfileid=x --verbose=a --Debug", 0},
    };
    for (const auto &[text, flags] : cases)
        EXPECT_EQ(Debug_ParseOptions(text), flags) << text;
}

TEST(CoreOptions, DebugValueSetsTheLoggerLevel) {
    Log_SetLevel(Log_Get(), LOG_LEVEL_RAW);
    EXPECT_EQ(Debug_ParseOptions("--debug=INFO"), DEBUG_FLAG_FILE);
    EXPECT_EQ(Log_GetLevel(Log_Get()), LOG_LEVEL_INFO);
    // A level name that is not known sets ERROR; it does not leave the INFO from the call before.
    Debug_ParseOptions("--debug=loudest");
    EXPECT_EQ(Log_GetLevel(Log_Get()), LOG_LEVEL_ERROR);
    // Puts the shared logger back, since this test has no fixture to do it.
    Log_SetLevel(Log_Get(), LOG_LEVEL_RAW);
}

TEST(CoreDeath, StartAndStopAreAsserted) {
    EXPECT_EXIT(
        {
            Core_Init("a.log", nullptr, 0);
            Core_Init("a.log", nullptr, 0);
        },
        ::testing::ExitedWithCode(1),
        "ABORT - Assertion failed \\(g_core.main_thread_id == 0\\) Core already initialized \\(.*core.cpp:[0-9]+\\)");
    EXPECT_EXIT(Core_Uninit(), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(g_core.main_thread_id != 0\\) Debug already uninitialized");
    // Per-process logging without append is refused. The option parser avoids this by setting 0x8
    // together with the per-process flag.
    EXPECT_EXIT(Debug_SetFlags(DEBUG_FLAG_PER_PROCESS | DEBUG_FLAG_FILE), ::testing::ExitedWithCode(1),
                "ABORT - Process logging requires append to be on");
}

// ---- Start-up ----

TEST_F(CoreTest, HeaderLinesOpenTheLog) {
    const fs::path folder = m_home / "logs";
    CommandLine("prog --debug=WARNING --debugdir=" + folder.string() + " --auth-token=s3cr3t \"--API_KEY=a b\"");
    // Null means the stored command line, so that has to be set up first. Parsing also sets the
    // logger's level, which is why the header below reads WARNING.
    const uint32_t flags = Debug_ParseOptions(nullptr);
    ASSERT_TRUE(Core_Init("run.log", "9.8.7", flags));
    EXPECT_EQ(Core_GetProcessId(), Platform_GetProcessId());
    // A child made by fork is told its own id, not the one the parent started with.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child leaves through _exit, so it neither continues with the test and its TearDown nor
    // flushes output buffers copied from the parent. Its exit code carries the result of the
    // comparison.
    if (child == 0)
        _exit(Core_GetProcessId() == static_cast<uint32_t>(getpid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was told its parent's id";
    EXPECT_EQ(Core_Uninit(), 0);

    const std::string text = ReadFile(folder / "run.log");
    // The pattern is anchored at both ends, so no other line may stand in the log. The values of
    // --auth-token and --API_KEY must appear as three stars; for the quoted option the mask covers
    // the blank in the value and the closing quote stays.
    const std::string expected = "^[^ ]+ Log Level: WARNING\n"
                                 "[^ ]+ Log Filename: " +
                                 (folder / "run.log").string() +
                                 "\n"
                                 "[^ ]+ Version: 9.8.7\n"
                                 "[^ ]+ Command Line: prog --debug=WARNING --debugdir=" +
                                 folder.string() + " --auth-token=\\*\\*\\* \"--API_KEY=\\*\\*\\*\"\n$";
    EXPECT_THAT(text, ::testing::ContainsRegex(expected)) << text;
}

// One start of the core: its command line, the log name handed to Core_Init and the flags added to
// DEBUG_FLAG_FILE.
struct FolderCase {
    const char *options;
    const char *logName;
    uint32_t extraFlags;
    const char *expected; // relative to the test's home folder
};

TEST_F(CoreTest, LogFolderFollowsTheNameTheOptionsAndTheDesktop) {
    const std::string home = m_home.string();
    // A relative folder in the log name is dropped, so sub/dir/y.log becomes d3/y.log. An absolute
    // name, a name that starts with {userAppData} and the desktop flag each win over --debugdir.
    // An empty name becomes debug.log. The placeholder stands for the XDG data folder with its
    // slash, so {userAppData}logs is data/logs.
    const FolderCase cases[] = {
        {"--debugdir=~/d1", "x.log", 0, "d1/x.log"},
        {"--debugdir=~/d2", "", 0, "d2/debug.log"},
        {"--debugdir=~/d3", "sub/dir/y.log", 0, "d3/y.log"},
        {"--debugdir=~/d4", "ABSOLUTE/z.log", 0, "abs/z.log"},
        {"--debugdir=~/d5", "w.log", DEBUG_FLAG_DESKTOP, "Desktop/w.log"},
        {"--debugdir={userAppData}logs", "v.log", 0, "data/logs/v.log"},
        {"--debugdir=~/d6", "{userAppData}u.log", 0, "data/u.log"},
    };
    for (const FolderCase &c : cases) {
        std::string logName = c.logName;
        // The table's literals cannot hold the folder made at run time, so the eight letters of
        // ABSOLUTE are replaced here: ABSOLUTE/z.log becomes abs/z.log under the home folder.
        if (logName.rfind("ABSOLUTE", 0) == 0)
            logName.replace(0, 8, home + "/abs");
        // Each turn sets up and releases its own command line and core, because a second start
        // without a release would stop the process. The fixture's flag stays unset, so TearDown
        // does not release again.
        CmdLine_Initialize((std::string("prog ") + c.options).c_str());
        Core_Init(logName.c_str(), nullptr, DEBUG_FLAG_FILE | c.extraFlags);
        LOG_INFO("here");
        EXPECT_EQ(Log_GetFileName(Log_Get()), home + "/" + c.expected) << c.options << " " << c.logName;
        Core_Uninit();
        CmdLine_Uninitialize();
        // Read after shutdown. Finding the line proves that the log was really written at the
        // reported path.
        EXPECT_NE(ReadFile(m_home / c.expected).find("INFO - here"), std::string::npos) << c.expected;
    }
}

TEST_F(CoreTest, ExitCodeSetBeforeShutdownIsReturned) {
    Core_Init("", nullptr, 0);
    Core_SetExitCode(5);
    // Shutdown returns the code that was set. It is process-wide, so TearDown sets it back to 0;
    // otherwise later shutdowns would return 5 as well.
    EXPECT_EQ(Core_GetExitCode(), 5);
    EXPECT_EQ(Core_Uninit(), 5);
}

TEST_F(CoreTest, AbortLineAlsoReachesTheLogFile) {
    const fs::path folder = m_home / "abort";
    CommandLine("prog --debugdir=" + folder.string());
    // The core starts and stops in the child process. The parent then reads the log the child left
    // in the shared folder, which works because both use the same home folder.
    EXPECT_EXIT(
        {
            Core_Init("abort.log", nullptr, DEBUG_FLAG_FILE);
            FATAL("Broken on purpose (%d)", 42);
        },
        ::testing::ExitedWithCode(1), "ABORT - Broken on purpose \\(42\\) \\(.*core_test.cpp:[0-9]+\\)");
    EXPECT_THAT(ReadFile(folder / "abort.log"),
                ::testing::ContainsRegex("[^ ]+ ABORT - Broken on purpose \\(42\\) \\(.*core_test.cpp:[0-9]+\\)\n"));
}

TEST_F(CoreTest, CreditsGoToOutputLogAndFile) {
    const fs::path folder = m_home / "credits";
    CommandLine("prog --credits --debugdir=" + folder.string());
    // The desktop's opener is a stand-in that records what it was asked to open.
    fs::create_directories(m_home / "opener");
    const fs::path record = m_home / "opener" / "opened";
    // The script writes to a .part file and then renames it, so the polling loop below never sees
    // the record before its content is complete.
    xjqtest::WriteText(m_home / "opener" / "xdg-open", "#!/bin/sh\necho \"$1\" > '" + record.string() + ".part'\nmv '" +
                                                           record.string() + ".part' '" + record.string() + "'\n");
    // The script can be started as a program only with the execute permission, which writing the
    // file does not give it.
    fs::permissions(m_home / "opener" / "xdg-open", fs::perms::owner_all);
    PlatformLaunchPaths paths;
    paths.xdgOpen = (m_home / "opener" / "xdg-open").string();
    paths.seatFile = (m_home / "opener" / "no-seat").string();
    Platform_SetLaunchPathsForTesting(&paths);
    ::testing::internal::CaptureStdout();
    Core_Init("app.log", nullptr, DEBUG_FLAG_FILE);
    const std::string shown = ::testing::internal::GetCapturedStdout();
    Core_Uninit();
    // Undone before the checks, so that a failing one cannot leave the process pointing at a
    // script that TearDown removes.
    Platform_SetLaunchPathsForTesting(nullptr);
    if (!Platform_IsProcessElevated()) {
        // An elevated process opens as the desktop user, whom a test run does not have.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        // The opener runs as a process of its own and may finish after Core_Init has returned,
        // hence the wait of up to eight seconds. If it never writes, the record reads as empty and
        // the comparison fails.
        while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ReadFile(record), (folder / "app.credits.txt").string() + "\n") << "the credits open for the user";
    }
    EXPECT_NE(shown.find("zlib"), std::string::npos);
    // The credits file takes its name from the log, app.log giving app.credits.txt, and holds
    // exactly what went to standard output.
    EXPECT_EQ(ReadFile(folder / "app.credits.txt"), shown);
    const std::string log = ReadFile(folder / "app.log");
    EXPECT_THAT(log, ::testing::ContainsRegex("[^ ]+ Credits:\n[^ ]+ This program is built from"));
    // Without --credits on the given command line nothing is shown, and the result says so.
    EXPECT_FALSE(Core_ShowCredits("prog --debug"));
}

// ---- Times ----

TEST(CoreTime, FormsOfATime) {
    // The arguments are hour, minute, second with fraction, month, day and year, so this is 13
    // December 2026, 08:09:10.250 UTC.
    const double dec2026 = Time_FromFields(8, 9, 10.25, 12, 13, 2026);
    const double in2105 = Time_FromFields(0, 0, 0, 1, 2, 2105);
    // The year 2105 lies past the range of a signed 32-bit time and shows how two-digit years
    // look: 05 in the short GMT form and a bare 5 when unpadded. The unpadded form also leaves out
    // the fraction although its flag is set, giving 9:10.
    const std::tuple<double, uint32_t, const char *> cases[] = {
        {0, TIME_FORMAT_HTTP, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {0, TIME_FORMAT_UTC_ISO, "1970-01-01T00:00:00.000Z"},
        {0, TIME_FORMAT_GMT_DASHED, "Thursday, 01-Jan-70 00:00:00 GMT"},
        {dec2026, TIME_FORMAT_GMT_SHORT, "Sun, 13 Dec 26 08:09:10 GMT"},
        {in2105, TIME_FORMAT_GMT_SHORT, "Fri, 02 Jan 05 00:00:00 GMT"},
        {dec2026, TIME_FORMAT_UTC_ISO, "2026-12-13T08:09:10.250Z"},
        {dec2026, TIME_FORMAT_LOCAL_ISO, "2026-12-13T08:09:10.250+00"},
        {dec2026, TIME_FORMAT_MONTH | TIME_FORMAT_DAY | TIME_FORMAT_YEAR, "12/13/2026"},
        {dec2026, 0x7B, "12/13/2026 08:09:10"},
        {dec2026, TIME_FORMAT_HOUR | TIME_FORMAT_MINUTE, "08:09"},
        {dec2026, TIME_FORMAT_SECOND | TIME_FORMAT_FRACTION, "10.250"},
        {in2105, TIME_FORMAT_UNPADDED | 0xB, "1/2/5"},
        {dec2026, TIME_FORMAT_UNPADDED | TIME_FORMAT_MINUTE | TIME_FORMAT_SECOND | TIME_FORMAT_FRACTION, "9:10"},
    };
    for (const auto &[time, flags, expected] : cases) {
        std::string text;
        EXPECT_TRUE(Time_Format(time, flags, &text));
        EXPECT_EQ(text, expected) << std::hex << flags;
    }
    // The old content shows that a refused time, here a negative one, clears the text and does not
    // leave it as it was.
    std::string text = "old";
    EXPECT_FALSE(Time_Format(-1, TIME_FORMAT_HTTP, &text));
    EXPECT_EQ(text, "");
}

TEST(CoreTime, LocalStampCarriesTheZoneOffset) {
    const double summer = Time_FromFields(12, 0, 0, 7, 1, 2024);
    // POSIX zone strings count westward, so <-0330>3:30 lies behind UTC and noon becomes 08:30.
    // The offset shows minutes when they are not zero: +02 for Central European summer time, but
    // +05:45.
    const std::pair<const char *, const char *> zones[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-01T14:00:00.000+02"},
        {"<-0330>3:30", "2024-07-01T08:30:00.000-03:30"},
        {"<+0545>-5:45", "2024-07-01T17:45:00.000+05:45"},
    };
    for (const auto &[zone, expected] : zones) {
        setenv("TZ", zone, 1);
        // Makes the C library read the changed TZ value before the next conversion.
        tzset();
        std::string text;
        Time_Format(summer, TIME_FORMAT_LOCAL_ISO, &text);
        EXPECT_EQ(text, expected) << zone;
    }
    // The zone belongs to the whole process, so it goes back to UTC for the tests that follow.
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(CoreTime, DurationsInUnits) {
    // 90061 seconds are 86400 + 3600 + 60 + 1, one of each unit from day to second. With carry,
    // the largest unit asked for takes what larger ones would hold, so in hours this is 25h, and
    // 3726 in hours and seconds is 1h 126s. 59.5 in seconds rounds to 60: with carry that is 60s,
    // without it nothing is left to show. Zero units disappear beside unit names unless asked for,
    // but stay as plain numbers, as in 1 0.
    const std::tuple<double, uint32_t, const char *> cases[] = {
        {3725.5, 0x1FC, "1h 2m 5s 500ms"},
        {0, 0x1FC, ""},
        {-5, 0x1FC, ""},
        {90061, 0x1FC, "1d 1h 1m 1s"},
        {90061, 0x1FC | DURATION_TWO_UNITS, "1d 1h"},
        {1209600, 0x1FC, "2w"},
        {61, DURATION_MINUTES | DURATION_SECONDS | DURATION_WORD_UNITS, "1 minute 1 second"},
        {122, DURATION_MINUTES | DURATION_SECONDS | DURATION_WORD_UNITS, "2 minutes 2 seconds"},
        {3725, 0x70 | DURATION_SHORT_UNITS | DURATION_PADDED, "01h 02m 05s"},
        {1.5, DURATION_SECONDS | DURATION_MILLISECONDS | DURATION_PADDED, "01 500"},
        {60, DURATION_MINUTES | DURATION_SECONDS | DURATION_SHORT_UNITS | DURATION_ZERO_UNITS, "1m 0s"},
        {60, DURATION_MINUTES | DURATION_SECONDS, "1 0"},
        {59.5, DURATION_SECONDS | DURATION_SHORT_UNITS, ""},
        {59.5, DURATION_SECONDS | DURATION_SHORT_UNITS | DURATION_CARRY, "60s"},
        {90061, DURATION_HOURS | DURATION_CARRY | DURATION_SHORT_UNITS, "25h"},
        {3726, DURATION_SECONDS | DURATION_CARRY | DURATION_SHORT_UNITS, "3726s"},
        {3726, DURATION_HOURS | DURATION_SECONDS | DURATION_CARRY | DURATION_SHORT_UNITS, "1h 126s"},
        {2.25, DURATION_MILLISECONDS | DURATION_CARRY | DURATION_SHORT_UNITS, "2250ms"},
        {3725.3, 0x1FC, "1h 2m 5s 300ms"},
    };
    for (const auto &[seconds, flags, expected] : cases) {
        std::string text = "old";
        // The function returns the text it was given, which allows the direct use here. The old
        // content must be gone even where the result is empty.
        EXPECT_EQ(*Time_FormatDuration(&text, seconds, flags), expected) << seconds << " / " << std::hex << flags;
    }
}

TEST(CoreTime, HttpDatesInTheirThreeForms) {
    // The weekday and GMT may be missing, and the month's letter case does not matter. Zero is the
    // answer for a text that cannot be read, so the earliest date tested is one second past the
    // epoch. A missing time, hour 25 or a number after GMT makes the whole text unreadable.
    const std::pair<const char *, double> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"06 nov 1994 08:49:37", 784111777},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"", 0},
        {"yesterday", 0},
        {"Sun, 06 Nov 1994 GMT", 0},
        {"Sun, 06 Nov 1994 25:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT 12", 0},
    };
    for (const auto &[text, time] : cases)
        EXPECT_EQ(Time_ParseHttpDate(text), time) << text;
}

TEST(CoreTime, CalendarFields) {
    EXPECT_EQ(Time_FromFields(0, 0, 0, 1, 1, 1970), 0);
    EXPECT_EQ(Time_FromFields(8, 49, 37.5, 11, 6, 1994), 784111777.5);
    struct tm fields {};
    EXPECT_TRUE(Time_ToUtcFields(784111777.5, &fields));
    EXPECT_EQ(fields.tm_year, 94);
    // The tm fields count months from 0 and years from 1900, so 10 is November and 94 is 1994. The
    // half second is dropped from tm_sec.
    EXPECT_EQ(fields.tm_mon, 10);
    EXPECT_EQ(fields.tm_mday, 6);
    EXPECT_EQ(fields.tm_sec, 37);
    EXPECT_FALSE(Time_ToUtcFields(-1, &fields));
    EXPECT_FALSE(Time_ToUtcFields(0, nullptr));
}

// ---- Hex dumps and random bytes ----

void CollectRow(void *context, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Rows must arrive as an argument to %s and never as the format itself, because dumped text
    // may contain percent signs.
    EXPECT_STREQ(format, "%s");
    static_cast<std::vector<std::string> *>(context)->push_back(va_arg(args, const char *));
    va_end(args);
}

TEST(CoreHexDump, RowsOfSixteenFromAnAlignedOffset) {
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    std::vector<std::string> rows;
    // Twenty bytes make a full row of sixteen and one of four; the second row's address is 0x10.
    ASSERT_TRUE(Debug_HexDump(&rows, CollectRow, false, 0, bytes, 20));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "00000000: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ");
    EXPECT_EQ(rows[1], "00000010: 10 11 12 13 ");

    rows.clear();
    const unsigned char five[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    // The start offset 14 is rounded down to the row address 0. The 14 positions in front stay
    // blank at three characters each, 42 in all, then two bytes fit and the other three go to row
    // 0x10.
    Debug_HexDump(&rows, CollectRow, false, 14, five, 5);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "00000000: " + std::string(42, ' ') + "AA BB ");
    EXPECT_EQ(rows[1], "00000010: CC DD EE ");

    rows.clear();
    // The text column is also sixteen wide, so Hi stands behind 14 blanks. The percent sign and
    // the byte 0x01 both appear as dots.
    Debug_HexDump(&rows, CollectRow, true, 14, "Hi%\x01", 4);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "00000000: " + std::string(42, ' ') + "48 69 [ " + std::string(14, ' ') + "Hi ]");
    EXPECT_EQ(rows[1], "00000010: 25 01 " + std::string(42, ' ') + "[ .." + std::string(14, ' ') + " ]");

    // Without a row callback there is nowhere to send the dump, and the call returns false.
    EXPECT_FALSE(Debug_HexDump(nullptr, nullptr, false, 0, bytes, 20));
}

TEST(CoreRandom, EmptyFillSucceedsWithoutABuffer) {
    EXPECT_TRUE(Core_FillRandom(nullptr, 0));
    unsigned char a[32] = {}, b[32] = {};
    EXPECT_TRUE(Core_FillRandom(a, sizeof a));
    EXPECT_TRUE(Core_FillRandom(b, sizeof b));
    // Two fills of 32 bytes could match by chance once in 2 to the power of 256, so equal buffers
    // mean that they were not filled with random bytes.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

// ---- The driver, run from outside ----

struct DriverRun {
    // Stays -1 when the driver did not end by a normal exit, for example through a signal, which
    // differs from any real exit code.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Builds on the CoreTest fixture because the driver is a child process and inherits the
// environment set there. Its folders therefore lie in the test's home folder too.
class CoreDriverTest : public CoreTest {
protected:
    static fs::path BuiltDriver() { return fs::path(XJQ_BINARY_DIR) / "tools" / "coredriver"; }
    // Runs the driver (by default the one the build made) in the home folder with the arguments.
    DriverRun Run(const std::string &arguments, const fs::path &driver = BuiltDriver()) {
        // An ASSERT cannot be used in a function that returns a value, so a missing driver is
        // reported here and the run then fails with the shell's exit code.
        EXPECT_TRUE(fs::exists(driver)) << "build the coredriver target first";
        const fs::path out = m_home / "driver.out";
        const fs::path err = m_home / "driver.err";
        // The deliberate leak is the core's to report: the sanitizer's own leak check would replace the exit code.
        const std::string command = "cd '" + m_home.string() + "' && ASAN_OPTIONS=detect_leaks=0 '" + driver.string() +
                                    "' " + arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
        // The command goes through the shell, which splits the unquoted arguments at blanks. The
        // result is a wait status and has to be decoded before it can be compared with an exit
        // code.
        const int status = std::system(command.c_str());
        DriverRun run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadFile(out);
        run.err = ReadFile(err);
        return run;
    }
};

TEST_F(CoreDriverTest, PerDayPerProcessLogOnTheDesktop) {
    const DriverRun run = Run("--debugfile --perday --perprocess --debugfileid=ui --say=hello");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const fs::path desktop = m_home / "Desktop";
    ASSERT_TRUE(fs::is_directory(desktop));
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(desktop))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    ASSERT_THAT(name,
                ::testing::MatchesRegex("host\\.developer\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{4}\\.ui\\.P[0-9]+\\.log"));
    // host. and developer. take 5 and 10 characters, so the date starts at 15 and is 10 characters
    // long.
    EXPECT_EQ(name.substr(15, 10), TodayUtc());

    const std::string text = ReadFile(files[0]);
    // The command line in the header ends with the defaults the driver appends. The user's
    // --debugfileid=ui stands in front of them and wins, which is why the file name contains ui.
    const std::string expected =
        "^[^ ]+ Log Level: DEBUG\n"
        "[^ ]+ Log Filename: " +
        files[0].string() +
        "\n"
        "[^ ]+ Version: 0.0.1\n"
        "[^ ]+ File Version: 1.2.3.4\n"
        "[^ ]+ Product Version: Coredriver 1.2.3\n"
        "[^ ]+ Company: Driverco\n"
        "[^ ]+ Command Line: [^ ]+coredriver --debugfile --perday --perprocess --debugfileid=ui "
        "--say=hello --debugfileid=defaults --verbose=2Driver\n";
    EXPECT_THAT(text, ::testing::ContainsRegex(expected)) << text;
    EXPECT_THAT(text, ::testing::ContainsRegex("[^ ]+ INFO - hello\n")) << text;
    EXPECT_THAT(text, ::testing::ContainsRegex("[^ ]+ DEBUG - Driver is verbose\n")) << text;
}

TEST_F(CoreDriverTest, DefaultsFromTheVersionValuesStandBehindTheArguments) {
    const fs::path folder = m_home / "d";
    // No --debugfileid is given, so the file name takes its part from the appended default, as
    // does the verbose setting that produces the line.
    DriverRun run = Run("--debug --debugdir=" + folder.string());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string text = ReadFile(folder / "host.developer.defaults.log");
    EXPECT_NE(text.find("DEBUG - Driver is verbose"), std::string::npos) << text;

    run = Run("--debug --verbose=!Driver --debugfileid=mine --debugdir=" + folder.string());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string mine = ReadFile(folder / "host.developer.mine.log");
    // The level is still DEBUG, so the missing line below is due to --verbose=!Driver, which
    // stands in front of the default and wins over it.
    EXPECT_NE(mine.find("Log Level: DEBUG"), std::string::npos) << mine;
    EXPECT_EQ(mine.find("Driver is verbose"), std::string::npos) << mine;
}

TEST_F(CoreDriverTest, DefaultFolderIsNamedAfterCompanyAndProduct) {
    // The system account logs into the shared data folder, which is no place for a test to write into, so a root
    // test runs the driver as nobody: from a copy in the home folder, which becomes nobody's.
    ASSERT_TRUE(fs::exists(BuiltDriver())) << "build the coredriver target first";
    const fs::path driver = m_home / "coredriver";
    fs::copy_file(BuiltDriver(), driver, fs::copy_options::overwrite_existing);
    // Just root can give files away, and just root needs to. lchown changes a link itself and not
    // its target, and the home folder gets its own call because the iterator lists what is inside
    // it but not the folder.
    if (geteuid() == 0) {
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(m_home))
            ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        ASSERT_EQ(chown(m_home.c_str(), 65534, 65534), 0);
    }
    const int exitCode = xjqtest::RunAsNobody([&] { return Run("--debug", driver).exitCode; });
    ASSERT_EQ(exitCode, 0) << ReadFile(m_home / "driver.err");
    // Without --debugdir the log goes to the XDG state folder, below the company and product names
    // from the driver's version values.
    EXPECT_TRUE(fs::exists(m_home / "state" / "Driverco" / "Coredriver" / "host.developer.defaults.log"));
}

TEST_F(CoreDriverTest, DebugLevelOptionStandsInTheHeader) {
    const DriverRun run = Run("--debug=WARNING --debugdir=" + (m_home / "w").string());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(ReadFile(m_home / "w" / "host.developer.defaults.log").find("Log Level: WARNING"), std::string::npos);
}

TEST_F(CoreDriverTest, LeakEndsWithTheLeakCodeAndTheLeakList) {
    // --window sends the log lines to standard error, where the leak warning can be checked.
    DriverRun run = Run("--memorytracking --window --leak=100");
    EXPECT_EQ(run.exitCode, CORE_EXIT_LEAKED) << run.err;
    EXPECT_THAT(run.err, ::testing::ContainsRegex("\\[[0-9]+\\] WARNING - Not all memory was free'd \\(1 / [0-9]+b\\)"))
        << run.err;
    EXPECT_NE(run.err.find("Memory Tracking: 0x"), std::string::npos) << run.err;

    // An exit code the program chose itself wins over the leak code, and a tracked run without a
    // leak ends with 0.
    run = Run("--memorytracking --leak=100 --exitcode=3");
    EXPECT_EQ(run.exitCode, 3);
    run = Run("--memorytracking");
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST_F(CoreDriverTest, CreditsArePrinted) {
    const DriverRun run = Run("--credits --debugdir=" + (m_home / "c").string());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("This program is built from the following libraries."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("zlib"), std::string::npos);
}

TEST_F(CoreDriverTest, WindowLinesGoToStandardError) {
    const DriverRun run = Run("--window --say=shown");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Lines on standard error carry a number in brackets between the time stamp and the text,
    // which the log file lines do not have. The header goes there as well.
    EXPECT_THAT(run.err, ::testing::ContainsRegex("[^ ]+ \\[[0-9]+\\] Log Level: INFO\n"));
    EXPECT_THAT(run.err, ::testing::ContainsRegex("[^ ]+ \\[[0-9]+\\] INFO - shown\n")) << run.err;
}

} // namespace
