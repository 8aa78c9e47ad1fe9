// The event-handler lists shared by the Edge back end's runtimes: each handler by its token, with a reference held.
#pragma once

#include <map>
#include <vector>

#include "browser/edge/webview2.h"

// The handlers of one event by token, each holding a reference.
template <typename H> struct ComHandlerList {
    std::map<int64_t, H *> items;
    int64_t next = 1;
    HRESULT Add(H *handler, EventRegistrationToken *token) {
        if (handler == nullptr || token == nullptr)
            return E_INVALIDARG;
        handler->AddRef();
        token->value = next;
        items[next++] = handler;
        return S_OK;
    }
    HRESULT Remove(EventRegistrationToken token) {
        auto it = items.find(token.value);
        if (it != items.end()) {
            it->second->Release();
            items.erase(it);
        }
        return S_OK;
    }
    void Clear() {
        for (auto &[token, handler] : items)
            handler->Release();
        items.clear();
    }
    // Calls every handler (with a reference held, so that one may remove itself) with the arguments.
    template <typename... A> void Raise(A... args) {
        std::vector<H *> list;
        for (auto &[token, handler] : items) {
            handler->AddRef();
            list.push_back(handler);
        }
        for (H *handler : list) {
            handler->Invoke(args...);
            handler->Release();
        }
    }
    ~ComHandlerList() { Clear(); }
};
