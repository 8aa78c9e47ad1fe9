// The workflow URL filter: a skin document under the content URL is cached as a complete response that never turns
// stale and carries no caching headers; URLs of another host, missing files and inline workflows are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "core/cmdline.h"
#include "core/interop.h"
#include "crypto/auth.h"
#include "host/hostcontent.h"
#include "net/webcachestore.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "support/centertest.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace fs = std::filesystem;

namespace {

// The fixture's tests ask the filter to serve a URL and then read the "workflow" cache store
// directly, so both the answer and the stored bytes are checked. SetUp starts the layers from the
// command line up to the skin application over a real skin folder, and only then is the content
// URL known from which the tests build their addresses. TearDown undoes this in reverse. The last
// test needs none of it and drives the response writer alone. This text serves both as the skin's
// file and as the body expected from the cache.
constexpr const char *kSelfUpdate = "start:\n  type: Shutdown\n  exitCode: 0\n";

class HostContentTest : public ::testing::Test {
protected:
    void SetUp() override {
        CmdLine_Initialize("hostcontent_test");
        xjqtest::StartNotificationCenter();
        Interop_Init();
        Auth_Start();
        WorkflowApp_Init(nullptr);
        dir_ = xjqtest::MakeTempFolder("hostcontent");
        xjqtest::WriteText(dir_ / "app.json", "{}");
        xjqtest::WriteText(dir_ / "selfupdate.yaml", kSelfUpdate);
        // The documents are written first, so that app.json is in the folder when the store is
        // loaded and the configuration is read from it.
        ASSERT_TRUE(SkinFile_LoadStore(dir_.c_str()));
        SkinApp_Init();
        ASSERT_TRUE(SkinApp_LoadAppConfig(WorkflowApp_GetConfig()));
        content_ = SkinApp_GetContentUrl();
        // With an empty content URL the tests would build bare names such as "selfupdate.yaml",
        // which the filter refuses.
        ASSERT_FALSE(content_.empty());
    }
    void TearDown() override {
        SkinApp_Shutdown();
        SkinFile_UnloadStore();
        WorkflowApp_Uninit();
        // Stores are looked up by name across the process, so an entry left here could be found by
        // a later test.
        WebCacheStore_DeleteAll();
        Auth_Stop();
        Interop_Uninit();
        xjqtest::StopNotificationCenter();
        CmdLine_Uninitialize();
        fs::remove_all(dir_);
    }
    // The committed response of the "workflow" cache for the URL; empty when there is none.
    std::string Cached(const std::string &url, int64_t *maxAge = nullptr) {
        WebCacheStore *store = WebCacheStore_Find("workflow");
        if (store == nullptr)
            return {};
        WebCacheLookup lookup = WebCacheStore_Lookup(store, url);
        // An item that exists but is not committed counts as absent, so a half-written response
        // cannot pass for a cached one.
        if (lookup.item == nullptr || !WebCacheItem_IsCommitted(lookup.item.get()))
            return {};
        // The caller's value stays untouched when nothing is found; the 0 a test starts with then
        // fails its comparison.
        if (maxAge != nullptr)
            *maxAge = WebCacheItem_GetMaxAge(lookup.item.get());
        return WebCacheItem_GetData(lookup.item.get(), false);
    }

    fs::path dir_;
    std::string content_;
};

TEST_F(HostContentTest, TheSelfUpdateWorkflowIsCachedWithItsLengthAndNeverTurnsStale) {
    const std::string url = content_ + "selfupdate.yaml";
    ASSERT_TRUE(Host_ServeContentRequest(url.c_str(), nullptr));
    int64_t maxAge = 0;
    const std::string response = Cached(url, &maxAge);
    // Searching backwards from position 0 matches only at the very start, so the length must
    // directly follow the status line. For this text it is 38.
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strlen(kSelfUpdate)) + "\r\n", 0),
              0u)
        << response;
    EXPECT_NE(response.find("\r\nContent-type: "), std::string::npos) << response;
    const size_t end = response.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The 4 skips the blank line's "\r\n\r\n"; the comparison runs to the end of the entry, so
    // extra bytes after the body would fail.
    EXPECT_EQ(response.substr(end + 4), kSelfUpdate);
    EXPECT_EQ(maxAge, std::numeric_limits<int64_t>::max());
    // Only the part before the blank line is searched, so words in the document itself cannot
    // match.
    for (const char *header : {"Cache-Control", "Pragma", "Expires"})
        EXPECT_EQ(response.substr(0, end).find(header), std::string::npos) << header << " in " << response;

    // Added again after the skin's document changed: the entry holds the new text once.
    xjqtest::WriteText(dir_ / "selfupdate.yaml", "start: {type: End}\n");
    // The skin store is not loaded again, so the new text must come from the file as it is now,
    // and the earlier entry for the same URL must not win.
    ASSERT_TRUE(Host_ServeContentRequest(url.c_str(), nullptr));
    const std::string again = Cached(url);
    EXPECT_EQ(again.substr(again.find("\r\n\r\n") + 4), "start: {type: End}\n");
}

TEST_F(HostContentTest, OtherHostsMissingFilesAndInlineWorkflowsAreRefusedAndNothingIsCached) {
    // In turn: a foreign host, a loopback address that is not the content URL, a missing file
    // under the right URL, and a name without scheme or host.
    const std::string outside[] = {"https://elsewhere.example/selfupdate.yaml", "http://127.0.0.1:1/selfupdate.yaml",
                                   content_ + "missing.yaml", "selfupdate.yaml"};
    for (const std::string &url : outside) {
        EXPECT_FALSE(Host_ServeContentRequest(url.c_str(), nullptr)) << url;
        // The result alone would not show an entry stored before the refusal, so the cache is
        // checked as well.
        EXPECT_EQ(Cached(url), "") << url;
    }
    EXPECT_FALSE(Host_ServeContentRequest(nullptr, nullptr));
}

// The writer keeps every header the skin handler sets except the three that would give the entry a lifetime.
TEST(HostResponseTest, CachingHeadersAreDroppedAndOthersKept) {
    HostResponse response;
    // The status line, length and type are written first and later headers are added behind them.
    // The type follows from the .json ending, the length from the 12.
    EXPECT_TRUE(response.WriteResponse("docs/page.json", 200, 0, 12));
    const struct {
        const char *name;
        bool kept;
    } rows[] = {{"Cache-Control", false}, {"Pragma", false}, {"Expires", false}, {"ETag", true}, {"X-Skin", true}};
    for (const auto &row : rows)
        response.SetResponseHeader(row.name, "v");
    // The leading line break and the full "name: v" line rule out a match inside another header.
    for (const auto &row : rows)
        EXPECT_EQ(response.Text().find(std::string("\r\n") + row.name + ": v\r\n") != std::string::npos, row.kept)
            << row.name;
    EXPECT_EQ(response.Text().rfind("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-type: application/json\r\n", 0),
              0u)
        << response.Text();
    // A 404 is turned down even by a writer that has already accepted a 200.
    EXPECT_FALSE(response.WriteResponse("missing.yaml", 404, 0, 0));
    // Request headers read as empty, so a handler that asks for a range finds none and has no
    // cause to answer with a part.
    EXPECT_EQ(response.GetRequestHeader("Range"), "");
}

} // namespace
