// The logger: line layout, file names, appending and truncating, the folder made before the first line, the opening
// retries, the console, the level filter and the per-component verbose levels.
#include "core/clocks.h"
#include "core/log.h"
#include "core/logfile.h"

#include "core/core.h"
#include "core/platform-error.h"
#include "core/platform-file.h"
#include "core/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Every line with a prefix begins with the local stamp (the tests run with TZ=UTC) and a blank.
const char kStamp[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\+00 ";

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Today() {
    std::string day;
    Time_Format(Time_GetWallClock(), TIME_FORMAT_MONTH | TIME_FORMAT_DAY | TIME_FORMAT_YEAR, &day);
    for (char &c : day)
        c = c == '/' ? '.' : c;
    return day;
}

// The logger and the flag word are process-wide: each test starts from logging off and leaves it so.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/xjq-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        Debug_SetFlags(0);
        Log_SetFileOps(Log_Get(), nullptr);
        Log_SetLevelFilter(Log_Get(), false);
        Log_CloseFile(Log_Get());
        Log_Init(Log_Get(), "", "", LOG_LEVEL_RAW);
        fs::remove_all(m_dir);
    }
    // Turns logging on with the flags and the options and sets the log path.
    void Start(uint32_t flags, const char *options, const fs::path &path) {
        Debug_SetFlags(flags);
        Log_CloseFile(Log_Get());
        Log_Init(Log_Get(), options, path.c_str(), LOG_LEVEL_DEBUG);
    }

    fs::path m_dir;
};

TEST_F(LogTest, LinesCarryStampLevelAndIndentation) {
    const fs::path path = m_dir / "lines.log";
    Start(DEBUG_FLAG_FILE, "", path);
    Debug_Log(LOG_LEVEL_ERROR, __FILE__, __LINE__, 0, "e %d", 1);
    Debug_Log(LOG_LEVEL_WARNING, __FILE__, __LINE__, 1, "w");
    Debug_Log(LOG_LEVEL_INFO, __FILE__, __LINE__, 2, "i");
    Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "d");
    Debug_Log(LOG_LEVEL_RAW, __FILE__, __LINE__, 0, "Log Level: %s", "DEBUG");
    Debug_Log(7, __FILE__, __LINE__, 0, "seven");
    Debug_Log(LOG_LEVEL_INFO, __FILE__, __LINE__, 200, "deep");
    Debug_Print("raw text");
    Debug_PrintBare("bare %s", "line");
    Debug_LogLine(nullptr, "%s", "hex row");

    const std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 10u);
    const std::string stamp = kStamp;
    const std::string expected[] = {
        stamp + "ERROR - e 1",
        stamp + "WARNING -     w",
        stamp + "INFO -         i",
        stamp + "DEBUG - d",
        stamp + "Log Level: DEBUG",
        stamp + "seven",
        stamp + "INFO - " + std::string(512, ' ') + "deep",
        stamp + "raw text",
        "bare line",
        stamp + "DEBUG - hex row",
    };
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_THAT(lines[i], ::testing::MatchesRegex(expected[i])) << lines[i];
}

// Whatever writes a line, at whatever level, the writer masks its secrets: in the file and on the console alike.
TEST_F(LogTest, EveryWayOfWritingMasksSecrets) {
    const fs::path path = m_dir / "secrets.log";
    Start(DEBUG_FLAG_FILE | DEBUG_FLAG_CONSOLE, "", path);
    ::testing::internal::CaptureStderr();
    Debug_Log(LOG_LEVEL_INFO, __FILE__, __LINE__, 0, "Proxy: %s", "http://user:pr0xypw@proxy.test:3128");
    Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 1, "Config Changed - ['%s' = '%s']", "analytics.key", "k3yv4l");
    Debug_Print("Authorization: Bearer t0k3n");
    Debug_PrintBare("run --password h1dd3n --user me");
    Debug_LogLine(nullptr, "Bypassing proxy for %s (%s)", "http://demo:d3m0pw@127.0.0.1/x?token=qt0k", "<local>");
    const std::string console = ::testing::internal::GetCapturedStderr();
    const std::string file = ReadFile(path);
    for (const std::string *text : {&file, &console}) {
        for (const char *secret : {"pr0xypw", "k3yv4l", "t0k3n", "h1dd3n", "d3m0pw", "qt0k"})
            EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in\n" << *text;
        for (const char *shown : {"Proxy: http://user:***@proxy.test:3128", "['analytics.key' = '***']",
                                  "Authorization: ***", "run --password *** --user me",
                                  "Bypassing proxy for http://demo:***@127.0.0.1/x?token=*** (<local>)"})
            EXPECT_NE(text->find(shown), std::string::npos) << shown << " not in\n" << *text;
    }
}

TEST_F(LogTest, ThreadIdFollowsTheStamp) {
    const fs::path path = m_dir / "thread.log";
    Start(DEBUG_FLAG_FILE | DEBUG_FLAG_THREAD, "", path);
    LOG_INFO("x");
    EXPECT_THAT(ReadFile(path), ::testing::MatchesRegex(std::string(kStamp) + "T[0-9A-F]+ INFO - x\n"));
}

// Without the filter every level is written whatever the logger's level; with it, the levels up to the logger's and
// the lines without a level.
TEST_F(LogTest, TheLevelFilterKeepsTheLevelsUpToTheLoggersOwn) {
    const struct {
        bool filter;
        int level;
        const char *lines;
    } cases[] = {
        {false, LOG_LEVEL_ERROR, "E W I D raw bare "}, {true, LOG_LEVEL_RAW, "E W I D raw bare "},
        {true, LOG_LEVEL_DEBUG, "E W I D raw bare "},  {true, LOG_LEVEL_INFO, "E W I raw bare "},
        {true, LOG_LEVEL_ERROR, "E raw bare "},
    };
    for (const auto &row : cases) {
        const fs::path path = m_dir / ("filter" + std::to_string(row.filter) + std::to_string(row.level) + ".log");
        Start(DEBUG_FLAG_FILE, "", path);
        Log_SetLevel(Log_Get(), row.level);
        Log_SetLevelFilter(Log_Get(), row.filter);
        LOG_ERROR("E");
        LOG_WARNING("W");
        LOG_INFO("I");
        LOG_DEBUG("D");
        Debug_Print("raw");
        Debug_PrintBare("bare");
        std::string words;
        for (const std::string &line : Lines(ReadFile(path)))
            words += line.substr(line.rfind(' ') + 1) + " ";
        EXPECT_EQ(words, row.lines) << row.filter << " " << row.level;
    }
}

TEST_F(LogTest, NothingIsWrittenWhileLoggingIsOff) {
    const fs::path path = m_dir / "off.log";
    Start(0, "", path);
    LOG_ERROR("quiet");
    Debug_Print("quiet");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(Log_IsEnabled());
}

struct NameCase {
    const char *base;
    uint32_t flags;
    const char *options;
    std::string name;
};

TEST_F(LogTest, FileNamesCarryDateIdAndProcess) {
    const std::string pid = std::to_string(Platform_GetProcessId());
    const std::string day = Today();
    const uint32_t perDay = DEBUG_FLAG_FILE | DEBUG_FLAG_PER_DAY | DEBUG_FLAG_APPEND;
    const uint32_t perProcess = DEBUG_FLAG_FILE | DEBUG_FLAG_PER_PROCESS | DEBUG_FLAG_APPEND;
    const NameCase cases[] = {
        {"host.developer.log", DEBUG_FLAG_FILE, "", "host.developer.log"},
        {"host.developer.log", perDay | perProcess, "--debugfileid=ui",
         "host.developer." + day + ".ui.P" + pid + ".log"},
        {"host.developer.log", perProcess, "", "host.developer.P" + pid + ".log"},
        {"plain", DEBUG_FLAG_FILE, "", "plain.log"},
        {"dir.d/file", DEBUG_FLAG_FILE, "--debugfileid=7", "dir.d/file.7.log"},
        {"trace.txt", DEBUG_FLAG_FILE, "--debugfileid=../../x", "trace..._.._x.txt"},
    };
    for (const NameCase &c : cases) {
        Start(c.flags, c.options, m_dir / c.base);
        EXPECT_EQ(Log_GetFileName(Log_Get()), (m_dir / c.name).string()) << c.base;
    }
    Start(DEBUG_FLAG_FILE, "", m_dir / "host.developer.log");
    EXPECT_EQ(Log_GetSiblingFileName(Log_Get(), "credits.txt"), (m_dir / "host.developer.credits.txt").string());
}

TEST_F(LogTest, AppendKeepsEarlierLinesAndTruncateDropsThem) {
    const fs::path path = m_dir / "keep.log";
    { std::ofstream(path) << "earlier\n"; }
    Start(DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND | DEBUG_FLAG_COMMIT, "", path);
    LOG_INFO("appended");
    std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");

    Start(DEBUG_FLAG_FILE, "", m_dir / "other.log");
    LOG_INFO("elsewhere");
    Start(DEBUG_FLAG_FILE, "", path);
    LOG_INFO("fresh");
    lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("fresh"), std::string::npos);
}

TEST_F(LogTest, SettingTheSameNameAgainKeepsTheOpenFile) {
    const fs::path path = m_dir / "same.log";
    Start(DEBUG_FLAG_FILE, "", path);
    LOG_INFO("first");
    Log_SetFileName(Log_Get(), path.c_str());
    LOG_INFO("second");
    EXPECT_EQ(Lines(ReadFile(path)).size(), 2u);
}

// A log file that another writer holds (the running instance of a program started a second time) keeps its lines:
// this process writes its own file beside it, named per process, and says so there. A reopening of its own file
// after a close appends.
TEST_F(LogTest, AFileAnotherWriterHoldsIsLeftWholeAndThisProcessWritesBesideIt) {
    const fs::path path = m_dir / "shared.log";
    const fs::path beside = m_dir / ("shared.P" + std::to_string(Platform_GetProcessId()) + ".log");
    int theirs = Platform_OpenFileDescriptor(path.c_str(), FILE_OPEN_WRITE_ONLY | FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE,
                                             FILE_SHARE_DENY_WRITE, FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
    ASSERT_GE(theirs, 0);
    ASSERT_TRUE(Platform_WriteFileDescriptor(theirs, "theirs\n", 7));
    EXPECT_TRUE(Log_IsFileInUse(path.c_str()));
    Start(DEBUG_FLAG_FILE, "", path);
    LOG_INFO("mine");
    EXPECT_EQ(Log_GetFileName(Log_Get()), beside.string());
    ASSERT_TRUE(Platform_WriteFileDescriptor(theirs, "still theirs\n", 13));
    Platform_CloseFileDescriptor(&theirs);
    EXPECT_EQ(ReadFile(path), "theirs\nstill theirs\n");
    Log_CloseFile(Log_Get());
    LOG_INFO("again");
    const std::vector<std::string> lines = Lines(ReadFile(beside));
    ASSERT_EQ(lines.size(), 3u) << ReadFile(beside);
    EXPECT_EQ(lines[0], "The log file " + path.string() + " is written by another running process: this process " +
                            "writes its lines to " + beside.string());
    EXPECT_NE(lines[1].find("INFO - mine"), std::string::npos);
    EXPECT_NE(lines[2].find("INFO - again"), std::string::npos);
    EXPECT_FALSE(Log_IsFileInUse(path.c_str()));
    EXPECT_FALSE(Log_IsFileInUse((m_dir / "missing.log").c_str()));
}

TEST_F(LogTest, MissingFolderIsMadeBeforeTheFirstLine) {
    const fs::path path = m_dir / "a" / "b" / "c.log";
    Start(DEBUG_FLAG_FILE, "", path);
    EXPECT_TRUE(fs::is_directory(m_dir / "a" / "b"));
    EXPECT_FALSE(fs::exists(path));
    LOG_INFO("x");
    EXPECT_TRUE(fs::exists(path));
}

// Counts openings and pauses; the opening fails until told otherwise.
struct OpenProbe {
    static inline int opens = 0;
    static inline std::vector<int> pauses;
    static inline bool succeed = false;

    static int Open(const char *path, bool append) {
        ++opens;
        if (!succeed) {
            errno = EACCES;
            return -1;
        }
        return open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    }
    static void Pause(int ms) { pauses.push_back(ms); }
};

TEST_F(LogTest, OpeningIsTriedTenTimesThenOnceALine) {
    const LogFileOps ops = {OpenProbe::Open, OpenProbe::Pause};
    Log_SetFileOps(Log_Get(), &ops);
    const fs::path path = m_dir / "retry.log";
    Start(DEBUG_FLAG_FILE, "", path);
    OpenProbe::opens = 0;
    OpenProbe::pauses.clear();
    OpenProbe::succeed = false;

    LOG_INFO("one");
    EXPECT_EQ(OpenProbe::opens, 10);
    EXPECT_EQ(OpenProbe::pauses, std::vector<int>(9, 100));
    LOG_INFO("two");
    EXPECT_EQ(OpenProbe::opens, 11);
    EXPECT_EQ(OpenProbe::pauses.size(), 9u);

    OpenProbe::succeed = true;
    LOG_INFO("three");
    EXPECT_EQ(OpenProbe::opens, 12);
    EXPECT_NE(ReadFile(path).find("INFO - three"), std::string::npos);

    // A good opening restores the full series for the next time the file is missing.
    OpenProbe::succeed = false;
    Log_CloseFile(Log_Get());
    LOG_INFO("four");
    EXPECT_EQ(OpenProbe::opens, 22);
}

// A log that cannot be written (a full disk here) is said on standard error once, however many lines are lost; a file
// that cannot be opened at all is said once too.
TEST_F(LogTest, ALogThatCannotBeWrittenIsSaidOnceOnStandardError) {
    struct Full {
        static int Open(const char *, bool) { return open("/dev/full", O_WRONLY | O_CLOEXEC); }
        static int Refuse(const char *, bool) {
            Platform_SetLastError(PlatformError_AccessDenied);
            return -1;
        }
        static void Pause(int) {}
    };
    for (const LogFileOps ops : {LogFileOps{Full::Open, Full::Pause}, LogFileOps{Full::Refuse, Full::Pause}}) {
        Log_SetFileOps(Log_Get(), &ops);
        Start(DEBUG_FLAG_FILE, "", m_dir / "full.log");
        ::testing::internal::CaptureStderr();
        LOG_INFO("one");
        LOG_INFO("two");
        Log_CloseFile(Log_Get());
        LOG_INFO("three");
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(Lines(said).size(), 1u) << said;
        EXPECT_THAT(said, ::testing::HasSubstr("The log " + (m_dir / "full.log").string() + " cannot be written ("));
        EXPECT_THAT(said, ::testing::HasSubstr("its lines are lost from here on"));
    }
}

TEST_F(LogTest, ConsoleLinesCarryTheProcessId) {
    Start(DEBUG_FLAG_CONSOLE, "", m_dir / "console.log");
    ::testing::internal::CaptureStderr();
    LOG_INFO("to the console");
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(text, ::testing::MatchesRegex(std::string(kStamp) + "\\[" + std::to_string(Platform_GetProcessId()) +
                                              "\\] INFO - to the console\n"))
        << text;
    EXPECT_FALSE(fs::exists(m_dir / "console.log"));
}

struct VerboseCase {
    const char *value;
    const char *name;
    std::optional<int> level;
};

TEST_F(LogTest, VerboseLevelsComeFromTheLastMatchingEntry) {
    const VerboseCase cases[] = {
        {"A,2B*,!BC", "A", 1},
        {"A,2B*,!BC", "BX", 2},
        {"A,2B*,!BC", "BC", std::nullopt},
        {"A,2B*,!BC", "Z", std::nullopt},
        {"!T,T", "T", std::nullopt},
        {"T,!T", "T", std::nullopt},
        {"T,3T", "T", 3},
        {"net*", "NetWork", 1},
        {"0Quiet", "quiet", 0},
        {"", "A", std::nullopt},
    };
    for (const VerboseCase &c : cases) {
        const std::string options = std::string("--verbose=") + c.value;
        Start(DEBUG_FLAG_FILE, options.c_str(), m_dir / "v.log");
        EXPECT_EQ(Log_GetVerboseLevel(Log_Get(), c.name), c.level) << c.value << " / " << c.name;
        // The second answer comes from the cache and must agree.
        EXPECT_EQ(Log_GetVerboseLevel(Log_Get(), c.name), c.level) << c.value << " / " << c.name;
    }
    Start(DEBUG_FLAG_FILE, "--verbose=2Net", m_dir / "v.log");
    EXPECT_TRUE(Debug_IsVerbose("Net", 2));
    EXPECT_FALSE(Debug_IsVerbose("Net", 3));
    EXPECT_FALSE(Debug_IsVerbose("Other", 0));
}

TEST_F(LogTest, VerboseNeedsLoggingAndTheAllFlagGivesEveryNameZero) {
    Start(0, "--verbose=A", m_dir / "v.log");
    EXPECT_EQ(Log_GetVerboseLevel(Log_Get(), "A"), std::nullopt);
    Start(DEBUG_FLAG_FILE | DEBUG_FLAG_ALL_VERBOSE, "", m_dir / "v.log");
    EXPECT_EQ(Log_GetVerboseLevel(Log_Get(), "anything"), 0);
}

TEST(LogLevels, NamesBothWays) {
    EXPECT_STREQ(Log_LevelName(LOG_LEVEL_WARNING), "WARNING");
    EXPECT_EQ(Log_LevelName(LOG_LEVEL_RAW), nullptr);
    EXPECT_EQ(Log_ParseLevel("info"), LOG_LEVEL_INFO);
    EXPECT_EQ(Log_ParseLevel("DEBUG"), LOG_LEVEL_DEBUG);
    EXPECT_EQ(Log_ParseLevel("loud"), LOG_LEVEL_ERROR);
}

// The writer is the log's sink from before main: in a process that never set a log path, a line written once the
// flags ask for the console arrives there stamped, as the early lines of the core's start do.
TEST(LogDeath, TheWriterTakesLinesBeforeAnyPathIsSet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Debug_SetFlags(DEBUG_FLAG_CONSOLE);
            LOG_INFO("early %s", "line");
            _exit(Log_GetBaseFileName(Log_Get()).empty() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), std::string(kStamp) + "\\[[0-9]+\\] INFO - early line");
}

TEST(LogDeath, NullComponentNameStops) {
    EXPECT_EXIT(Log_GetVerboseLevel(Log_Get(), nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

} // namespace
