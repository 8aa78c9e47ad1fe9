// Reference counting shared by the Edge back end's COM-style objects and the runtimes that implement its interfaces.
#pragma once

#include <atomic>
#include <climits>
#include <map>
#include <vector>

#include "browser/edge/webview2.h"

// A count that stays at INT32_MAX once it got there (the object then lives on): the count after the step, and for
// a release whether the object must go.
inline ULONG ComCount_Add(std::atomic<ULONG> &count) {
    ULONG value = count.load();
    while (value != INT32_MAX && !count.compare_exchange_weak(value, value + 1)) {
    }
    return value == INT32_MAX ? value : value + 1;
}
inline ULONG ComCount_Release(std::atomic<ULONG> &count, bool *destroy) {
    ULONG value = count.load();
    while (value != INT32_MAX && !count.compare_exchange_weak(value, value - 1)) {
    }
    *destroy = value == 1;
    return value == INT32_MAX ? value : value - 1;
}

// An object of one interface with a counted reference; QueryInterface answers IUnknown only.
template <typename I> class ComRef : public I {
public:
    HRESULT QueryInterface(const IID &iid, void **object) override {
        if (object == nullptr)
            return E_POINTER;
        if (iid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    ~ComRef() override = default;

private:
    std::atomic<ULONG> references_{1};
};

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
