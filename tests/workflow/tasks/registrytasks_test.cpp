// The registry task types against a registry store of their own: one table of cases run on loose tasks of the
// engine (the store given before, the outcome, errors, status and store after), then the same store shared with
// other processes: what a workflow run by wf-run writes, xjqreg reads back with its type, and the other way round.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "core/registry.h"
#include "workflow/taskfixture.h"
#include "workflow/tasks/registrytasks.h"
#include "workflow/tasks/wfrundoc.h"

namespace {

// The value as "type:text" ("dword:-1", "qword:3000000000", "string:42", "binary"), or "missing".
std::string Stored(const char *view, const char *root, const char *path, const char *name) {
    // Existence is asked first, so that a value holding an empty text can be told apart from one
    // that is not there.
    if (!Registry_ValueExists(view, root, path, name))
        return "missing";
    RegistryKey *key = Registry_OpenKeyReadOnly(Registry_ParseView(view), Registry_ParseRoot(root), path);
    std::string text = "binary";
    uint32_t dword = 0;
    uint64_t qword = 0;
    // The queries are tried in turn until one fits the stored type; "binary" stays when only the
    // binary query succeeds. Numbers are shown signed, so the DWORD 0xFFFFFFFF becomes "dword:-1"
    // and not "dword:4294967295".
    if (std::optional<std::string> string = Registry_QueryString(key, name))
        text = "string:" + *string;
    else if (Registry_QueryDword(key, name, &dword))
        text = "dword:" + std::to_string(static_cast<int32_t>(dword));
    else if (Registry_QueryQword(key, name, &qword))
        text = "qword:" + std::to_string(static_cast<int64_t>(qword));
    else if (!Registry_QueryBinary(key, name))
        text = "string:"; // an empty text is no string to the query
    // The key was opened above and has to be closed on the one path that leads out of here.
    Registry_CloseKey(&key);
    return text;
}

// A failed ASSERT leaves only this helper, not the test that called it: the failure is recorded
// and the row still runs. The view comes last because most rows use the default one.
void SetString(const char *root, const char *path, const char *name, const char *text, const char *view = "default") {
    ASSERT_TRUE(Registry_WriteString(view, root, path, "default", name, text)) << path << " " << name;
}

class RegistryTasksTest : public tasktest::TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        // The store is chosen through the environment so that programs started by the test, wf-run
        // and xjqreg, inherit it and work on the same folder.
        setenv("XJQ_REGISTRY_ROOT", folder.Path().c_str(), 1);
        // The outcome tasks the rows name.
        workflow->Load(R"({"yes": {}, "no": {}})");
    }
    void TearDown() override {
        // The base fixture is taken down first, while the variable still points at this test's
        // store; the other way round, anything its teardown ran would see a different store.
        TaskFixture::TearDown();
        unsetenv("XJQ_REGISTRY_ROOT");
    }

public:
    // For the checks of the table's rows.
    using TaskFixture::workflow;

    // A loose task of the built-in row with the arguments, started and pumped.
    Task *Run(const char *type, const std::string &argsJson) {
        Task *task = MakeLoose(argsJson.c_str());
        Task_SetWorkflow(task, workflow->AsWorkflow());
        // The task is watched before it starts, or its first events would be missed. Pumping
        // afterwards lets queued work run, so callers can check the results as soon as Run()
        // returns.
        Watch(task);
        Task_SetType(task, TaskTypeDef_FindBuiltin(type));
        Task_Start(task);
        Pump();
        return task;
    }
    // The errors of the task joined by ',' ("" when none).
    static std::string Errors(Task *task) {
        // Joining all the errors makes a row that expects one error fail when a second one is
        // raised as well.
        std::string text;
        for (int32_t i = 0; i < Task_GetErrorCount(task); i++)
            text += std::string(i > 0 ? "," : "") + Task_GetError(task, i);
        return text;
    }
    // The outcome task that ran ("yes", "no"), or "-".
    std::string Outcome() const {
        const std::string sequence = Sequence();
        // "yes" is looked for first, so it is also the answer if both outcome tasks ran.
        if (sequence.find("yes.Start") != std::string::npos)
            return "yes";
        return sequence.find("no.Start") != std::string::npos ? "no" : "-";
    }
    std::string Status(Task *task, const char *key) const {
        const char *text = nullptr;
        double number = 0;
        // Texts are put in quotes so that an empty text, "''", differs from a key that is absent,
        // "none", and the text '42' from the number 42. Numbers lose their fraction.
        if (Dictionary_GetStringByKey(Task_GetStatus(task), key, &text))
            return std::string("'") + text + "'";
        if (Dictionary_GetFloat64ByKey(Task_GetStatus(task), key, &number))
            return std::to_string(static_cast<long long>(number));
        return "none";
    }

    xjqtest::TempFolder folder{"regtasks"};
};

TEST_F(RegistryTasksTest, TasksActOnTheStoreAsTheirArgumentsSay) {
    // One case of the table. "given" fills the emptied store, then the task runs, and "check"
    // looks at what is particular to the case. Both may be null. The fixture is passed to "check"
    // because the lambdas capture nothing.
    struct Row {
        const char *what;
        std::function<void()> given;
        const char *type;
        std::string args;
        const char *outcome; // "yes", "no" or "-"
        const char *errors;
        std::function<void(RegistryTasksTest *, Task *)> check;
    };
    const Row rows[] = {
        {"a key only in the 32-bit view of the machine hive is found on the second try",
         [] { SetString("machine", "Software\\Only32", "v", "x", "32"); }, "RegistryKeyExists",
         R"({"hive": "machine", "location": "Software/Only32/", "view": ["64", "32"], "exists": "yes",
             "missing": "no"})",
         "yes", "",
         [](RegistryTasksTest *self, Task *) {
             // One line for each view shows that the 64-bit view was tried and missed before the
             // 32-bit one matched. The logged path also shows "Software/Only32/" turned into
             // backslashes without its trailing separator.
             EXPECT_EQ(self->workflow->CountLog("Checking if registry key exists machine\\Software\\Only32 (64)"), 1u);
             EXPECT_EQ(self->workflow->CountLog("Checking if registry key exists machine\\Software\\Only32 (32)"), 1u);
         }},
        {"the user hive shares its 32-bit and 64-bit views",
         [] { SetString("user", "Software\\Shared", "v", "x", "32"); }, "RegistryKeyExists",
         R"({"hive": "user", "location": "Software\\Shared", "view": "64", "exists": "yes", "missing": "no"})", "yes",
         "", nullptr},
        {"the machine hive's 64-bit view does not see the 32-bit one",
         [] { SetString("machine", "Software\\Only32", "v", "x", "32"); }, "RegistryKeyExists",
         R"({"hive": "machine", "location": "Software\\Only32", "view": "64", "exists": "yes", "missing": "no"})", "no",
         "", nullptr},
        {"a DWORD 0xFFFFFFFF reads as -1, a QWORD as its signed number",
         [] {
             // Written as -1, the DWORD holds the bits 0xFFFFFFFF. The other number needs more
             // than 32 bits, so a read that cut it short would show.
             ASSERT_TRUE(Registry_WriteDword("default", "user", "Software\\N", "default", "d", -1));
             ASSERT_TRUE(Registry_WriteQword("default", "user", "Software\\N", "default", "q", -3000000000LL));
         },
         "RegistryKeyRead", R"({"hive": "user", "location": "Software\\N", "keys": ["d", "q"], "read": "yes",
                                "notRead": "no"})",
         "yes", "",
         [](RegistryTasksTest *self, Task *task) {
             EXPECT_EQ(self->Status(task, "d"), "-1");
             EXPECT_EQ(self->Status(task, "q"), "-3000000000");
         }},
        {"a binary value reads as the empty text and runs notRead",
         [] { ASSERT_TRUE(Registry_WriteBinary("default", "user", "Software\\B", "default", "b", "AAEC")); },
         "RegistryKeyRead", R"({"hive": "user", "location": "Software\\B", "key": "b", "read": "yes",
                                "notRead": "no"})",
         "no", "", [](RegistryTasksTest *self, Task *task) { EXPECT_EQ(self->Status(task, "b"), "''"); }},
        {"of keys [a, b] only a exists", [] { SetString("user", "Software\\K", "a", "first"); }, "RegistryKeyRead",
         R"({"hive": "user", "location": "Software\\K", "keys": ["a", "b"], "read": "yes", "notRead": "no"})", "no", "",
         [](RegistryTasksTest *self, Task *task) {
             // The value that exists is still published although the other is missing; a single
             // missing value is enough to run "notRead".
             EXPECT_EQ(self->Status(task, "a"), "'first'");
             EXPECT_EQ(self->Status(task, "b"), "''");
         }},
        {"the unknown hive is never read", [] { SetString("user", "Software\\K", "a", "first"); }, "RegistryKeyRead",
         R"({"hive": "unknown", "location": "Software\\K", "key": "a", "read": "yes", "notRead": "no"})", "no", "",
         nullptr},
        {"numbers of a JSON document: DWORD when they fit 32 bits, else QWORD; texts as strings", nullptr,
         "RegistryKeyWrite",
         R"({"hive": "user", "location": "Software\\W", "keyValuePairs": {"big": 3000000000, "small": 42,
             "fraction": 5.7, "negative": -2147483648, "below": -2147483649, "text": "42"}})",
         "-", "",
         [](RegistryTasksTest *, Task *) {
             // The limit is the signed 32-bit range: 3000000000 is above 2147483647 and becomes a
             // QWORD, although it would fit an unsigned DWORD. -2147483648 is the lowest DWORD and
             // -2147483649 already a QWORD. The fraction of 5.7 is dropped, and the text "42" is
             // not turned into a number.
             EXPECT_EQ(Stored("default", "user", "Software\\W", "big"), "qword:3000000000");
             EXPECT_EQ(Stored("default", "user", "Software\\W", "small"), "dword:42");
             EXPECT_EQ(Stored("default", "user", "Software\\W", "fraction"), "dword:5");
             EXPECT_EQ(Stored("default", "user", "Software\\W", "negative"), "dword:-2147483648");
             EXPECT_EQ(Stored("default", "user", "Software\\W", "below"), "qword:-2147483649");
             EXPECT_EQ(Stored("default", "user", "Software\\W", "text"), "string:42");
         }},
        {"onlyIfExists writes up to the first missing value; an existing empty text counts as present",
         [] {
             // "second" is left out on purpose: it is the gap at which the write has to stop,
             // between two values that exist.
             SetString("user", "Software\\O", "first", "");
             SetString("user", "Software\\O", "third", "old");
         },
         "RegistryKeyWrite",
         R"({"hive": "user", "location": "Software\\O", "onlyIfExists": true,
             "keyValuePairs": {"first": "new", "second": "new", "third": "new"}})",
         "-", "",
         [](RegistryTasksTest *self, Task *) {
             // What was written before the gap stays written. "third" keeps its old text although
             // it exists, and the single log line shows that the list ended at "second" and did
             // not go on past it.
             EXPECT_EQ(Stored("default", "user", "Software\\O", "first"), "string:new");
             EXPECT_EQ(Stored("default", "user", "Software\\O", "second"), "missing");
             EXPECT_EQ(Stored("default", "user", "Software\\O", "third"), "string:old");
             EXPECT_EQ(self->workflow->CountLog("Value does not exist, skipping"), 1u);
         }},
        {"a group outside the table fails the write", nullptr, "RegistryKeyWrite",
         R"({"hive": "user", "location": "Software\\S", "security": "Nobody", "key": "v", "value": "x"})", "-",
         "RegistryKey_Error_Write", nullptr},
        {"a value of no registry form is refused", nullptr, "RegistryKeyWrite",
         R"({"hive": "user", "location": "Software\\S", "keyValuePairs": {"flag": true}})", "-",
         "Task_Error_InvalidArg",
         [](RegistryTasksTest *, Task *) { EXPECT_EQ(Stored("default", "user", "Software\\S", "flag"), "missing"); }},
        {"failIfMissing stops the list at its missing first key",
         [] { SetString("user", "Software\\Second", "v", "x"); }, "RegistryKeyDelete",
         R"({"hive": "user", "location": ["Software\\First", "Software\\Second"], "failIfMissing": true})", "-",
         "Platform_Error_AccessInvalid",
         [](RegistryTasksTest *, Task *) { EXPECT_TRUE(Registry_KeyExists("default", "user", "Software\\Second")); }},
        {"without failIfMissing a missing key is passed over", [] { SetString("user", "Software\\Second", "v", "x"); },
         "RegistryKeyDelete", R"({"hive": "user", "location": ["Software\\First", "Software/Second/"]})", "-", "",
         [](RegistryTasksTest *, Task *) { EXPECT_FALSE(Registry_KeyExists("default", "user", "Software\\Second")); }},
        {"named values go, the key and its other values stay; names are not paths",
         [] {
             // Each odd name has a plain twin. Resolved as a path, "a/../b" would become "b", and
             // "c." without its dot would become "c"; the delete would then hit the twin, which
             // has to survive.
             SetString("user", "Software\\V", "a/../b", "1");
             SetString("user", "Software\\V", "b", "2");
             SetString("user", "Software\\V", "c.", "3");
             SetString("user", "Software\\V", "c", "4");
         },
         "RegistryKeyDelete", R"({"hive": "user", "location": "Software\\V", "value": ["a/../b", "c."]})", "-", "",
         [](RegistryTasksTest *, Task *) {
             EXPECT_EQ(Stored("default", "user", "Software\\V", "a/../b"), "missing");
             EXPECT_EQ(Stored("default", "user", "Software\\V", "b"), "string:2");
             EXPECT_EQ(Stored("default", "user", "Software\\V", "c."), "missing");
             EXPECT_EQ(Stored("default", "user", "Software\\V", "c"), "string:4");
         }},
        {"a value that is not there fails the delete", [] { SetString("user", "Software\\V", "b", "2"); },
         "RegistryKeyDelete", R"({"hive": "user", "location": "Software\\V", "value": "gone"})", "-",
         "RegistryKey_Error_Delete", nullptr},
        {"'/' and a trailing separator name the same key as '\\'", nullptr, "RegistryKeyCreate",
         R"({"hive": "user", "location": "Software/Made\\Deep/"})", "-", "",
         [](RegistryTasksTest *, Task *) {
             // The location mixes both separators and ends in one, yet names the key that the
             // plain backslash form finds. The key in between did not exist either and is made on
             // the way.
             EXPECT_TRUE(Registry_KeyExists("default", "user", "Software\\Made\\Deep"));
         }},
        {"the hive is required first", nullptr, "RegistryKeyCreate", R"({})", "-", "Task_Error_MissingArg",
         [](RegistryTasksTest *self, Task *) {
             // Both arguments are missing, but only the hive is reported: the task stops at the
             // first one it lacks.
             EXPECT_EQ(self->workflow->CountLog("\"hive\" argument not defined"), 1u);
             EXPECT_EQ(self->workflow->CountLog("\"location\" argument not defined"), 0u);
         }},
        {"delete asks for a location only when it has none", nullptr, "RegistryKeyDelete", R"({"hive": "user"})", "-",
         "Task_Error_MissingArg",
         [](RegistryTasksTest *self, Task *) {
             EXPECT_EQ(self->workflow->CountLog("\"location\" argument not defined"), 1u);
         }},
        {"a read without value names", nullptr, "RegistryKeyRead",
         R"({"hive": "user", "location": "Software", "read": "yes", "notRead": "no"})", "-", "Task_Error_MissingArg",
         [](RegistryTasksTest *self, Task *) {
             EXPECT_EQ(self->workflow->CountLog("key/keys argument not defined"), 1u);
         }},
        {"a hive outside the table", nullptr, "RegistryKeyExists",
         R"({"hive": "nowhere", "location": "Software", "exists": "yes", "missing": "no"})", "-",
         "Task_Error_InvalidArg", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The rows share paths such as Software\K and Software\V, so what an earlier row left
        // there could decide a later one. Emptying the store first keeps each row independent of
        // its place in the table.
        std::filesystem::remove_all(folder.Path() / "machine");
        std::filesystem::remove_all(folder.Path() / "users");
        fired.clear();
        // The checks count log lines exactly, so lines of earlier rows must not remain.
        workflow->log.clear();
        if (row.given)
            row.given();
        Task *task = Run(row.type, row.args);
        // Rows that end in an error have to complete as well; a task that failed must not stay
        // running.
        EXPECT_TRUE(Task_IsCompleted(task));
        EXPECT_EQ(Errors(task), row.errors);
        EXPECT_EQ(Outcome(), row.outcome);
        if (row.check)
            row.check(this, task);
    }
}

// ---- Across processes ----------------------------------------------------------------------------------------------

// Writes the document (its file name decides JSON or YAML) and runs it through wf-run.
std::string RunDocument(const std::filesystem::path &file, const std::string &document) {
    // The result is the summary of the run: a line for each task that ran and, last, the exit code
    // as "rc=".
    xjqtest::WriteText(file, document);
    return tasktest::RunWorkflowFile(file);
}

// The command goes through a shell, so callers have to quote backslashes and blanks, and may add
// further commands after a semicolon.
std::string Tool(const std::string &arguments) {
    return xjqtest::CommandOutput(xjqtest::ToolPath("xjqreg").string() + " " + arguments);
}

TEST_F(RegistryTasksTest, WhatAWorkflowWritesAnotherProgramReadsWithItsType) {
    // This document spells the key with '/' and the next one with '\\'; the values of both have to
    // end up under the same key for the reads below to find them.
    EXPECT_EQ(RunDocument(folder.Path() / "write.json",
                          R"({"load": {"type": "Status"}, "unload": {"type": "Status"},
                              "start": {"type": "RegistryKeyWrite", "hive": "machine", "location": "Software/Xjq",
                                        "keyValuePairs": {"small": 42, "big": 3000000000}, "success": "text"},
                              "text": {"type": "Status"}})"),
              "start\ntext\nrc=0\n");
    // The load task runs before "start" and sets the macro, so "{greeting} world" is stored as
    // "hello world", already expanded.
    EXPECT_EQ(RunDocument(folder.Path() / "write.yaml",
                          "start: {type: RegistryKeyWrite, hive: machine, location: 'Software\\Xjq', key: words, "
                          "value: '{greeting} world'}\nload: {type: Macro, key: greeting, value: hello}\n"
                          "unload: {type: Status}\n"),
              "load greeting=hello\nstart\nrc=0\n");
    struct Row {
        const char *name;
        const char *type;
        const char *text;
    } rows[] = {
        {"small", "dword\n", "42\n"}, {"big", "qword\n", "3000000000\n"}, {"words", "string\n", "hello world\n"}};
    for (const Row &row : rows) {
        // The four backslashes are two in the string, and the shell turns these into the single
        // one that xjqreg receives.
        EXPECT_EQ(Tool(std::string("type default machine Software\\\\Xjq ") + row.name), row.type) << row.name;
        EXPECT_EQ(Tool(std::string("get default machine Software\\\\Xjq ") + row.name), row.text) << row.name;
    }
}

TEST_F(RegistryTasksTest, WhatAnotherProgramWritesAWorkflowReadsIntoItsStatus) {
    // The single quotes keep the backslash from the shell. "echo $?" adds the tool's exit code to
    // the output, so "0\n" means that it succeeded and printed nothing else.
    ASSERT_EQ(Tool("set 32 machine 'Software\\Other' answer dword 0xFFFFFFFF; echo $?"), "0\n");
    ASSERT_EQ(Tool("set 32 machine 'Software\\Other' name string 'from a tool'; echo $?"), "0\n");
    // The values exist only in the 32-bit view. Missing them in the 64-bit view does not count
    // against the read: each one is found in the end, so "read" runs and not "notRead". The DWORD
    // 0xFFFFFFFF set by the tool comes back as -1.
    EXPECT_EQ(RunDocument(folder.Path() / "read.yaml",
                          "start: {type: RegistryKeyRead, hive: machine, location: 'Software/Other', "
                          "view: ['64', '32'], keys: [answer, name], read: found, notRead: lost}\n"
                          "found: {type: Log, message: found}\nlost: {type: Log, message: lost}\n"
                          "load: {type: Status}\nunload: {type: Status}\n"),
              // The 64-bit view is tried first and misses each value.
              "start answer= answer=-1 name= name=from a tool\nfound\nrc=0\n");
}

} // namespace
