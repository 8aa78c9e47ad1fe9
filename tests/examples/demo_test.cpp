// The demo's workflow (examples/demo-skin/demo.yaml) run headless by wf-run against the demo repository that
// `tools/mkrepo.py demo` writes, served by tools/repo_server.py: it installs build 1, updates to build 2 through the
// pieces and their deltas, then finds nothing to fetch; each time the folder equals the build, the local metafile
// lies beside the folder, and the run ends the program with 0. A repository it cannot use ends it with 1. The program
// itself, as its self-update runner (no window, no web engine), runs the same workflow from the skin folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/serverprocess.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(XJQ_TEST_DATA_DIR) / ".." / "..";
const fs::path kDemo = kSource / "examples" / "demo-skin" / "demo.yaml";
const fs::path kHost = fs::path(XJQ_BINARY_DIR) / "host" / "xjqhost";

class DemoWorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(xjqtest::CommandOutput("/usr/bin/python3 '" + (kSource / "tools" / "mkrepo.py").string() +
                                         "' demo '" + repo().string() + "' 2>&1; echo $?"),
                  "0\n");
        fs::copy_file(kDemo, repo() / "demo.yaml");
        server = std::make_unique<xjqtest::ServerProcess>(
            std::vector<std::string>{"/usr/bin/python3", (kSource / "tools" / "repo_server.py").string(),
                                     repo().string(), "--log", log().string(), "--idle", "60"});
        ASSERT_GT(server->port(), 0);
    }

    fs::path repo() const { return folder / "repo"; }
    fs::path log() const { return folder / "requests.log"; }
    fs::path target() const { return folder / "demo"; }

    // Serves the catalog of build N as the repository's catalog and forgets the requests served so far.
    void Offer(int build) {
        fs::copy_file(repo() / ("catalog" + std::to_string(build) + ".json"), repo() / "catalog.json",
                      fs::copy_options::overwrite_existing);
        xjqtest::WriteText(log(), "");
    }

    // Runs the demo's "start" as the process's global run; the exit codes its Shutdown tasks asked for, in order.
    std::string Run() {
        const std::string base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
        const std::string lines = (folder / "lines.txt").string();
        xjqtest::CommandOutput("unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; timeout 120 " +
                               xjqtest::ToolPath("wf-run").string() + " --disablesecurity --global " + base +
                               "demo.yaml --demorepo=" + base + " --demodir=" + target().string() + "/ > " + lines +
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

    std::string Differences(const char *build) {
        return xjqtest::CommandOutput("diff -r '" + (repo() / build).string() + "' '" + target().string() + "' 2>&1");
    }

    // The paths the server answered, without the workflow document and the catalog.
    std::string Fetched() {
        return xjqtest::CommandOutput("grep -v '\"/demo.yaml\"\\|\"/catalog.json\"' '" + log().string() +
                                      "' | wc -l");
    }

    xjqtest::TempFolder folder{"demo"};
    std::unique_ptr<xjqtest::ServerProcess> server;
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
    xjqtest::WriteText(repo() / "catalog.json", R"({"metafile": "{commandLine:demorepo}build1.json"})");
    EXPECT_EQ(Run(), "exit 1\n");
    EXPECT_FALSE(fs::exists(target() / "lead1.bin"));
}

TEST_F(DemoWorkflowTest, ProgramRunsTheDemoHeadlessAndExitsWithItsCode) {
    if (!fs::exists(kHost))
        GTEST_SKIP() << "no program at " << kHost;
    Offer(1);
    const std::string home = (folder / "home").string();
    const std::string command =
        "unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; mkdir -p " + home + "/run && chmod 700 " + home +
        "/run && HOME=" + home + " XDG_DATA_HOME=" + home + "/data XDG_CONFIG_HOME=" + home + "/config XDG_RUNTIME_DIR=" +
        home + "/run ASAN_OPTIONS=detect_leaks=0 timeout 120 " + kHost.string() + " --skin=" +
        (kSource / "examples" / "demo-skin").string() + " --wfselfupdate --cmdline --demorepo=http://127.0.0.1:" +
        std::to_string(server->port()) + "/ --demodir=" + target().string() + "/ >/dev/null 2>&1; echo $?";
    EXPECT_EQ(xjqtest::CommandOutput(command), "0\n");
    EXPECT_EQ(Differences("build1"), "");

    xjqtest::WriteText(repo() / "catalog.json", R"({"metafile": "{commandLine:demorepo}build1.json"})");
    EXPECT_EQ(xjqtest::CommandOutput(command), "1\n");
}

} // namespace
