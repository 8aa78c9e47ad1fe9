// The program's main job in its user-interface mode, on the virtual X server of the gui tests: xjqhost shows the
// demo skin's page, whose workflow installs the demo repository's build into the demo folder and ends the program.
// Build 1 is installed, then build 2 through the pieces and their deltas, then nothing is fetched; each time the
// folder equals the build and the program exits 0, and a screenshot taken while the window is open shows the page's
// background at the centre of the screen, where the window opens. Run as a user runs it, the window closed by its
// close button or a signal ends the program at once; a signal during the sync ends it with the signal's code; the
// page shown again after the end of its web process joins the sync under way.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "examples/demofixture.h"
#include "support/hostprogram.h"
#include "support/lineprogram.h"

namespace {

// Starts the program, takes screenshots while it runs and prints "painted" once the screen's centre shows the page's
// background (#1f6f8b), "installed" or "failed" once the page's bar shows that outcome's colour (#f2d16b, #e0736b)
// over most of its width, then "exit N" with its exit code. Once it has seen an outcome it opens the FIFO $DEMO_SEEN
// for writing and closes it again, which ends the wait that holds the page on the screen (see SetUp). The program is
// ended after 110 seconds, within the command's own two minutes: a guard against a hang, generous for a first start
// of the engine on a loaded machine.
// A look costs the screenshot and a count of each outcome's colour through lookup tables (a table of every colour on
// the screen, with room for a million, cost more than twice the screenshot), and the screenshot is most of what the
// driver spends: it looks twice a second at most (the page stays up for the catalog's 3 s hold, and the outcome until
// it has been seen), and once both are seen it only waits.
constexpr char kDriver[] = R"PY(
import os, subprocess, sys, threading, time
from PIL import ImageChops, ImageGrab

def count(screen, colour):
    """The number of pixels of exactly that colour."""
    bands = [band.point([255 if value == wanted else 0 for value in range(256)])
             for band, wanted in zip(screen.split()[:3], colour)]
    return ImageChops.multiply(ImageChops.multiply(bands[0], bands[1]), bands[2]).histogram()[255]

program = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=open(os.environ["DEMO_STDERR"], "w"))
start = time.monotonic()
# What the screenshots saw and when, for a failure's message: each change of what the screen shows, the screenshots
# that failed and the longest time between two of them.
trace = open(os.environ["DEMO_TRACE"], "w")
painted = False
outcome = None
seen = None
grabs = failures = 0
longest = 0.0
last = start
deadline = start + 110
def release():
    os.close(os.open(os.environ["DEMO_SEEN"], os.O_WRONLY))
while program.poll() is None and time.monotonic() < deadline and not (painted and outcome):
    try:
        screen = ImageGrab.grab().convert("RGB")
        centre = screen.getpixel((screen.width // 2, screen.height // 2))[:3]
        painted = painted or centre == (0x1f, 0x6f, 0x8b)
        # The bar is 14 pixels high and as wide as the page less its margins: most of 416 x 14.
        shown = None
        for name, colour in (("installed", (0xf2, 0xd1, 0x6b)), ("failed", (0xe0, 0x73, 0x6b))):
            if count(screen, colour) > 4000:
                if outcome is None:
                    threading.Thread(target=release, daemon=True).start()
                outcome = shown = name
        grabs += 1
        if (centre, shown) != seen:
            seen = (centre, shown)
            trace.write("%.1f s: centre #%02x%02x%02x, bar %s\n" % ((time.monotonic() - start,) + centre + (shown,)))
    except OSError as error:
        failures += 1
        trace.write("%.1f s: no screenshot (%s)\n" % (time.monotonic() - start, error))
    longest = max(longest, time.monotonic() - last)
    last = time.monotonic()
    time.sleep(0.5)
try:
    program.wait(max(deadline - time.monotonic(), 0))
except subprocess.TimeoutExpired:
    program.kill()
trace.write("%.1f s: exit %d after %d screenshots, %d failed, at most %.1f s apart\n" %
            (time.monotonic() - start, program.wait(), grabs, failures, longest))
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
        // A slow catalog keeps the page on the screen, before its outcome, for a few seconds.
        ServeRepository(R"([{"path": "/catalog.json", "delay": 3}])");
        std::ofstream(folder / "driver.py") << kDriver;
        // The demo holds its outcome on the page for a few seconds before it ends the program, which a loaded
        // machine spends before the page has drawn it or the screenshots have come round to it. Here the outcome
        // stays until the driver has seen it: the wait reads a FIFO that the driver opens once it has.
        const std::filesystem::path copy = folder / "skin";
        std::filesystem::copy(kSkin, copy, std::filesystem::copy_options::recursive);
        ASSERT_EQ(mkfifo((folder / "seen").c_str(), 0600), 0);
        std::string workflow = xjqtest::ReadText(kSkin / "demo.yaml");
        const std::string linger = "linger:\n  type: Sleep\n  seconds: 4\n";
        const size_t at = workflow.find(linger);
        ASSERT_NE(at, std::string::npos);
        workflow.replace(at, linger.size(),
                         "linger:\n  type: Launch\n  path: /bin/cat\n  arguments: ['" + (folder / "seen").string() +
                             "']\n  elevationRights: AsInvoker\n  waitForExit: true\n");
        xjqtest::WriteText(copy / "demo.yaml", workflow);
        skin = copy;
    }

    // The program's run with the demo skin folder: "painted" when the page was seen, then "exit N".
    std::string Run() {
        // The driver starts the program itself.
        std::string command = HostCommand();
        command.insert(command.find(kHost.string()), "/usr/bin/python3 " + (folder / "driver.py").string() + " ");
        return xjqtest::CommandOutput("export DEMO_STDERR=" + (folder / "stderr.txt").string() +
                                      " DEMO_TRACE=" + (folder / "screen.txt").string() +
                                      " DEMO_SEEN=" + (folder / "seen").string() + "; " + command);
    }
};

TEST_F(DemoGuiTest, ShowsThePageInstallsBuildOneThenBuildTwoThroughDeltasThenFetchesNothing) {
    // Each run's standard error and log come with its failure: the runs after the first overwrite the log.
    const auto expectInstalled = [this](const char *run) {
        const std::string output = Run();
        const std::string hostLog = xjqtest::ReadText(folder.Path() / "host.developer.log");
        EXPECT_EQ(output, "painted\ninstalled\nexit 0\n")
            << run << "\n"
            << xjqtest::ReadText(folder / "screen.txt") << xjqtest::ReadText(folder / "stderr.txt") << hostLog;
        return hostLog;
    };
    Offer(1);
    const std::string hostLog = expectInstalled("build 1");
    EXPECT_EQ(Differences("build1"), "");
    // The page lets go of its objects and of the tasks its events held when the workflow ends the program: its window
    // closes without waiting, and the program ends with nothing left allocated.
    EXPECT_NE(hostLog.find("Exit Code - 0"), std::string::npos);
    EXPECT_EQ(hostLog.find("native instance(s) leaked"), std::string::npos);
    EXPECT_EQ(hostLog.find("Not all memory was free'd"), std::string::npos);

    Offer(2);
    expectInstalled("build 2 through deltas");
    EXPECT_EQ(Differences("build2"), "");
    EXPECT_TRUE(served.AnsweredBelow("/pieces/"));

    Offer(2);
    expectInstalled("build 2 again");
    EXPECT_EQ(Differences("build2"), "");
    // Only the catalog: the installed build is the offered one.
    EXPECT_EQ(AnsweredBesides({"/catalog.json"}), 0u);
}

// Asks the window of that title to close as a window manager does when its close button is pressed; whether the
// window was found and the request sent.
bool PressCloseButton(const std::string &title) {
    const std::string id = xjqtest::FindWindowNamed(title);
    Display *display = id.empty() ? nullptr : XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(std::stoul(id));
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

// The demo as a user runs it: without --cmdline the outcome stays on the page until the window is closed.
class DemoWindowTest : public xjqtest::DemoRepositoryTest {
protected:
    DemoWindowTest() : DemoRepositoryTest("demowindow") {}
    void SetUp() override {
        if (getenv("DISPLAY") == nullptr || !std::filesystem::exists(kHost))
            GTEST_SKIP() << "needs a display and the program";
#ifdef XJQ_ENGINE_UNHOSTABLE
        GTEST_SKIP() << "the program of this build cannot host the web engine";
#endif
    }
    void Start(xjqtest::HostProgram &program) {
        program.Start({"--skin=" + kSkin.string(), "--demorepo=" + base(), "--demodir=" + target().string() + "/"},
                      true, {}, true);
    }
    // Whether the sync is under way: a file of build 1 has been asked for.
    bool Syncing() {
        for (const xjqtest::ServedRequest &request : served.Arrived())
            if (request.path.starts_with("/build1/"))
                return true;
        return false;
    }
};

// The page holds script objects until its window goes: a close lets go of them with the page, and the program ends
// without waiting for them (a wait that runs out says so in the log) and with the workflow's code.
TEST_F(DemoWindowTest, ClosingTheWindowAfterTheInstallEndsTheRunWithoutWaitingForThePage) {
    const struct {
        const char *how;
        bool (*close)(xjqtest::HostProgram &);
        const char *logged;
    } rows[] = {
        {"close button", [](xjqtest::HostProgram &) { return PressCloseButton("Demo"); }, nullptr},
        {"SIGTERM",
         [](xjqtest::HostProgram &program) {
             program.Signal(SIGTERM);
             return true;
         },
         "SIGTERM received after the work had ended (exit code 0): closing"},
    };
    ServeRepository();
    Offer(1);
    for (const auto &row : rows) {
        xjqtest::HostProgram program("demowindowrun");
        Start(program);
        // The workflow has reached its outcome and left the page showing it.
        ASSERT_TRUE(program.WaitForLog("WorkflowManager - Deactivate - 1->0", 120)) << row.how << "\n" << program.Log();
        ASSERT_TRUE(row.close(program)) << row.how;
        EXPECT_EQ(program.Wait(), 0) << row.how << "\n" << program.Log();
        const std::string log = program.Log();
        EXPECT_NE(log.find("Created - installed"), std::string::npos) << row.how;
        EXPECT_NE(log.find("Exit Code - 0"), std::string::npos) << row.how;
        EXPECT_EQ(log.find("native instance(s) leaked"), std::string::npos) << row.how << "\n" << log;
        if (row.logged != nullptr) {
            EXPECT_NE(log.find(row.logged), std::string::npos) << row.how;
        }
        EXPECT_EQ(Differences("build1"), "") << row.how;
    }
}

// The repository holds every file of the build until the signal has come: the sync is under way when it arrives.
// The window closes at once, the sync stops unfinished, and the code and the log say so.
TEST_F(DemoWindowTest, ASignalDuringTheSyncEndsTheRunAtOnceWithTheSignalsCode) {
    const struct {
        const char *name;
        int signal;
    } rows[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    ServeRepository(R"([{"path": "/build1/*", "delay": 600}])");
    Offer(1);
    for (const auto &row : rows) {
        served.Remove();
        xjqtest::HostProgram program("demosignalrun");
        Start(program);
        ASSERT_TRUE(xjqtest::Eventually([this] { return Syncing(); })) << row.name << "\n" << program.Log();
        program.Signal(row.signal);
        EXPECT_EQ(program.Wait(), 128 + row.signal) << row.name << "\n" << program.Log();
        const std::string log = program.Log();
        EXPECT_NE(log.find(std::string(row.name) + " received while workflows run"), std::string::npos)
            << row.name << "\n"
            << log;
        EXPECT_NE(log.find("stopped by " + std::string(row.name) + " before its work had finished"), std::string::npos)
            << row.name;
        EXPECT_EQ(log.find("Created - installed"), std::string::npos) << row.name;
        EXPECT_EQ(log.find("native instance(s) leaked"), std::string::npos) << row.name << "\n" << log;
    }
}


// The engine's web process killed while the sync is under way: the page is shown again and its script adds the
// workflow again, which joins the run already syncing instead of starting a second one into the same folder. One
// run, the folder equal to the build, and the run ends with the work's own code.
TEST_F(DemoWindowTest, APageShownAgainAfterItsWebProcessEndedJoinsTheRunningSync) {
    ServeRepository(R"([{"path": "/build1/*", "delay": 2}])");
    Offer(1);
    xjqtest::HostProgram program("demowebendrun");
    Start(program);
    ASSERT_TRUE(xjqtest::Eventually([this] { return Syncing(); })) << program.Log();
    // The engine's web process, as the kernel names it (15 characters).
    const std::string pgrep = "pgrep -x -P " + std::to_string(program.Pid()) + " WebKitWebProces";
    std::string webProcesses;
    ASSERT_TRUE(xjqtest::Eventually([&] { return !(webProcesses = xjqtest::CommandOutput(pgrep)).empty(); }));
    std::replace(webProcesses.begin(), webProcesses.end(), '\n', ' ');
    ASSERT_EQ(xjqtest::CommandOutput("kill -KILL " + webProcesses + " && echo ok"), "ok\n");
    ASSERT_TRUE(program.WaitForLog("the page is loaded again")) << program.Log();
    ASSERT_TRUE(program.WaitForLog("joins the run of the same request")) << program.Log();
    ASSERT_TRUE(program.WaitForLog("WorkflowManager - Deactivate - 1->0", 120)) << program.Log();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Log();
    const std::string log = program.Log();
    EXPECT_EQ(xjqtest::CountOf(log, "Trigger workflow with parameters"), 1u) << log;
    EXPECT_EQ(xjqtest::CountOf(log, "Created - installed"), 1u) << log;
    EXPECT_EQ(Differences("build1"), "");
}

} // namespace
