// The program from outside, without a display: the modes that end without a main loop and their exit codes, the
// self-update runner running the skin's workflow (fetched through the workflow URL filter), the exit code read
// before the shutdown, and the option `skin` standing back behind an embedded store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/hostprogram.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> kSkin = {
    {"app.json", R"({"startupWindowConfig": "main.json"})"},
    {"main.json", R"({"url": "{contentUrl}index.html", "width": 320, "height": 240})"},
    {"index.html", "<html><body>skin</body></html>"},
    {"selfupdate.yaml", xjqtest::ShutdownWorkflow(5)},
};

struct StartRow {
    const char *name;
    std::vector<std::string> arguments;
    bool skin;
    int exitCode;
    const char *logLine;
};

// Each run ends without a main loop: the crash reporter and its missing id still end with 0; every other refusal
// ends with 1 and its own line.
TEST(XjqHostTest, StartsThatEndWithoutAMainLoop) {
    const StartRow rows[] = {
        {"crash reporter without id", {"--crashreport"}, true, 0, "Crash report id not specified"},
        {"worker and self-update", {"--wfworker", "--wfselfupdate"}, true, 1, "Misconfigured self-update process"},
        {"missing skin", {"--skin=/nonexistent/skin"}, false, 1, "Failed to load the embedded skin resources"},
        {"no skin at all", {}, false, 1, "Failed to load the embedded skin resources"},
        // Without a display the IE stand-in is the only web view, and it does not start.
        {"no web view", {}, true, 1, "Exit Code - 1"},
    };
    for (const StartRow &row : rows) {
        xjqtest::HostProgram program("xjqhost");
        std::vector<std::string> arguments = row.arguments;
        if (row.skin)
            arguments.push_back("--skin=" + program.WriteSkin("skin", kSkin).string());
        EXPECT_EQ(program.Run(arguments), row.exitCode) << row.name << "\n" << program.Log();
        EXPECT_NE(program.Log().find(row.logLine), std::string::npos) << row.name << "\n" << program.Log();
    }
}

TEST(XjqHostTest, AnUnreadableApplicationConfigurationEndsWithOne) {
    xjqtest::HostProgram program("xjqhost");
    const fs::path skin = program.WriteSkin("skin", {{"app.json", "{ not json"}, {"main.json", "{}"}});
    EXPECT_EQ(program.Run({"--skin=" + skin.string(), "--wfselfupdate"}), 1) << program.Log();
}

// The self-update runner adds "{contentUrl}selfupdate.yaml", which the URL filter answers from the skin store; the
// workflow's Shutdown sets the process's exit code.
TEST(XjqHostTest, TheSelfUpdateRunnerRunsTheSkinsWorkflowAndExitsWithItsCode) {
    xjqtest::HostProgram program("xjqhost");
    const fs::path skin = program.WriteSkin("skin", kSkin);
    EXPECT_EQ(program.Run({"--skin=" + skin.string(), "--wfselfupdate"}), 5) << program.Log();
    EXPECT_NE(program.Log().find("Applying self-update"), std::string::npos);
    EXPECT_NE(program.Log().find("Exit Code - 5"), std::string::npos);
}

// The core stores its leak code while shutting down; the process still ends with the run's own code.
TEST(XjqHostTest, ALeakCodeStoredDuringTheShutdownDoesNotReachTheExitCode) {
    xjqtest::HostProgram program("xjqhost");
    std::map<std::string, std::string> files = kSkin;
    files["selfupdate.yaml"] = xjqtest::ShutdownWorkflow(0);
    const fs::path skin = program.WriteSkin("skin", files);
    EXPECT_EQ(program.Run({"--skin=" + skin.string(), "--wfselfupdate", "--memorytracking"}), 0) << program.Log();
    if (program.Log().find("Not all memory was free'd") == std::string::npos)
        GTEST_SKIP() << "nothing was left allocated at the shutdown: the rule is not exercised";
}

// A program with a store of its own ignores the option `skin`; the option counts only without one.
TEST(XjqHostTest, TheSkinOptionCountsOnlyWithoutAnEmbeddedStore) {
    xjqtest::HostProgram program("xjqhost");
    std::map<std::string, std::string> embedded = kSkin, option = kSkin;
    embedded["selfupdate.yaml"] = xjqtest::ShutdownWorkflow(6);
    option["selfupdate.yaml"] = xjqtest::ShutdownWorkflow(7);
    const fs::path embeddedSkin = program.WriteSkin("embedded", embedded);
    const fs::path optionSkin = program.WriteSkin("option", option);
    const fs::path sealed = program.Dir() / "skin.store";
    const fs::path binary = program.Dir() / "xjqhost";
    const std::string command = "'" + xjqtest::ToolPath("skinpack").string() + "' '" + embeddedSkin.string() + "' '" +
                                sealed.string() + "' && objcopy --add-section .skinstore='" + sealed.string() +
                                "' --set-section-flags .skinstore=noload,readonly '" +
                                xjqtest::HostProgram::Binary().string() + "' '" + binary.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    program.Start({"--skin=" + optionSkin.string(), "--wfselfupdate"}, false, binary);
    EXPECT_EQ(program.Wait(), 6) << program.Log();
    program.Start({"--wfselfupdate"}, false, binary);
    EXPECT_EQ(program.Wait(), 6) << program.Log();
    EXPECT_EQ(program.Run({"--skin=" + optionSkin.string(), "--wfselfupdate"}), 7) << program.Log();
}

} // namespace
