// The run's failure line for a window whose page never loads: a skin window on the headless layer with a virtual
// clock and a recording web view runs past its load timeout while the host watches. The check of the words of a
// command line that a skin declaring its options cannot have meant, folders that only read as another included.
#include "host/hostcli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/repository.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/platform.h"
#include "host/hostmain.h"
#include "net/webget.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "skin/skinwindow_internal.h"
#include "skin/webbrowser.h"
#include "support/recordingbrowser.h"
#include "support/skinfixtures.h"
#include "support/testutil.h"
#include "workflow/task.h"

namespace {

class HostCliWindowTest : public ::testing::Test, public xjqtest::SkinWindowHarness {
protected:
    void SetUp() override {
        StartWindowLayer("hostcli_test");
        ui_->AdvanceClock(10000);
        table_ = recordingbrowser::MakeTable(0);
        WebBrowser_Initialize(&table_, "");
        ASSERT_NO_FATAL_FAILURE(StartSkin("Kestrane Host"));
        HostCli_StartWatching();
    }
    void TearDown() override {
        HostCli_StopWatching();
        HostCli_TakeFailureLine("xjqhost", 0, "");
        // The stored code would become the test program's.
        Core_SetExitCode(0);
        StopSkin();
        StopWindowLayer();
    }
    WebBrowserOps table_{};
};

// The window is ended, the application with it, and the run ends as a failure that names the cause.
TEST_F(HostCliWindowTest, AWindowWhosePageNeverLoadsFailsTheRunAndSaysWhy) {
    ASSERT_TRUE(SkinApp_Start("1.0"));
    SkinWindow *window = Open(R"({"loadTimeout": 3})");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(SkinApp_Tick());
    ASSERT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED);
    ui_->AdvanceClock(3001);
    bool running = true;
    for (int tick = 0; tick < 10 && running; tick++) {
        running = SkinApp_Tick();
        Pump();
    }
    EXPECT_FALSE(running);
    EXPECT_EQ(Host_GetExitCode(), 1);
    EXPECT_EQ(HostCli_TakeFailureLine("xjqhost", Host_GetExitCode(), "/state/host.developer.log"),
              "xjqhost: the window's page did not load within 3 seconds (its \"loadTimeout\") [exit code 1]; log: "
              "/state/host.developer.log\n");
}

// The id a task records for a code: "area_name", or "area_code" without a name (as Task_AddSourceError makes it).
std::string IdOf(const char *area, int32_t code, const char *name) {
    const bool named = name != nullptr && std::string(name) != "Unknown" && std::string(name) != "None";
    return std::string(area) + "_" + (named ? std::string(name) : std::to_string(code));
}

const char *KindName(int32_t code) {
    return Platform_GetErrorKindName(static_cast<uint32_t>(code));
}

// Every error of the web layer (each HTTP status it names, each own code), of the platform layer (under an OS error)
// and of the network (each libcurl result under a network error), from each of the repository's storages and
// documents, reaches the failure line in words: no key of a table, and the cause once. With the repository's own
// words (the cause with the URL), the ids' sentences of the cause are left to them; without (a download task's
// error), the ids' sentences say it.
TEST_F(HostCliWindowTest, EveryErrorIsSaidInWordsAndItsCauseOnce) {
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (int32_t code = 100; code < 600; code++)
        if (std::string(WebGet_GetStatusText(code)) != "Unknown" || code == 418)
            pairs.emplace_back(code, 0);
    const int32_t systemErrors[] = {2,  3,   4,   5,   15,  19,  32,  33,  39,  50,   67,  80,
                                    87, 108, 112, 120, 123, 145, 161, 183, 206, 1008, 4390};
    for (int32_t code = 900; code < 1000; code++) {
        if (std::string(WebGet_GetErrorName(code)) == "Unknown")
            continue;
        if (code == WebError_OS)
            for (const int32_t error : systemErrors)
                pairs.emplace_back(code, error);
        else if (code == WebError_Network)
            for (int32_t curl = 1; curl < 100; curl++)
                pairs.emplace_back(code, curl);
        else
            pairs.emplace_back(code, 0);
    }
    const std::regex key("[A-Za-z0-9]+_[A-Za-z0-9]*_|_Error|\\[-?[0-9]+\\]|\\([0-9]+\\)");
    int index = 0;
    for (const auto &[code, codeEx] : pairs) {
        const std::string task = "task" + std::to_string(index), words = Repository_DescribeError(code, codeEx) +
                                                                         " (http://127.0.0.1:8/pieces/" +
                                                                         std::to_string(index) + ")";
        std::vector<std::string> ids = {
            IdOf("Repository_ErrorSource", index % 10, Repository_GetErrorSourceName(index % 10)),
            "Repository_ErrorType_GET", IdOf("WebGet_Error", code, WebGet_GetErrorName(code))};
        if (code == WebError_OS)
            ids.push_back(IdOf("Platform_Error", codeEx, KindName(codeEx)));
        if (code == WebError_Network)
            ids.push_back(IdOf("Network_Error", codeEx, Repository_GetNetworkErrorName(codeEx)));
        index++;
        for (const bool withWords : {true, false}) {
            const auto fire = [&](const std::string &message) {
                Dictionary *info = Dictionary_Create();
                Dictionary_SetStringByKey(info, "message", message.c_str());
                NotificationCenter_Fire("Task", "Error", task.c_str(), info);
                Dictionary_Release(&info);
            };
            for (const std::string &id : ids)
                fire(id);
            if (withWords)
                fire(words);
            const std::string line = HostCli_TakeFailureLine("xjqhost", 1, "");
            const std::string shown = std::to_string(code) + "/" + std::to_string(codeEx) + "\n" + line;
            EXPECT_FALSE(std::regex_search(line.substr(0, line.find(" [exit code")), key)) << shown;
            EXPECT_NE(line.find("failed: "), std::string::npos) << shown;
            if (withWords) {
                EXPECT_EQ(xjqtest::CountOf(line, words), 1u) << shown;
                // The ids' sentences of the cause are not said beside the words that state it.
                for (size_t i = 2; i < ids.size(); i++) {
                    const std::string sentence = Task_DescribeErrorId(ids[i]);
                    if (!sentence.empty() && words.find(sentence) == std::string::npos)
                        EXPECT_EQ(line.find(sentence), std::string::npos) << shown;
                }
            }
        }
    }
    EXPECT_GT(pairs.size(), 150u);
}

struct ArgumentsRow {
    std::vector<std::string> arguments;
    const char *refusal; // a part of the refusal; "" when the words are taken
};

TEST(HostCliArguments, WordsAndFoldersTheSkinCannotHaveMeant) {
    xjqtest::TempFolder temp("hostcliargs");
    const std::string up = (temp / "up").string(), real = (temp / "real").string();
    std::filesystem::create_directory_symlink("/", up);
    std::filesystem::create_directory(real);
    const std::string root = "must name an absolute folder other than the root folder";
    const ArgumentsRow rows[] = {
        {{"--demodir=/home/someone/demo/", "--demorepo=http://127.0.0.1:8000/", "--cmdline"}, ""},
        {{"--demodir=" + real + "/missing/.."}, ""},
        {{"--demodir=/"}, root.c_str()},
        {{"--demodir=/."}, root.c_str()},
        {{"--demodir=/./"}, root.c_str()},
        {{"--demodir=/.."}, root.c_str()},
        {{"--demodir=/tmp/.."}, root.c_str()},
        {{"--demodir=//"}, root.c_str()},
        // A link to the root, and ".." after a link, which the system reads from the link's target.
        {{"--demodir=" + up}, root.c_str()},
        {{"--demodir=" + up + "/missing/.."}, root.c_str()},
        {{"--demodir=" + real + "/../up/"}, root.c_str()},
        {{"--demodir=relative/"}, "--demodir must name an absolute folder, not \"relative/\""},
        {{"--demodir="}, "--demodir must name an absolute folder"},
        {{"--demodir", "/home/someone/demo/"}, "--demodir takes its value after '=': --demodir=/home/someone/demo/"},
        {{"--demorepo", "http://127.0.0.1:8000/"}, "--demorepo takes its value after '='"},
        {{"--debugdir", "/tmp/logs"}, "--debugdir takes its value after '='"},
        {{"--cmdline", "word"}, "unexpected argument \"word\""},
        {{"-x"}, "unexpected argument \"-x\""},
    };
    Dictionary *config = Dictionary_Create();
    Dictionary_SetStringByPath(config, "commandLineOptions.demodir", "FOLDER (absolute): where the build goes");
    Dictionary_SetStringByPath(config, "commandLineOptions.demorepo", "URL: the repository");
    for (const ArgumentsRow &row : rows) {
        std::vector<const char *> arguments;
        for (const std::string &argument : row.arguments)
            arguments.push_back(argument.c_str());
        const std::string refusal =
            HostCli_CheckArguments(arguments.data(), static_cast<int>(arguments.size()), config);
        if (row.refusal[0] == '\0')
            EXPECT_EQ(refusal, "") << row.arguments[0];
        else
            EXPECT_NE(refusal.find(row.refusal), std::string::npos) << row.arguments[0] << ": " << refusal;
    }
    // A skin that declares no options takes every other word as a hand-over to its running instance.
    Dictionary *plain = Dictionary_Create();
    const char *words[] = {"word", "--demodir=/."};
    EXPECT_EQ(HostCli_CheckArguments(words, 2, plain), "");
    Dictionary_Release(&plain);
    Dictionary_Release(&config);
}

} // namespace
