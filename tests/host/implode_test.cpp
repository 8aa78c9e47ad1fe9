// Removal of the installation folder: the script texts, the variables the script reads, the script run for real on a
// temporary install folder, and the paths that are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "host/implode.h"
#include "support/scopedvariable.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Checks the removal of an installation by running it against throwaway folders. Each test gets
// its own temporary folder, with HOME, TMPDIR and XDG_DATA_HOME pointed inside it before any
// removal starts, so that the protected paths are the test's own. Implode_CollectFiles hands the
// work to a shell script that can still be running after the call returns, so the tests poll for
// its effects, through WaitGone for paths and Scripts for the script file, instead of checking
// once.
class ImplodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = xjqtest::MakeTempFolder("implode");
        fs::create_directories(dir_ / "home" / ".local" / "share");
        // Must exist before Scripts is called: directory_iterator throws on a missing folder.
        fs::create_directories(dir_ / "tmp");
        home_ = std::make_unique<xjqtest::ScopedVariable>("HOME", (dir_ / "home").c_str());
        tmp_ = std::make_unique<xjqtest::ScopedVariable>("TMPDIR", (dir_ / "tmp").c_str());
        data_ =
            std::make_unique<xjqtest::ScopedVariable>("XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").c_str());
    }
    void TearDown() override {
        // A script still running may take away folders under the removal below: it deletes itself last.
        for (int i = 0; i < 1000 && Scripts() > 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        data_.reset();
        tmp_.reset();
        home_.reset();
        fs::remove_all(dir_);
    }

    // Waits (bounded) until the path is gone; whether it went.
    static bool WaitGone(const fs::path &path) {
        // 1000 polls of 10 ms bound the wait to roughly ten seconds.
        for (int i = 0; i < 1000 && fs::exists(path); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Looks once more, so that a path that went during the last sleep still counts as gone.
        return !fs::exists(path);
    }
    size_t Scripts() {
        size_t count = 0;
        for (const auto &entry : fs::directory_iterator(dir_ / "tmp"))
            count += entry.path().extension() == ".sh";
        return count;
    }

    fs::path dir_;
    std::unique_ptr<xjqtest::ScopedVariable> home_, tmp_, data_;
};

TEST_F(ImplodeTest, TheShellTextNamesEachFileAndDeletesItselfUnlessKept) {
    const std::string shell = Implode_BuildShellText(1, false);
    EXPECT_EQ(xjqtest::CountOf(shell, "\"$ImplodeFileName0\""), 3u);
    // Numbering starts at 0, so a count of 1 names file 0 alone.
    EXPECT_EQ(xjqtest::CountOf(shell, "ImplodeFileName1"), 0u);
    EXPECT_NE(shell.find("rm -f -- \"$ImplodeSelfFileName\"\n"), std::string::npos);
    EXPECT_EQ(Implode_BuildShellText(1, true).find("ImplodeSelfFileName"), std::string::npos);
}

TEST_F(ImplodeTest, TheScriptRemovesTheFolderItsParentWhenEmptyAndItself) {
    const fs::path parent = dir_ / "opt" / "vendor", install = parent / "app";
    fs::create_directories(install);
    xjqtest::WriteText(install / "a.exe", "a");
    // The name holds spaces, a single quote and a command substitution. The script reaches it
    // through a quoted variable, whose value the shell does not expand again, so touch must not
    // run.
    xjqtest::WriteText(install / "b dir's $(touch x).so", "b");
    // Deleting a file needs write permission on its folder, not on the file, so a read-only file
    // must go too.
    fs::permissions(install / "a.exe", fs::perms::owner_read);
    ASSERT_TRUE(Implode_CollectFiles(install.c_str()));
    EXPECT_TRUE(WaitGone(install));
    EXPECT_TRUE(WaitGone(parent));
    EXPECT_TRUE(fs::exists(dir_ / "opt")) << "only two folders up";
    // The script file outlives the folders it removes, so its own end needs a separate wait.
    for (int i = 0; i < 1000 && Scripts() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Scripts(), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / "x"));
}

TEST_F(ImplodeTest, AFilePathGivesOnePairAndTheFoldersAboveIt) {
    const fs::path install = dir_ / "opt" / "app";
    fs::create_directories(install);
    xjqtest::WriteText(install / "only", "x");
    xjqtest::WriteText(install / "other", "y");
    ASSERT_TRUE(Implode_CollectFiles((install / "only").c_str()));
    // The variables are read back from the test's own environment. Folder values end in a slash,
    // the file's does not: for opt/app/only they end in "opt/app/only", "opt/app/" and "opt/".
    EXPECT_EQ(std::string(getenv("ImplodeFileName0")), (install / "only").string());
    EXPECT_EQ(std::string(getenv("ImplodeDirectory")), install.string() + "/");
    EXPECT_EQ(std::string(getenv("ImplodeGrandparentDirectory")), (dir_ / "opt").string() + "/");
    EXPECT_TRUE(WaitGone(install / "only"));
    // The sibling was not named, so it stays and keeps its folder from being empty.
    EXPECT_TRUE(fs::exists(install / "other"));
}

TEST_F(ImplodeTest, RefusedPathsRemoveNothing) {
    const std::string home = (dir_ / "home").string();
    xjqtest::WriteText(dir_ / "home" / "keep", "k");
    // Depth alone does not decide: "/usr/local" is refused although it has two levels like
    // "/opt/product/". Dot segments count as resolved, so "/opt/../usr/" is "/usr/" and home +
    // "/sub/.." is home.
    const std::string refused[] = {"",
                                   "relative/app",
                                   "/",
                                   "/opt",
                                   "/usr/",
                                   "/opt/../usr/",
                                   home,
                                   home + "/",
                                   home + "/.local",
                                   home + "/.local/share",
                                   home + "/sub/..",
                                   "$HOME/app",
                                   "%TEMP%/app",
                                   "~/app",
                                   "/usr/local"};
    for (const std::string &path : refused) {
        EXPECT_TRUE(Implode_IsRefusedPath(path)) << path;
        EXPECT_FALSE(Implode_CollectFiles(path.c_str())) << path;
    }
    // A refusal comes without any script left in the temporary folder.
    EXPECT_EQ(Scripts(), 0u);
    EXPECT_TRUE(fs::exists(dir_ / "home" / "keep"));
    EXPECT_FALSE(Implode_IsRefusedPath(home + "/apps/product"));
    EXPECT_FALSE(Implode_IsRefusedPath("/opt/product/"));
    // A link that leads to a protected folder is judged by where it leads.
    fs::create_directories(dir_ / "links");
    // By its own spelling links/app is an ordinary nested folder; only following it leads to the
    // home folder.
    fs::create_directory_symlink(dir_ / "home", dir_ / "links" / "app");
    EXPECT_TRUE(Implode_IsRefusedPath((dir_ / "links" / "app").string()));
}

} // namespace
