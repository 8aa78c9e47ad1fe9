// The shortcut tasks through wf-run with a home folder of the test's own: entries land on its desktop unless
// "location" says otherwise, pass desktop-file-validate, and start their target with the arguments as given when gio
// launches them; names that are not one file name are refused before anything is written or deleted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/testutil.h"
#include "workflow/tasks/wfrundoc.h"

namespace {

namespace fs = std::filesystem;

class ShortcutTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        // The target writes its arguments, one a line, beside itself: into a partial file renamed once complete, so
        // that a reader never sees the record half-written.
        xjqtest::WriteText(target(), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.part\" && "
                                     "mv \"$0.part\" \"$0.out\"\n");
        chmod(target().c_str(), 0755);
    }
    // Runs the document's "start" task (or the events given as options) with the test's home folder; the summary.
    std::string Run(const std::string &start, const std::string &options = "") {
        xjqtest::WriteText(folder / "doc.yaml", "start: " + start + "\nload: {type: Status}\nunload: {type: Status}\n");
        return tasktest::RunWorkflowFile(
            folder / "doc.yaml", "HOME=" + home.string() + " XDG_CONFIG_HOME=" + (home / ".config").string() + " ",
            options);
    }
    std::string target() const { return (folder / "tool.sh").string(); }
    fs::path Desktop() const { return home / "Desktop"; }
    static bool Valid(const fs::path &entry) {
        return std::system(("desktop-file-validate '" + entry.string() + "'").c_str()) == 0;
    }
    // Launches the entry through gio and waits for the target's complete record of its arguments; the limit only
    // catches a target that never starts.
    std::string Launch(const fs::path &entry) {
        const fs::path out = target() + ".out";
        fs::remove(out);
        EXPECT_EQ(std::system(("timeout 120 gio launch '" + entry.string() + "'").c_str()), 0);
        return xjqtest::Eventually([&] { return fs::exists(out); }) ? xjqtest::ReadText(out) : "<not started>";
    }

    xjqtest::TempFolder folder{"shortcuttask"};
    fs::path home = folder / "home";
};

TEST_F(ShortcutTaskTest, AnEntryOnTheDesktopStartsItsTargetWithItsArguments) {
    EXPECT_EQ(Run("{type: ShortcutCreate, path: '" + target() +
                  "', name: 'My Tool', iconIndex: 3, "
                  "arguments: ['a b', 'say \"hi\"', '$HOME', '100%', '%f']}"),
              "start\nrc=0\n");
    const fs::path entry = Desktop() / "My Tool.desktop";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_TRUE(Valid(entry));
    EXPECT_EQ(Launch(entry), "a b\nsay \"hi\"\n$HOME\n100%\n%f\n");

    // A second create replaces the entry as a whole: one text argument, run as administrator, in another folder.
    EXPECT_EQ(Run("{type: ShortcutCreate, path: '" + target() +
                  "', name: 'My Tool', arguments: 'one two', "
                  "runAsAdmin: true, location: '{userDesktop}'}"),
              "start\nrc=0\n");
    EXPECT_TRUE(Valid(entry));
    const std::string text = xjqtest::ReadText(entry);
    EXPECT_NE(text.find("\nExec=pkexec " + target() + " one two\n"), std::string::npos) << text;
    EXPECT_EQ(xjqtest::CountOf(text, "Exec="), 1u);

    EXPECT_EQ(Run("{type: ShortcutCreate, path: '" + target() + "', name: Other, location: '" +
                  (folder / "menu").string() + "'}"),
              "start\nrc=0\n");
    EXPECT_TRUE(Valid(folder / "menu" / "Other.desktop"));
    EXPECT_EQ(Launch(folder / "menu" / "Other.desktop"), "");

    EXPECT_EQ(Run("{type: ShortcutDelete, name: 'My Tool'}"), "start\nrc=0\n");
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(ShortcutTaskTest, RefusalsAndMissingEntriesFail) {
    fs::create_directories(Desktop() / "sub");
    xjqtest::WriteText(folder / "keep.desktop", "kept");
    xjqtest::WriteText(Desktop() / "sub" / "inner.desktop", "kept");
    // Each task is an event of its own.
    const std::string tasks[] = {
        "{type: ShortcutCreate, path: '" + target() + "', name: '../keep'}",
        "{type: ShortcutCreate, path: '" + target() + "', name: 'sub/inner'}",
        "{type: ShortcutCreate, path: '" + target() + "', name: '..'}",
        "{type: ShortcutDelete, name: '../../keep'}",
        "{type: ShortcutDelete, name: 'sub\\inner'}",
        "{type: ShortcutDelete, name: 'Not There'}",
        "{type: ShortcutCreate, name: x}",
        "{type: ShortcutCreate, path: '" + target() + "'}",
        "{type: ShortcutDelete}",
    };
    std::string document = tasks[0];
    std::string events = "--event start";
    for (size_t i = 1; i < std::size(tasks); i++) {
        document += "\nt" + std::to_string(i) + ": " + tasks[i];
        events += " --event t" + std::to_string(i);
    }
    EXPECT_EQ(Run(document, events),
              "start!Shortcut_Error_Create\nt1!Shortcut_Error_Create\nt2!Shortcut_Error_Create\n"
              "t3!Shortcut_Error_Delete\nt4!Shortcut_Error_Delete\nt5!Shortcut_Error_Delete\n"
              "t6!Task_Error_MissingArg\nt7!Task_Error_MissingArg\nt8!Task_Error_MissingArg\nrc=1\n");
    EXPECT_EQ(xjqtest::ReadText(folder / "keep.desktop"), "kept");
    EXPECT_EQ(xjqtest::ReadText(Desktop() / "sub" / "inner.desktop"), "kept");
    EXPECT_FALSE(fs::exists(folder / "keep.desktop.desktop"));
}

} // namespace
