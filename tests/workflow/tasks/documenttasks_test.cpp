// The document task types end to end: JSON workflow documents run through wf-run, what the writers saved read back
// by python3's own readers (configparser, json, plistlib, xml.etree), fixtures written by those readers' writers
// (binary property lists from plistlib) looked up by the read types, and the failures that must leave files alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testutil.h"
#include "workflow/tasks/tasklines.h"

namespace {

// Drives the document task types from outside: each test puts files in a temporary folder, lets
// RunTasks write a JSON workflow there and run it through wf-run, and compares a summary of the
// tasks that ran. AfterStart cuts that summary down to the task under test. Python runs a script
// in the same folder, either to make the fixtures before a run or to read the written files
// afterwards with readers that share no code with the tasks. The folder is the only thing these
// steps share, so fixtures must exist before RunTasks is called. Replace needs a search text that
// is not empty, or its loop would not end.
std::string Replace(std::string text, const std::string &from, const std::string &to) {
    // Goes on behind the inserted text, so a replacement that contains the search text is not
    // replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs the JSON members of the tasks ("@" standing for the folder), with a plain "load" (unless given), "unload"
// and the outcome tasks "yes" and "no" added, through wf-run; the summary of tasklines.h, then "rc=" and the exit
// code.
std::string RunTasks(const std::filesystem::path &folder, const std::string &tasks) {
    // Each "@" is replaced, so a task cannot carry a literal one. The members come without outer
    // braces and without a trailing comma, since the additions below begin with one.
    std::string document = "{" + Replace(tasks, "@", folder.string());
    // Looked up as plain text, so a test that brings its own must write "load": with no space
    // before the colon; otherwise the document would hold the key twice.
    if (tasks.find("\"load\":") == std::string::npos)
        document += R"(, "load": {"type": "Status"})";
    document += R"(, "unload": {"type": "Status"}, "yes": {"type": "Log", "message": "read"},
                  "no": {"type": "Log", "message": "notRead"}})";
    xjqtest::WriteText(folder / "doc.json", document);
    const std::string lines = (folder / "lines.txt").string();
    // The tool's output goes to the file and its errors are dropped, so the echo alone reaches the
    // caller: the exit code and a newline, hence "rc=0\n" in the expected texts. The paths are not
    // quoted, so the folder must not contain spaces.
    const std::string rc =
        xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " --disablesecurity " +
                               (folder / "doc.json").string() + " > " + lines + " 2>/dev/null; echo $?");
    return tasklines::Summary(lines) + "rc=" + rc;
}

// What followed the starting task's line (its errors are those of the task it ran).
std::string AfterStart(const std::string &out) {
    // Finds the first line marked " success=t" and steps back to its "start". From "load
    // name=k\nstart success=t\nt top=1\nyes\nrc=0\n" this leaves "t top=1\nyes\nrc=0\n". With no
    // "start" at all the whole summary is returned, so the failed comparison shows it.
    const size_t at = out.rfind("start", out.find(" success=t\n"));
    return at == std::string::npos ? out : out.substr(out.find('\n', at) + 1);
}

// Runs inside the folder, so scripts can use bare file names, and returns what the script printed.
// Each call overwrites peer.py.
std::string Python(const std::filesystem::path &folder, const std::string &script) {
    xjqtest::WriteText(folder / "peer.py", script);
    return xjqtest::CommandOutput("cd " + folder.string() + " && /usr/bin/python3 peer.py");
}

// One run writes six files, each task starting the next through "complete", so the summary also
// proves the order.
TEST(DocumentTasks, WrittenFilesReadBackInPython) {
    xjqtest::TempFolder folder("doctasks");
    // Existing files: a UTF-8 INI file (which "unicode" leaves in UTF-8), and an XML element with children beside
    // one holding plain text.
    xjqtest::WriteText(folder / "old.ini", "[main]\nkeep=1\n");
    // The item element has a child, so writing root.item must not overwrite it: a second item is
    // added at the end. The text element holds only text and is changed in place, from "plain" to
    // "t".
    xjqtest::WriteText(folder / "old.xml", "<root><item><a>1</a></item><text>plain</text></root>");
    // The "load" macro sets suffix to "!" before "start" runs, so "v{suffix}" is saved as "v!".
    // Dots in a key lead into nested containers, and a dash before the last part, as in root.-id,
    // names an XML attribute.
    EXPECT_EQ(RunTasks(folder.Path(), R"(
        "start": {"type": "IniWrite", "path": "@/new.ini", "unicode": true, "section": "main",
                  "keyValuePairs": {"k": "v{suffix}", "n": 5, "t": true, "tab": "a\tb"}, "complete": "old"},
        "old": {"type": "IniWrite", "path": "@/old.ini", "unicode": true, "section": "more", "key": "k", "value": "w",
                "complete": "json"},
        "json": {"type": "JSONWrite", "path": "@/out.json", "keyValuePairs": {"a.b.c": 1.5, "a.flag": true,
                 "s": "text{suffix}", "z.y": null}, "complete": "plist"},
        "plist": {"type": "PlistWrite", "path": "@/out.plist", "keyValuePairs": {"a.b.c": 1.5, "flag": false,
                  "s": "text"}, "complete": "xml"},
        "xml": {"type": "XMLWrite", "path": "@/new.xml", "keyValuePairs": {"root.item": "x", "root.-id": 5,
                "root.f": 0.1, "root.big": 1e21}, "complete": "xmlold"},
        "xmlold": {"type": "XMLWrite", "path": "@/old.xml", "keyValuePairs": {"root.item": "second", "root.text": "t"}},
        "load": {"type": "Macro", "key": "suffix", "value": "!"})"),
              "load suffix=!\nstart\nold\njson\nplist\nxml\nxmlold\nrc=0\n");

    // A new file with "unicode" starts with the byte order mark of little-endian UTF-16.
    EXPECT_EQ(xjqtest::ReadText(folder / "new.ini").substr(0, 2), "\xff\xfe");
    // The existing file still starts with its section, so no mark was put in front of it.
    EXPECT_EQ(xjqtest::ReadText(folder / "old.ini").substr(0, 6), "[main]");
    // Python prints each value in its own notation, which shows the types: 1.5 and True stay a
    // number and a boolean in JSON, while INI and XML hold text. The tab is saved in the INI file
    // as a backslash and a t. The null under "z.y" leaves an empty "z", since the container is
    // made but the key is not.
    EXPECT_EQ(Python(folder.Path(), R"(
import codecs, configparser, json, plistlib, xml.etree.ElementTree as ET
c = configparser.ConfigParser(interpolation=None)
c.read_file(codecs.open("new.ini", "r", "utf-16"))
print(sorted(c["main"].items()))
c = configparser.ConfigParser(interpolation=None)
c.read("old.ini", encoding="utf-8")
print(dict(c["main"]), dict(c["more"]))
print(json.load(open("out.json")))
print(plistlib.load(open("out.plist", "rb")))
root = ET.parse("new.xml").getroot()
print(root.attrib, [(e.tag, e.text) for e in root])
root = ET.parse("old.xml").getroot()
print([(e.tag, (e.text or "").strip(), [c.tag for c in e]) for e in root])
)"),
              "[('k', 'v!'), ('n', '5'), ('t', 'true'), ('tab', 'a\\\\tb')]\n"
              "{'keep': '1'} {'k': 'w'}\n"
              "{'a': {'b': {'c': 1.5}, 'flag': True}, 's': 'text!', 'z': {}}\n"
              "{'a': {'b': {'c': 1.5}}, 'flag': False, 's': 'text'}\n"
              "{'id': '5'} [('item', 'x'), ('f', '0.1'), ('big', '1e+21')]\n"
              "[('item', '', ['a']), ('text', 't', []), ('item', 'second', [])]\n");
}

TEST(DocumentTasks, ReadTypesFindKeysInEachForm) {
    xjqtest::TempFolder folder("docread");
    // The script prints "ok" last, so an exception on the way leaves it out; the test then stops,
    // because the rows mean nothing without these files.
    ASSERT_EQ(Python(folder.Path(), R"(
import json, plistlib
open("in.ini", "w").write("top=1\n[main]\nk=v\nempty=\n")
json.dump({"a": {"b": {"c": "deep"}}, "list": [1, 2]}, open("in.json", "w"))
plistlib.dump({"a": {"b": {"c": "deep"}}, "n": 42, "f": 2.5, "yes": True, "list": [1]}, open("in.plist", "wb"),
              fmt=plistlib.FMT_BINARY)
open("in.xml", "w").write('<root id="7"><item>text</item></root>')
print("ok")
)"),
              "ok\n");
    // The rows pin how values are published: JSON and XML use the last part of the key ("c=deep"
    // for a.b.c), property lists the full key. One key that is not found is enough for "notRead",
    // yet the others are still published.
    struct Row {
        const char *task;
        // An empty value and a missing key look alike here, as "empty=" and "absent="; only the
        // outcome tells them apart. A key given as "{name}" is looked up as "k" but published
        // under the text as written.
        const char *expected; // the task's line, then the outcome that ran
    } rows[] = {
        {R"({"type": "IniRead", "path": "@/in.ini", "key": "top"})", "t top=1\nyes\nrc=0\n"},
        {R"({"type": "IniRead", "path": "@/in.ini", "section": "main", "keys": ["{name}", "empty"]})",
         "t {name}=v empty=\nyes\nrc=0\n"},
        {R"({"type": "IniRead", "path": "@/in.ini", "section": "main", "keys": ["k", "absent"]})",
         "t k=v absent=\nno\nrc=0\n"},
        // A section that is not there: nothing is looked up, and no error.
        {R"({"type": "IniRead", "path": "@/in.ini", "section": "none", "key": "k"})", "t\nno\nrc=0\n"},
        {R"({"type": "JSONRead", "path": "@/in.json", "key": "a.b.c"})", "t c=deep\nyes\nrc=0\n"},
        {R"({"type": "JSONRead", "path": "@/in.json", "keys": ["a.b.c", "a.x"]})", "t c=deep\nno\nrc=0\n"},
        {R"({"type": "JSONRead", "content": {"x": {"y": true}}, "key": "x.y"})", "t y=True\nyes\nrc=0\n"},
        {R"({"type": "JSONRead", "content": "{\"x\": 3}", "keys": ["x", 5]})", "t x=3\nno\nrc=0\n"},
        {R"({"type": "PlistRead", "path": "@/in.plist", "keys": ["a.b.c", "n", "f", "yes"]})",
         "t a.b.c=deep n=42 f=2.5 yes=True\nyes\nrc=0\n"},
        // A container is no value.
        {R"({"type": "PlistRead", "path": "@/in.plist", "key": "list"})", "t\nno\nrc=0\n"},
        {R"({"type": "XMLRead", "path": "@/in.xml", "keys": ["root.-id", "root.item"]})",
         "t -id=7 item=text\nyes\nrc=0\n"},
        // Missing arguments and unreadable sources end in "failure", never "notRead".
        {R"({"type": "IniRead", "path": "@/in.ini", "keys": []})", "t!Task_Error_MissingArg\nrc=1\n"},
        {R"({"type": "JSONRead", "path": "@/in.json"})", "t!Task_Error_MissingArg\nrc=1\n"},
        {R"({"type": "JSONRead", "key": "a"})", "t!Task_Error_MissingArg\nrc=1\n"},
        {R"({"type": "XMLRead", "key": "a"})", "t!Task_Error_MissingArg,Xml_Error_Open\nrc=1\n"},
        {R"({"type": "IniRead", "path": "@/none.ini", "key": "a"})", "t!Ini_Error_Open\nrc=1\n"},
        {R"({"type": "JSONRead", "path": "@/none.json", "key": "a"})", "t!Json_Error_Open\nrc=1\n"},
        {R"({"type": "PlistRead", "path": "@/in.ini", "key": "a"})", "t!Plist_Error_Open\nrc=1\n"},
        {R"({"type": "XMLRead", "path": "@/none.xml", "key": "a"})", "t!WebGet_Error_Network,Xml_Error_Open\nrc=1\n"},
    };
    for (const Row &row : rows) {
        std::string task = row.task;
        // The last closing brace is the task's own, even where "content" holds nested objects, so
        // the outcomes land at the top level of the task.
        task.insert(task.rfind('}'), R"(, "read": "yes", "notRead": "no")");
        // "success" does two jobs: it starts the task "t", and it appears in the line of "start"
        // as the mark that AfterStart searches for.
        const std::string tasksWithOutcomes = R"("load": {"type": "Macro", "key": "name", "value": "k"},
                                                 "start": {"type": "Status", "success": "t"}, "t": )" +
                                              task;
        const std::string out = RunTasks(folder.Path(), tasksWithOutcomes);
        EXPECT_EQ(AfterStart(out), row.expected) << row.task << "\n" << out;
    }
}

// Two kinds of failure: a file that cannot be parsed must keep its contents, and a write that
// fails for its arguments or values must not create a file.
TEST(DocumentTasks, FailedWritesLeaveFilesAsTheyWere) {
    xjqtest::TempFolder folder("docwrite");
    struct Row {
        const char *file;     // written before the run ("" none)
        const char *contents; // of the file before the run
        const char *task;
        const char *expected;
    } rows[] = {
        {"bad.ini", "[main\nno equals sign\n", R"({"type": "IniWrite", "path": "@/bad.ini", "key": "k", "value": "v"})",
         "t!Ini_Error_Open\nrc=1\n"},
        {"bad.json", "{\"a\": ", R"({"type": "JSONWrite", "path": "@/bad.json", "key": "k", "value": "v"})",
         "t!Json_Error_Open\nrc=1\n"},
        {"bad.plist", "bplist00 not really", R"({"type": "PlistWrite", "path": "@/bad.plist", "key": "k", "value": 1})",
         "t!Plist_Error_Open\nrc=1\n"},
        {"bad.xml", "", R"({"type": "XMLWrite", "path": "@/bad.xml", "key": "k", "value": "v"})",
         "t!Xml_Error_Open\nrc=1\n"},
        // A value that cannot be written stops the pairs, and nothing is saved.
        {"", "", R"({"type": "PlistWrite", "path": "@/null.plist", "keyValuePairs": {"a": 1, "b": null}})",
         "t!Plist_Error_Write\nrc=1\n"},
        {"", "", R"({"type": "JSONWrite", "path": "@/deep.json", "keyValuePairs": {"a": 1, "a.b": 2}})",
         "t!Json_Error_Write\nrc=1\n"},
        {"", "", R"({"type": "XMLWrite", "path": "@/none.xml"})", "t!Task_Error_MissingArg\nrc=1\n"},
        {"", "", R"({"type": "IniWrite", "path": "@/none.ini"})", "t!Task_Error_MissingArg\nrc=1\n"},
    };
    for (const Row &row : rows) {
        // Written before the run, as the task must meet the broken file; rows without a name start
        // with no file at all.
        if (row.file[0] != '\0')
            xjqtest::WriteText(folder / row.file, row.contents);
        const std::string out = RunTasks(folder.Path(), std::string(R"("start": {"type": "Status", "success": "t"},
                                                                       "t": )") +
                                                            row.task);
        EXPECT_EQ(AfterStart(out), row.expected) << row.task;
        if (row.file[0] != '\0') {
            // The whole contents are compared, so a file that was emptied or rewritten in part
            // would show.
            EXPECT_EQ(xjqtest::ReadText(folder / row.file), row.contents) << row.file;
        }
    }
    // In the first two, the pair "a": 1 is fine and the next one fails: null has no form in a
    // property list, and "a.b" cannot go below a number. That no file exists shows that saving
    // waits for all pairs. The last two lack a key.
    for (const char *name : {"null.plist", "deep.json", "none.xml", "none.ini"})
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
}

} // namespace
