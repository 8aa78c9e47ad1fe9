// The program and process task types on loose tasks, against children of the test started from a copy of the test
// child program under a name of its own: finding them by name, path and id, listing them, ending them, and the
// desktop opener through a stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/platform-process.h"
#include "core/platform.h"
#include "support/scopedvariable.h"
#include "support/testutil.h"
#include "workflow/tasks/childtaskfixture.h"
#include "workflow/tasks/processtasks.h"

namespace fs = std::filesystem;

namespace {

using xjqtest::ScopedVariable;

class ProcessTasksTest : public tasktest::ChildTaskFixture {
protected:
    // The base fixture is set up first, and the copy is in place before a test can call Start().
    // The process id in the name keeps two runs of this test at the same time from finding each
    // other's children.
    void SetUp() override {
        ChildTaskFixture::SetUp();
        // A copy of the child under a name no other process has, in a folder of its own.
        name_ = "xjqchild-" + std::to_string(getpid());
        program_ = folder_ / name_;
        fs::copy_file(tasktest::ChildProgramPath(), program_);
        // Mode 0755 lets users other than the owner enter the folder and run the copy, whatever
        // modes the temporary folder and the copied file came with.
        chmod(folder_.Path().c_str(), 0755);
        chmod(program_.c_str(), 0755);
    }
    // The default argument keeps a child alive while a test looks at it; a test that needs an
    // ended child passes --sleep=0 and waits for it.
    PlatformProcessHandle &Start(const char *arguments = "--sleep=30000") { return StartChild(program_, arguments); }
    static std::string Id(const PlatformProcessHandle &child) { return std::to_string(child.pid); }

    xjqtest::TempFolder folder_{"processtasks"};
    std::string name_;
    fs::path program_;
};

TEST_F(ProcessTasksTest, IsOpenFindsAProgramByNamePathFolderOrId) {
    const PlatformProcessHandle &child = Start();
    // Both children run the same program, so this one has to be gone before the rows run: the
    // "yes" rows expect the id of the first child, and a second live match by name or folder could
    // be reported instead.
    PlatformProcessHandle ended = Start("--sleep=0");
    ASSERT_TRUE(Platform_WaitProcess(ended, 10000));
    const std::string self = std::to_string(getpid());
    struct Row {
        std::string args;
        const char *outcome;
    } rows[] = {
        {R"("path": ")" + name_ + "\"", "yes"},
        {R"("path": ")" + program_.string() + "\"", "yes"},
        {R"("path": ")" + folder_.Path().string() + "/*\"", "yes"},
        {R"("path": "/elsewhere/)" + name_ + "\"", "no"},
        {R"("id": )" + Id(child), "yes"},
        {R"("id": ")" + Id(child) + "\"", "yes"},
        // An ended child whose id is not yet reused is not running.
        {R"("id": )" + Id(ended), "no"},
        // Ids that name no single other process are never looked at.
        {R"("id": -1)", "no"},
        {R"("id": 0)", "no"},
        {R"("id": )" + self, "no"},
    };
    for (const Row &row : rows) {
        // Emptied for each row so that the outcome of one row does not count for the next.
        fired.clear();
        // A row holds only the inside of a JSON object. With the name xjqchild-7 the first row
        // becomes {"path": "xjqchild-7", "running": "yes", "notRunning": "no"}.
        Task *task = Run("ProcessIsOpen", "{" + row.args + R"(, "running": "yes", "notRunning": "no"})");
        EXPECT_EQ(Outcome(), row.outcome) << row.args;
        EXPECT_EQ(Task_GetErrorCount(task), 0) << row.args;
        if (std::string(row.outcome) == "yes") {
            // A match also publishes the id it found: for a child with id 4711 the status has to
            // contain "processId:I4711".
            EXPECT_NE(Last("loose", "Status").find("processId:I" + Id(child)), std::string::npos)
                << row.args << " " << Last("loose", "Status");
        }
    }
    // ProcessIsOpen accepts an id in place of a path, but ProgramIsOpen does not: with only an id
    // its path counts as missing.
    Task *missing = Run("ProgramIsOpen", R"({"id": "x", "running": "yes"})");
    EXPECT_TRUE(Task_HasError(missing, Task_Error_MissingArg));
}

// Runs the list with the arguments; the ids of the processes "forEach" ran for, in order.
class ProcessListTaskTest : public ProcessTasksTest {
protected:
    std::vector<std::string> List(const std::string &args) {
        std::vector<std::string> ids;
        // The hook runs as each task is created. A task made for "forEach" has the list as its
        // parent, and the list's status then holds the id of the process it is made for, so the id
        // is read here and not after the run.
        workflow->onCreate = [this, &ids](Task *created) {
            Watch(created);
            if (Task *list = Task_GetParent(created)) {
                double id = 0;
                // The id may be held as a float or as a 64-bit integer. An integer, when present,
                // replaces the float; with neither the entry becomes "0", which matches no child.
                Dictionary_GetFloat64ByKey(Task_GetStatus(list), "id", &id);
                int64_t whole = 0;
                if (Dictionary_GetInt64ByKey(Task_GetStatus(list), "id", &whole))
                    id = static_cast<double>(whole);
                ids.push_back(std::to_string(static_cast<int64_t>(id)));
            }
        };
        Task *task = Run("ProcessList", "{" + args + R"(, "forEach": "each"})");
        EXPECT_TRUE(Task_IsCompleted(task)) << args;
        EXPECT_EQ(Task_GetErrorCount(task), 0) << args;
        // The ids are sorted as text, so "1000" comes before "999". The expected list has to be
        // sorted the same way for the comparison to hold.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(ProcessListTaskTest, ListsChildrenOrTheProgramsOfAFolderOrName) {
    // Both children come from the same copy and have this process as their parent, so the parent,
    // folder and name filters all have to give the same two ids.
    std::vector<std::string> expected = {Id(Start()), Id(Start())};
    std::sort(expected.begin(), expected.end());
    const std::string folder = folder_.Path().string();
    const std::string rows[] = {
        R"("parentId": )" + std::to_string(getpid()),
        // A parent filter wins over a path.
        R"("parentId": )" + std::to_string(getpid()) + R"(, "path": "/nowhere/")",
        R"("path": ")" + folder + "\"",
        R"("path": ")" + folder + "/\"",
        R"("path": ")" + name_ + "\"",
    };
    for (const std::string &row : rows)
        EXPECT_EQ(List(row), expected) << row;
    // A path that matches nothing is an empty list and no failure: List() also checks that the
    // task completed without errors.
    EXPECT_EQ(List(R"("path": "/nowhere/at/all")"), std::vector<std::string>{});
    EXPECT_TRUE(workflow->CountLog("End of list") > 0);
}

TEST_F(ProcessListTaskTest, ListWithoutForEachIsMissingAnArgument) {
    // The path is given, so the missing argument can only be "forEach".
    Task *task = Run("ProcessList", R"({"path": "/"})");
    EXPECT_TRUE(Task_HasError(task, Task_Error_MissingArg));
}

TEST_F(ProcessTasksTest, CloseEndsAtOnceOrOnlyProcessesWithWindows) {
    // Without a display no process has a window.
    ScopedVariable display("DISPLAY", nullptr);
    PlatformProcessHandle &killed = Start();
    // Without "waitForClose" the process is killed outright, whether or not it has a window.
    Task *task = Run("ProcessClose", R"({"processId": )" + Id(killed) + R"(, "closed": "yes", "notClosed": "no"})");
    EXPECT_EQ(Outcome(), "yes");
    ASSERT_TRUE(Platform_WaitProcess(killed, 10000));
    uint32_t code = 0;
    EXPECT_TRUE(Platform_GetProcessExitCode(killed, &code));
    // A process ended by a signal reports 128 plus the signal's number, here 128 + 9 = 137.
    EXPECT_EQ(code, 128u + 9u) << "ended by SIGKILL";
    EXPECT_EQ(Task_GetErrorCount(task), 0);

    PlatformProcessHandle &windowless = Start();
    fired.clear();
    task = Run("ProcessClose",
               R"({"id": )" + Id(windowless) + R"(, "waitForClose": 5, "closed": "yes", "notClosed": "no"})");
    // This is checked straight after Run(), so a task that sat out its "waitForClose" would not be
    // complete yet.
    EXPECT_TRUE(Task_IsCompleted(task)) << "no wait without a window";
    EXPECT_EQ(Outcome(), "no");
    EXPECT_TRUE(Platform_IsProcessRunning(windowless));

    const std::string self = std::to_string(getpid());
    // To kill(), -1 means every process the caller may signal and 0 the caller's own group.
    // -2147483649 is one below the 32-bit range and would turn into 2147483647 if cut to 32 bits.
    // The last id is the test itself.
    for (const std::string id : {"-1", "0", "-2147483649", self.c_str()}) {
        fired.clear();
        task = Run("ProcessClose", R"({"processId": )" + id + R"(, "closed": "yes", "notClosed": "no"})");
        EXPECT_EQ(Outcome(), "no") << id;
        EXPECT_EQ(Task_GetErrorCount(task), 0) << id;
    }
    EXPECT_TRUE(Platform_IsProcessRunning(windowless)) << "nothing was signalled";

    // A text that is no number is an argument error, unlike the numbers above, which only lead to
    // "notClosed".
    task = Run("ProcessClose", R"({"processId": "soon"})");
    EXPECT_TRUE(Task_HasError(task, Task_Error_InvalidArg));
    EXPECT_TRUE(workflow->CountLog("Unable to evaluate process id") > 0);
    task = Run("ProgramClose", R"({"waitForClose": 1})");
    EXPECT_TRUE(Task_HasError(task, Task_Error_MissingArg));
}

// The opener records its user, display and arguments; as root it runs as the desktop user in their session, for
// which a process of that user with a display stands in.
TEST_F(ProcessTasksTest, OpenHandsThePathToTheDesktopOpener) {
    const fs::path open = folder_ / "open";
    fs::create_directories(open);
    // As root the opener runs as another user, who has to be able to create the record in this
    // folder.
    chmod(open.c_str(), 0777);
    const fs::path record = open / "opened.txt";
    // The arguments are written one per line to a ".part" file that is then renamed, so the record
    // is complete as soon as it exists. The wait below looks only for its existence.
    xjqtest::WriteText(open / "xdg-open", "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; } > '" +
                                              record.string() + ".part'\nmv '" + record.string() + ".part' '" +
                                              record.string() + "'\n");
    chmod((open / "xdg-open").c_str(), 0755);
    PlatformLaunchPaths paths;
    paths.xdgOpen = (open / "xdg-open").string();
    // This file is never created, so the seat of the machine running the test has no say in who
    // the desktop user is.
    paths.seatFile = (open / "no-seat").string();
    Platform_SetLaunchPathsForTesting(&paths);
    ScopedVariable pkexec("PKEXEC_UID", nullptr);
    ScopedVariable display("DISPLAY", ":42");
    const bool elevated = Platform_IsProcessElevated();
    // With PKEXEC_UID unset, SUDO_UID is left to name the desktop user when the test runs as root;
    // otherwise it is cleared too.
    ScopedVariable sudo("SUDO_UID", elevated ? "65534" : nullptr);
    if (elevated) {
        PlatformProcessHandle session;
        // Started after DISPLAY is set, so that it can inherit ":42" as its display.
        ASSERT_TRUE(Platform_Execute("sleep", "30", "", 0, nullptr, nullptr, nullptr, &session));
        children.push_back(session);
    }

    Task *task = Run("Open", R"({"path": "/srv/a file.txt", "arguments": ["--x", "y z"]})");
    EXPECT_EQ(Task_GetErrorCount(task), 0);
    xjqtest::Eventually([&] { return fs::exists(record); });
    // A single line shows that the path arrived as one argument despite its blank, and that "--x"
    // and "y z" were not passed to the opener. They appear only in the task's status, checked
    // next.
    EXPECT_EQ(xjqtest::ReadText(record), "/srv/a file.txt\n");
    EXPECT_NE(Last("loose", "Status").find("arguments:S\"\"--x\" \"y z\" \""), std::string::npos)
        << Last("loose", "Status");

    // An opener that cannot be started has to show up as an error of the task.
    paths.xdgOpen = (open / "missing").string();
    Platform_SetLaunchPathsForTesting(&paths);
    task = Run("ProcessOpen", R"({"path": "/srv/a file.txt"})");
    EXPECT_TRUE(Task_HasError(task, "ProcessOpen_Error_Shell"));
    task = Run("ProgramOpen", R"({})");
    EXPECT_TRUE(Task_HasError(task, Task_Error_MissingArg));
}

} // namespace
