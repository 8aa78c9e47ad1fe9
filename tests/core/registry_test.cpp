// The registry store: typed values and their text forms, names that ignore case, views and hives, tree deletion,
// group grants, the "registry" macro, documents that other processes share (concurrent writers, a writer killed
// mid-run), the desktop user's hive written by root, and damaged or foreign documents.
#include "core/registry.h"

#include "core/platform.h"
#include "core/strexpand.h"

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this for the program to declare itself. StartTool hands it to posix_spawn, so a
// started tool inherits the store folder that SetUp puts in the environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;

using xjqtest::ReadText;
using xjqtest::RunAsNobody;
using xjqtest::WriteText;

// Gives each test a store of its own below the test's folder. The store is chosen through
// environment variables, which belong to the whole process, so forked and spawned children work on
// the same documents as the test that starts them.
class RegistryTest : public xjqtest::FolderTest {
protected:
    RegistryTest() : FolderTest("xjq-registry-") {}
    void SetUp() override {
        // The base set-up has to come before the first use of P, which gives the paths for the
        // variables below.
        FolderTest::SetUp();
        setenv("XJQ_REGISTRY_ROOT", P("store").c_str(), 1);
        setenv("HOME", P("home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", P("home/.config").c_str(), 1);
        // A test run started through sudo or pkexec would carry these variables, and "desktopuser"
        // could then mean the person who started it. Tests that need them set them on their own.
        unsetenv("SUDO_UID");
        unsetenv("PKEXEC_UID");
    }
    void TearDown() override {
        // Undoes Registry_Initialize even when a failed assertion leaves a test early. Otherwise
        // the next test could still have "desktopuser" bound to another user.
        Registry_Uninitialize();
        unsetenv("XJQ_REGISTRY_ROOT");
        unsetenv("SUDO_UID");
        unsetenv("PKEXEC_UID");
        FolderTest::TearDown();
    }
    // Each user id has a folder and document of its own. The default is the effective user at the
    // time of the call, so root can ask for another user's document by number.
    std::string UserDocument(uid_t uid = geteuid()) const {
        return P("store/users/" + std::to_string(uid) + "/user.json");
    }

    // Starts xjqreg with the arguments, its output going to the file.
    static pid_t StartTool(const std::vector<std::string> &arguments, const std::string &output) {
        const std::string tool = (fs::path(XJQ_BINARY_DIR) / "tools" / "xjqreg").string();
        // The spawn call wants pointers to non-const char but does not change the texts. The
        // pointers are borrowed from tool and arguments, both of which outlive the call.
        std::vector<char *> argv{const_cast<char *>(tool.c_str())};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        // The argument list has no count; a null pointer marks its end.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only descriptor 1 is redirected, and the file is opened in the child. Error messages of
        // the tool therefore still appear in the test's own output.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t child = -1;
        const int spawned = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself and 0 on success. An ASSERT cannot be used
        // here, because it returns without a value and this method has to return one.
        EXPECT_EQ(spawned, 0) << tool;
        // The tool is still running at this point. The caller passes the id to ExitCode, which
        // waits for it and reaps it, before reading the output file.
        return child;
    }

    // The exit code of a child process (-1 when it did not exit).
    static int ExitCode(pid_t child) {
        int status = 0;
        // Blocks until this child ends. A child ended by a signal has no exit code, so the -1
        // below keeps it apart from the codes 0 to 255.
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(RegistryTest, TypedValuesReadBackInEveryForm) {
    // The order of the writes matters: enumeration further down expects the values in the order
    // they were made, with "dword" at 0, "string" at 2 and "multi" at 4.
    ASSERT_TRUE(Registry_WriteDword("default", "user", "Types", "default", "dword", -1));
    ASSERT_TRUE(Registry_WriteQword("default", "user", "Types", "default", "qword", -5000000000LL));
    ASSERT_TRUE(Registry_WriteString("default", "user", "Types", "default", "string", "text"));
    ASSERT_TRUE(Registry_WriteBinary("default", "user", "Types", "default", "binary", "AAEC/w=="));
    RegistryKey *key = Registry_OpenKeyWritable(RegistryView_Default, RegistryRoot_User, "Types");
    ASSERT_NE(key, nullptr);
    // The length is given because the text holds NULs: a, NUL, blank, b, blank, NUL, NUL make 7
    // bytes. Taken as a plain C string it would end after the "a".
    ASSERT_TRUE(Registry_SetValue(key, RegistryType_MultiString, "multi", std::string_view("a\0 b \0\0", 7)));
    ASSERT_TRUE(Registry_SetValue(key, RegistryType_ExpandString, "expand", "%HOME%/x"));
    // Setting raw data does not check its size against the type, so this call succeeds. Only the
    // readers below turn the value down.
    ASSERT_TRUE(Registry_SetValue(key, RegistryType_Dword, "short", "\x01\x02"));

    struct TextCase {
        const char *name;
        std::string text;
        int64_t qword;
    };
    // Each value is read once as text with the fallback "default" and once as a number with the
    // fallback 7, so a 7 in the last column means "not a number". The multi text is built with
    // length 5: the list's closing NULs are dropped, while the one between the entries stays.
    const TextCase cases[] = {
        {"dword", "-1", -1},       {"qword", "-5000000000", -5000000000LL},
        {"string", "text", 7},     {"multi", std::string("a\0 b ", 5), 7},
        {"expand", "%HOME%/x", 7}, {"binary", "default", 7}, // no text form
        {"short", "default", 7},                             // a DWORD of 2 bytes is no number
        {"missing", "default", 7},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(Registry_ReadAsText("default", "user", "Types", c.name, "default"), c.text) << c.name;
        // The 64-bit reader also takes a DWORD and keeps its sign, so "dword" gives -1 and not
        // 4294967295.
        EXPECT_EQ(Registry_ReadQword("default", "user", "Types", c.name, 7), c.qword) << c.name;
    }

    int32_t dword = 0;
    EXPECT_TRUE(Registry_ReadDword("default", "user", "Types", "dword", 9, &dword));
    EXPECT_EQ(dword, -1);
    // A QWORD is not cut down to 32 bits. The reader returns false and stores the fallback, here
    // 9, so the result of the call before it does not linger in the variable.
    EXPECT_FALSE(Registry_ReadDword("default", "user", "Types", "qword", 9, &dword));
    EXPECT_EQ(dword, 9);
    EXPECT_FALSE(Registry_ReadDword("default", "user", "No\\Such\\Key", "dword", 3, &dword));
    EXPECT_EQ(dword, 3);
    // A null fallback is allowed and comes back as empty text.
    EXPECT_EQ(Registry_ReadAsText("default", "user", "No\\Such\\Key", "dword", nullptr), "");
    EXPECT_EQ(Registry_ReadBinary("default", "user", "Types", "binary", nullptr, 0), "AAEC/w==");
    // The stored value is a string, so the fallback is used. It is passed as raw bytes with a
    // length and comes back in base64: the single byte 5 becomes "BQ==".
    EXPECT_EQ(Registry_ReadBinary("default", "user", "Types", "string", "\x05", 1), "BQ==");

    // The string types come back as the registry lays them out: texts NUL-terminated, a list with one more NUL.
    std::vector<RegistryValue> values;
    // The end of the list is an entry with neither name nor type. Both have to be checked, since a
    // value with an empty name is legal, as the ".txt" key in the views test shows.
    for (uint32_t i = 0;; i++) {
        RegistryValue value = Registry_EnumValue(key, i);
        if (value.name.empty() && value.type == RegistryType_None)
            break;
        values.push_back(value);
    }
    // Four values came from the Write calls and three from Registry_SetValue. The check stops the
    // test on a mismatch because the lines below index into the list.
    ASSERT_EQ(values.size(), 7u);
    EXPECT_EQ(values[0].name, "dword");
    EXPECT_EQ(values[0].data, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(values[4].name, "multi");
    // The list comes back as the same 7 bytes that were set, including the two closing NULs that
    // its text form leaves out.
    EXPECT_EQ(values[4].data, (std::vector<uint8_t>{'a', 0, ' ', 'b', ' ', 0, 0}));
    EXPECT_EQ(values[2].data, (std::vector<uint8_t>{'t', 'e', 'x', 't', 0}));
    uint64_t qword = 0;
    // The query on an open key is strict about the type: it refuses the DWORD that
    // Registry_ReadQword accepted above.
    EXPECT_FALSE(Registry_QueryQword(key, "dword", &qword));
    EXPECT_FALSE(Registry_QueryValue(key, RegistryType_String, "string").has_value());
    // Closing takes the address of the variable and sets it to null, so the handle cannot be used
    // again by mistake.
    Registry_CloseKey(&key);
    EXPECT_EQ(key, nullptr);
}

TEST_F(RegistryTest, NamesMatchIgnoringCaseAndKeepTheirCase) {
    // The first spelling of a key or value is the one kept. The third write finds "Name" under
    // "NAME" and replaces only its data, while the second belongs to the subkey Sub and leaves
    // "one" alone until then.
    ASSERT_TRUE(Registry_WriteString("default", "user", "Software\\Vendor", "default", "Name", "one"));
    ASSERT_TRUE(Registry_WriteString("default", "user", "SOFTWARE\\VENDOR\\Sub", "default", "NAME", "two"));
    ASSERT_TRUE(Registry_WriteString("default", "user", "software\\vendor", "default", "NAME", "three"));
    EXPECT_EQ(Registry_ReadAsText("DEFAULT", "User", "software\\VENDOR", "name", ""), "three");
    // Doubled and outer separators name the same key.
    EXPECT_EQ(Registry_ReadAsText("default", "user", "\\Software\\\\Vendor\\", "name", ""), "three");

    RegistryKey *root = Registry_OpenKeyReadOnly(RegistryView_Default, RegistryRoot_User, "");
    ASSERT_NE(root, nullptr);
    // Three spellings of the path made one top-level key, not three. An index past the end gives
    // an empty name, which is how a caller finds the end.
    EXPECT_EQ(Registry_EnumKey(root, 0), "Software");
    EXPECT_EQ(Registry_EnumKey(root, 1), "");
    Registry_CloseKey(&root);
    RegistryKey *vendor = Registry_OpenKeyReadOnly(RegistryView_Default, RegistryRoot_User, "SOFTWARE\\vendor");
    ASSERT_NE(vendor, nullptr);
    EXPECT_EQ(Registry_EnumKey(vendor, 0), "Sub");
    // The value was last written as "NAME" but is still listed under its first spelling, and there
    // is no second entry beside it.
    EXPECT_EQ(Registry_EnumValue(vendor, 0).name, "Name");
    EXPECT_EQ(Registry_EnumValue(vendor, 1).name, "");
    // A read-only key refuses changes.
    EXPECT_FALSE(Registry_SetString(vendor, "x", "y"));
    // The machine hive test expects this same code when the document belongs to another user, so
    // callers see one error for both kinds of refusal.
    EXPECT_EQ(Platform_GetLastError(), 5u);
    Registry_CloseKey(&vendor);
}

TEST_F(RegistryTest, ViewsAndRootsReachTheirOwnDocuments) {
    // The machine root has one document for the 32 view and another that "default" and "64" share,
    // so the same key can hold "native" in one and "wow" in the other.
    ASSERT_TRUE(Registry_WriteString("default", "machine", "K", "default", "v", "native"));
    ASSERT_TRUE(Registry_WriteString("32", "machine", "K", "default", "v", "wow"));
    ASSERT_TRUE(Registry_WriteString("32", "user", "K", "default", "v", "user"));
    // A value may have an empty name. It is stored and read back like a named one.
    ASSERT_TRUE(Registry_WriteString("default", "root", ".txt", "default", "", "txtfile"));
    EXPECT_EQ(Registry_ReadAsText("64", "machine", "K", "v", ""), "native");
    EXPECT_EQ(Registry_ReadAsText("32", "machine", "K", "v", ""), "wow");
    EXPECT_EQ(Registry_ReadAsText("64", "user", "K", "v", ""), "user"); // one user document for every view
    // The name "unknown" is accepted as a root and reaches the user's document, unlike the names
    // in the loop below, which fail.
    EXPECT_EQ(Registry_ReadAsText("default", "unknown", "K", "v", ""), "user");
    // SetUp removed the variables that name a desktop user, so this root falls back to the user
    // running the test.
    EXPECT_EQ(Registry_ReadAsText("default", "desktopuser", "K", "v", ""), "user");
    EXPECT_EQ(Registry_ReadAsText("default", "root", ".TXT", "", ""), "txtfile");
    EXPECT_TRUE(fs::exists(P("store/machine/machine.json")));
    EXPECT_TRUE(fs::exists(P("store/machine/machine.32.json")));
    EXPECT_TRUE(fs::exists(P("store/machine/root.json")));
    EXPECT_TRUE(fs::exists(UserDocument()));
    // The mask leaves the nine permission bits. Machine documents are 0644, so other users can
    // read them but not write them; the user's own document below is 0600.
    EXPECT_EQ(fs::status(P("store/machine/machine.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(fs::status(UserDocument()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Names outside the tables and the unsupported roots fail; nothing is written anywhere.
    for (const char *view : {"default", "33", "", "wow"}) {
        // The view "default" is valid, so a failure in that round comes from the root name alone.
        // "machine " with its trailing blank shows that names are not trimmed before they are
        // looked up.
        for (const char *root : {"performance", "users", "HKLM", "", "machine "}) {
            EXPECT_FALSE(Registry_WriteString(view, root, "K", "default", "v", "x")) << view << "/" << root;
            EXPECT_EQ(Registry_ReadAsText(view, root, "K", "v", "d"), "d") << view << "/" << root;
            EXPECT_FALSE(Registry_KeyExists(view, root, "K"));
        }
        // The key exists, so this tests the view alone. Only "default" begins with d and finds
        // "native"; the other three views are refused and give the fallback.
        EXPECT_EQ(Registry_ReadAsText(view, "machine", "K", "v", "d"), std::string(*view == 'd' ? "native" : "d"));
    }
    for (int32_t root : {-1, 2, 7, 8, 1000}) {
        EXPECT_EQ(Registry_CreateKeyPath(RegistryView_Default, root, "K"), nullptr) << root;
        EXPECT_FALSE(Registry_KeyExistsEx(RegistryView_Default, root, ""));
    }
    EXPECT_EQ(Registry_CreateKeyPath(3, RegistryRoot_User, "K"), nullptr);
    // Counts the entries in the folder: machine.json, machine.32.json and root.json. None of the
    // refused calls above made a document, and the successful ones left no helper file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(P("store/machine")), fs::directory_iterator()), 3);
}

TEST_F(RegistryTest, DeletingAKeyPathRemovesItsWholeTree) {
    const std::string longName(200, 'n');
    // The path is 411 characters long while each name in it is at most 200, so the length limit
    // tested below cannot apply to the path as a whole.
    const std::string deep = "Tree\\" + longName + "\\" + longName + "\\leaf";
    ASSERT_TRUE(Registry_WriteString("default", "user", deep.c_str(), "default", "v", "x"));
    ASSERT_TRUE(Registry_WriteString("default", "user", ("Tree\\" + longName + "\\b").c_str(), "default", "v", "x"));
    // This name starts with "Tree", and the next one differs from it only by a blank. Both must
    // survive, which a deletion that compared bare text prefixes would not manage.
    ASSERT_TRUE(Registry_WriteString("default", "user", "TreeSibling\\a", "default", "v", "kept"));
    ASSERT_TRUE(Registry_WriteString("default", "user", "Tree ", "default", "v", "kept"));

    // The path is brought into the store's form first, so the other case and the trailing
    // separators still name the key "Tree".
    EXPECT_TRUE(Registry_DeleteKeyPath(RegistryView_Default, RegistryRoot_User, "tree//"));
    EXPECT_FALSE(Registry_KeyExists("default", "user", "Tree"));
    EXPECT_FALSE(Registry_KeyExists("default", "user", deep.c_str()));
    EXPECT_EQ(Registry_ReadAsText("default", "user", "TreeSibling\\a", "v", ""), "kept");
    EXPECT_EQ(Registry_ReadAsText("default", "user", "Tree ", "v", ""), "kept");

    // Deleting reports whether there was something to delete: a second try and a path that never
    // existed both give false. The empty path names the root key, which cannot be deleted.
    EXPECT_FALSE(Registry_DeleteKeyPath(RegistryView_Default, RegistryRoot_User, "Tree"));
    EXPECT_FALSE(Registry_DeleteKey("default", "user", "No\\Such"));
    EXPECT_FALSE(Registry_DeleteKeyPath(RegistryView_Default, RegistryRoot_User, ""));
    // The key still has the subkey "a", so this deletion takes a tree as well and does not ask for
    // an empty key.
    EXPECT_TRUE(Registry_DeleteKey("default", "user", "TreeSibling"));
    EXPECT_TRUE(Registry_KeyExistsEx(RegistryView_Default, RegistryRoot_User, "")); // the root key stays
    // Key names are at most 255 characters.
    EXPECT_TRUE(Registry_EnsureKey("default", "user", ("Long\\" + std::string(255, 'x')).c_str()));
    // The limit counts one name, not the path: with 255 characters the whole path has 260 and is
    // accepted, and one more character in the name is refused.
    EXPECT_FALSE(Registry_EnsureKey("default", "user", ("Long\\" + std::string(256, 'x')).c_str()));

    // Value names ignore case when deleting too: "V" removes "v", so the next call finds nothing.
    // The key itself stays, without values, and can be opened below.
    EXPECT_TRUE(Registry_DeleteValue("default", "user", "Tree ", "V"));
    EXPECT_FALSE(Registry_DeleteValue("default", "user", "Tree ", "v"));
    EXPECT_FALSE(Registry_DeleteValue("default", "user", "No\\Such", "v"));
    // A key deleted behind an open handle is gone for that handle too.
    RegistryKey *key = Registry_OpenKeyWritable(RegistryView_Default, RegistryRoot_User, "Tree ");
    ASSERT_NE(key, nullptr);
    // An open handle neither blocks the deletion nor keeps the key alive.
    EXPECT_TRUE(Registry_DeleteKey("default", "user", "Tree "));
    EXPECT_FALSE(Registry_SetString(key, "v", "x"));
    EXPECT_EQ(Platform_GetLastError(), 1018u);
    // The handle still has to be closed by its owner even though its key is gone.
    Registry_CloseKey(&key);
    // The refused write through the old handle did not make the key again.
    EXPECT_FALSE(Registry_KeyExists("default", "user", "Tree "));
}

// Both separators, doubled, leading and trailing ones: key paths take one form. Dots and blanks are names, not
// steps of a file path.
TEST(RegistryPathTest, KeyPathsTakeTheStoresOwnForm) {
    // Needs no store, as only text is worked on. For "/a//b\\c/" the outer separators go and each
    // doubled one becomes a single backslash, which gives "a\b\c". A lone separator becomes the
    // empty path, the one that names the root key.
    const struct {
        const char *path;
        const char *fixed;
    } rows[] = {
        {"a/b\\c", "a\\b\\c"}, {"/a//b\\\\c/", "a\\b\\c"},       {"\\", ""}, {"", ""},
        {"Tree /", "Tree "},   {"a/./b/../c", "a\\.\\b\\..\\c"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Registry_FixPath(row.path), row.fixed) << row.path;
}

TEST_F(RegistryTest, GroupGrantsAreRecordedOnlyForKnownGroups) {
    // Group names ignore case but are stored in one fixed spelling: "everyone" here is found as
    // "Everyone" in the document below.
    ASSERT_TRUE(Registry_WriteString("default", "machine", "Open", "everyone", "v", "x"));
    ASSERT_TRUE(Registry_WriteString("default", "machine", "Plain", "DEFAULT", "v", "x"));
    // An unknown group fails the whole write, so no value is left behind without the grant that
    // was asked for.
    EXPECT_FALSE(Registry_WriteString("default", "machine", "Refused", "Admins", "v", "x"));
    EXPECT_EQ(Registry_ReadAsText("default", "machine", "Refused", "v", "missing"), "missing");
    const std::string document = ReadText(P("store/machine/machine.json"));
    // One entry for two keys: "Open" has its grant, while "Plain" was written with the default
    // group, which records nothing. The document is read straight from disk, so a write has
    // reached it by the time the call returns.
    EXPECT_EQ(xjqtest::CountOf(document, "\"access\""), 1u) << document;
    EXPECT_EQ(xjqtest::CountOf(document, "\"access\": \"Everyone\""), 1u) << document;

    RegistryKey *key = Registry_OpenKeyWritable(RegistryView_Default, RegistryRoot_Machine, "Plain");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(Registry_SetKeyGroupAccess(key, "AUTHENTICATED users"));
    // A refused group leaves the earlier grant as it was, which the count at the end confirms.
    EXPECT_FALSE(Registry_SetKeyGroupAccess(key, "nobody"));
    Registry_CloseKey(&key);
    EXPECT_EQ(xjqtest::CountOf(ReadText(P("store/machine/machine.json")), "\"access\": \"Authenticated Users\""), 1u);
}

TEST_F(RegistryTest, MacroReadsValuesAsText) {
    ASSERT_TRUE(Registry_WriteString("default", "user", "Environment", "default", "TEMP", "/var/tmp/me"));
    ASSERT_TRUE(Registry_WriteDword("default", "user", "Environment", "default", "Count", 42));
    // A value directly in the root key. In the macro its path has no separator, so the whole last
    // part is the value's name.
    ASSERT_TRUE(Registry_WriteString("default", "user", "", "default", "AtRoot", "top"));
    // The macro takes a view, a root and a path whose last part is the value name. Numbers come
    // out as decimal text. A missing value, a missing part or an unknown view or root expands to
    // nothing; the macro's own text is not left standing.
    const struct {
        const char *text;
        const char *expanded;
    } cases[] = {
        {"{registry:default,user,Environment\\TEMP}", "/var/tmp/me"},
        {"[{REGISTRY:default,USER,environment/count}]", "[42]"},
        {"{registry:default,user,AtRoot}", "top"},
        {"{registry:default,user,Environment\\Missing}", ""},
        {"{registry:default,user}", ""},
        {"{registry:nope,user,Environment\\TEMP}", ""},
        {"{registry:default,hkcu,Environment\\TEMP}", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Str_Expand(c.text, nullptr, nullptr), c.expanded) << c.text;
}

TEST_F(RegistryTest, DocumentsAreStandardJsonWhateverTheTextsHold) {
    // The name mixes characters that JSON must escape (quote, backslash, tab, a control character)
    // with the byte E9, which is not valid UTF-8 on its own.
    const std::string oddName = std::string("quote\" back\\ tab\t nul-free \x01 latin\xE9");
    // Creating the deepest key makes its parents as well. The script below finds all of them in
    // the document, parent before child, after the root key with its empty path.
    RegistryKey *key = Registry_CreateKey(RegistryView_Default, RegistryRoot_User, "Odd\\.dot\\#hash");
    ASSERT_NE(key, nullptr);
    // FF never occurs in UTF-8, and C3 needs a following byte that "(" is not. Each is taken as
    // the character of that number, so they read back as C3 BF and C3 83.
    ASSERT_TRUE(Registry_SetString(key, oddName.c_str(), "value \xFF\xC3( \"}"));
    ASSERT_TRUE(Registry_SetValue(key, RegistryType_String, "withNul", std::string_view("a\0b", 3)));
    Registry_CloseKey(&key);
    // Bytes that are no UTF-8 are kept as the Latin-1 characters they stand for.
    EXPECT_EQ(Registry_ReadAsText("default", "user", "odd\\.DOT\\#HASH",
                                  "QUOTE\" back\\ tab\t nul-free \x01 latin\xC3\xA9", ""),
              "value \xC3\xBF\xC3\x83( \"}");
    EXPECT_EQ(Registry_ReadAsText("default", "user", "Odd\\.dot\\#hash", "withNul", ""), std::string("a\0b", 3));

    // Python's own JSON reader judges the document, so an error shared by the store's writer and
    // reader cannot hide. The order of the paths is checked first because the script then takes
    // the key at index 3.
    const int code = xjqtest::RunPythonScript(dir_, R"(
import json, sys
document = json.load(open(sys.argv[1], encoding="utf-8"))
paths = [key["path"] for key in document["keys"]]
assert paths == ["", "Odd", "Odd\\.dot", "Odd\\.dot\\#hash"], paths
values = {value["name"]: value for value in document["keys"][3]["values"]}
assert values["withNul"]["data"] == "a\0b", values
assert values["quote\" back\\ tab\t nul-free \x01 latin\xe9"]["data"] == "value \xff\xc3( \"}", values
)",
                                              UserDocument());
    EXPECT_EQ(code, 0);
}

TEST_F(RegistryTest, DamagedDocumentIsLeftAsItIs) {
    // Nothing has been written through the registry yet, so the folder has to be made by hand.
    fs::create_directories(P("store/machine"));
    // This is well-formed JSON of the wrong shape: a key's path must be text, not a number. The
    // write has to fail, because carrying on as if the store were empty would replace whatever the
    // file held.
    WriteText(P("store/machine/machine.json"), "{\"keys\": [ {\"path\": 5} ]}");
    EXPECT_FALSE(Registry_WriteString("default", "machine", "K", "default", "v", "x"));
    EXPECT_EQ(Registry_ReadAsText("default", "machine", "", "v", "d"), "d");
    EXPECT_EQ(ReadText(P("store/machine/machine.json")), "{\"keys\": [ {\"path\": 5} ]}");
    // An empty document is an empty registry.
    WriteText(P("store/machine/machine.json"), "");
    // The same process just failed on this document, yet the write works once the file has
    // changed, so the earlier failure is not remembered.
    EXPECT_TRUE(Registry_WriteString("default", "machine", "K", "default", "v", "x"));
    EXPECT_EQ(Registry_ReadAsText("default", "machine", "K", "v", "d"), "x");
}

TEST_F(RegistryTest, ProcessesShareTheStoreAndLoseNoWrite) {
    // Every process starts at once: xjqreg writes one value and reads one this process wrote, and sixteen writers
    // (this process forked) each add a value of their own to one key, which they find made.
    ASSERT_TRUE(Registry_WriteQword("default", "machine", "Shared", "default", "mine", -2));
    // Made beforehand, so the writers compete only in adding values to an existing key.
    ASSERT_TRUE(Registry_EnsureKey("default", "machine", "Shared\\Concurrent"));
    const pid_t setter =
        StartTool({"set", "default", "machine", "Shared", "first", "string", "from another process"}, P("set.out"));
    // Reads with other letter case than the value was written in. The tool prints the number in
    // decimal with a newline and exits with 0.
    const pid_t getter = StartTool({"get", "default", "machine", "shared", "MINE"}, P("get.out"));
    // A missing value gives exit code 1 and no output, so a script can tell it from an empty text.
    const pid_t seeker = StartTool({"get", "default", "machine", "Shared", "absent"}, P("absent.out"));
    constexpr int kWriters = 16;
    std::vector<pid_t> writers;
    for (int i = 0; i < kWriters; i++) {
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            const std::string name = "v" + std::to_string(i);
            // The child must leave with _exit. A normal return would carry on with the rest of the
            // test in a second process and run the clean-up on the folder the others still use.
            // The exit code carries the result of the write.
            _exit(Registry_WriteDword("default", "machine", "Shared\\Concurrent", "default", name.c_str(), i) ? 0 : 1);
        }
        writers.push_back(writer);
    }
    // All children are waited for before anything is read, so the checks below see the finished
    // document.
    for (pid_t writer : writers)
        EXPECT_EQ(ExitCode(writer), 0);
    EXPECT_EQ(ExitCode(setter), 0);
    EXPECT_EQ(ExitCode(getter), 0);
    EXPECT_EQ(ExitCode(seeker), 1);

    EXPECT_EQ(ReadText(P("get.out")), "-2\n");
    EXPECT_EQ(ReadText(P("absent.out")), "");
    EXPECT_EQ(Registry_ReadAsText("default", "machine", "Shared", "first", ""), "from another process");
    for (int i = 0; i < kWriters; i++) {
        // A write reads the document, adds to it and puts it back. Without a lock, two writers
        // starting from the same state would lose one value, and it would show here as -1, a
        // number no writer stores.
        int32_t value = -1;
        EXPECT_TRUE(Registry_ReadDword("default", "machine", "Shared\\Concurrent", ("v" + std::to_string(i)).c_str(),
                                       -1, &value));
        EXPECT_EQ(value, i);
    }
}

TEST_F(RegistryTest, WriterKilledMidRunLeavesAReadableDocument) {
    ASSERT_TRUE(Registry_WriteString("default", "user", "Busy", "default", "start", "x"));
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Runs without end on purpose, so the kill can land at any stage of a write.
        for (int64_t i = 0;; i++)
            Registry_WriteQword("default", "user", "Busy", "default", "counter", i);
    }
    // Wait until the writer has made some progress, then kill it wherever it is.
    int status = 0;
    // The counter reads as 0 until its first write. Reaching 20 means at least 21 writes, 0 to 20,
    // have gone through.
    while (Registry_ReadQword("default", "user", "Busy", "counter", 0) < 20) {
        // With WNOHANG the result is 0 while the child runs. If it ended early the counter would
        // stand still, and this check fails the test where the loop would otherwise never finish.
        ASSERT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer ended on its own";
    }
    kill(writer, SIGKILL);
    // Reaps the child and makes sure it is gone before the document is examined.
    waitpid(writer, &status, 0);
    // The older value is still there, so the kill left neither a half-written nor an emptied
    // document.
    EXPECT_EQ(Registry_ReadAsText("default", "user", "Busy", "start", ""), "x");
    // The fallback is -1, so a lost counter cannot pass for a large one.
    EXPECT_GE(Registry_ReadQword("default", "user", "Busy", "counter", -1), 20);
    // The dead writer's lock went with it.
    EXPECT_TRUE(Registry_WriteString("default", "user", "Busy", "default", "after", "y"));
    EXPECT_EQ(Registry_ReadAsText("default", "user", "Busy", "after", ""), "y");
}

TEST_F(RegistryTest, MachineHiveIsReadableButNotWritableByOthers) {
    // Only root can write the document and then step down to a user who does not own it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a document of another owner";
    // The "everyone" grant is recorded in the document but does not open the file to other users:
    // the writes below are still refused.
    ASSERT_TRUE(Registry_WriteString("default", "machine", "Shared", "everyone", "v", "x"));
    // The function runs as the other user, and its return value becomes the code checked below: 1
    // for a failed read, 2 for a write that went through, 3 for an open key that behaved
    // differently than expected.
    const int code = RunAsNobody([] {
        if (Registry_ReadAsText("default", "machine", "Shared", "v", "") != "x")
            return 1;
        if (Registry_WriteString("default", "machine", "Shared", "default", "v", "y"))
            return 2;
        // Opening for writing succeeds even without the right to write; the refusal comes only
        // with the change itself. Callers therefore cannot take an open key as proof that they may
        // write.
        RegistryKey *key = Registry_OpenKeyWritable(RegistryView_Default, RegistryRoot_Machine, "Shared");
        const bool refused = key != nullptr && !Registry_SetString(key, "v", "y") && Platform_GetLastError() == 5;
        if (key != nullptr)
            Registry_CloseKey(&key);
        return refused ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Registry_ReadAsText("default", "machine", "Shared", "v", ""), "x");
}

TEST_F(RegistryTest, RootWritesTheDesktopUsersHiveAsThatUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The id is that of the user RunAsNobody switches to, so the last part of this test can write
    // the same document from the other side.
    setenv("SUDO_UID", "65534", 1);
    EXPECT_EQ(Registry_FindDesktopUser(), "65534");
    EXPECT_EQ(Registry_ReadAsText("default", "desktopuser", "K", "v", "before"), "before");
    // Finding the desktop user is not enough: before Registry_Initialize the root "desktopuser"
    // still means the process's own user, so this lands in root's document.
    ASSERT_TRUE(Registry_WriteString("default", "desktopuser", "K", "default", "v", "root's own"));
    // From here on "desktopuser" reaches the hive of user 65534, while "user" stays with root.
    Registry_Initialize();
    ASSERT_TRUE(Registry_WriteString("default", "desktopuser", "Deep\\K", "default", "v", "for the user"));
    EXPECT_EQ(Registry_ReadAsText("default", "desktopuser", "Deep\\K", "v", ""), "for the user");
    // The two hives stay apart: root's document has only the first write and the desktop user's
    // only the second.
    EXPECT_EQ(Registry_ReadAsText("default", "user", "K", "v", ""), "root's own");
    EXPECT_EQ(Registry_ReadAsText("default", "user", "Deep\\K", "v", "not here"), "not here");

    struct stat st {};
    // The file must belong to the user, with mode 0600. Owned by root with that mode, it would be
    // closed to the very user it is meant for.
    ASSERT_EQ(stat(UserDocument(65534).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The folder has to be the user's too, as making or replacing files in it needs write
    // permission on the folder and not on the document.
    ASSERT_EQ(stat(P("store/users/65534").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // The user can go on writing the document root wrote.
    EXPECT_EQ(RunAsNobody([] { return Registry_WriteString("default", "user", "K", "default", "v", "own") ? 0 : 1; }),
              0);
    EXPECT_EQ(Registry_ReadAsText("default", "desktopuser", "K", "v", ""), "own");

    // Ends the binding to the desktop user, so the same name leads to root's own document again,
    // with the value written at the start.
    Registry_Uninitialize();
    EXPECT_EQ(Registry_ReadAsText("default", "desktopuser", "K", "v", ""), "root's own");
}

TEST_F(RegistryTest, DesktopUserComesFromPkexecThenSudo) {
    // A null entry leaves the variable unset. PKEXEC_UID wins when it has any text: "abc" gives no
    // user at all and does not fall back to SUDO_UID, while an empty one counts as unset.
    // 4294967295 is uid_t's -1, which stands for no user, and 99999999999 does not fit in 32 bits.
    const struct {
        const char *pkexec;
        const char *sudo;
        const char *found;
    } cases[] = {
        {"0", "65534", "0"}, {nullptr, "65534", "65534"}, {"", "0", "0"},      {nullptr, nullptr, ""},
        {"abc", "0", ""},    {"4294967295", nullptr, ""}, {nullptr, "-1", ""}, {nullptr, "99999999999", ""},
    };
    for (const auto &c : cases) {
        // Null removes the variable, which matters here because each row must not see what the row
        // before it left set.
        c.pkexec != nullptr ? setenv("PKEXEC_UID", c.pkexec, 1) : unsetenv("PKEXEC_UID");
        c.sudo != nullptr ? setenv("SUDO_UID", c.sudo, 1) : unsetenv("SUDO_UID");
        EXPECT_EQ(Registry_FindDesktopUser(), c.found) << (c.pkexec ? c.pkexec : "-") << " " << (c.sudo ? c.sudo : "-");
    }
}

TEST(RegistryDeathTest, BadKeysAreFatal) {
    // Each EXPECT_EXIT statement runs in a child process, so the exit ends only that child. The
    // text is a pattern searched for in the child's error output.
    EXPECT_EXIT(Registry_CloseKey(nullptr), ::testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(Registry_SetString(nullptr, "v", "x"), ::testing::ExitedWithCode(1), "Pointer is NULL");
    // Memory that is not null but holds no key. It gets a different message from a null pointer,
    // so the handle's contents are checked as well as its address.
    uint32_t notAKey[32] = {0x12345678};
    EXPECT_EXIT(Registry_EnumKey(reinterpret_cast<RegistryKey *>(notAKey), 0), ::testing::ExitedWithCode(1),
                "Class mismatch pointer");
    // A null key path is fatal, unlike a null fallback text, which the typed values test reads as
    // empty.
    EXPECT_EXIT(Registry_ReadAsText("default", "user", nullptr, "v", ""), ::testing::ExitedWithCode(1),
                "Pointer is NULL");
}

} // namespace
