// The resolver part: counted start and end, resolver objects, and the configuration answer that serves manual
// settings without the implementation. A blocking implementation's record is shared between the resolver object
// and the pool job that fills it, so that deleting a resolver while its job runs frees nothing the job still uses.
#include "net/proxy/resolver.h"

#include "core/threadpool.h"
#include "net/proxy/bypass.h"
#include "net/proxy/config.h"
#include "net/proxy/log.h"
#include "net/proxy/text.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int32_t kPoolMinimum = 1;
constexpr int32_t kPoolMaximum = 3;

struct ResolverState {
    int32_t count = 0;
    const QuilletResolverInterface *implementation = nullptr;
    quillet_threadpool *pool = nullptr;
};
std::mutex g_lock;
ResolverState g_state;
std::atomic<void (*)()> g_answerHook{nullptr};

// An implementation record with the owners that still use it: the resolver object and a queued or running job.
struct SharedRecord {
    std::atomic<int32_t> owners{1};
    const QuilletResolverInterface *implementation = nullptr;
    void *record = nullptr;
    char *url = nullptr;               // the job's copy of the URL
    std::atomic<bool> answered{false}; // the job has run: the record's answer is final
};

void Release(SharedRecord *shared) {
    if (shared == nullptr || shared->owners.fetch_sub(1) != 1)
        return;
    shared->implementation->delete_record(shared->record);
    free(shared->url);
    delete shared;
}

// The implementation has published its answer when it returns: a waiter woken now finds it.
void RunJob(void *user) {
    auto *shared = static_cast<SharedRecord *>(user);
    shared->implementation->get_proxies_for_url(shared->record, shared->url);
    shared->answered.store(true);
    Release(shared);
    if (void (*hook)() = g_answerHook.load(); hook != nullptr)
        hook();
}

// The started implementation and pool; false when the library is not started.
bool Started(const QuilletResolverInterface **implementation, quillet_threadpool **pool) {
    std::lock_guard guard(g_lock);
    if (g_state.count <= 0)
        return false;
    *implementation = g_state.implementation;
    if (pool != nullptr)
        *pool = g_state.pool;
    return true;
}

void EndLocked() {
    quillet_threadpool_delete(&g_state.pool);
    if (g_state.implementation != nullptr)
        g_state.implementation->global_cleanup();
    g_state = ResolverState{};
}

} // namespace

struct quillet_resolver {
    SharedRecord *shared = nullptr;
    char *configAnswer = nullptr;
    const char *list = nullptr; // the configuration answer or the record's list; not owned
};

bool quillet_resolver_init() {
    std::lock_guard guard(g_lock);
    if (g_state.count >= 1) {
        g_state.count++;
        return true;
    }
    g_state = ResolverState{};
    if (!quillet_config_init())
        return false;
    const QuilletResolverInterface *implementation = quillet_resolver_pac_interface();
    if (!implementation->global_init()) {
        quillet_log_error("No proxy resolver available");
        quillet_config_uninit();
        return false;
    }
    g_state.implementation = implementation;
    if (!implementation->is_async) {
        g_state.pool = quillet_threadpool_create(kPoolMinimum, kPoolMaximum);
        if (g_state.pool == nullptr) {
            quillet_log_error("Failed to create thread pool");
            EndLocked();
            quillet_config_uninit();
            return false;
        }
    }
    g_state.count = 1;
    return true;
}

bool quillet_resolver_uninit() {
    std::lock_guard guard(g_lock);
    if (g_state.count <= 0)
        return false;
    if (--g_state.count > 0)
        return true;
    EndLocked();
    quillet_config_uninit();
    return true;
}

quillet_resolver *quillet_resolver_create() {
    const QuilletResolverInterface *implementation = nullptr;
    if (!Started(&implementation, nullptr))
        return nullptr;
    auto *resolver = new (std::nothrow) quillet_resolver;
    if (resolver == nullptr)
        return nullptr;
    resolver->shared = new (std::nothrow) SharedRecord;
    if (resolver->shared != nullptr) {
        resolver->shared->implementation = implementation;
        resolver->shared->record = implementation->create();
    }
    if (resolver->shared == nullptr || resolver->shared->record == nullptr) {
        delete resolver->shared;
        delete resolver;
        return nullptr;
    }
    return resolver;
}

bool quillet_resolver_delete(quillet_resolver **resolver) {
    if (resolver == nullptr || *resolver == nullptr)
        return false;
    quillet_resolver *self = *resolver;
    // A job still running finishes on its own and frees the record when it is done with it.
    self->shared->implementation->cancel(self->shared->record);
    Release(self->shared);
    free(self->configAnswer);
    delete self;
    *resolver = nullptr;
    return true;
}

bool quillet_resolver_get_proxies_for_url(quillet_resolver *resolver, const char *url) {
    const QuilletResolverInterface *implementation = nullptr;
    quillet_threadpool *pool = nullptr;
    if (resolver == nullptr || url == nullptr || !Started(&implementation, &pool))
        return false;
    resolver->list = nullptr;
    free(resolver->configAnswer);
    resolver->configAnswer = nullptr;
    if (!implementation->reads_system_settings) {
        resolver->configAnswer = quillet_resolver_resolve_from_config(url);
        if (resolver->configAnswer != nullptr) {
            resolver->list = resolver->configAnswer;
            return true;
        }
    }
    // A second start gets a fresh record: the earlier job, if any, keeps the old one until it ends.
    SharedRecord *fresh = new (std::nothrow) SharedRecord;
    if (fresh == nullptr)
        return false;
    fresh->implementation = implementation;
    fresh->record = implementation->create();
    if (fresh->record == nullptr) {
        delete fresh;
        return false;
    }
    SharedRecord *old = resolver->shared;
    old->implementation->cancel(old->record);
    Release(old);
    resolver->shared = fresh;
    if (implementation->is_async)
        return implementation->get_proxies_for_url(fresh->record, url);
    fresh->url = strdup(url);
    if (fresh->url == nullptr)
        return false;
    fresh->owners.fetch_add(1);
    if (!quillet_threadpool_enqueue(pool, fresh, RunJob)) {
        fresh->owners.fetch_sub(1);
        return false;
    }
    return true;
}

bool quillet_resolver_wait(quillet_resolver *resolver, uint32_t timeout) {
    const QuilletResolverInterface *implementation = nullptr;
    if (resolver == nullptr || !Started(&implementation, nullptr))
        return false;
    if (resolver->configAnswer != nullptr)
        return true;
    if (!resolver->shared->implementation->wait(resolver->shared->record, timeout))
        return false;
    resolver->list = resolver->shared->implementation->get_list(resolver->shared->record);
    return true;
}

bool quillet_resolver_is_answered(quillet_resolver *resolver) {
    if (resolver == nullptr)
        return false;
    return resolver->configAnswer != nullptr || resolver->shared->implementation->is_async ||
           resolver->shared->answered.load();
}

const char *quillet_resolver_get_list(quillet_resolver *resolver) {
    return resolver != nullptr ? resolver->list : nullptr;
}

int32_t quillet_resolver_get_error(quillet_resolver *resolver) {
    const QuilletResolverInterface *implementation = nullptr;
    if (resolver == nullptr || !Started(&implementation, nullptr))
        return -1;
    return resolver->shared->implementation->get_error(resolver->shared->record);
}

char *quillet_resolver_resolve_from_config(const char *url) {
    char *autoConfigUrl = quillet_config_get_auto_config_url();
    if (autoConfigUrl != nullptr) {
        free(autoConfigUrl);
        return nullptr;
    }
    char *scheme = quillet_url_get_scheme(url, "http");
    if (scheme == nullptr) {
        quillet_log_error("Unable to allocate memory for scheme");
        return nullptr;
    }
    char *proxy = quillet_config_get_proxy(scheme);
    free(scheme);
    if (proxy == nullptr)
        return quillet_config_get_auto_discover() ? nullptr : strdup(QUILLET_DIRECT);
    char *answer = nullptr;
    char *bypass = quillet_config_get_bypass_list();
    if (quillet_should_bypass(url, bypass)) {
        quillet_log_info("Bypassing proxy for %s (%s)", url, bypass != nullptr ? bypass : "null");
        answer = strdup(QUILLET_DIRECT);
    } else {
        answer = quillet_build_proxy_url(proxy);
    }
    free(bypass);
    free(proxy);
    return answer;
}

void quillet_resolver_set_answer_hook(void (*hook)()) {
    g_answerHook.store(hook);
}
