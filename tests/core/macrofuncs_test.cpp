// The built-in macro functions through the expander: folders under a made-up home, platform properties, text
// functions, arithmetic with its error results, the command line and time stamps.
#include "core/macrofuncs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/cmdline.h"
#include "core/folders.h"
#include "core/platform.h"
#include "core/strexpand.h"

namespace fs = std::filesystem;

namespace {

// One macro text and the exact result expected for it. A macro that must stay unanswered is listed
// with the same text on both sides, because the expander leaves it standing.
struct Row {
    std::string text;
    std::string expanded;
};

std::string Expand(const std::string &text) {
    return Str_Expand(text, nullptr, nullptr);
}

// Rows are checked with EXPECT, so one wrong row does not hide the later ones, and the macro text
// in the message tells which row failed. Square brackets around a macro show an empty answer: the
// macro is gone and "[]" is left, while an unanswered one would still stand between them.
void ExpectRows(std::initializer_list<Row> rows) {
    for (const Row &row : rows)
        EXPECT_EQ(Expand(row.text), row.expanded) << row.text;
}

// Every folder variable points into a fresh folder of the test's own.
class MacroFunctionsTest : public ::testing::Test {
protected:
    // SetUp saves the values in this order and TearDown restores them by index. A variable that
    // SetUp sets must also be listed here, or its change outlives the test.
    static constexpr const char *kVariables[] = {"HOME",           "XDG_DATA_HOME",  "XDG_CONFIG_HOME",
                                                 "XDG_STATE_HOME", "XDG_CACHE_HOME", "TMPDIR"};

    void SetUp() override {
        for (const char *name : kVariables) {
            // A later setenv may invalidate the pointer getenv returns, so the value is copied
            // into a string before the first variable is changed.
            const char *value = getenv(name);
            // The flag keeps an unset variable apart from one set to an empty text, which the
            // string alone could not do.
            saved_.emplace_back(value != nullptr, value != nullptr ? value : "");
        }
        // temp_directory_path reads TMPDIR, so the folder is made before that variable is
        // redirected into it.
        std::string pattern = (fs::temp_directory_path() / "macrofuncs_test.XXXXXX").string();
        // mkdtemp replaces the X letters in place, which is why it gets the string's own writable
        // buffer; afterwards pattern holds the real folder name.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern + "/";
        // Only home and tmp exist before a test. The data, config and state paths are just names
        // in variables, and their macros must answer all the same.
        fs::create_directories(root_ + "home");
        fs::create_directories(root_ + "tmp");
        setenv("HOME", (root_ + "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ + "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (root_ + "state").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_ + "cache").c_str(), 1);
        setenv("TMPDIR", (root_ + "tmp").c_str(), 1);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, so the environment is restored in
    // that case too.
    void TearDown() override {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i].first)
                setenv(kVariables[i], saved_[i].second.c_str(), 1);
            else
                unsetenv(kVariables[i]);
        }
        // With an error code remove_all reports trouble there instead of throwing out of the
        // cleanup.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // One entry for each name in kVariables, in the same order: whether it was set, and its value.
    std::vector<std::pair<bool, std::string>> saved_;
    std::string root_; // ends with '/'
};

TEST_F(MacroFunctionsTest, FoldersAndPlatformProperties) {
    // One variable is certainly set and one certainly unset, so the fallback rows do not depend on
    // the caller's environment.
    setenv("XJQ_MACRO_TEST_VALUE", "set value", 1);
    unsetenv("XJQ_NO_SUCH_VARIABLE");
    const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    // The env fallback is everything after the first comma: "a,b" comes back whole, and an empty
    // fallback is still an answer. Without a comma an unset variable leaves the macro standing.
    ExpectRows({
        {"{userAppData}", root_ + "data/"},
        {"{USERAPPDATA}", root_ + "data/"},
        {"{userAppDataRoaming}", root_ + "config/"},
        {"{userAppDataLow}", root_ + "state/"},
        {"{userHome}", root_ + "home/"},
        {"{temp}", root_ + "tmp/"},
        {"{pathJoin:{userAppData},x}", root_ + "data/x"},
        // Folders take no argument, and a folder this system does not have stays unanswered.
        {"{USERAPPDATA:x}", "{USERAPPDATA:x}"},
        {"{commonDesktop}", "{commonDesktop}"},
        {"{env:XJQ_MACRO_TEST_VALUE}", "set value"},
        {"{env:XJQ_MACRO_TEST_VALUE,fallback}", "set value"},
        {"{env:XJQ_NO_SUCH_VARIABLE,fallback}", "fallback"},
        {"{env:XJQ_NO_SUCH_VARIABLE,a,b}", "a,b"},
        {"[{env:XJQ_NO_SUCH_VARIABLE,}]", "[]"},
        {"{env:XJQ_NO_SUCH_VARIABLE}", "{env:XJQ_NO_SUCH_VARIABLE}"},
        {"{env}", "{env}"},
        {"{systemName}", "Linux"},
        {"{SystemShortName}", "linux"},
        {"{moduleDist}", "linux64"},
        {"{libraryPrefix}", "lib"},
        {"{libraryExtension}", "so"},
        {"[{toolSuffix}{bundleSuffix}]", "[]"},
        {"{moduleBitness}", "8"},
        {"{moduleArch}", "x86"},
        {"{systemBitness}", "64"},
        {"{processId}", std::to_string(getpid())},
        {"{moduleElevated}", geteuid() == 0 ? "1" : "0"},
        {"{cpuCount}", std::to_string(sysconf(_SC_NPROCESSORS_ONLN))},
        {"{moduleFileName}", self},
        {"{moduleFileTitle}", self},
        {"{diskImage}", "{diskImage}"},
    });
    EXPECT_EQ(Expand("{moduleLogDirectory}"), Platform_GetModuleLogDirectory(nullptr));
    // Free space of the volume that holds the path, found from the nearest existing folder.
    const std::string space = Expand("{diskSpace:~/not/yet/made}");
    // This has to stop the test, because std::stoll throws on an empty text.
    ASSERT_FALSE(space.empty());
    EXPECT_EQ(space.find_first_not_of("0123456789"), std::string::npos) << space;
    EXPECT_GT(std::stoll(space), 0);
    EXPECT_EQ(Expand("{diskSpace}"), "{diskSpace}");
    // This name is not in kVariables, so TearDown would leave it set.
    unsetenv("XJQ_MACRO_TEST_VALUE");
}

TEST_F(MacroFunctionsTest, TextFunctions) {
    // The second number of substring is an end index, not a length: 1,2 on "a,b,c" gives the
    // single comma, and -1 runs to the end. The last argument keeps its commas. Numbers may be
    // hexadecimal or octal, so 010 equals 8. Hex output puts the low byte first, and a number too
    // large for 64 bits becomes the largest one, hence the final 7F. Version parts compare as
    // numbers, so 1.10 is above 1.9.
    ExpectRows({
        {"{copy:a,b:c}", "a,b:c"},
        {"{substring:0,2,abcdef}", "ab"},
        {"{substring:2,-1,abcdef}", "cdef"},
        {"[{subString:4,2,abc}]", "[]"},
        {"{subCopy:1,100,abc}", "bc"},
        {"{substring:0x1,03,abcd}", "bc"},
        {"{substring:1,2,a,b,c}", ","},
        {"[{substring:-1,2,abc}]", "[]"},
        {"[{substring:3,3,abc}]", "[]"},
        {"[{substring:0,2}]", "[]"},
        {"{replace:a,xy,banana}", "bxynxynxy"},
        {"{replace:ana,_,banana}", "b_na"},
        {"{replace:a,,banana}", "bnn"},
        {"{replace:long,x,ab}", "ab"},
        {"{replace:a,b,x,y,a}", "x,y,b"},
        {"{replace:,x,banana}", "banana"},
        {"[{replace:a,}]", "[]"},
        {"[{replace:a,b}]", "[]"},
        {"{fromHex:414243}", "ABC"},
        {"{toHex:AB}", "4142"},
        {"{int64ToHex:1}", "0100000000000000"},
        {"{int32ToHex:-1}", "FFFFFFFFFFFFFFFF"},
        {"{int64ToHex:99999999999999999999}", "FFFFFFFFFFFFFF7F"},
        {"{uInt64ToHex:0x1234}", "3412000000000000"},
        {"{uInt32ToHex:-1}", "FFFFFFFFFFFFFFFF"},
        {"{versionCompare:1.10,>,1.9}", "1"},
        {"{versionCompare:1.10,<,1.9}", "0"},
        {"{versionCompare:2.0,==,2.0}", "1"},
        {"[{versionCompare:x,>,1}]", "[]"},
        {"[{versionCompare:1,>}]", "[]"},
        {"{int64Compare:5,<=,5}", "1"},
        {"{int64Compare:-1,<,0}", "1"},
        {"{int64Compare:010,==,8}", "1"},
        {"{int64Compare:0x10,=,16}", "1"},
        {"{int64Compare:1,!=,2}", "0"},
        {"{uInt64Compare:1,!=,2}", "0"},
        {"{uInt64Compare:-1,>,0}", "1"},
        {"[{int64Compare:5}]", "[]"},
        {"{int64Compare}", "{int64Compare}"},
        {"{trim:  a b  }", "a b"},
        {"{trim:xy,xxaxyy}", "a"},
        {"{trim:,  a }", "a"},
        {"{limit:3,abcdef}", "abc"},
        {"{limit:10,abc}", "abc"},
        {"{limit:-1,abc}", "abc"},
        {"{limit:2abc}", "ab"},
        {"[{limit:3,}]", "[]"},
        {"{limit}", "{limit}"},
        {"{indexOf:c,abcabc}", "2"},
        {"{lastIndexOf:c,abcabc}", "5"},
        {"{indexOf:z,abc}", "-1"},
        {"[{indexOf:abc}]", "[]"},
        {"{indexOf}", "{indexOf}"},
        {"{if:yes,A,B}", "A"},
        {"{if:TRUE,A}", "A"},
        {"{if:no,A,B}", "B"},
        {"{if:on,A,B,C}", "A"},
        {"{if:off,A,B,C}", "B,C"},
        {"[{if:0,A}]", "[]"},
        {"[{if:yes}]", "[]"},
        {"{if:}", "{if:}"},
        {"{equals:a,a}", "1"},
        {"{equals:a,b}", "0"},
        {"{equals:a,}", "0"},
        {"[{equals:a}]", "[]"},
        {"{capitalize:hello}", "Hello"},
        {"{uncapitalize:Hello}", "hello"},
        {"[{capitalize}]", "[]"},
        {"{upper:abC1}", "ABC1"},
        {"{lower:ABc}", "abc"},
    });

    const std::string random = Expand("{random}");
    ASSERT_EQ(random.size(), 120u);
    for (char c : random)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << random;
    const std::string guid = Expand("{guid}");
    ASSERT_EQ(guid.size(), 32u);
    EXPECT_EQ(guid.find_first_not_of("0123456789abcdef"), std::string::npos) << guid;
    // Each expansion must make a new value, and the upper-case name must reach the same function.
    EXPECT_NE(guid, Expand("{GUID}"));
}

TEST_F(MacroFunctionsTest, Arithmetic) {
    // Division truncates toward zero: -7 by 2 is -3, and -7 mod 3 is -1. The smallest 64-bit
    // number divided by -1 would be 2^63, which does not fit, so it needs its own answer, while
    // its remainder is simply 0.
    ExpectRows({
        {"{math:div,7,2}", "3"},
        {"{math:add,2,3}", "5"},
        {"{math:division,9,3}", "3"},
        {"{subtract:10,4}", "6"},
        {"{MUL:-3,4}", "-12"},
        {"{div:-7,2}", "-3"},
        {"{mod:-7,3}", "-1"},
        {"{add:0x10,010}", "24"},
        {"{add: 5, 6}", "11"},
        // Quotients without an integer value give error texts; sums wrap as the machine's integers do.
        {"{div:7,0}", "Infinity"},
        {"{math:div,0,0}", "Infinity"},
        {"{mod:7,0}", "NaN"},
        {"{div:-9223372036854775808,-1}", "Infinity"},
        {"{mod:-9223372036854775808,-1}", "0"},
        {"{add:9223372036854775807,1}", "-9223372036854775808"},
        // Unanswered: unknown or short operations, missing operands.
        {"{math:pow,2,3}", "{math:pow,2,3}"},
        {"{math:di,1,2}", "{math:di,1,2}"},
        {"{math:add,1}", "{math:add,1}"},
        {"{add:1}", "{add:1}"},
        {"{add}", "{add}"},
    });
}

TEST_F(MacroFunctionsTest, TimeStamps) {
    // The argument counts seconds since 1970 and the result is in UTC, whatever the machine's time
    // zone; 86399 is the last second of the first day. The huge value lies some three billion
    // years ahead, beyond the int year of struct tm, and gives an empty answer instead of staying
    // unanswered.
    ExpectRows({
        {"{timeStamp:0}", "19700101000000"},
        {"{timeStamp:86399}", "19700101235959"},
        {"{TIMESTAMP:1700000000}", "20231114221320"},
        {"{timeStamp:-1}", "19691231235959"},
        {"[{timeStamp:99999999999999999}]", "[]"},
        {"{timeStamp}", "{timeStamp}"},
    });
}

TEST_F(MacroFunctionsTest, CommandLine) {
    // Before initialization both forms answer with an empty text. These rows need a process in
    // which no command line is set at this point.
    ExpectRows({{"[{commandLine}]", "[]"}, {"[{commandLine:name}]", "[]"}});
    ASSERT_TRUE(CmdLine_Initialize("program --name=value plain --flag"));
    // The program name is not part of the whole line. A flag without a value and a missing option
    // both come back empty, so this macro cannot tell them apart.
    ExpectRows({
        {"{commandLine}", "--name=value plain --flag"},
        {"{commandLine:name}", "value"},
        {"[{commandLine:flag}]", "[]"},
        {"[{commandLine:missing}]", "[]"},
    });
    // Without this a repeated run in the same process would find the old line where the first rows
    // expect none.
    CmdLine_Uninitialize();
}

TEST(MacroFunctions, ProvidersLeaveOtherNamesAlone) {
    std::string value;
    char argument[] = "x";
    // The providers are called directly, without the expander. For an unknown name each must
    // return false and leave value empty; the string is shared by all rounds, so text left by one
    // would also fail the next.
    for (auto provider : {Platform_MacroProvider, Platform_StringMacroProvider, Platform_MathMacroProvider,
                          Platform_TimeMacroProvider}) {
        EXPECT_FALSE(provider("noSuchFunction", argument, value));
        EXPECT_TRUE(value.empty());
    }
}

} // namespace
