// The client handler's rules for a CEF browser: external links to the desktop's opener, the user's language on
// requests, render-process ends, the content fit of fixed windows, developer shortcuts, developer-tools titles and the
// page of a failed load.
#include "browser/cef/clienthandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/base64.h"
#include "core/dictionary.h"
#include "core/platform-process.h"
#include "crypto/authenticate.h"
#include "skin/l10n.h"
#include "support/centertest.h"
#include "support/scopedvariable.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace fs = std::filesystem;

namespace {

// Calls the client handler's URL, language, key, size, title and error-page rules directly with
// plain values, so no browser or window is created. The fixture starts the notification center and
// the workflow app, then writes two patterns into the app's configuration, which the external-URL
// checks consult on each call. Configuration, authentication switch and language are state outside
// the test object, so set-up puts them in a known state and tear-down undoes that in roughly the
// reverse order. Most tests walk a table of inputs and expected answers; one really launches an
// opener script and waits for the file it leaves.
class ClientHandlerTest : public xjqtest::FolderTest {
protected:
    ClientHandlerTest() : FolderTest("xjq_clienthandler.") {}
    void SetUp() override {
        FolderTest::SetUp();
        xjqtest::StartNotificationCenter();
        WorkflowApp_Init(nullptr);
        // With authentication on, the developer shortcuts answer 0, so DeveloperShortcuts needs it
        // off to see the other actions.
        Authenticate_SetEnabled(false);
        Dictionary *cef = nullptr, *urls = nullptr;
        ASSERT_TRUE(Dictionary_EnsureDictionaryByKey(WorkflowApp_GetConfig(), "cef", nullptr, &cef));
        ASSERT_TRUE(Dictionary_EnsureListByKey(cef, "externalUrls", nullptr, &urls));
        // Patterns carry no scheme: a URL is matched from its host on, after any "user:pw@" part
        // and without regard to case.
        Dictionary_AddString(urls, nullptr, "*.example.com/*", nullptr);
        Dictionary_AddString(urls, nullptr, "docs.test/*", nullptr);
    }
    void TearDown() override {
        Authenticate_SetEnabled(true);
        L10n_Reset();
        WorkflowApp_Uninit();
        xjqtest::StopNotificationCenter();
        FolderTest::TearDown();
    }
};

TEST_F(ClientHandlerTest, ExternalUrls) {
    const struct {
        const char *url;
        bool external;
    } cases[] = {
        {"https://www.example.com/page", true},     {"HTTP://WWW.EXAMPLE.COM/", true},
        {"https://user:pw@docs.test/a", true},      {"https://example.com/", false},
        {"https://content.test/docs.test/", false}, {"docs.test/a", false},
    };
    for (const auto &row : cases)
        EXPECT_EQ(ClientHandler_IsExternalUrl(row.url), row.external) << row.url;
    // A missing URL is allowed rather than treated as external, and so is an ordinary page that no
    // pattern matches.
    EXPECT_TRUE(ClientHandler_AllowUrl(nullptr, -2));
    EXPECT_TRUE(ClientHandler_AllowUrl("https://content.test/index.html", 30));

    // Removes the whole "cef" dictionary, so the same URL that matched above now finds no list at
    // all.
    Dictionary_RemoveKey(WorkflowApp_GetConfig(), "cef");
    EXPECT_FALSE(ClientHandler_IsExternalUrl("https://www.example.com/page")) << "no list, nothing is external";
}

TEST_F(ClientHandlerTest, ExternalUrlIsRefusedAndOpenedByTheDesktop) {
    // The opener may run as another user: its folder is open to everyone.
    const fs::path opener = dir_ / "opener";
    fs::create_directories(opener);
    fs::permissions(opener, fs::perms::all);
    const fs::path record = opener / "opened";
    // The script writes to a ".part" file and renames it, so the waiting loop below, which only
    // looks for the final name, cannot read a half-written record.
    xjqtest::WriteText(opener / "xdg-open", "#!/bin/sh\necho \"$1\" > '" + record.string() + ".part'\nmv '" +
                                                record.string() + ".part' '" + record.string() + "'\n");
    fs::permissions(opener / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    PlatformLaunchPaths paths;
    paths.xdgOpen = (opener / "xdg-open").string();
    // Names a file that is not created in the test's folder, which keeps the machine's own seat
    // out of the result.
    paths.seatFile = (dir_ / "no-seat").string();
    Platform_SetLaunchPathsForTesting(&paths);
    // An elevated process opens as the desktop user: the invoking user and a process of the session with a display.
    const bool elevated = Platform_IsProcessElevated();
    xjqtest::ScopedVariable sudo("SUDO_UID", elevated ? "65534" : nullptr);
    xjqtest::ScopedVariable pkexec("PKEXEC_UID", nullptr);
    xjqtest::ScopedVariable display("DISPLAY", ":42");
    PlatformProcessHandle session;
    if (elevated) {
        // Started after DISPLAY is set, and sleeps for 30 seconds so that it outlasts the
        // 10-second wait below.
        ASSERT_TRUE(Platform_Execute("sleep", "30", "", 0, nullptr, nullptr, nullptr, &session));
    }

    EXPECT_FALSE(ClientHandler_AllowUrl("https://www.example.com/page?a=1", 30));
    // The refusal returns without waiting for the opener, so the record is polled every 10 ms; if
    // it never appears, the comparison below fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The newline comes from the script's echo; the query must arrive unchanged.
    EXPECT_EQ(xjqtest::ReadText(record), "https://www.example.com/page?a=1\n");

    if (elevated) {
        Platform_TerminateProcess(session, 1);
        Platform_CloseProcess(&session);
    }
    Platform_SetLaunchPathsForTesting(nullptr);
}

// The argument is the language a request already has. An empty answer means leave it alone;
// otherwise "en-US" expands to itself plus its base language at a lower weight.
TEST_F(ClientHandlerTest, AcceptLanguage) {
    L10n_SetLanguage("en-US");
    EXPECT_EQ(ClientHandler_AcceptLanguageFor(""), "en-US,en;q=0.9");
    EXPECT_EQ(ClientHandler_AcceptLanguageFor("zz"), "en-US,en;q=0.9") << "the engine's placeholder is no language";
    EXPECT_EQ(ClientHandler_AcceptLanguageFor("fr"), "") << "a page's own language stands";
}

TEST_F(ClientHandlerTest, RenderProcessEnds) {
    const struct {
        int status;
        bool logged, recover;
    } cases[] = {{0, true, true}, {1, true, true}, {2, true, false}, {3, true, false}, {9, false, true}};
    for (const auto &row : cases) {
        // Seeded with the opposite of the expected value, so a call that never writes its result
        // fails. Status 9 has no message yet still asks for recovery.
        bool recover = !row.recover;
        EXPECT_EQ(ClientHandler_TerminationMessage(row.status, &recover) != nullptr, row.logged) << row.status;
        EXPECT_EQ(recover, row.recover) << row.status;
    }
}

// A zero limit means none. The middle pair raises small content (100 x 50 becomes 400 x 200) and
// the last pair caps it (5000 becomes 1200), but the first pair wins over both: a minimum of 3000
// x 2000 still ends at 1920 x 1080.
TEST_F(ClientHandlerTest, ContentFit) {
    const struct {
        ContentFitLimits limits;
        int32_t contentWidth, contentHeight, width, height;
    } cases[] = {
        {{1920, 1080, 0, 0, 0, 0}, 5000, 300, 1920, 300},         {{1920, 1080, 0, 0, 1200, 0}, 5000, 300, 1200, 300},
        {{1920, 1080, 400, 200, 0, 0}, 100, 50, 400, 200},        {{1920, 1080, 3000, 2000, 0, 0}, 100, 50, 1920, 1080},
        {{1920, 1080, 0, 0, 2400, 1500}, 5000, 5000, 1920, 1080},
    };
    for (const auto &row : cases) {
        int32_t width = 0, height = 0;
        ClientHandler_FitContent(row.limits, row.contentWidth, row.contentHeight, &width, &height);
        EXPECT_EQ(width, row.width);
        EXPECT_EQ(height, row.height);
    }
}

// With Ctrl held, a letter arrives as its control character: 3 for C, 9 for I. The modifiers must
// match exactly, so a missing Shift or one extra bit gives 0, as does a key release.
TEST_F(ClientHandlerTest, DeveloperShortcuts) {
    auto key = [](char16_t unmodified, uint32_t modifiers, cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN) {
        cef_key_event_t event{};
        event.type = type;
        event.modifiers = modifiers;
        event.unmodified_character = unmodified;
        return event;
    };
    const uint32_t ctrlShift = EVENTFLAG_CONTROL_DOWN | EVENTFLAG_SHIFT_DOWN;
    const struct {
        cef_key_event_t event;
        int action;
    } cases[] = {
        {key(3, ctrlShift), 1},
        {key(9, ctrlShift), 2},
        {key(9, EVENTFLAG_COMMAND_DOWN | EVENTFLAG_SHIFT_DOWN), 2},
        {key(9, EVENTFLAG_CONTROL_DOWN), 0},
        {key(9, ctrlShift | (1u << 13)), 0},
        {key(9, ctrlShift, KEYEVENT_KEYUP), 0},
        {key(4, ctrlShift), 0},
    };
    for (const auto &row : cases)
        EXPECT_EQ(ClientHandler_ShortcutAction(row.event), row.action)
            << static_cast<int>(row.event.unmodified_character);
    Authenticate_SetEnabled(true);
    EXPECT_EQ(ClientHandler_ShortcutAction(key(9, ctrlShift)), 0) << "no developer tools with authentication on";
    EXPECT_EQ(ClientHandler_ShortcutAction(key(3, ctrlShift)), 0);
}

TEST_F(ClientHandlerTest, DeveloperToolsTitles) {
    const std::string long150(150, 'a');
    EXPECT_EQ(CefDevTools_Title(long150.c_str(), ""), std::string(100, 'a') + "... - DevTools");
    EXPECT_EQ(CefDevTools_Title("https://content.test/", ""), "https://content.test/ - DevTools");
    // Without a URL the second argument supplies the title.
    EXPECT_EQ(CefDevTools_Title(nullptr, "Main_Title"), "Main_Title - DevTools") << "an unknown key shows as it is";
    // 99 ASCII bytes and a two-byte character: the cut keeps whole characters.
    const std::string mixed = std::string(99, 'b') + "\xc3\xa9" + "cc";
    // The two-byte character fills bytes 100 and 101, so a cut at 100 would split it; it is
    // dropped whole and 99 bytes remain.
    EXPECT_EQ(CefDevTools_Title(mixed.c_str(), ""), std::string(99, 'b') + "... - DevTools");
}

TEST_F(ClientHandlerTest, ErrorPageKeepsTheUrlAsText) {
    const std::string url = ClientHandler_ErrorPageUrl("https://x.test/\"><script>alert(1)</script>", "net::ERR", -105);
    const std::string prefix = "data:text/html;base64,";
    // Must hold before the substr below, which assumes the prefix is there.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const std::vector<uint8_t> bytes = Base64_Decode(url.substr(prefix.size()), false);
    const std::string page(bytes.begin(), bytes.end());
    EXPECT_NE(page.find("<title>Page failed to load</title>"), std::string::npos);
    EXPECT_NE(page.find("Error: net::ERR (-105)"), std::string::npos);
    // The URL's quote and angle brackets must appear only as entities, so its script tag is shown
    // as text and not run.
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_NE(page.find("&quot;&gt;&lt;script&gt;"), std::string::npos) << page;
}

} // namespace
