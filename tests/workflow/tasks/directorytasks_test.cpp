// The folder task types through wf-run over temporary trees: create, copy, move, delete (links erased as links,
// never walked through), emptiness, free space, write access (checked as the user nobody), and the folder listing
// with its subactions (hidden and read-only entries, a failing subaction, a long flat walk).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/testutil.h"
#include "workflow/tasks/wfdocument.h"

namespace {

namespace fs = std::filesystem;

const char *const kOutcomes = "yes: {type: Log, message: yes}\n"
                              "no: {type: Log, message: no}\n"
                              "fail: {type: End, error: Test_Error_Stop}\n";

// Each row starts from: tree/a.txt, tree/sub/b.txt, meta/desktop.ini, full/desktop.ini + full/x, empty/, and
// outside/keep.txt with the links tree/out -> outside and link -> outside.
TEST(DirectoryTasks, TreeOperationsAndTheirOutcomes) {
    struct Row {
        const char *start;
        const char *expected;
        std::function<void(const fs::path &)> check;
    } rows[] = {
        {"{type: DirectoryCreate, path: '$D/new/deep/er'}", "start\nrc=0\n",
         [](const fs::path &d) { EXPECT_TRUE(fs::is_directory(d / "new/deep/er")); }},
        {"{type: DirectoryCreate, path: '$D/link'}", "start\nrc=0\n",
         [](const fs::path &d) { EXPECT_TRUE(fs::is_symlink(d / "link")); }},
        // The copy re-creates the link as a link, never copying what it leads to.
        {"{type: DirectoryCopy, sourcePath: '$D/tree', targetPath: '$D/copy'}", "start\nrc=0\n",
         [](const fs::path &d) {
             EXPECT_EQ(xjqtest::ReadText(d / "copy/sub/b.txt"), "b");
             EXPECT_TRUE(fs::is_symlink(d / "copy/out"));
         }},
        {"{type: DirectoryCopy, sourcePath: '$D/tree', targetPath: '$D/copy', recurse: 'false'}", "start\nrc=0\n",
         [](const fs::path &d) {
             EXPECT_TRUE(fs::exists(d / "copy/a.txt"));
             EXPECT_FALSE(fs::exists(d / "copy/sub/b.txt"));
         }},
        {"{type: DirectoryMove, sourcePath: '$D/tree', targetPath: '$D/moved'}", "start\nrc=0\n",
         [](const fs::path &d) {
             EXPECT_FALSE(fs::exists(d / "tree"));
             EXPECT_EQ(xjqtest::ReadText(d / "moved/a.txt"), "a");
         }},
        // Onto an existing folder nothing moves, and that is no failure.
        {"{type: DirectoryMove, sourcePath: '$D/tree', targetPath: '$D/empty'}", "start\nrc=0\n",
         [](const fs::path &d) {
             EXPECT_TRUE(fs::exists(d / "tree/a.txt"));
             EXPECT_TRUE(fs::is_empty(d / "empty"));
         }},
        // A link inside the tree goes as a link: what it leads to stays.
        {"{type: DirectoryDelete, path: '$D/tree'}", "start\nrc=0\n",
         [](const fs::path &d) {
             EXPECT_FALSE(fs::exists(d / "tree"));
             EXPECT_EQ(xjqtest::ReadText(d / "outside/keep.txt"), "keep");
         }},
        // The path itself a link: only the link goes, even with "onlyIfEmpty".
        {"{type: DirectoryDelete, path: '$D/link'}", "start\nrc=0\n",
         [](const fs::path &d) {
             EXPECT_FALSE(fs::exists(fs::symlink_status(d / "link")));
             EXPECT_EQ(xjqtest::ReadText(d / "outside/keep.txt"), "keep");
         }},
        {"{type: DirectoryDelete, path: '$D/link/', onlyIfEmpty: 'true'}", "start\nrc=0\n",
         [](const fs::path &d) {
             EXPECT_FALSE(fs::exists(fs::symlink_status(d / "link")));
             EXPECT_EQ(xjqtest::ReadText(d / "outside/keep.txt"), "keep");
         }},
        {"{type: DirectoryDelete, path: '$D/meta', onlyIfEmpty: 'true'}", "start\nrc=0\n",
         [](const fs::path &d) { EXPECT_FALSE(fs::exists(d / "meta")); }},
        {"{type: DirectoryDelete, path: '$D/full', onlyIfEmpty: 'true'}", "start\nrc=0\n",
         [](const fs::path &d) { EXPECT_TRUE(fs::exists(d / "full/x")); }},
        {"{type: DirectoryDelete, path: '$D/none'}", "start\nrc=0\n", nullptr},
        {"{type: DirectoryDelete, path: '$D/none', failIfMissing: 'true'}",
         "start!Platform_Error_AccessInvalid\nrc=1\n", nullptr},
        {"{type: DirectoryExists, path: '$D/link', exists: yes, missing: no}", "start\nyes\nrc=0\n", nullptr},
        {"{type: DirectoryExists, path: '$D/tree/a.txt', exists: yes, missing: no}", "start\nno\nrc=0\n", nullptr},
        {"{type: DirectoryIsEmpty, path: '$D/meta', empty: yes, notEmpty: no}", "start\nyes\nrc=0\n", nullptr},
        {"{type: DirectoryIsEmpty, path: '$D/full', empty: yes, notEmpty: no}", "start\nno\nrc=0\n", nullptr},
        {"{type: DirectoryIsEmpty, path: '$D/none', empty: yes, notEmpty: no}", "start\nyes\nrc=0\n", nullptr},
        {"{type: DirectoryIsEmpty, path: '$D/none', failIfMissing: 'true', empty: yes, notEmpty: no}",
         "start!Platform_Error_AccessInvalid\nrc=1\n", nullptr},
        {"{type: DiskSpaceCheck, path: '$D', requiredBytes: '0', enough: yes, notEnough: no}", "start\nyes\nrc=0\n",
         nullptr},
        {"{type: DiskSpaceCheck, path: '$D/not/yet', requiredBytes: '1000000000000000000', enough: yes, "
         "notEnough: no}",
         "start\nno\nrc=0\n", nullptr},
        {"{type: DiskSpaceCheck, path: '$D', enough: yes}", "start!Task_Error_MissingArg\nrc=1\n", nullptr},
    };
    for (const Row &row : rows) {
        xjqtest::TempFolder folder("dirtask");
        const fs::path d = folder.Path();
        wfdoc::Put(d / "tree/a.txt", "a");
        wfdoc::Put(d / "tree/sub/b.txt", "b");
        fs::create_directories(d / "meta");
        wfdoc::Put(d / "meta/desktop.ini", "");
        fs::create_directories(d / "full");
        wfdoc::Put(d / "full/desktop.ini", "");
        xjqtest::WriteText(d / "full/x", "");
        fs::create_directories(d / "empty");
        fs::create_directories(d / "outside");
        wfdoc::Put(d / "outside/keep.txt", "keep");
        fs::create_directory_symlink(d / "outside", d / "tree/out");
        fs::create_directory_symlink(d / "outside", d / "link");
        EXPECT_EQ(wfdoc::Run(d, std::string("start: ") + row.start + "\n" + kOutcomes), row.expected) << row.start;
        if (row.check)
            row.check(d);
    }
}

// The listing's entries as its subactions see them: the folder part of a pattern, each match's path under it,
// hidden entries skipped by default, read-only ones on request, and a failing subaction that ends the walk.
TEST(DirectoryTasks, ListRunsASubactionPerEntry) {
    xjqtest::TempFolder folder("dirlist");
    const fs::path d = folder.Path();
    wfdoc::Put(d / "list/one.txt", "1");
    wfdoc::Put(d / "list/two.TXT", "22");
    wfdoc::Put(d / "list/.hidden.txt", "h");
    wfdoc::Put(d / "list/ro.txt", "r");
    chmod((d / "list/ro.txt").c_str(), 0444);
    wfdoc::Put(d / "list/other.bin", "b");
    fs::create_directories(d / "list/sub");
    // The entry reaches the subaction through the list task's status.
    const std::string each =
        "each: {type: Log, message: '{this.parent.status.name}|{this.parent.status.path}|"
        "{this.parent.status.directory}|{this.parent.status.size}'}\n"
        "eachDir: {type: Log, message: '{this.parent.status.path}|{this.parent.status.symLink}'}\n";
    struct Row {
        const char *start;
        const char *expected; // the logged messages, sorted
    } rows[] = {
        {"{type: DirectoryList, path: '$D/list/*.txt', forEachFile: each}",
         "one.txt|$D/list/one.txt|$D/list/|1\nro.txt|$D/list/ro.txt|$D/list/|1\ntwo.TXT|$D/list/two.TXT|$D/list/|2\n"},
        {"{type: DirectoryList, path: '$D/list/*.txt', forEachFile: each, skipHidden: 'false', "
         "skipReadOnly: 'true'}",
         ".hidden.txt|$D/list/.hidden.txt|$D/list/|1\none.txt|$D/list/one.txt|$D/list/|1\n"
         "two.TXT|$D/list/two.TXT|$D/list/|2\n"},
        {"{type: DirectoryList, path: '$D/list/', forEachDirectory: eachDir}", "$D/list/sub/|false\n"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(wfdoc::TasksOnly(wfdoc::Run(d, std::string("start: ") + row.start + "\n" + each)).substr(0, 6),
                  "start\n");
        EXPECT_EQ(wfdoc::LoggedMessages(d), wfdoc::InFolder(row.expected, d)) << row.start;
    }
    // A failing subaction ends the walk at once with its result: the list task fails after one entry.
    EXPECT_EQ(
        wfdoc::TasksOnly(wfdoc::Run(d, "start: {type: DirectoryList, path: '$D/list/*.txt', forEachFile: fail}\n" +
                                           std::string(kOutcomes))),
        "start!Test_Error_Stop\nfail!Test_Error_Stop\nrc=1\n");
    EXPECT_EQ(wfdoc::Run(d, "start: {type: DirectoryList, path: '$D/nothing/*.txt', forEachFile: fail}\n" +
                                std::string(kOutcomes)),
              "start\nrc=0\n");
    EXPECT_EQ(wfdoc::Run(d, "start: {type: DirectoryList, forEachFile: fail}\n" + std::string(kOutcomes)),
              "start!Task_Error_MissingArg\nrc=1\n");
}

// Entries whose subaction completes at once, on a small stack: the walk loops, it does not nest. A walk that nested
// would take some 5 KB of the sanitized stack per entry and fill this one within a hundred entries, while the flat
// walk needs a fifth of it; more entries would check nothing more and only slow a loaded machine (each runs a task
// whose every notification is written and read back).
TEST(DirectoryTasks, ListOfManyEntriesKeepsAFlatStack) {
    constexpr int kEntries = 2000;
    xjqtest::TempFolder folder("dirmany");
    const fs::path d = folder.Path();
    fs::create_directories(d / "many");
    for (int i = 0; i < kEntries; ++i)
        xjqtest::WriteText(d / "many" / ("f" + std::to_string(i)), "");
    const std::string out =
        wfdoc::Run(d, "start: {type: DirectoryList, path: '$D/many/', forEachFile: each}\neach: {type: Status}\n",
                   "ulimit -s 512;");
    EXPECT_EQ(out.substr(out.size() - 5), "rc=0\n");
    EXPECT_EQ(xjqtest::CountOf(out, "each\n"), static_cast<size_t>(kEntries));
}

// Write access as the user nobody (root passes every check): a list stops at the first folder that is denied, so
// the writable folder after it does not decide; a deletion at restart is not offered to anyone but root.
TEST(DirectoryTasks, WriteAccessStopsAtTheFirstDeniedPath) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change to the user nobody";
    xjqtest::TempFolder folder("dirwrite");
    const fs::path d = folder.Path();
    chmod(d.c_str(), 0755);
    for (const char *name : {"open", "open2"}) {
        fs::create_directories(d / name);
        chmod((d / name).c_str(), 0777);
    }
    fs::create_directories(d / "closed");
    xjqtest::WriteText(d / "victim.txt", "v");
    chmod((d / "victim.txt").c_str(), 0666);
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    struct Row {
        const char *start;
        const char *expected;
    } rows[] = {
        {"{type: DirectoryIsWritable, path: ['$D/open', '$D/closed', '$D/open2'], writable: yes, "
         "notWritable: no}",
         "start\nno\nrc=0\n"},
        {"{type: DirectoryIsWritable, path: ['$D/open', '$D/open2'], writable: yes, notWritable: no}",
         "start\nyes\nrc=0\n"},
        {"{type: DirectoryIsWritable, path: '$D/closed', writable: yes, notWritable: no}", "start\nno\nrc=0\n"},
        {"{type: DirectoryIsWritable, writable: yes}", "start!Task_Error_MissingArg\nrc=1\n"},
        // A folder of the kernel's that takes no file.
        {"{type: DirectoryIsWritable, path: '/proc/', writable: yes, notWritable: no}", "start\nno\nrc=0\n"},
        {"{type: FileDelete, path: '$D/victim.txt', waitForReboot: 'true'}",
         "start!Platform_Error_NotSupported\nrc=1\n"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(wfdoc::Run(d, std::string("start: ") + row.start + "\n" + kOutcomes, nobody), row.expected)
            << row.start;
    EXPECT_TRUE(fs::exists(d / "victim.txt"));
}

} // namespace
