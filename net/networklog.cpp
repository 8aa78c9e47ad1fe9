// The network log: HAR entries built from finished requests, batched and written by a task.
#include "net/networklog.h"

#include "net/webrequest.h"

namespace {
NetworkLog g_token;
} // namespace

NetworkLog *NetworkLog_Get() {
    return &g_token;
}

void NetworkLog_HoldRequest(NetworkLog *, WebRequest **holder, WebRequest *request) {
    *holder = request;
}

void NetworkLog_AddRequest(WebRequest **holder) {
    if (*holder != nullptr)
        NetworkLogImpl_AddEntry(*holder);
    *holder = nullptr;
}

void NetworkLog_Submit(WebRequest **holder) {
    NetworkLog_AddRequest(holder);
}

void NetworkLogImpl_AddEntry(WebRequest *) {}
