// SkinRequest and its pool: requests for the content host answered from a folder store in passes of the main queue
// (statuses, HEAD, the piece size, ten requests a pass, stopping, the host's letter case, ranges), and a request for
// another host reaching a python3 server on loopback unchanged.
#include "skin/skinrequest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/asyncfile.h"
#include "core/str.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "support/centertest.h"
#include "support/serverprocess.h"
#include "support/testpaths.h"
#include "support/testutil.h"
#include "support/webpooltest.h"

namespace fs = std::filesystem;
using namespace xjqtest;

namespace {

// The owner of one request: what its headers step saw and how often it completed.
struct Owner {
    // The factory keeps the owner pointer that Make passes in options.callbacks, so casting it
    // back gives the Owner of this request. Only the last status is kept.
    static bool OnHeaders(WebRequest *request, int32_t status) {
        static_cast<Owner *>(request->options.callbacks)->headerStatus = status;
        return true;
    }
    static void OnComplete(WebRequest *request) { static_cast<Owner *>(request->options.callbacks)->completions++; }
    static constexpr WebRequestCallbacks kOps = {nullptr, OnHeaders, OnComplete};
    // The request is handed nothing but the Owner's address, so it reaches the callback table
    // through this pointer. Keep it the first member.
    const WebRequestCallbacks *ops = &kOps;
    // Zero means the headers step has not run. The tests of waiting and stopped requests rely on
    // that.
    int32_t headerStatus = 0;
    int completions = 0;
};

// Deletes through the request's own operations table, so a holder that goes out of scope also
// takes a still queued request out of the pool.
struct RequestDeleter {
    void operator()(WebRequest *request) const { request->ops->Delete(request, 1); }
};
using RequestHolder = std::unique_ptr<WebRequest, RequestDeleter>;

// Each test gets a fresh folder store with four small files and the content URL that leads to it.
// Tests either pump the main queue until an owner completes, or call SkinRequestPool_Process
// themselves when the exact pass matters.
class SkinRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartNotificationCenter();
        ASSERT_TRUE(AsyncFile_Initialize());
        ASSERT_TRUE(WebGet_Init());
        WriteText(store_ / "index.html", "<html>hi</html>");
        // One file of exactly one piece and one of two pieces plus 5 bytes, to show how a full
        // last piece and a short last piece end differently.
        WriteText(store_ / "piece.bin", std::string(SKINREQUEST_PIECE_SIZE, 'p'));
        WriteText(store_ / "big.bin", std::string(SKINREQUEST_PIECE_SIZE * 2 + 5, 'b'));
        WriteText(store_ / "empty.txt", "");
        ASSERT_TRUE(SkinFile_LoadStore(store_.Path().c_str()));
        content_ = SkinApp_GetContentUrl();
        ASSERT_FALSE(content_.empty());
    }
    void TearDown() override {
        // The web pool is shut down only if one exists. The pump then runs what is still queued on
        // the main thread while the store and the services beneath it are up.
        if (WebPool *pool = WebPool_Peek())
            WebPool::Shutdown(pool);
        PumpMainThread();
        SkinFile_UnloadStore();
        SkinApp_Shutdown();
        WebGet_Shutdown();
        AsyncFile_Shutdown();
        StopNotificationCenter();
    }
    RequestHolder Make(Owner *owner, const std::string &url, int32_t method = 1) {
        WebRequest *request = nullptr;
        (*WebRequest_GetFactory())(&request, "test", owner, nullptr);
        // The factory makes a skin request before any URL is known. Whether the store or the web
        // pool answers is therefore settled later, from the URL.
        EXPECT_TRUE(SkinRequest_Is(request));
        WebRequest_SetUrl(request, url.c_str());
        WebRequest_SetMethod(request, method);
        return RequestHolder(request);
    }
    // A missing body and an empty one both read as "", so rows expecting no body do not tell them
    // apart.
    static std::string Body(WebRequest *request) {
        const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request);
        return body != nullptr ? std::string(body->begin(), body->end()) : std::string();
    }
    TempFolder store_{"skinrequest"};
    std::string content_;
};

TEST_F(SkinRequestTest, AnswersFromTheStore) {
    struct Row {
        const char *name;
        int32_t method;
        int32_t status;
        std::string body;
    };
    // Method 5 is the HEAD case: the same file and status 200 as the first row, but no body. An
    // empty file is still a 200, unlike a missing one.
    const Row rows[] = {
        {"index.html", 1, 200, "<html>hi</html>"},
        {"missing.html", 1, 404, ""},
        {"index.html", 5, 200, ""},
        {"empty.txt", 1, 200, ""},
    };
    for (const Row &row : rows) {
        Owner owner;
        RequestHolder request = Make(&owner, content_ + row.name, row.method);
        ASSERT_TRUE(request->ops->Start(request.get()));
        // Start only queues the request. Nothing is answered until the main queue runs.
        EXPECT_EQ(SkinRequestPool_Count(), 1);
        ASSERT_TRUE(PumpUntil([&] { return owner.completions > 0; }));
        // One more pump after completion, so that a second OnComplete would show up in the count
        // below.
        PumpMainThread();
        EXPECT_EQ(owner.completions, 1) << row.name;
        EXPECT_EQ(owner.headerStatus, row.status) << row.name;
        EXPECT_EQ(WebRequest_GetStatusCode(request.get()), row.status) << row.name;
        EXPECT_EQ(Body(request.get()), row.body) << row.name;
        EXPECT_EQ(SkinRequestPool_Count(), 0) << row.name;
        // Only the first row passes this condition, which is why the type and the length of 15,
        // the size of index.html, can be fixed here.
        if (row.status == 200 && row.method == 1 && !row.body.empty()) {
            EXPECT_EQ(WebRequest_FindResponseHeader(request.get(), "Content-Type").value_or(""), "text/html");
            EXPECT_EQ(WebRequest_FindResponseHeader(request.get(), "Content-Length").value_or(""), "15");
        }
    }
}

TEST_F(SkinRequestTest, StreamsInPiecesOfAtMost15360Bytes) {
    Owner exact;
    Owner larger;
    RequestHolder one = Make(&exact, content_ + "piece.bin");
    RequestHolder two = Make(&larger, content_ + "big.bin");
    ASSERT_TRUE(one->ops->Start(one.get()));
    ASSERT_TRUE(two->ops->Start(two.get()));
    // Passes are run by hand so that each can be checked. big.bin grows to 15360, 30720 and 30725
    // bytes, and its short third piece completes it in that same pass. piece.bin has all its bytes
    // after the first pass but needs a second to complete.
    EXPECT_TRUE(SkinRequestPool_Process());
    EXPECT_EQ(Body(one.get()).size(), size_t(SKINREQUEST_PIECE_SIZE)) << "the whole body in the first piece";
    EXPECT_EQ(Body(two.get()).size(), size_t(SKINREQUEST_PIECE_SIZE));
    EXPECT_EQ(exact.completions, 0);
    EXPECT_TRUE(SkinRequestPool_Process());
    EXPECT_EQ(exact.completions, 1) << "the next pass finds nothing missing";
    EXPECT_EQ(Body(two.get()).size(), size_t(SKINREQUEST_PIECE_SIZE * 2));
    EXPECT_TRUE(SkinRequestPool_Process());
    EXPECT_EQ(Body(two.get()).size(), size_t(SKINREQUEST_PIECE_SIZE * 2 + 5));
    EXPECT_FALSE(SkinRequestPool_Process()) << "the pass that ends the last request asks for no further turn";
    EXPECT_EQ(larger.completions, 1);
}

TEST_F(SkinRequestTest, ServesTenRequestsAPass) {
    // One owner more than a pass serves. The vector has its full size from the start because the
    // requests keep the addresses of its elements.
    std::vector<Owner> owners(11);
    std::vector<RequestHolder> requests;
    for (Owner &owner : owners) {
        requests.push_back(Make(&owner, content_ + "index.html"));
        ASSERT_TRUE(requests.back()->ops->Start(requests.back().get()));
    }
    SkinRequestPool_Process();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(owners[i].headerStatus, 200) << i;
    EXPECT_EQ(owners[10].headerStatus, 0) << "the eleventh waits for a later pass";
    ASSERT_TRUE(PumpUntil([&] { return owners[10].completions == 1; }));
    for (const Owner &owner : owners)
        EXPECT_EQ(owner.completions, 1);
}

TEST_F(SkinRequestTest, HostMatchesWithoutRegardToCaseAndRangesAreRebuilt) {
    // Only the host, between "://" and the next slash, is put in upper case; the scheme and path
    // stay as they are.
    const size_t host = content_.find("://") + 3;
    const size_t slash = content_.find('/', host);
    const std::string upper =
        content_.substr(0, host) + Str_ToUpperCopy(content_.substr(host, slash - host)) + content_.substr(slash);
    Owner owner;
    RequestHolder request = Make(&owner, upper + "index.html");
    // Both ends are inclusive and count from 0: in "<html>hi</html>" bytes 6 and 7 are "hi".
    WebRequest_SetRange(request.get(), 6, 7);
    EXPECT_EQ(SkinRequest_GetRequestHeader(request.get(), "Range"), "bytes=6-7");
    ASSERT_TRUE(request->ops->Start(request.get()));
    // Being counted here shows that the upper-case host was still taken for the content host.
    EXPECT_EQ(SkinRequestPool_Count(), 1) << upper;
    ASSERT_TRUE(PumpUntil([&] { return owner.completions > 0; }));
    EXPECT_EQ(owner.headerStatus, 206);
    EXPECT_EQ(Body(request.get()), "hi");

    struct Row {
        int64_t start, end;
        const char *header;
    };
    // An end of 0 means an open range, and 0 with 0 means no Range header at all. The lookup uses
    // "range" here and "Range" above, so header names match in either case.
    for (const Row &row : {Row{0, 0, ""}, Row{100, 0, "bytes=100-"}, Row{5, 9, "bytes=5-9"}}) {
        WebRequest_SetRange(request.get(), row.start, row.end);
        EXPECT_EQ(SkinRequest_GetRequestHeader(request.get(), "range"), row.header);
    }
    // The file's last byte is number 14, so 13 to 100 yields the two bytes "l>".
    WebRequest_SetRange(request.get(), 13, 100);
    // The same request is started again. Without the reset the old completion would end the wait
    // at once. The body must hold only the new range, not "hi" followed by it.
    owner = Owner{};
    ASSERT_TRUE(request->ops->Start(request.get()));
    ASSERT_TRUE(PumpUntil([&] { return owner.completions > 0; }));
    EXPECT_EQ(owner.headerStatus, 206);
    EXPECT_EQ(Body(request.get()), "l>") << "the end clamped to the file";
    WebRequest_SetRange(request.get(), 100, 0);
    owner = Owner{};
    ASSERT_TRUE(request->ops->Start(request.get()));
    ASSERT_TRUE(PumpUntil([&] { return owner.completions > 0; }));
    EXPECT_EQ(owner.headerStatus, 416) << "a start past the end";
}

TEST_F(SkinRequestTest, StoppingAQueuedRequestRemovesIt) {
    Owner owner;
    RequestHolder request = Make(&owner, content_ + "index.html");
    ASSERT_TRUE(request->ops->Start(request.get()));
    // Stopping takes effect at once and silently: the request leaves the pool and neither the
    // headers step nor the completion is called.
    request->ops->Stop(request.get());
    EXPECT_EQ(SkinRequestPool_Count(), 0);
    EXPECT_FALSE(SkinRequestPool_Process());
    EXPECT_EQ(owner.completions, 0);
    EXPECT_EQ(owner.headerStatus, 0);
    // Destroying a queued request takes it out as well.
    ASSERT_TRUE(request->ops->Start(request.get()));
    request.reset();
    EXPECT_EQ(SkinRequestPool_Count(), 0);
    // Runs whatever the two starts left on the main queue, now that the request is deleted but its
    // owner still exists.
    PumpMainThread();
}

TEST_F(SkinRequestTest, OtherHostsGoToTheWebPool) {
    TempFolder served("skinrequestpeer");
    WriteText(served / "fifteen.txt", "0123456789abcde");
    ServerProcess server(
        {"python3", (fs::path(XJQ_TEST_DATA_DIR) / "webrequest" / "server.py").string(), served.Path().string()});
    ASSERT_GT(server.port(), 0);
    Owner owner;
    RequestHolder request = Make(&owner, "http://127.0.0.1:" + std::to_string(server.port()) + "/file/fifteen.txt");
    ASSERT_TRUE(request->ops->Start(request.get()));
    // The request comes from the same factory, yet Start leaves the skin pool empty, so the store
    // has no part in the answer. The owner gets the same callbacks as before.
    EXPECT_EQ(SkinRequestPool_Count(), 0);
    ASSERT_TRUE(PumpUntil([&] { return owner.completions > 0; }));
    EXPECT_EQ(owner.headerStatus, 200);
    EXPECT_EQ(Body(request.get()), "0123456789abcde");
}

} // namespace
