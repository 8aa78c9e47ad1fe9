// 1,000 small documents from nginx (loopback, keep-alive) through the web pool on a main loop, against a plain libcurl
// multi loop with the same connection limits in the same run, keeping as many transfers in flight as the pool may
// open connections to the host on as many easy handles, reused; both check every document's bytes and report the new
// connections per 100 requests. The pool runs in two shapes: as many requests as connections, each started again
// for the next document, as the content sync's HTTP storage uses it (the goal row); and a new request for every
// document, all asked for at once.
#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_web.h"
#include "core/asyncfile.h"
#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "net/webrequest.h"

namespace {

constexpr int DOCUMENTS = 1000;
constexpr int MAX_HOSTS = 5;
constexpr int HOST_CONNECTIONS = 6;

xjqbench::NginxServer &Server() {
    static xjqbench::NginxServer server(
        "webpool_bench",
        [](const std::filesystem::path &www) {
            for (int i = 0; i < DOCUMENTS; i++)
                std::ofstream(www / ("doc" + std::to_string(i) + ".json"))
                    << "{\"id\":" << i << ",\"name\":\"document " << i << "\",\"values\":[1,2,3,4,5,6,7,8]}\n";
        },
        "doc0.json");
    return server;
}

std::string DocumentUrl(int i) {
    return Server().Base() + "doc" + std::to_string(i) + ".json";
}

// What the server holds for each document, read once.
const std::vector<std::string> &Contents() {
    static const std::vector<std::string> contents = xjqbench::ReadDocuments(Server().Folder() / "www", DOCUMENTS);
    return contents;
}

long NewConnections(CURL *easy) {
    long count = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &count);
    return count;
}

// The request's body is the document as served.
bool HoldsServed(WebRequest *request, const std::string &served) {
    const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request);
    return body != nullptr && body->size() == served.size() && std::equal(body->begin(), body->end(), served.begin());
}

void BM_WebPoolDocuments(benchmark::State &state) {
    WebPool *pool = WebPool_Get();
    WebPool_SetMaxHosts(pool, MAX_HOSTS);
    WebPool_SetConnectionsPerHost(pool, HOST_CONNECTIONS);
    long connections = 0;
    int64_t requests = 0;
    // The URLs are made before the timed loop, as the peer's are.
    std::vector<std::string> urls;
    for (int i = 0; i < DOCUMENTS; i++)
        urls.push_back(DocumentUrl(i));
    const std::vector<std::string> &contents = Contents();
    xjqbench::CountedScope counted;
    for (auto _ : state) {
        xjqbench::PoolOwner owner;
        std::vector<WebRequest *> list(DOCUMENTS);
        for (int i = 0; i < DOCUMENTS; i++) {
            WebRequest_DefaultCreate(&list[i], "bench", &owner, nullptr);
            WebRequest_SetAllowProxy(list[i], false);
            WebRequest_SetUrl(list[i], urls[i].c_str());
            WebRequest_Start(list[i]);
        }
        while (owner.completed < DOCUMENTS) {
            EventQueue_Flush(nullptr);
            xjqbench::WaitForMainWake();
        }
        bool same = true;
        for (int i = 0; i < DOCUMENTS; i++) {
            same = same && HoldsServed(list[i], contents[i]);
            connections += NewConnections(list[i]->easy);
            WebRequest_Delete(list[i], 1);
        }
        if (!same)
            state.SkipWithError("a document arrived other than served");
        requests += DOCUMENTS;
        if (owner.failed != 0)
            state.SkipWithError("a request failed");
    }
    state.SetItemsProcessed(requests);
    state.counters["new_connections_per_100"] = requests > 0 ? 100.0 * connections / requests : 0;
}
BENCHMARK(BM_WebPoolDocuments)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

// One of the reused requests: its own owner, so that its completion tells which request ended.
struct ReusedSlot {
    const WebRequestCallbacks *ops;
    WebRequest *request = nullptr;
    int document = 0;
    bool finished = false;
};

void OnReusedComplete(WebRequest *request) {
    static_cast<ReusedSlot *>(request->options.callbacks)->finished = true;
}

const WebRequestCallbacks REUSED_OPS = {nullptr, nullptr, OnReusedComplete};

// The pool as the content sync's HTTP storage uses it: a request of its own for each transfer it keeps in flight,
// made once, and each idle one started again for the next piece once its owner has read the last (the storage's
// AcquireRequest and StartRequest): here as many requests as the pool opens connections to the host, the next
// document's URL set and the request started again from the main loop once its completion has been read.
void BM_WebPoolReusedRequests(benchmark::State &state) {
    WebPool *pool = WebPool_Get();
    WebPool_SetMaxHosts(pool, MAX_HOSTS);
    WebPool_SetConnectionsPerHost(pool, HOST_CONNECTIONS);
    std::vector<std::string> urls;
    for (int i = 0; i < DOCUMENTS; i++)
        urls.push_back(DocumentUrl(i));
    const std::vector<std::string> &contents = Contents();
    std::vector<ReusedSlot> slots(HOST_CONNECTIONS);
    for (ReusedSlot &slot : slots) {
        slot.ops = &REUSED_OPS;
        WebRequest_DefaultCreate(&slot.request, "bench", &slot, nullptr);
        WebRequest_SetAllowProxy(slot.request, false);
    }
    long connections = 0;
    int64_t requests = 0;
    xjqbench::CountedScope counted;
    for (auto _ : state) {
        int next = 0;
        int done = 0;
        bool same = true;
        bool failed = false;
        const auto start = [&](ReusedSlot &slot) {
            slot.document = next;
            WebRequest_SetUrl(slot.request, urls[next++].c_str());
            failed = !WebRequest_Start(slot.request) || failed;
        };
        for (ReusedSlot &slot : slots)
            start(slot);
        while (done < DOCUMENTS && !failed) {
            EventQueue_Flush(nullptr);
            for (ReusedSlot &slot : slots) {
                if (!slot.finished)
                    continue;
                slot.finished = false;
                done++;
                failed = failed || !WebRequest_IsSuccess(slot.request);
                same = same && HoldsServed(slot.request, contents[slot.document]);
                connections += NewConnections(slot.request->easy);
                if (next < DOCUMENTS)
                    start(slot);
            }
            if (done == DOCUMENTS)
                break;
            xjqbench::WaitForMainWake();
        }
        if (failed) {
            state.SkipWithError("a request failed");
            break;
        }
        if (!same)
            state.SkipWithError("a document arrived other than served");
        requests += DOCUMENTS;
    }
    for (ReusedSlot &slot : slots)
        WebRequest_Delete(slot.request, 1);
    state.SetItemsProcessed(requests);
    state.counters["new_connections_per_100"] = requests > 0 ? 100.0 * connections / requests : 0;
}
BENCHMARK(BM_WebPoolReusedRequests)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

size_t Keep(char *data, size_t size, size_t count, void *body) {
    static_cast<std::string *>(body)->append(data, size * count);
    return size * count;
}

// The peer as its documentation advises for many small transfers: one multi handle whose connections are kept
// alive, at most as many transfers in flight as the pool allows connections to the host, each on one of as many easy
// handles made once and reused, and the next transfer added as soon as one ends.
void BM_CurlMultiDocuments(benchmark::State &state) {
    CURLM *multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(HOST_CONNECTIONS));
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(HOST_CONNECTIONS * MAX_HOSTS));
    std::vector<std::string> urls;
    for (int i = 0; i < DOCUMENTS; i++)
        urls.push_back(DocumentUrl(i));
    const std::vector<std::string> &contents = Contents();
    struct Slot {
        CURL *easy;
        std::string body;
        int document;
    };
    std::vector<Slot> slots(HOST_CONNECTIONS);
    // The same request as the pool's: libcurl's own Accept-Encoding line for every decoder it has, and the language.
    curl_slist *lines = curl_slist_append(nullptr, "Accept-Language: en-us, en;q=0.9");
    for (Slot &slot : slots) {
        slot.easy = curl_easy_init();
        curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, Keep);
        curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.body);
        curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
        curl_easy_setopt(slot.easy, CURLOPT_PROXY, "");
        curl_easy_setopt(slot.easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, lines);
    }
    long connections = 0;
    int64_t requests = 0;
    xjqbench::CountedScope counted;
    for (auto _ : state) {
        int next = 0;
        bool same = true;
        auto start = [&](Slot &slot) {
            slot.body.clear();
            slot.document = next;
            curl_easy_setopt(slot.easy, CURLOPT_URL, urls[next++].c_str());
            curl_multi_add_handle(multi, slot.easy);
        };
        for (Slot &slot : slots)
            if (next < DOCUMENTS)
                start(slot);
        int running = 1;
        while (running > 0 || next < DOCUMENTS) {
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                if (message->data.result != CURLE_OK)
                    state.SkipWithError("a transfer failed");
                Slot *slot = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&slot));
                same = same && slot->body == contents[slot->document];
                connections += NewConnections(slot->easy);
                curl_multi_remove_handle(multi, slot->easy);
                if (next < DOCUMENTS) {
                    start(*slot);
                    running++;
                }
            }
            if (running > 0)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        if (!same)
            state.SkipWithError("a document arrived other than served");
        requests += DOCUMENTS;
    }
    for (Slot &slot : slots)
        curl_easy_cleanup(slot.easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(lines);
    state.SetItemsProcessed(requests);
    state.counters["new_connections_per_100"] = requests > 0 ? 100.0 * connections / requests : 0;
}
BENCHMARK(BM_CurlMultiDocuments)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    xjqbench::WebServices services;
    Thread_SetMainWakeHandler(xjqbench::OnMainWake);
    Server();
    const int result = xjqbench::Main(
        argc, argv,
        {{"BM_WebPoolReusedRequests", "BM_CurlMultiDocuments"}, {"BM_WebPoolDocuments", "BM_CurlMultiDocuments"}});
    WebPool::Shutdown(WebPool_Get());
    Thread_SetMainWakeHandler(nullptr);
    return result;
}
