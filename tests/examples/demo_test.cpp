// The demo's workflow (examples/demo-skin/demo.yaml) run headless by wf-run against the demo repository that
// `tools/mkrepo.py demo` writes, served by tools/repo_server.py: it installs build 1, updates to build 2 through the
// pieces and their deltas, then finds nothing to fetch; each time the folder equals the build, the local metafile
// lies beside the folder, and the run ends the program with 0. A repository it cannot use ends it with 1. The program
// itself, as its self-update runner (no window, no web engine), runs the same workflow from the skin folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "examples/demofixture.h"

namespace {

namespace fs = std::filesystem;

class DemoWorkflowTest : public xjqtest::DemoRepositoryTest {
protected:
    DemoWorkflowTest() : DemoRepositoryTest("demo") {}
    void SetUp() override {
        ServeRepository();
        if (!HasFatalFailure())
            fs::copy_file(kSkin / "demo.yaml", repo() / "demo.yaml");
    }

    // Runs the demo's "start" as the process's global run; the exit codes its Shutdown tasks asked for, in order.
    std::string Run() {
        const std::string lines = (folder / "lines.txt").string();
        xjqtest::CommandOutput("unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; timeout 120 " +
                               xjqtest::ToolPath("wf-run").string() + " --disablesecurity --global " + base() +
                               "demo.yaml --demorepo=" + base() + " --demodir=" + target().string() + "/ > " + lines +
                               " 2>/dev/null");
        return xjqtest::CommandOutput("/usr/bin/python3 -c '\n"
                                      "import json, sys\n"
                                      "for line in open(sys.argv[1]):\n"
                                      "    fire = json.loads(line)\n"
                                      "    if fire[\"sender\"] == \"WorkflowApp\" and fire[\"notification\"] == "
                                      "\"Shutdown\" and not (fire[\"info\"] or {}).get(\"force\"):\n"
                                      "        print(\"exit\", fire[\"info\"][\"exitCode\"])\n"
                                      "' " +
                                      lines);
    }

    // The paths the server answered, without the workflow document and the catalog.
    std::string Fetched() {
        return xjqtest::CommandOutput("grep -v '\"/demo.yaml\"\\|\"/catalog.json\"' '" + log().string() +
                                      "' | wc -l");
    }
};

TEST_F(DemoWorkflowTest, InstallsBuildOneThenUpdatesThroughDeltasThenFetchesNothing) {
    Offer(1);
    EXPECT_EQ(Run(), "exit 0\n");
    EXPECT_EQ(Differences("build1"), "");
    // The folder holds the build alone: its metafile and the pending pieces live beside it.
    EXPECT_EQ(xjqtest::ReadText(folder / "demo.json"), xjqtest::ReadText(repo() / "build1.json"));

    Offer(2);
    EXPECT_EQ(Run(), "exit 0\n");
    EXPECT_EQ(Differences("build2"), "");
    EXPECT_NE(xjqtest::ReadText(log()).find("\"/pieces/"), std::string::npos);
    EXPECT_EQ(xjqtest::ReadText(folder / "demo.json"), xjqtest::ReadText(repo() / "build2.json"));

    xjqtest::WriteText(log(), "");
    EXPECT_EQ(Run(), "exit 0\n");
    EXPECT_EQ(Fetched(), "0\n");
    EXPECT_EQ(Differences("build2"), "");
}

// A catalog that names no build is a configuration error: the run ends the program with 1 and installs nothing.
TEST_F(DemoWorkflowTest, UnusableCatalogEndsWithOne) {
    ASSERT_NO_FATAL_FAILURE(GiveUpQuickly());
    fs::copy_file(skin / "demo.yaml", repo() / "demo.yaml", fs::copy_options::overwrite_existing);
    xjqtest::WriteText(repo() / "catalog.json", R"({"metafile": "{commandLine:demorepo}build1.json"})");
    EXPECT_EQ(Run(), "exit 1\n");
    EXPECT_FALSE(fs::exists(target() / "lead1.bin"));
}

TEST_F(DemoWorkflowTest, ProgramRunsTheDemoHeadlessAndExitsWithItsCode) {
    if (!fs::exists(kHost))
        GTEST_SKIP() << "no program at " << kHost;
    Offer(1);
    const std::string command = HostCommand() + " --wfselfupdate >/dev/null 2>&1; echo $?";
    EXPECT_EQ(xjqtest::CommandOutput(command), "0\n");
    EXPECT_EQ(Differences("build1"), "");

    xjqtest::WriteText(repo() / "catalog.json", R"({"metafile": "{commandLine:demorepo}build1.json"})");
    ASSERT_NO_FATAL_FAILURE(GiveUpQuickly());
    EXPECT_EQ(xjqtest::CommandOutput(HostCommand() + " --wfselfupdate >/dev/null 2>&1; echo $?"), "1\n");
}

} // namespace
