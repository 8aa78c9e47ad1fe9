// The Edge table on the real engine (WebKitGTK on a virtual X server): skindriver opens the fixture skin's page,
// which reaches the skin's objects through NativeInterop and the REST form and reports through its window's
// "Message" notification; the same notification comes back to the page through its callback. A page of another
// origin in the same view reaches nothing; a popup the page opens takes the size it asked for. Frames the page
// loads are not navigations of the page: its objects and its origin stay, a frame of its own origin reaches its
// objects, and frames of another origin or of an opaque one reach nothing. A windowless view shows the page's
// transparency on the window and takes the window's pointer and keys. A frame's dialogs are told with its own origin,
// the first of a period one by one.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/lineprogram.h"
#include "tests/support/serverprocess.h"
#include "tests/support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// The engine's first start under the sanitizers takes seconds; every wait ends by itself.
constexpr auto kPageWait = std::chrono::seconds(60);

// skindriver --skin=FOLDER --open=main.json with the Edge table, its JSON lines collected as they come. The tests'
// waits look at every line so far: the page's messages may come in any order around the one waited for.
class Driver : public xjqtest::LineProgram {
public:
    explicit Driver(const std::filesystem::path &skin) : LineProgram(Arguments(skin)) { EXPECT_TRUE(Started()); }
    ~Driver() { EXPECT_TRUE(Stop()); }

    // The "message" texts of the window's Message notifications so far.
    std::vector<std::string> Messages() const {
        std::vector<std::string> found;
        for (const std::string &line : Lines()) {
            if (line.find("\"notification\":\"Message\"") == std::string::npos)
                continue;
            const size_t at = line.find("\"message\":\"");
            if (at != std::string::npos)
                found.push_back(line.substr(at + 11, line.rfind("\"}}") - at - 11));
        }
        return found;
    }
    // SIGTERM closes every window; whether it ended with exit code 0 (true when it has ended already). The windows
    // close within a few ticks, but the exit after them holds the sanitizers' leak check of a process that carries
    // the engine and the toolkit, which on a loaded machine takes longer than any fixed wait: the wait is for the
    // exit itself.
    bool Stop() {
        if (!Started())
            return true;
        const int code = Terminate(ExitWait::kUnbounded);
        EXPECT_NE(code, -1) << "skindriver did not exit by itself";
        return code == 0;
    }

private:
    static std::vector<std::string> Arguments(const std::filesystem::path &skin) {
        // Without compositing the view draws into the window itself, where the screen shows it.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        return {xjqtest::ToolPath("skindriver").string(), "--skin=" + skin.string(), "--open=main.json",
                "--webview=edge"};
    }
};

// The fixture skin in a folder of its own (the test may add to it).
std::filesystem::path CopySkin(const std::string &prefix) {
    const std::filesystem::path folder = xjqtest::MakeTempFolder(prefix);
    std::filesystem::copy(std::filesystem::path(XJQ_TEST_DATA_DIR) / "skin" / "edge", folder / "skin");
    return folder;
}

// The screen's colour (0xRRGGBB) at the centre of the first visible window of the title; -1 when there is none.
long CentreColour(const std::string &title) {
    const std::string window = xjqtest::FindWindowNamed(title);
    if (window.empty())
        return -1;
    const std::string shell = xjqtest::CommandOutput("xdotool getwindowgeometry --shell " + window);
    auto field = [&shell](const std::string &name) {
        const size_t at = shell.find(name + "=");
        return at == std::string::npos ? -1 : atoi(shell.c_str() + at + name.size() + 1);
    };
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return -1;
    long colour = -1;
    const int x = field("X") + field("WIDTH") / 2, y = field("Y") + field("HEIGHT") / 2;
    if (XImage *image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap)) {
        colour = static_cast<long>(XGetPixel(image, 0, 0) & 0xFFFFFF);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return colour;
}

bool HaveDisplay() {
    return getenv("DISPLAY") != nullptr && system("command -v xdotool >/dev/null 2>&1") == 0;
}

TEST(EdgeGui, PageReachesTheSkinObjectsAndHearsBackThroughItsCallback) {
    if (!HaveDisplay())
        GTEST_SKIP() << "no display or no xdotool";
    const std::filesystem::path folder = CopySkin("xjq_edgegui.");
    Driver driver(folder / "skin");
    ASSERT_TRUE(driver.WaitForLineSoFar("callback ")) << "the page's report and callback did not come";
    const std::vector<std::string> messages = driver.Messages();
    ASSERT_EQ(messages.size(), 2u);
    // The page's report: the custom scheme, the content URL expanded by XJQ.SkinApp, and the REST form's answers.
    const std::string &report = messages[0];
    EXPECT_NE(report.find(R"(\"protocol\":\"xjqskin:\")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"(\"language\":\")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"(\"contentUrl\":\"xjqskin://)"), std::string::npos) << report;
    EXPECT_NE(report.find(R"(\"create\":201,\"release\":204,\"releaseAgain\":404)"), std::string::npos) << report;
    EXPECT_EQ(report.find("error"), std::string::npos) << report;
    // The report came back to the page through DispatchInteropCallback, which read it.
    EXPECT_EQ(messages[1], "callback 201");

    long colour = -1;
    xjqtest::Eventually([&] { return (colour = CentreColour("Edge Page")) == 0x20A060; });
    EXPECT_EQ(colour, 0x20A060);
    EXPECT_TRUE(driver.Stop());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Serves a folder on 127.0.0.1 and writes the query of "/report?..." to a file; ends when its input closes.
constexpr const char *kForeignServer = R"PY(
import http.server, os, sys, threading
folder, report = sys.argv[1], sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)
    def do_GET(self):
        if self.path.startswith('/report?'):
            with open(report + '.part', 'w') as out:
                out.write(self.path[len('/report?'):])
            os.replace(report + '.part', report)
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
threading.Timer(180, lambda: os._exit(0)).start()
server.serve_forever()
)PY";

TEST(EdgeGui, PopupTakesItsSizeAndAPageOfAnotherOriginReachesNothing) {
    if (!HaveDisplay())
        GTEST_SKIP() << "no display or no xdotool";
    const std::filesystem::path folder = CopySkin("xjq_edgeforeign.");
    const std::filesystem::path report = folder / "report.txt";
    xjqtest::ServerProcess server({"/usr/bin/python3", "-c", kForeignServer, (folder / "skin").string(),
                                   report.string()});
    ASSERT_GT(server.port(), 0);
    // After its report the skin page goes to the foreign page, handing it the content URL and its window id.
    // It opens a popup of the size it asks for first.
    xjqtest::WriteText(folder / "skin" / "next.js",
                       "var nextPage = 'http://127.0.0.1:" + std::to_string(server.port()) + "/foreign.html';\n"
                       "var popupFeatures = 'width=400,height=300';\n");
    Driver driver(folder / "skin");
    ASSERT_TRUE(driver.WaitForLineSoFar("callback ")) << "the skin page did not report";
    const auto deadline = Clock::now() + kPageWait;
    while (!std::filesystem::exists(report) && Clock::now() < deadline)
        driver.Drain(std::chrono::milliseconds(200));
    ASSERT_TRUE(std::filesystem::exists(report)) << "the foreign page did not report";
    driver.Drain(std::chrono::milliseconds(300));

    // Every attempt failed for the page; the simple (no-cors) requests left it an opaque answer only.
    EXPECT_EQ(xjqtest::ReadText(report), "hostCreate=blocked&hostInvoke=blocked&restCreate=blocked&restInvoke=blocked&"
                                         "restNoCors=opaque&restNoCorsInvoke=opaque");
    const std::string popup =
        xjqtest::CommandOutput("timeout " + std::to_string(xjqtest::kHangLimit.count()) +
                               " xdotool search --sync --onlyvisible --name 'popup.html' 2>/dev/null | head -n 1");
    ASSERT_FALSE(popup.empty()) << "no popup window";
    const std::string geometry = xjqtest::CommandOutput("xdotool getwindowgeometry --shell " + popup);
    EXPECT_NE(geometry.find("WIDTH=400\nHEIGHT=300"), std::string::npos) << geometry;
    // And no call was made: each one that got through would have shown "foreign" on the window.
    for (const std::string &message : driver.Messages())
        EXPECT_EQ(message.find("foreign"), std::string::npos) << message;
    EXPECT_EQ(driver.Messages().size(), 2u);
    EXPECT_TRUE(driver.Stop());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

TEST(EdgeGui, FramesLeaveThePageItsObjectsAndOnlyThoseOfItsOwnOriginReachThem) {
    if (!HaveDisplay())
        GTEST_SKIP() << "no display or no xdotool";
    const std::filesystem::path folder = CopySkin("xjq_edgeframes.");
    xjqtest::ServerProcess server({"/usr/bin/python3", "-c", kForeignServer, (folder / "skin").string(),
                                   (folder / "report.txt").string()});
    ASSERT_GT(server.port(), 0);
    xjqtest::WriteText(folder / "skin" / "main.json",
                       R"({"title": "Edge Frames", "url": "{contentUrl}frames.html", "width": 320, "height": 240})");
    xjqtest::WriteText(folder / "skin" / "frames.js",
                       "var foreignOrigin = 'http://127.0.0.1:" + std::to_string(server.port()) + "';\n");
    Driver driver(folder / "skin");
    ASSERT_TRUE(driver.WaitForLineSoFar("frames ")) << "the page did not report";
    const std::vector<std::string> messages = driver.Messages();
    // Neither intruding frame made an object or reached the page's window object (whose message would say
    // "foreign" and how it was sent); the calls of the page and of its frame of its own origin still work after
    // them (but not a request of the no-cors mode), and the foreign frame did not become the page.
    ASSERT_EQ(messages.size(), 1u) << messages.back();
    EXPECT_EQ(messages[0], R"(frames {\"alive\":true,\"intruders\":[],\"create\":201,\"head\":204,)"
                           R"(\"ownFrame\":{\"create\":201,\"head\":204,\"release\":204,\"noCorsMade\":false}})");
    EXPECT_TRUE(driver.Stop());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

TEST(EdgeGui, ScriptDialogsOpenNoEngineDialogAndGetTheRefusal) {
    if (!HaveDisplay())
        GTEST_SKIP() << "no display or no xdotool";
    const std::filesystem::path folder = CopySkin("xjq_edgedialogs.");
    xjqtest::WriteText(folder / "skin" / "main.json",
                       R"({"title": "Edge Dialogs", "url": "{contentUrl}dialogs.html", "width": 320, "height": 240})");
    // An engine dialog would hold the page at its alert until someone answered it; none does here.
    xjqtest::WriteText(folder / "skin" / "dialogs.html", R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Edge Dialogs</title></head><body><script>
alert('alert text');
const report = {confirm: confirm('confirm text'), prompt: prompt('prompt text', 'default')};
const skinWindow = NativeInterop.createInstance('XJQ.SkinWindow', '');
NativeInterop.invoke(skinWindow, JSON.stringify({method: 'sendMessage', message: 'dialogs ' + JSON.stringify(report)}));
NativeInterop.releaseInstance(skinWindow);
</script></body></html>
)");
    Driver driver(folder / "skin");
    ASSERT_TRUE(driver.WaitForLineSoFar("dialogs ")) << "the page did not get past its dialogs";
    const std::vector<std::string> messages = driver.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], R"(dialogs {\"confirm\":false,\"prompt\":null})");
    // The skin heard of each dialog, in the page's order, with its text.
    std::vector<std::string> dialogs;
    for (const std::string &line : driver.Lines())
        if (line.find("\"notification\":\"ScriptDialog\"") != std::string::npos)
            for (const char *kind : {"alert", "confirm", "prompt"})
                if (line.find(std::string("\"kind\":\"") + kind + "\"") != std::string::npos &&
                    line.find(std::string("\"message\":\"") + kind + " text\"") != std::string::npos)
                    dialogs.push_back(kind);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"alert", "confirm", "prompt"}));
    // The skin window is the only window of the program on the display.
    EXPECT_EQ(xjqtest::CommandOutput("xdotool search --onlyvisible --pid " + std::to_string(driver.Pid()) +
                                     " 2>/dev/null | wc -l"),
              "1\n");
    EXPECT_TRUE(driver.Stop());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// A frame of another origin that asks for alerts in a loop: its dialogs are told with its own origin, never the
// page's address, and only the first ten of the period reach the skin; the page's own dialog is told apart, with the
// page's origin. The period is an hour here, so that a busy machine's slow loop stays within one.
TEST(EdgeGui, AFramesDialogsAreToldWithItsOwnOriginAndSummedPastTheLimit) {
    if (!HaveDisplay())
        GTEST_SKIP() << "no display or no xdotool";
    const std::filesystem::path folder = CopySkin("xjq_edgeframedialogs.");
    const std::filesystem::path report = folder / "report.txt";
    xjqtest::ServerProcess server({"/usr/bin/python3", "-c", kForeignServer, (folder / "skin").string(),
                                   report.string()});
    ASSERT_GT(server.port(), 0);
    const std::string foreign = "http://127.0.0.1:" + std::to_string(server.port());
    xjqtest::WriteText(folder / "skin" / "main.json",
                       R"({"title": "Edge Frame Dialogs", "url": "{contentUrl}framedialogs.html", "width": 320,
                           "height": 240})");
    xjqtest::WriteText(folder / "skin" / "framedialogs.html",
                       "<!DOCTYPE html><html><body><script>alert('own');</script><iframe src=\"" + foreign +
                           "/loop.html\"></iframe></body></html>\n");
    xjqtest::WriteText(folder / "skin" / "loop.html", R"(<!DOCTYPE html><html><body><script>
for (let i = 0; i < 15; i++)
  alert('loop ' + i);
fetch('/report?done');
</script></body></html>
)");
    setenv("XJQ_TEST_DIALOG_PERIOD", "3600", 1);
    Driver driver(folder / "skin");
    unsetenv("XJQ_TEST_DIALOG_PERIOD");
    const auto deadline = Clock::now() + kPageWait;
    while (!std::filesystem::exists(report) && Clock::now() < deadline)
        driver.Drain(std::chrono::milliseconds(200));
    ASSERT_TRUE(std::filesystem::exists(report)) << "the frame did not finish its loop";
    driver.Drain(std::chrono::milliseconds(300));
    size_t fromFrame = 0, fromPage = 0, elsewhere = 0;
    for (const std::string &line : driver.Lines()) {
        if (line.find("\"notification\":\"ScriptDialog\"") == std::string::npos)
            continue;
        if (line.find("\"uri\":\"" + foreign + "\"") != std::string::npos)
            ++fromFrame;
        else if (line.find("\"message\":\"own\"") != std::string::npos && line.find("\"uri\":\"xjqskin://") != std::string::npos)
            ++fromPage;
        else
            ++elsewhere;
    }
    EXPECT_EQ(fromFrame, 10u);
    EXPECT_EQ(fromPage, 1u);
    EXPECT_EQ(elsewhere, 0u);
    EXPECT_TRUE(driver.Stop());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The pixels of a window of the title as the X server holds them, alpha included (a window of a 32-bit visual), at
// the points given: 0xAARRGGBB each, or an empty list when the window is not there.
std::vector<uint32_t> WindowPixels(const std::string &title, const std::vector<std::pair<int, int>> &points) {
    const std::string id = xjqtest::FindWindowNamed(title);
    if (id.empty())
        return {};
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return {};
    const Window window = static_cast<Window>(std::stoul(id));
    std::vector<uint32_t> pixels;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) && attributes.depth == 32) {
        for (const auto &[x, y] : points) {
            XImage *image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
            if (image == nullptr)
                break;
            pixels.push_back(static_cast<uint32_t>(XGetPixel(image, 0, 0)));
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return pixels.size() == points.size() ? pixels : std::vector<uint32_t>{};
}

TEST(EdgeGui, WindowlessViewShowsItsFramesWithTheirAlphaAndTakesThePointer) {
    if (!HaveDisplay())
        GTEST_SKIP() << "no display or no xdotool";
    const std::filesystem::path folder = CopySkin("xjq_edgewindowless.");
    xjqtest::WriteText(folder / "skin" / "app.json",
                       R"({"name": "Edge Windowless", "allowMultipleInstances": true,
                           "edge": {"offscreenRender": true}})");
    xjqtest::WriteText(folder / "skin" / "main.json",
                       R"({"title": "Edge Windowless", "url": "{contentUrl}windowless.html", "width": 200,
                           "height": 100, "windowFrame": "Borderless"})");
    // A transparent page with an opaque box in its middle; a click on the box and a key pressed are reported.
    xjqtest::WriteText(folder / "skin" / "windowless.html", R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Edge Windowless</title>
<style>html, body { margin: 0; background: transparent; }
#box { position: absolute; left: 50px; top: 25px; width: 100px; height: 50px; background: rgb(32, 96, 160); }</style>
</head><body><div id="box"></div><script>
const send = (text) => {
  const skinWindow = NativeInterop.createInstance('XJQ.SkinWindow', '');
  NativeInterop.invoke(skinWindow, JSON.stringify({method: 'sendMessage', message: text}));
  NativeInterop.releaseInstance(skinWindow);
};
document.getElementById('box').addEventListener('click', (e) => send('clicked ' + e.offsetX + ',' + e.offsetY));
document.addEventListener('keydown', (e) => send('key ' + e.key));
requestAnimationFrame(() => requestAnimationFrame(() => send('drawn')));
</script></body></html>
)");
    Driver driver(folder / "skin");
    ASSERT_TRUE(driver.WaitForLineSoFar("drawn")) << "the page did not draw";
    // Outside the box nothing (alpha 0), inside the box's colour, opaque; the first frames may still be on their way.
    const std::vector<std::pair<int, int>> points{{5, 5}, {195, 95}, {100, 50}, {51, 26}, {148, 73}};
    const std::vector<uint32_t> expected{0, 0, 0xFF2060A0, 0xFF2060A0, 0xFF2060A0};
    std::vector<uint32_t> pixels;
    xjqtest::Eventually([&] { return (pixels = WindowPixels("Edge Windowless", points)) == expected; });
    EXPECT_EQ(pixels, expected);

    const std::string id = xjqtest::FindWindowNamed("Edge Windowless");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(system(("xdotool mousemove --window " + id + " 60 30 click 1").c_str()), 0);
    EXPECT_TRUE(driver.WaitForLineSoFar("clicked ")) << "the click did not reach the page";
    const std::vector<std::string> messages = driver.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "clicked 10,5"), messages.end());
    // Keys go where the display's focus is.
    EXPECT_EQ(system(("xdotool windowfocus --sync " + id + " key x").c_str()), 0);
    EXPECT_TRUE(driver.WaitForLineSoFar("key x")) << "the key did not reach the page";
    EXPECT_TRUE(driver.Stop());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace
