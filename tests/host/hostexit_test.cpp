// The end of a self-update at the next start, the old executable's name, the folder move's refusals, and the
// self-update runner's progress dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/core-class.h"
#include "core/notification.h"
#include "host/hostexit.h"
#include "skin/ui/headlessfixture.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// The parent folders are made first, so a test can name a nested path such as plugins/y.so in one
// call.
void Write(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    xjqtest::WriteText(path, text);
}

// Each test gets a fresh temporary folder, with app_ inside it as the executable's folder. What a
// test puts in dir_ beside app_ stands for files of others, which the code under test must leave
// alone.
class SelfUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = xjqtest::MakeTempFolder("selfupdate");
        app_ = dir_ / "app";
        fs::create_directories(app_);
    }
    void TearDown() override {
        // The module path set by a test points into dir_, so it is withdrawn before the folder is
        // deleted.
        Host_SetModulePathForTesting(nullptr);
        fs::remove_all(dir_);
    }
    fs::path dir_, app_;
};

// The names of both leftover folders come from the module's file name: xjqhost gives
// xjqhost.update for the staged files and xjqhost_locked for the files that were in use.
TEST_F(SelfUpdateTest, StagedFilesReplaceTheOldOnesAndTheLeftoversGo) {
    const fs::path module = app_ / "xjqhost";
    Write(module, "program");
    Write(app_ / "x.so", "old");
    Write(app_ / "xjqhost.update" / "x.so", "new");
    // The application folder has no plugins folder yet, so the move must create it as well as
    // replace x.so.
    Write(app_ / "xjqhost.update" / "plugins" / "y.so", "added");
    Write(app_ / "xjqhost_locked" / "z", "locked");
    Host_SetModulePathForTesting(module.c_str());
    Host_FinishSelfUpdate();
    EXPECT_EQ(xjqtest::ReadText(app_ / "x.so"), "new");
    EXPECT_EQ(xjqtest::ReadText(app_ / "plugins" / "y.so"), "added");
    EXPECT_FALSE(fs::exists(app_ / "xjqhost.update"));
    EXPECT_FALSE(fs::exists(app_ / "xjqhost_locked"));
    EXPECT_EQ(xjqtest::ReadText(module), "program");
}

// A link planted as the locked folder goes, never what it points at.
TEST_F(SelfUpdateTest, ALockedFolderThatIsALinkIsRemovedWithoutFollowingIt) {
    const fs::path module = app_ / "xjqhost";
    Write(module, "program");
    Write(dir_ / "precious" / "keep", "keep");
    fs::create_directory_symlink(dir_ / "precious", app_ / "xjqhost_locked");
    Host_SetModulePathForTesting(module.c_str());
    Host_FinishSelfUpdate();
    EXPECT_EQ(xjqtest::ReadText(dir_ / "precious" / "keep"), "keep");
    // symlink_status looks at the link itself. A plain exists would follow it and report a link
    // whose target is gone as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(app_ / "xjqhost_locked")));
}

// The extension is cut at the last '.' of the file name and "_update.exe" is put in its place:
// host.bin.x gives host.bin_update.exe. A file name without a '.' gives an empty path, which means
// there is no old copy to delete.
TEST_F(SelfUpdateTest, OnlyADotOfTheFileNameNamesTheOldExecutable) {
    const struct {
        const char *module;
        const char *old;
    } rows[] = {{"/opt/app/app.exe", "/opt/app/app_update.exe"},
                {"/opt/app.v2/xjqhost", ""},
                {"/opt/app/xjqhost", ""},
                {"/opt/app/host.bin.x", "/opt/app/host.bin_update.exe"}};
    for (const auto &row : rows)
        EXPECT_EQ(Host_GetOldExecutablePath(row.module), row.old) << row.module;

    // A folder with a '.' in its name: the file that the cut would name is left alone.
    fs::create_directories(dir_ / "app.v2");
    const fs::path module = dir_ / "app.v2" / "xjqhost";
    Write(module, "program");
    // A cut at the last '.' of the whole path would turn app.v2/xjqhost into app_update.exe,
    // exactly this file.
    Write(dir_ / "app_update.exe", "someone else's");
    Host_SetModulePathForTesting(module.c_str());
    Host_FinishSelfUpdate();
    EXPECT_TRUE(fs::exists(dir_ / "app_update.exe"));

    // With a '.' in the file name the old copy goes.
    const fs::path dotted = app_ / "host.bin";
    Write(dotted, "program");
    Write(app_ / "host_update.exe", "old copy");
    Host_SetModulePathForTesting(dotted.c_str());
    Host_FinishSelfUpdate();
    EXPECT_FALSE(fs::exists(app_ / "host_update.exe"));
}

TEST_F(SelfUpdateTest, TheMoveTakesOnlyAFolderStrictlyInsideTheExecutablesFolder) {
    // The executable itself is not written here: the refusals depend on the folder in its path
    // alone.
    Host_SetModulePathForTesting((app_ / "xjqhost").c_str());
    Write(dir_ / "outside" / "f", "f");
    // The folder itself is refused with and without a trailing separator, so the added "/" must
    // not make it count as something inside. The rest are its parent, a sibling, a missing folder
    // and an empty path.
    const std::string refused[] = {app_.string(),
                                   app_.string() + "/",
                                   dir_.string(),
                                   (dir_ / "outside").string(),
                                   (app_ / "missing").string(),
                                   ""};
    for (const std::string &source : refused)
        EXPECT_FALSE(Host_MoveDirectory(source.c_str())) << source;
    // A refusal must leave the source in place, not just return false.
    EXPECT_TRUE(fs::exists(dir_ / "outside" / "f"));
}

// The notification center is started on top of the class system and the headless UI, and all are
// taken down in reverse order.
class SelfUpdateProgressTest : public xjqtest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        Class_Init();
        NotificationCenter_Init();
    }
    void TearDown() override {
        // Dialogs still open observe the center and show in the UI, so they are stopped while both
        // exist.
        SelfUpdateProgress_StopAll();
        NotificationCenter_Uninit();
        Class_Uninit();
        HeadlessTest::TearDown();
    }
};

TEST_F(SelfUpdateProgressTest, FollowsOverallProgressAndClosesAtTheFirstCompletedRun) {
    ASSERT_TRUE(Host_ShowSelfUpdateProgress("Host", "Host_SelfUpdating"));
    ASSERT_TRUE(ui_->Progress(1).open);
    NotificationCenter_FireWithJSON("Task", "Status", "t1", R"({"overallProgress":0.25})");
    // The bar runs to 1000, so a progress of 0.25 becomes 250.
    EXPECT_EQ(ui_->Progress(1).done, 250u);
    // A negative progress and a message without the field both leave the bar where it was.
    NotificationCenter_FireWithJSON("Task", "Status", "t1", R"({"overallProgress":-1})");
    NotificationCenter_FireWithJSON("Task", "Status", "t1", R"({"other":3})");
    EXPECT_EQ(ui_->Progress(1).done, 250u);
    // The dialog was never given a run id, so the completion of r1 closes it although the progress
    // came from task t1.
    NotificationCenter_FireWithJSON("WorkflowRun", "Complete", "r1", "{}");
    EXPECT_FALSE(ui_->Progress(1).open);
    // Gone with its observers: later news changes nothing.
    NotificationCenter_FireWithJSON("Task", "Status", "t1", R"({"overallProgress":0.9})");
    EXPECT_EQ(ui_->Progress(1).done, 250u);
}

} // namespace
