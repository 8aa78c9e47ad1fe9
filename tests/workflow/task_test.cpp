// Task arguments, macro paths, the certificate store list, errors and warnings with their ignore and map rules,
// status recording and the task's log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cmdline.h"
#include "crypto/certstorei.h"
#include "crypto/certstorenull.h"
#include "workflow/taskfixture.h"
#include "workflow/workflowservices.h"

namespace {

using tasktest::TaskFixture;

// Each test builds tasks with MakeLoose or Make, changes them through the Task functions, and
// compares the return values with what the fixture gathered: the fired notifications and the
// workflow's log lines. Argument tests work on tasks that were never started, while the error and
// warning tests need a running one and get it from Started. Tests that count notifications empty
// fired first, so that what the start itself fired does not count. The certificate store test also
// goes through a global list of asked names, which it clears before each part.
class TaskTest : public TaskFixture {
protected:
    // A loose task that is started, so that its status changes are recorded.
    Task *Started(const char *argsJson) {
        // Watch comes before the start and Pump after it, so the start has been worked off by the
        // time a test clears fired.
        Task *task = MakeLoose(argsJson);
        Watch(task);
        Task_Start(task);
        Pump();
        return task;
    }
    // Joins the error ids with commas in stored order. The loop ends only when Task_GetError
    // returns null for an index past the last error; without errors the text is empty.
    std::string Errors(Task *task) {
        std::string text;
        for (int32_t i = 0; const char *id = Task_GetError(task, i); ++i)
            text += (i > 0 ? "," : "") + std::string(id);
        return text;
    }
};

// ---- Arguments ------------------------------------------------------------------------------------------------------

TEST_F(TaskTest, NumberArgumentsAcceptOnlyTheStrictDecimalForm) {
    // The json field is pasted in as the raw value of "x": quoted rows are texts, 7 is a real
    // number and [1] a list. Blanks, a plus sign, exponents and hex are refused, not trimmed or
    // partly read.
    struct Row {
        const char *json;
        bool parsed;
        double value;
    } rows[] = {
        {R"("1e3")", false, 0},    {R"(" 5")", false, 0},    {R"("-2.5")", true, -2.5}, {R"("12")", true, 12},
        {R"("0.25")", true, 0.25}, {R"("1.2.3")", false, 0}, {R"("")", false, 0},       {R"("-")", false, 0},
        {R"("5 ")", false, 0},     {R"("0x10")", false, 0},  {R"("{n}")", true, 7},     {"7", true, 7},
        {R"("+1")", false, 0},     {"[1]", false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.json);
        Task *task = MakeLoose((std::string(R"({"x": )") + row.json + "}").c_str());
        // Only the "{n}" row uses this macro: it expands to "7" before the number is parsed, so a
        // macro may supply the whole number.
        Dictionary_SetStringByKey(Task_GetMacros(task), "n", "7");
        // No row expects 99, so a refused argument must set the value to 0 and not leave it alone.
        double value = 99;
        EXPECT_EQ(Task_GetArgNumber(task, "x", &value), row.parsed);
        EXPECT_EQ(value, row.value);
    }
}

// The values are read three ways here: as a parsed boolean, with a default, and as raw text.
TEST_F(TaskTest, BooleanArgumentsAreExpandedAndParsed) {
    Task *task = MakeLoose(R"({"a": "yes", "b": "{flag}", "c": "maybe", "d": true, "e": {}})");
    Dictionary_SetStringByKey(Task_GetMacros(task), "flag", "off");
    bool value = true;
    EXPECT_TRUE(Task_GetArgBool(task, "a", &value));
    EXPECT_TRUE(value);
    // value is still true from "a", so the false that follows shows that "{flag}" was expanded to
    // "off" and written.
    EXPECT_TRUE(Task_GetArgBool(task, "b", &value));
    EXPECT_FALSE(value);
    EXPECT_FALSE(Task_GetArgBool(task, "c", &value));
    EXPECT_FALSE(Task_GetArgBoolDefault(task, "missing", false));
    // "maybe" is present but not a boolean, so the default applies just as it does for a missing
    // argument. For "d" the default is the opposite of the argument, so true can only come from
    // the argument.
    EXPECT_TRUE(Task_GetArgBoolDefault(task, "c", true));
    EXPECT_TRUE(Task_GetArgBoolDefault(task, "d", false));
    const char *text = nullptr;
    // The raw text keeps its macro; expansion belongs to the boolean read above, not to this call.
    EXPECT_TRUE(Task_GetArgText(task, "b", &text));
    EXPECT_STREQ(text, "{flag}");
    // A dictionary has no text, so both text reads fail, yet the argument exists and its type can
    // still be asked.
    EXPECT_FALSE(Task_GetArgText(task, "e", &text));
    EXPECT_EQ(Task_GetArgString(task, "e"), std::nullopt);
    uint32_t type = 0;
    EXPECT_TRUE(Task_GetArgType(task, "e", &type));
    EXPECT_EQ(type, DictionaryType_Dictionary);
}

TEST_F(TaskTest, ACommandLineListGivesOneQuotedTokenPerItem) {
    Task *plain = MakeLoose(R"({"arguments": ["a", "b", "c"], "single": "--x {m}"})");
    Dictionary_SetStringByKey(Task_GetMacros(plain), "m", "y");
    // Each list item is quoted and followed by a blank, even the last. The single text below is
    // expanded but not quoted, so "--x {m}" stays two tokens.
    EXPECT_EQ(Task_GetArgCommandLine(plain, "arguments"), R"("a" "b" "c" )");
    EXPECT_EQ(Task_GetArgCommandLine(plain, "single"), "--x y");

    // Quotes and backslashes in items, and a macro whose value tries to add an option of its own.
    const std::vector<std::string> items = {
        R"(say "hi")",         "it's",     R"(C:\my dir\)", R"(a\"b)", R"(both'" kinds)", "",
        R"(x" --wfworker "y)", R"(tail\)", "plain",
    };
    // The items go straight into the list inside the task's own arguments, so they need no JSON
    // escaping on top of their quotes and backslashes.
    Task *task = MakeLoose(R"({"arguments": []})");
    Dictionary *list = nullptr;
    Dictionary_GetListByKey(Task_GetArgs(task), "arguments", &list);
    for (const std::string &item : items)
        Dictionary_AddString(list, nullptr, item == "plain" ? "{evil}" : item.c_str(), nullptr);
    Dictionary_AddInt64(list, nullptr, 5, nullptr); // not text: skipped
    Dictionary_SetStringByKey(Task_GetMacros(task), "evil", R"(" --wfworker ")");
    std::vector<std::string> expected = items;
    // The "plain" item was stored as "{evil}", so its token has to be the macro's value. Nine
    // tokens are expected: the skipped number 5 adds none, while the empty item still counts as
    // one.
    expected.back() = R"(" --wfworker ")";

    const std::string line = Task_GetArgCommandLine(task, "arguments").value_or("");
    EXPECT_TRUE(line.ends_with(' ')) << line;
    // Each item is one token, which the started program receives as the item.
    EXPECT_EQ(CmdLine_CountTokens(line.c_str()), static_cast<int>(expected.size())) << line;
    // Splitting the line must give back the exact items, so quotes, trailing backslashes and the
    // empty text all survive the round trip.
    EXPECT_EQ(CmdLine_SplitArguments(line.c_str()), expected) << line;
    // Two tokens contain --wfworker between quotes of their own. If those quotes were not escaped
    // they would close the token, and the text would be read as an option.
    EXPECT_FALSE(CmdLine_HasOption(line.c_str(), "wfworker")) << line;
}

TEST_F(TaskTest, CopiesAreCutToTheBufferAndNeedAnArgument) {
    Task *task = MakeLoose(R"({"text": "abcdef", "list": ["a b"]})");
    // The size includes the terminator: 4 leaves room for "abc". With size 0 nothing is written,
    // whereas a missing argument fails but empties the buffer. The list exists without being text,
    // so it succeeds with an empty copy.
    struct Row {
        const char *name;
        uint32_t size;
        bool result;
        const char *copied;
    } rows[] = {
        {"text", 4, true, "abc"},  {"text", 0, false, "untouched"}, {"text", 64, true, "abcdef"},
        {"missing", 8, false, ""}, {"list", 64, true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.size));
        // Filled anew for each row, so that an untouched buffer can be told from an emptied one.
        char buffer[64] = "untouched";
        EXPECT_EQ(Task_CopyArgString(task, row.name, buffer, row.size), row.result);
        EXPECT_STREQ(buffer, row.copied);
    }
    char buffer[8] = "";
    EXPECT_TRUE(Task_CopyArgCommandLine(task, "list", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, R"("a b" )");
    // The buffer is both input and output: the expanded text replaces the macro text in place.
    char text[16] = "{this.name}!";
    EXPECT_TRUE(Task_CopyExpandedText(task, text, sizeof text));
    EXPECT_STREQ(text, "loose!");
    // "{n}" and its terminator fill the four bytes exactly. The expansion "abcdef" is longer than
    // its source and is cut to "abc", keeping the terminator inside the buffer.
    char cut[4] = "{n}";
    Dictionary_SetStringByKey(Task_GetMacros(task), "n", "abcdef");
    EXPECT_TRUE(Task_CopyExpandedText(task, cut, sizeof cut));
    EXPECT_STREQ(cut, "abc");
    EXPECT_FALSE(Task_CopyExpandedText(task, cut, 0));
}

TEST_F(TaskTest, KeyValuePairsAndTheSinglePair) {
    // Pairs win over the single key and value, which serve only when the pairs are empty or
    // absent. Keys are expanded, so "a{n}" is visited as "a7". A key without a value visits
    // nothing and returns false.
    struct Row {
        const char *json;
        const char *visited;
        bool result;
    } rows[] = {
        {R"({"keyValuePairs": {"a{n}": 1, "b": "x"}, "key": "k", "value": "v"})", "a7,b", true},
        {R"({"keyValuePairs": {}, "key": "k{n}", "value": "v"})", "k7", true},
        {R"({"key": "k"})", "", false},
        {R"({"keyValuePairs": {"a": 1, "stop": 2, "c": 3}})", "a,stop", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.json);
        Task *task = MakeLoose(row.json);
        Dictionary_SetStringByKey(Task_GetMacros(task), "n", "7");
        std::string visited;
        const bool result =
            Task_ForEachKeyValue(task, &visited, [](void *user, const char *key, Dictionary *, DictionaryItem *) {
                std::string &text = *static_cast<std::string *>(user);
                text += (text.empty() ? "" : ",") + std::string(key);
                // Returning false ends the walk after "stop", so "c" is never visited; the call
                // still returns true, since an early end is not a failure.
                return std::string(key) != "stop";
            });
        EXPECT_EQ(visited, row.visited);
        EXPECT_EQ(result, row.result);
    }
    // An empty keyValuePairs is enough for true here, although a walk over it would visit nothing.
    EXPECT_TRUE(Task_HasKeyValueArgs(MakeLoose(R"({"keyValuePairs": {}})")));
    EXPECT_FALSE(Task_HasKeyValueArgs(MakeLoose(R"({"key": "k"})")));
}

// ---- Macros ---------------------------------------------------------------------------------------------------------

TEST_F(TaskTest, MacroPathsReachTasksTheirDictionariesAndTheWorkflow) {
    workflow->Load(R"({"outer": {"manual": true, "url": "http://{host}/"}, "inner": {"manual": true}})");
    workflow->macros["host"] = "example.org";
    workflow->macros["wide"] = "from the workflow";
    Dictionary_SetStringByKey(workflow->status, "error", "none");
    Task *outer = Make("outer");
    Task *inner = nullptr;
    // inner gets outer as its parent, which is what the this.parent paths below climb to.
    tasktest::CreateFakeTask(workflow->AsWorkflow(), "inner", nullptr, outer, &inner);
    ASSERT_NE(inner, nullptr);
    Dictionary_SetFloat64ByKey(Task_GetStatus(outer), "progress", 0.5);
    Dictionary_SetFloat64ByKey(Task_GetStatus(inner), "progress", 0.25);
    // Set on the parent and read from inner. The braces must come back as they are: a macro's
    // value is not expanded again, unlike the url argument, whose {host} is.
    Dictionary_SetStringByKey(Task_GetMacros(outer), "inherited", "{not expanded}");
    // Answers only "foo"; false for another name means not known, so "{this.bar}" stays in the
    // text as written.
    Task_SetMacroCallback(inner, &inner, [](Task *, void *, const char *name, char *buffer, uint32_t size) {
        if (std::string(name) != "foo")
            return false;
        snprintf(buffer, size, "bar");
        return true;
    });

    // Names are matched without regard to case, and "parent:OUTER" picks the parent by its name.
    // Text that cannot be resolved stays unchanged, braces included; "{status.progress}" is such a
    // case because it lacks the leading "this".
    struct Row {
        const char *text;
        const char *expanded;
    } rows[] = {
        {"{this.name}", "inner"},
        {"{THIS.NAME}", "inner"},
        {"{this.foo}", "bar"},
        {"{this.status.Progress}", "0.25"},
        {"{this.parent.name}", "outer"},
        {"{this.parent.status.Progress}", "0.5"},
        {"{this.parent.args.url}", "http://example.org/"},
        {"{this.parent:OUTER.status.progress}", "0.5"},
        {"{workflow.status.error}", "none"},
        {"{this.workflow.status.error}", "none"},
        {"{inherited}", "{not expanded}"},
        {"{wide}", "from the workflow"},
        {"{this.parent:nobody.x}", "{this.parent:nobody.x}"},
        {"{status.progress}", "{status.progress}"},
        {"{this.bar}", "{this.bar}"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Task_ExpandMacros(inner, row.text), row.expanded) << row.text;
    EXPECT_EQ(workflow->CountLog("Path could not be evaluated to an object (this.parent:nobody.x)"), 1u);

    TaskPathKind kind = TaskPath_None;
    void *object = nullptr;
    const char *keyPath = nullptr;
    // A leading brace is accepted, as is a path without one. The path splits into the dictionary
    // found and the rest of the key: here outer's arguments and "url".
    EXPECT_TRUE(Task_ResolvePath(inner, "{this.parent.args.url", &kind, &object, &keyPath));
    EXPECT_EQ(kind, TaskPath_Dictionary);
    EXPECT_EQ(object, Task_GetArgs(outer));
    EXPECT_STREQ(keyPath, "url");
    // A path that ends at a task leaves no key, so keyPath must be reset to null from the "url" of
    // the call before.
    EXPECT_TRUE(Task_ResolvePath(inner, "this.parent", &kind, &object, &keyPath));
    EXPECT_EQ(kind, TaskPath_Task);
    EXPECT_EQ(object, outer);
    EXPECT_EQ(keyPath, nullptr);
}

TEST_F(TaskTest, AMissingParentLogsOnceAndTheWholeNameIsLookedUp) {
    Task *task = MakeLoose();
    // The key holds the dots as part of its name. The path fails for want of a parent and is
    // logged, and then the full text "this.parent.x" is looked up as an ordinary macro.
    Dictionary_SetStringByKey(Task_GetMacros(task), "this.parent.x", "from the task");
    EXPECT_EQ(Task_ExpandMacros(task, "{this.parent.x}"), "from the task");
    EXPECT_EQ(workflow->CountLog("Path could not be evaluated to an object (this.parent.x)"), 1u);
    // Without a workflow the application's macros come last.
    WorkflowApp_SetMacro("this.parent.y", "from the application");
    EXPECT_EQ(Task_ExpandMacros(task, "{this.parent.y}"), "from the application");
    // The shorter needle matches the lines of both expansions, one each, so a macro that is found
    // in the end does not suppress the message.
    EXPECT_EQ(workflow->CountLog("Path could not be evaluated"), 2u);
}

// ---- Certificate stores ---------------------------------------------------------------------------------------------

std::vector<std::string> gAskedStores;

// Notes every name asked for, known or not, so a test can tell from gAskedStores whether a list
// was built or reused. Only "app" and "known" give a store; the caller receives just its
// interface.
CertStoreInterface *FindStore(std::string_view name) {
    gAskedStores.emplace_back(name);
    if (name != "app" && name != "known")
        return nullptr;
    CertStoreNull *store = CertStoreNull_Create();
    CertStoreInterface *face = CertStoreNull_GetInterface(store);
    CertStoreNull_Release(&store);
    return face;
}

TEST_F(TaskTest, TheCertificateStoreListIsBuiltOnce) {
    const WorkflowSignatureServices services{FindStore, nullptr};
    WorkflowApp_SetSignatureServices(&services);
    gAskedStores.clear();

    Task *named = MakeLoose(R"({"store": ["known", "missing"]})");
    CertStoreList *list = Task_GetCertStoreList(named);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(gAskedStores, (std::vector<std::string>{"known", "missing"}));
    EXPECT_EQ(workflow->CountLog("Unable to find certificate store (missing)"), 1u);
    // Changing the argument after the first build has no effect: the same list comes back and the
    // number of lookups stays at 2.
    Dictionary_SetStringByKey(Task_GetArgs(named), "store", "app");
    EXPECT_EQ(Task_GetCertStoreList(named), list);
    EXPECT_EQ(gAskedStores.size(), 2u);

    gAskedStores.clear();
    Task *unnamed = MakeLoose();
    // The name is cut to 63 characters, so 70 come back as 63. The next call replaces it, and
    // without a "store" argument that default is the one looked up.
    Task_SetDefaultStore(unnamed, std::string(70, 's').c_str());
    EXPECT_EQ(std::string(Task_GetDefaultStore(unnamed)), std::string(63, 's'));
    Task_SetDefaultStore(unnamed, "app");
    Task_GetCertStoreList(unnamed);
    EXPECT_EQ(gAskedStores, (std::vector<std::string>{"app"}));
    // services is a local of this test, so it must not stay registered after the test returns.
    WorkflowApp_SetSignatureServices(nullptr);
}

// ---- Errors and warnings --------------------------------------------------------------------------------------------

TEST_F(TaskTest, IgnoreErrorAsBooleanAndAsList) {
    // Ids starting with "Task_Error_" are recorded whatever ignoreError says, even when listed by
    // name. "Task_Error" lacks the last underscore, so it can be ignored. A list ignores only the
    // exact ids in it.
    struct Row {
        const char *args;
        const char *id;
        bool recorded;
    } rows[] = {
        {R"({"ignoreError": "true"})", "Web_Error_X", false},
        {R"({"ignoreError": true})", "Task_Error_Cancelled", true},
        {R"({"ignoreError": "yes"})", "Task_Error_", true},
        {R"({"ignoreError": "yes"})", "Task_Error", false},
        {R"({"ignoreError": false})", "Web_Error_X", true},
        {R"({"ignoreError": ["A_Error_1"]})", "A_Error_1", false},
        {R"({"ignoreError": ["A_Error_1"]})", "A_Error_2", true},
        {R"({"ignoreError": ["Task_Error_MissingArg"]})", "Task_Error_MissingArg", true},
        {R"({"ignoreError": ["{id}"]})", "{id}", true}, // list entries are not expanded; the id is
        {R"({})", "{id}", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.args) + " " + row.id);
        Task *task = Started(row.args);
        Dictionary_SetStringByKey(Task_GetMacros(task), "id", "M_Error_Expanded");
        workflow->log.clear();
        fired.clear();
        Task_AddError(task, row.id);
        EXPECT_EQ(Task_GetErrorCount(task), row.recorded ? 1 : 0);
        // An ignored error leaves no trace in the status or the notifications; its one sign is the
        // log line counted next.
        EXPECT_EQ(Sequence(true), row.recorded ? "loose.Status loose.Error" : "");
        EXPECT_EQ(workflow->CountLog(" (Ignored)"), row.recorded ? 0u : 1u);
    }
}

TEST_F(TaskTest, ADuplicateErrorIsStoredOnceAndReportedTwice) {
    Task *task = Started("{}");
    fired.clear();
    Task_AddError(task, "X_Error_One");
    Task_AddError(task, "X_Error_Two");
    Task_AddError(task, "X_Error_One");
    EXPECT_EQ(Errors(task), "X_Error_One,X_Error_Two");
    EXPECT_EQ(Sequence(true), "loose.Status loose.Error loose.Status loose.Error loose.Status loose.Error");
    // The list holds the repeated id once, at its first place, while message names the error just
    // added, even when it is a duplicate.
    EXPECT_EQ(fired.back().info, R"(errors:L[S"X_Error_One",S"X_Error_Two"],message:S"X_Error_One")");
    EXPECT_TRUE(Task_HasError(task, "X_Error_Two"));
    // The whole id must match; a common beginning is not enough.
    EXPECT_FALSE(Task_HasError(task, "X_Error"));
    // With two errors stored, index 2 is the first past the end. The loop in Errors relies on this
    // null.
    EXPECT_EQ(Task_GetError(task, 2), nullptr);
    EXPECT_EQ(Task_GetError(task, -1), nullptr);
}

TEST_F(TaskTest, ErrorIdsFromCodes) {
    // Codes 987 and 992 add two errors, the detail chosen by extra first and the general one
    // second. An extra without a name is put in as a number, as 77 is; 404 likewise ends up in its
    // own id.
    struct Row {
        int32_t code;
        int32_t extra;
        const char *ids;
    } rows[] = {
        {987, 4, "Json_Error_FieldType,WebGet_Error_JSON"},
        {987, 77, "Json_Error_77,WebGet_Error_JSON"},
        {992, 1, "Xml_Error_ZeroLength,WebGet_Error_XML"},
        {964, 0, "Platform_Error_0"},
        {964, 2, "Platform_Error_Missing"},
        {404, 0, "WebGet_Error_404"},
        {979, 0, "WebGet_Error_HashFailure"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.code);
        Task *task = Started("{}");
        Task_AddErrorFromCode(task, row.code, row.extra);
        EXPECT_EQ(Errors(task), row.ids);
    }
}

TEST_F(TaskTest, MappedErrors) {
    // The default id serves only tasks without an errorMap. With a map, code 7 finds no entry and
    // adds nothing, although a default was given. Without a map, a null default adds nothing
    // either.
    struct Row {
        const char *args;
        int32_t code;
        const char *defaultId;
        const char *ids;
    } rows[] = {
        {R"({"errorMap": {"5": "X_Error_Five"}})", 5, "D_Error_Default", "X_Error_Five"},
        {R"({"errorMap": {"5": "X_Error_Five"}})", 7, "D_Error_Default", ""},
        {R"({})", 7, "D_Error_Default", "D_Error_Default"},
        {R"({})", 7, nullptr, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args);
        Task *task = Started(row.args);
        Task_AddMappedError(task, row.code, row.defaultId);
        EXPECT_EQ(Errors(task), row.ids);
    }
}

TEST_F(TaskTest, ClearingFiresStatusThenErrorWithEmptyLists) {
    Task *task = Started("{}");
    Task_AddError(task, "X_Error_One");
    Task_AddWarning(task, "X_Warning_One");
    fired.clear();
    Task_ClearErrors(task);
    Task_ClearWarnings(task);
    EXPECT_EQ(Sequence(true), "loose.Status loose.Error loose.Status loose.Warning");
    for (const tasktest::Fired &f : fired)
        EXPECT_TRUE(f.info == "errors:L[]" || f.info == "warnings:L[]") << f.info;
    EXPECT_EQ(Task_GetErrorCount(task), 0);
    // A null id is allowed and gives false once the list is empty.
    EXPECT_FALSE(Task_HasError(task, nullptr));
    EXPECT_FALSE(Task_HasWarning(task, nullptr));
}

TEST_F(TaskTest, WarningsAreNeverIgnoredAndDoNotFail) {
    Task *task = Started(R"({"ignoreError": true})");
    fired.clear();
    Task_AddWarning(task, "W_Warning_{n}");
    EXPECT_EQ(Sequence(true), "loose.Status loose.Warning");
    // Unlike an error's notification, this one carries only the message and not the list.
    EXPECT_EQ(fired.back().info, R"(message:S"W_Warning_{n}")");
    EXPECT_EQ(Task_GetWarningCount(task), 1);
    Task_Complete(task, nullptr);
    Pump();
    // The warning travels with the result, which is still successful.
    EXPECT_EQ(Last("loose", "Complete"), R"(successful:Btrue,cancelled:Bfalse,warnings:L[S"W_Warning_{n}"])");
}

TEST_F(TaskTest, StatusIsRecordedOnlyBetweenStartAndCompletion) {
    Task *task = MakeLoose();
    Watch(task);
    Task_SetProgress(task, 0.25);
    // Before the start the change is announced but not stored, so the status stays empty.
    EXPECT_EQ(Sequence(true), "loose.Status");
    EXPECT_EQ(xjqtest::DescribeDictionary(Task_GetStatus(task)), "");
    Task_Start(task);
    Task_SetProgress(task, 0.5);
    Task_SetStatusString(task, "phase", "copy");
    EXPECT_EQ(xjqtest::DescribeDictionary(Task_GetStatus(task), {'#', true}), R"(progress:F0.5,phase:S"copy")");
    Task_Complete(task, nullptr);
    Pump();
    // After completion the stored progress stays at 0.5, so later calls cannot alter the final
    // status.
    Task_SetProgress(task, 1);
    EXPECT_EQ(xjqtest::DescribeDictionary(Task_GetStatus(task), {'#', true}), R"(progress:F0.5,phase:S"copy")");
}

// ---- Log and identity -----------------------------------------------------------------------------------------------

TEST_F(TaskTest, LogLinesCarryTheClassNameIdAndLabel) {
    Task *task = MakeLoose();
    Task_SetLogLabel(task, "label");
    // Log lines carry only the first eight characters of the instance id.
    const std::string id(Class_ConvertToInstanceId(task), 8);
    // One call with a line break gives two log lines, each with the full prefix.
    Task_Log(task, "one %d\ntwo", 1);
    // Level 5 is dropped unless the task is verbose, and the return value tells whether the line
    // was logged.
    EXPECT_FALSE(Task_LogAtLevel(task, 5, "hidden"));
    Task_SetVerbose(task, true);
    EXPECT_TRUE(Task_IsVerbose(task));
    EXPECT_TRUE(Task_LogAtLevel(task, 5, "shown"));
    Task_SetVerbose(task, false);
    EXPECT_FALSE(Task_IsVerbose(task));
    EXPECT_EQ(workflow->log, (std::vector<std::string>{"Task." + id + ".label - one 1", "Task." + id + ".label - two",
                                                       "Task." + id + ".label - shown"}));
}

TEST_F(TaskTest, IdentityAndTypes) {
    Task *task = MakeLoose();
    EXPECT_TRUE(Task_IsTask(task));
    // Null and objects of another class are valid questions here and give false; the same pointers
    // passed to Task_GetName are fatal, as TaskDeath shows.
    EXPECT_FALSE(Task_IsTask(nullptr));
    EXPECT_FALSE(Task_IsTask(workflow->status));
    EXPECT_FALSE(Task_IsType(task, "Test"));
    Task_SetType(task, &tasktest::kTestType);
    // Type names are compared without regard to case, while Task_GetTypeName returns the spelling
    // of the definition.
    EXPECT_TRUE(Task_IsType(task, "test"));
    EXPECT_STREQ(Task_GetTypeName(task), "Test");
    Task_SetType(task, nullptr);
    EXPECT_EQ(Task_GetTypeDef(task), nullptr);
}

TEST(TaskDeath, MisuseIsFatal) {
    // Each statement runs in a child process, so what it starts or leaves behind does not reach
    // the other tests. There is no fixture, so each block starts the services it needs.
    EXPECT_DEATH(
        {
            Class_Init();
            Dictionary *dict = Dictionary_Create();
            Task_GetName(reinterpret_cast<Task *>(dict));
        },
        "Class mismatch pointer");
    EXPECT_DEATH(Task_GetName(nullptr), "Pointer is NULL");
    // A task fresh from Task_Create has no type yet, so asking for the type's name ends the
    // process instead of returning null.
    EXPECT_DEATH(
        {
            tasktest::StartServices();
            Task *task = Task_Create();
            Task_GetTypeName(task);
        },
        "Task interface is not set");
}

} // namespace
