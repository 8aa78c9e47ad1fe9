// The skin's script classes through the interop layer and InteropBridge: XJQ.SkinApp's methods (window
// configurations that do not parse, the content URL macro, the skin file test in an archive, missing parameters)
// and the bridge's owner rules (open windows only, one SkinApp instance, exact class names).
#include "skin/skininterop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/interop.h"
#include "core/log.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinfixture.h"
#include "skin/skinwindow.h"
#include "support/centertest.h"
#include "support/fakeskinwindows.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace fs = std::filesystem;

namespace {

class SkinInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        CmdLine_Initialize("skininterop_test");
        xjqtest::StartNotificationCenter();
        Interop_Init();
        WorkflowApp_Init(nullptr);
        Debug_SetFlags(Debug_Flags() | DEBUG_FLAG_CMDLINE);
        dir_ = xjqtest::MakeTempFolder("skininterop");
        // An archive store: the skin file test must find entries whatever their letter case.
        skintest::MakeZip(dir_, dir_ / "skin.zip",
                          {{"app.json", "{}"},
                           {"Main.json", R"({"title": "main"})"},
                           {"broken.json", "{\"title\": "},
                           {"Docs/Read Me.txt", "text"}});
        xjqtest::WriteText(dir_ / "skin.store", skintest::Seal(xjqtest::ReadText(dir_ / "skin.zip")));
        ASSERT_TRUE(SkinFile_LoadStore((dir_ / "skin.store").c_str()));
        SkinApp_SetWindowOps(&xjqtest::kFakeSkinWindowOps);
        SkinApp_Init();
        ASSERT_TRUE(SkinApp_LoadAppConfig(WorkflowApp_GetConfig()));
        InteropBridge_SetOwnerCallback(nullptr);
        ASSERT_NE(SkinInterop_RegisterLibrary(), nullptr);
        first_ = SkinApp_LoadWindowConfig("Main.json");
        second_ = SkinApp_LoadWindowConfig("Main.json");
        ASSERT_FALSE(first_.empty());
        ASSERT_FALSE(second_.empty());
        InteropBridge_Init(&bridge_, first_.c_str());
    }
    void TearDown() override {
        Interop_Uninit();
        SkinApp_Shutdown();
        SkinApp_SetWindowOps(nullptr);
        InteropBridge_SetOwnerCallback(SkinWindow_InteropRoute);
        SkinFile_UnloadStore();
        WorkflowApp_Uninit();
        xjqtest::StopNotificationCenter();
        CmdLine_Uninitialize();
        fs::remove_all(dir_);
    }
    // The JSON answer of one call on the instance; "false" when the call failed.
    std::string Call(const std::string &id, const std::string &json) {
        std::ostringstream out;
        if (!InteropBridge_Invoke(&bridge_, id.c_str(), json.c_str(), &out))
            return "false";
        return out.str();
    }
    std::string NewSkinApp(const char *window) {
        std::string id;
        EXPECT_TRUE(InteropBridge_CreateInstance(&bridge_, window, "XJQ.SkinApp", &id));
        return id;
    }
    fs::path dir_;
    std::string first_, second_;
    InteropBridge bridge_{};
};

TEST_F(SkinInteropTest, SkinAppMethods) {
    const std::string app = NewSkinApp(nullptr);
    ASSERT_EQ(app.size(), 32u);
    struct Row {
        std::string call;
        std::string answer;
    };
    const Row rows[] = {
        {R"({"method":"openWindow","windowConfigPath":"broken.json"})", R"({"returnValue":""})"},
        {R"({"method":"openWindow","windowConfigPath":"missing.json"})", R"({"returnValue":""})"},
        {R"({"method":"skinFileExists","path":"docs/read me.TXT"})", R"({"returnValue":true})"},
        {R"({"method":"skinFileExists","path":"docs/other.txt"})", R"({"returnValue":false})"},
        {R"({"method":"isAttached"})", R"({"returnValue":true})"},
        {R"({"method":"isMainWindow","instance":")" + first_ + R"("})", R"({"returnValue":true})"},
        {R"({"method":"isMainWindow","instance":")" + second_ + R"("})", R"({"returnValue":false})"},
        {R"({"method":"setLanguage"})", "false"},
        {R"({"method":"setLanguage","language":7})", "false"},
        {R"({"method":"setLanguage","language":"de"})", R"({"returnValue":true})"},
        {R"({"method":"getLanguage"})", R"({"returnValue":"de"})"},
        {R"({"method":"setRemoveLocalStorage","removeLocalStorage":true})", R"({"returnValue":true})"},
        {R"({"method":"getRemoveLocalStorage"})", R"({"returnValue":true})"},
        {R"({"method":"noSuchMethod"})", "false"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Call(app, row.call), row.answer) << row.call;
    EXPECT_EQ(SkinApp_CountWindows(), 2u);

    // The content URL macro always ends in "/".
    const std::string expanded = Call(app, R"({"method":"expandString","expand":"{contentUrl}index.html"})");
    const std::string url = SkinApp_GetContentUrl();
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(expanded, "{\"returnValue\":\"" + (url.back() == '/' ? url : url + "/") + "index.html\"}");

    const std::string lines =
        xjqtest::ConsoleLog([&] { EXPECT_EQ(Call(app, R"({"method":"setCountry"})"), "false"); });
    EXPECT_NE(lines.find("Parameter missing (SkinApp.setCountry::country)"), std::string::npos) << lines;
}

TEST_F(SkinInteropTest, BridgeOwnersAndClassNames) {
    // One application instance, whichever window asks.
    EXPECT_EQ(NewSkinApp(first_.c_str()), NewSkinApp(second_.c_str()));
    std::string id;
    // A window that is not open fails even though the bridge's own owner is valid.
    EXPECT_FALSE(InteropBridge_CreateInstance(&bridge_, "0123456789abcdef0123456789abcdef", "XJQ.SkinApp", &id));
    InteropBridge empty{};
    InteropBridge_Init(&empty, nullptr);
    EXPECT_FALSE(InteropBridge_CreateInstance(&empty, nullptr, "XJQ.SkinApp", &id));
    // Class names are exact.
    EXPECT_FALSE(InteropBridge_CreateInstance(&bridge_, nullptr, "xjq.SkinApp", &id));
    // A slot whose module has not filled it makes nothing; filled, it does.
    EXPECT_FALSE(InteropBridge_CreateInstance(&bridge_, nullptr, "XJQ.DirectorySize", &id));
    EXPECT_FALSE(SkinInterop_SetClassFactory("XJQ.Unknown", nullptr));
    EXPECT_TRUE(InteropBridge_CreateInstance(&bridge_, nullptr, "XJQ.SkinFileExtract", &id));
    EXPECT_TRUE(InteropBridge_HasInstance(&bridge_, id.c_str()));
    EXPECT_TRUE(InteropBridge_ReleaseInstance(&bridge_, id.c_str()));
    EXPECT_FALSE(InteropBridge_ReleaseInstance(&bridge_, "0123456789abcdef0123456789abcdef"));
}

} // namespace
