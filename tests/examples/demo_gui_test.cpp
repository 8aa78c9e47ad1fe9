// The program's main job in its user-interface mode, on the virtual X server of the gui tests: xjqhost shows the
// demo skin's page, whose workflow installs the demo repository's build into the demo folder and ends the program.
// Build 1 is installed, then build 2 through the pieces and their deltas, then nothing is fetched; each time the
// folder equals the build and the program exits 0, and a screenshot taken while the window is open shows the page's
// background at the centre of the screen, where the window opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/serverprocess.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(XJQ_TEST_DATA_DIR) / ".." / "..";
const fs::path kHost = fs::path(XJQ_BINARY_DIR) / "host" / "xjqhost";

// Starts the program, takes screenshots while it runs and prints "painted" once the screen's centre shows the page's
// background (#1f6f8b), then "exit N" with its exit code. The program is ended after 30 seconds.
constexpr char kDriver[] = R"PY(
import os, subprocess, sys, time
from PIL import ImageGrab
program = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=open(os.environ["DEMO_STDERR"], "w"))
painted = False
deadline = time.monotonic() + 30
while program.poll() is None and time.monotonic() < deadline:
    if not painted:
        try:
            screen = ImageGrab.grab()
            painted = screen.getpixel((screen.width // 2, screen.height // 2))[:3] == (0x1f, 0x6f, 0x8b)
        except OSError:
            pass
    time.sleep(0.05)
if program.poll() is None:
    program.kill()
if painted:
    print("painted")
print("exit", program.wait())
)PY";

class DemoGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kHost))
            GTEST_SKIP() << "no program at " << kHost;
#ifdef XJQ_ENGINE_UNHOSTABLE
        GTEST_SKIP() << "the program of this build cannot host the web engine";
#endif
        ASSERT_EQ(xjqtest::CommandOutput("/usr/bin/python3 '" + (kSource / "tools" / "mkrepo.py").string() +
                                         "' demo '" + repo().string() + "' 2>&1; echo $?"),
                  "0\n");
        server = std::make_unique<xjqtest::ServerProcess>(
            std::vector<std::string>{"/usr/bin/python3", (kSource / "tools" / "repo_server.py").string(),
                                     repo().string(), "--log", log().string(), "--idle", "120"});
        ASSERT_GT(server->port(), 0);
        std::ofstream(folder / "driver.py") << kDriver;
    }

    fs::path repo() const { return folder / "repo"; }
    fs::path log() const { return folder / "requests.log"; }
    fs::path target() const { return folder / "demo"; }

    void Offer(int build) {
        fs::copy_file(repo() / ("catalog" + std::to_string(build) + ".json"), repo() / "catalog.json",
                      fs::copy_options::overwrite_existing);
        xjqtest::WriteText(log(), "");
    }

    // The program's run with the demo skin folder: "painted" when the page was seen, then "exit N".
    std::string Run() {
        const std::string home = (folder / "home").string();
        const std::string base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
        return xjqtest::CommandOutput(
            "unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; mkdir -p " + home + "/run && chmod 700 " + home +
            "/run && HOME=" + home + " XDG_DATA_HOME=" + home + "/data XDG_CONFIG_HOME=" + home +
            "/config XDG_CACHE_HOME=" + home + "/cache XDG_RUNTIME_DIR=" + home +
            "/run ASAN_OPTIONS=detect_leaks=0 DEMO_STDERR=" + (folder / "stderr.txt").string() + " /usr/bin/python3 " +
            (folder / "driver.py").string() + " " + kHost.string() + " --skin=" +
            (kSource / "examples" / "demo-skin").string() + " --cmdline --demorepo=" + base +
            " --demodir=" + target().string() + "/ --debug --debugdir=" + folder.Path().string());
    }

    std::string Differences(const char *build) {
        return xjqtest::CommandOutput("diff -r '" + (repo() / build).string() + "' '" + target().string() + "' 2>&1");
    }

    xjqtest::TempFolder folder{"demogui"};
    std::unique_ptr<xjqtest::ServerProcess> server;
};

TEST_F(DemoGuiTest, ShowsThePageInstallsBuildOneThenBuildTwoThroughDeltasThenFetchesNothing) {
    Offer(1);
    EXPECT_EQ(Run(), "painted\nexit 0\n") << xjqtest::ReadText(folder / "stderr.txt");
    EXPECT_EQ(Differences("build1"), "");

    Offer(2);
    EXPECT_EQ(Run(), "painted\nexit 0\n");
    EXPECT_EQ(Differences("build2"), "");
    EXPECT_NE(xjqtest::ReadText(log()).find("\"/pieces/"), std::string::npos);

    Offer(2);
    EXPECT_EQ(Run(), "painted\nexit 0\n");
    EXPECT_EQ(Differences("build2"), "");
    // Only the catalog: the installed build is the offered one.
    EXPECT_EQ(xjqtest::CommandOutput("grep -vc '\"/catalog.json\"' '" + log().string() + "'"), "0\n");
}

} // namespace
