// The program's main job in its user-interface mode, on the virtual X server of the gui tests: xjqhost shows the
// demo skin's page, whose workflow installs the demo repository's build into the demo folder and ends the program.
// Build 1 is installed, then build 2 through the pieces and their deltas, then nothing is fetched; each time the
// folder equals the build and the program exits 0, and a screenshot taken while the window is open shows the page's
// background at the centre of the screen, where the window opens.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "examples/demofixture.h"

namespace {

// Starts the program, takes screenshots while it runs and prints "painted" once the screen's centre shows the page's
// background (#1f6f8b), "installed" or "failed" once the page's bar shows that outcome's colour (#f2d16b, #e0736b)
// over most of its width, then "exit N" with its exit code. The program is ended after 90 seconds: a guard against a
// hang, generous for a first start of the engine on a loaded machine.
// A look costs the screenshot and a count of each outcome's colour through lookup tables (a table of every colour on
// the screen, with room for a million, cost more than twice the screenshot), and the screenshot is most of what the
// driver spends: it looks twice a second at most, which sees each state several times over (the page stays up for the
// catalog's 3 s hold and the outcome's 4 s), and once both are seen it only waits.
constexpr char kDriver[] = R"PY(
import os, subprocess, sys, time
from PIL import ImageChops, ImageGrab

def count(screen, colour):
    """The number of pixels of exactly that colour."""
    bands = [band.point([255 if value == wanted else 0 for value in range(256)])
             for band, wanted in zip(screen.split()[:3], colour)]
    return ImageChops.multiply(ImageChops.multiply(bands[0], bands[1]), bands[2]).histogram()[255]

program = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=open(os.environ["DEMO_STDERR"], "w"))
painted = False
outcome = None
deadline = time.monotonic() + 90
while program.poll() is None and time.monotonic() < deadline and not (painted and outcome):
    try:
        screen = ImageGrab.grab().convert("RGB")
        painted = painted or screen.getpixel((screen.width // 2, screen.height // 2)) == (0x1f, 0x6f, 0x8b)
        # The bar is 14 pixels high and as wide as the page less its margins: most of 416 x 14.
        for name, colour in (("installed", (0xf2, 0xd1, 0x6b)), ("failed", (0xe0, 0x73, 0x6b))):
            if count(screen, colour) > 4000:
                outcome = name
    except OSError:
        pass
    time.sleep(0.5)
try:
    program.wait(max(deadline - time.monotonic(), 0))
except subprocess.TimeoutExpired:
    program.kill()
if painted:
    print("painted")
if outcome:
    print(outcome)
print("exit", program.wait())
)PY";

class DemoGuiTest : public xjqtest::DemoRepositoryTest {
protected:
    DemoGuiTest() : DemoRepositoryTest("demogui") {}
    void SetUp() override {
        if (!std::filesystem::exists(kHost))
            GTEST_SKIP() << "no program at " << kHost;
#ifdef XJQ_ENGINE_UNHOSTABLE
        GTEST_SKIP() << "the program of this build cannot host the web engine";
#endif
        // The window closes as soon as the workflow has ended the program: a slow catalog keeps the page on the
        // screen for a few seconds, long enough for the screenshots to see it.
        ServeRepository(R"([{"path": "/catalog.json", "delay": 3}])");
        std::ofstream(folder / "driver.py") << kDriver;
    }

    // The program's run with the demo skin folder: "painted" when the page was seen, then "exit N".
    std::string Run() {
        // The driver starts the program itself.
        std::string command = HostCommand();
        command.insert(command.find(kHost.string()), "/usr/bin/python3 " + (folder / "driver.py").string() + " ");
        return xjqtest::CommandOutput("export DEMO_STDERR=" + (folder / "stderr.txt").string() + "; " + command);
    }
};

TEST_F(DemoGuiTest, ShowsThePageInstallsBuildOneThenBuildTwoThroughDeltasThenFetchesNothing) {
    Offer(1);
    const std::string output = Run();
    const std::string hostLog = xjqtest::ReadText(folder.Path() / "host.developer.log");
    EXPECT_EQ(output, "painted\ninstalled\nexit 0\n") << xjqtest::ReadText(folder / "stderr.txt") << hostLog;
    EXPECT_EQ(Differences("build1"), "");
    // The page lets go of its objects and of the tasks its events held when the workflow ends the program: its window
    // closes without waiting, and the program ends with nothing left allocated.
    EXPECT_NE(hostLog.find("Exit Code - 0"), std::string::npos);
    EXPECT_EQ(hostLog.find("native instance(s) leaked"), std::string::npos);
    EXPECT_EQ(hostLog.find("Not all memory was free'd"), std::string::npos);

    Offer(2);
    EXPECT_EQ(Run(), "painted\ninstalled\nexit 0\n");
    EXPECT_EQ(Differences("build2"), "");
    EXPECT_TRUE(served.AnsweredBelow("/pieces/"));

    Offer(2);
    EXPECT_EQ(Run(), "painted\ninstalled\nexit 0\n");
    EXPECT_EQ(Differences("build2"), "");
    // Only the catalog: the installed build is the offered one.
    EXPECT_EQ(AnsweredBesides({"/catalog.json"}), 0u);
}

} // namespace
