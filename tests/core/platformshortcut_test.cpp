// Shortcuts as desktop entries: every entry passes desktop-file-validate, and python3 reads the command back as the
// target and the argument tokens, whatever blanks, quotes, '%', '=', '$' and '\' they hold; names and commands that
// could add a key or change the command are refused; a rewrite replaces the whole entry.
#include "core/platform-shortcut.h"

#include "core/cmdline.h"
#include "core/platform.h"

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using xjqtest::ReadText;
using xjqtest::WriteText;

// Reads the entry the way a desktop does: the value escapes of the entry format, then field codes ("%%" is a
// percent sign), then the command line cut into words by the shell's quoting rules (sh, with globbing off, in the
// test's folder, so that a quoting fault shows as a wrong word or a file the command made). Writes "key NUL value
// NUL" for every key and "argv NUL word NUL" for every word of the command.
constexpr const char *kReader = R"(
import subprocess, sys

def read(path, out_path, cwd):
    entry = {}
    with open(path, encoding="utf-8") as f:
        assert f.readline() == "[Desktop Entry]\n"
        for line in f:
            key, value = line.rstrip("\n").split("=", 1)
            assert key not in entry, key
            out, i = "", 0
            while i < len(value):
                c = value[i]
                if c == "\\":
                    i += 1
                    out += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[value[i]]
                else:
                    out += c
                i += 1
            entry[key] = out
    command = entry["Exec"]
    assert "%" not in command.replace("%%", ""), command
    words = subprocess.run(["sh", "-c", "set -f; printf '%s\\0' " + command.replace("%%", "%")], cwd=cwd,
                           check=True, capture_output=True).stdout.decode("utf-8").split("\0")[:-1]
    with open(out_path, "w", encoding="utf-8") as o:
        for key, value in entry.items():
            o.write(key + "\0" + value + "\0")
        for word in words:
            o.write("argv\0" + word + "\0")

for i in range(2, len(sys.argv), 2):
    read(sys.argv[i], sys.argv[i + 1], sys.argv[1])
)";

// The text as one word of a shell command.
std::string ShellWord(const std::string &text) {
    // Inside single quotes sh takes every character literally except the quote itself, so each one
    // closes the word, adds an escaped quote and opens the word again: it's becomes 'it'\''s'.
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// Each test writes entries into its own folder and checks them in two independent ways: Valid()
// asks the desktop's own checker about the format, while ReadEntries() shows what a desktop would
// run.
class ShortcutTest : public xjqtest::FolderTest {
protected:
    ShortcutTest() : FolderTest("xjq-shortcut-") {}

    // The values in keys have their backslash escapes undone, but "Exec" still holds its doubled
    // percent signs, because the script undoubles only the copy it hands to sh. The words in argv
    // are in command order, with the program first.
    struct Entry {
        std::map<std::string, std::string> keys;
        std::vector<std::string> argv;
    };

    // The entries' keys and command words as python3 read them (one run for all); empty entries (and a failure)
    // when it could not.
    std::vector<Entry> ReadEntries(const std::vector<std::string> &paths) {
        // Sized before anything can fail, so a caller may index the result by the position of its
        // path even after a failure.
        std::vector<Entry> entries(paths.size());
        fs::create_directories(P("cwd"));
        // The script takes the working folder first and then pairs of entry path and output path,
        // which its loop walks in steps of two from sys.argv[2]. The order here must match that.
        std::string arguments = ShellWord(P("cwd"));
        for (size_t i = 0; i < paths.size(); i++)
            arguments += " " + ShellWord(paths[i]) + " " + ShellWord(P("entry" + std::to_string(i)));
        // A broken rule in the script, such as a repeated key, a wrong first line or a single '%'
        // in the command, raises an exception there and so ends up here as a nonzero exit code.
        if (xjqtest::RunPythonScript(dir_, kReader, arguments) != 0) {
            ADD_FAILURE() << "python3 could not read the entries";
            return entries;
        }
        // The commands run with this folder as their working folder, so an unquoted "touch made"
        // would leave a file in it.
        EXPECT_TRUE(fs::is_empty(P("cwd"))) << "a command ran something";
        for (size_t i = 0; i < paths.size(); i++) {
            const std::string text = ReadText(P("entry" + std::to_string(i)));
            // Every key and value ends with a NUL, which lets values hold line breaks. For "Type",
            // NUL, "Application", NUL from offset 0, keyEnd is 4, valueEnd is 16 and the next pair
            // starts at 17.
            for (size_t at = 0; at < text.size();) {
                const size_t keyEnd = text.find('\0', at);
                const size_t valueEnd = text.find('\0', keyEnd + 1);
                const std::string key = text.substr(at, keyEnd - at);
                const std::string value = text.substr(keyEnd + 1, valueEnd - keyEnd - 1);
                // "argv" repeats once per word and its order matters, so the words go to a list;
                // in the map each would overwrite the one before.
                if (key == "argv")
                    entries[i].argv.push_back(value);
                else
                    entries[i].keys[key] = value;
                at = valueEnd + 1;
            }
        }
        return entries;
    }

    // Whether desktop-file-validate accepts every entry.
    static bool Valid(const std::vector<std::string> &paths) {
        std::string command = "desktop-file-validate";
        for (const std::string &path : paths)
            command += " " + ShellWord(path);
        // The status is 0 only if the shell found the tool and the tool accepted every file, so a
        // machine without desktop-file-validate fails here too.
        return std::system(command.c_str()) == 0;
    }
};

TEST_F(ShortcutTest, CommandsReadBackAsTheirTokens) {
    // Line breaks outside quotes, as in "Lines", must be accepted; the next test expects a refusal
    // when they stand inside quotes.
    const struct {
        const char *name;
        const char *target;
        const char *arguments;
    } cases[] = {
        {"Tool", "/opt/tool/bin/tool", nullptr},
        {"My Tool", "/opt/My Apps/tool", "--skin=\"/opt/my skin\" plain"},
        {"Percent 100%", "/opt/100%/tool", "50% %f %%u"},
        {"Quotes \"and\" 'more'", "/opt/tool", "\"double quoted\" 'single quoted' it\\'s"},
        {"Dollars", "/opt/tool", "$HOME '$(touch made)' \"$(touch made)\" ;touch made `id`"},
        {"Backslash", "/opt/tool\\dir/tool", "a\\b \"c\\\\d\" e\\"},
        {"Equals=Sign", "/opt/tool", "--a=b c=d ="},
        {"Shell ;|&<>*?#~()", "/opt/tool", "; | & < > * ? # ~ ( ) [x]"},
        {" leading blank", "/opt/tool", "\"\" \" lead\""},
        {"Lines", "/opt/tool", "one\ntwo\r\nthree"},
        {"[Section]", "relative-tool", "x"},
    };
    std::vector<std::string> paths;
    for (const auto &c : cases) {
        ASSERT_TRUE(Platform_CreateShortcut(c.target, c.arguments, 0, dir_.c_str(), c.name, nullptr, 0)) << c.name;
        paths.push_back(P(std::string(c.name) + ".desktop"));
        // Exactly mode 0755 is expected. The mask perms::all covers 0777, so set-id and sticky
        // bits play no part.
        EXPECT_EQ(fs::status(paths.back()).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
    }
    EXPECT_TRUE(Valid(paths));
    const std::vector<Entry> entries = ReadEntries(paths);
    for (size_t i = 0; i < paths.size(); i++) {
        const auto &c = cases[i];
        // A copy, because operator[] below adds an empty value for a missing key; the comparison
        // then fails instead of throwing.
        std::map<std::string, std::string> keys = entries[i].keys;
        SCOPED_TRACE(ReadText(paths[i]));
        // The target must come back as one word even with blanks in it, followed by the tokens
        // CmdLine_Split finds in the arguments. Null arguments leave the target alone.
        std::vector<std::string> expected{c.target};
        if (c.arguments != nullptr) {
            for (const std::string &token : CmdLine_Split(c.arguments))
                expected.push_back(token);
        }
        EXPECT_EQ(entries[i].argv, expected);
        EXPECT_EQ(keys["Name"], c.name);
        EXPECT_EQ(keys["Type"], "Application");
        EXPECT_EQ(keys["Icon"], c.target);
        // "relative-tool" has no parent folder, so this is empty and the entry may leave out
        // "Path".
        const std::string folder(fs::path(c.target).parent_path().string());
        EXPECT_EQ(keys.count("Path") ? keys["Path"] : "", folder);
    }
}

TEST_F(ShortcutTest, RefusedNamesAndCommandsWriteNothing) {
    // Written first so that the refused calls below that reuse the name "Kept" have a file they
    // could damage.
    ASSERT_TRUE(Platform_CreateShortcut("/opt/tool", "--good", 0, dir_.c_str(), "Kept", nullptr, 0));
    const std::string kept = ReadText(P("Kept.desktop"));
    // The expected error depends on which part is refused: 123 for a name, 87 for a target or
    // arguments.
    const struct {
        const char *name;
        const char *target;
        const char *arguments;
        uint32_t error;
    } cases[] = {
        {"a/b", "/opt/tool", nullptr, 123},
        {"a\\b", "/opt/tool", nullptr, 123}, // '\' is a separator too
        {"..", "/opt/tool", nullptr, 123},
        {".", "/opt/tool", nullptr, 123},
        {"Kept\nExec=/bin/evil", "/opt/tool", nullptr, 123},
        {"Kept\r", "/opt/tool", nullptr, 123},
        {"Kept", "/opt/to=ol", nullptr, 87},
        {"Kept", "/opt/tool\n", nullptr, 87},
        {"Kept", "/opt/tool", "\"line\nbreak\"", 87},
        {"Kept", "/opt/tool", "'tab\there'", 87},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(Platform_CreateShortcut(c.target, c.arguments, 0, dir_.c_str(), c.name, nullptr, 0)) << c.name;
        EXPECT_EQ(Platform_GetLastError(), c.error) << c.name;
    }
    EXPECT_FALSE(Platform_CreateShortcut("", nullptr, 0, dir_.c_str(), "Kept", nullptr, 0));
    EXPECT_FALSE(Platform_CreateShortcut("/opt/tool", nullptr, 0, dir_.c_str(), "", nullptr, 0));
    EXPECT_EQ(ReadText(P("Kept.desktop")), kept);
    // Only "Kept.desktop" may be in the folder: a stray entry, a leftover temporary file or a
    // subfolder made for "a/b" would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ShortcutTest, RewriteReplacesTheWholeEntry) {
    ASSERT_TRUE(Platform_CreateShortcut("/usr/bin/tool", "--admin", 0, dir_.c_str(), "Tool", "/icons/tool.png",
                                        PLATFORM_SHORTCUT_RUN_AS_ADMIN));
    const std::string path = P("Tool.desktop");
    // The second call overwrites the file, so a copy keeps the first version and one python3 run
    // can read both.
    fs::copy_file(path, P("first.desktop"));
    // An empty icon must act like a null one and fall back to the target. Any trace of pkexec,
    // "--admin" or the old icon would mean that the two versions were mixed.
    ASSERT_TRUE(Platform_CreateShortcut("/usr/bin/tool", nullptr, 3, dir_.c_str(), "Tool", "", 0));
    EXPECT_TRUE(Valid({P("first.desktop"), path}));
    const std::vector<Entry> entries = ReadEntries({P("first.desktop"), path});
    EXPECT_EQ(entries[0].argv, (std::vector<std::string>{"pkexec", "/usr/bin/tool", "--admin"}));
    EXPECT_EQ(entries[0].keys.at("Icon"), "/icons/tool.png");
    EXPECT_EQ(entries[1].argv, (std::vector<std::string>{"/usr/bin/tool"}));
    EXPECT_EQ(entries[1].keys.at("Icon"), "/usr/bin/tool");
    EXPECT_EQ(entries[1].keys.at("Path"), "/usr/bin");

    EXPECT_TRUE(Platform_DeleteShortcut(dir_.c_str(), "Tool"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(Platform_DeleteShortcut(dir_.c_str(), "Tool"));
    EXPECT_FALSE(Platform_DeleteShortcut(dir_.c_str(), ""));
    WriteText(P("x.desktop"), "keep");
    EXPECT_FALSE(Platform_DeleteShortcut(P("sub").c_str(), "../x"));
    EXPECT_TRUE(fs::exists(P("x.desktop")));
}

TEST_F(ShortcutTest, FolderWithTildeIsTheHomeFolder) {
    const char *home = getenv("HOME");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string saved = home != nullptr ? home : "";
    setenv("HOME", P("home").c_str(), 1);
    // The result is checked only after HOME is restored: a failed ASSERT leaves the test at once
    // and would leave the changed HOME to later tests.
    const bool made = Platform_CreateShortcut("/opt/tool", nullptr, 0, "~/Desktop", "Tool", nullptr, 0);
    if (saved.empty())
        unsetenv("HOME");
    else
        setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(made);
    // The test itself creates neither "home" nor "Desktop", so the call has to make missing
    // folders.
    EXPECT_TRUE(fs::exists(P("home/Desktop/Tool.desktop")));
}

// EXPECT_EXIT runs each call in a child process, which must end with code 1 and print the message
// to stderr. No test folder is needed, since the call has to exit before it writes to /tmp.
TEST(ShortcutDeathTest, NullTargetOrNameIsFatal) {
    EXPECT_EXIT(Platform_CreateShortcut(nullptr, nullptr, 0, "/tmp", "x", nullptr, 0), ::testing::ExitedWithCode(1),
                "Pointer is NULL");
    EXPECT_EXIT(Platform_CreateShortcut("/opt/x", nullptr, 0, "/tmp", nullptr, nullptr, 0),
                ::testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(Platform_DeleteShortcut("/tmp", nullptr), ::testing::ExitedWithCode(1), "Pointer is NULL");
}

} // namespace
