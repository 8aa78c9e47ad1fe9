// PAC script execution on Duktape. Every run builds a fresh heap that holds the utility script, the host functions
// and the script, and nothing else; the heap's allocator enforces the memory cap and the engine's interrupt check
// enforces the time limit, so a script that loops or grows without end fails instead of holding its thread.
#include "net/proxy/execute.h"

#include "net/proxy/bypass.h"
#include "net/proxy/log.h"
#include "net/proxy/text.h"

#include <duktape.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const char kPacUtilities[] =
#include "net/proxy/pacutil.js.inc"
    ;

constexpr uint32_t kDefaultTimeLimitMs = 5000;
constexpr uint64_t kDefaultMemoryLimit = 32ull << 20;

std::atomic<uint32_t> g_timeLimitMs{kDefaultTimeLimitMs};
std::atomic<uint64_t> g_memoryLimit{kDefaultMemoryLimit};

struct ExecuteState {
    int32_t count = 0;
    const QuilletExecuteInterface *interface = nullptr;
};
std::mutex g_lock;
ExecuteState g_state;

struct ExecuteRecord {
    int32_t error = 0;
    char *list = nullptr;
};

// What one run's heap may use: the allocator and the interrupt check read it.
struct RunLimits {
    std::chrono::steady_clock::time_point deadline;
    uint64_t used = 0;
    uint64_t cap = 0;
    bool expired = false;
};

// Each block carries its size in front, so that frees and reallocations keep the count exact.
union BlockHeader {
    size_t size;
    max_align_t align;
};

// Whether the run's time is up; once it is, it stays up for the rest of the run.
bool Expired(RunLimits *limits) {
    if (!limits->expired && std::chrono::steady_clock::now() >= limits->deadline)
        limits->expired = true;
    return limits->expired;
}

// The interrupt check runs only between instructions; a built-in that runs long (a join of millions of elements, a
// replace over a large text) allocates as it goes, so refusing its allocations once the time is up ends it there.
void *LimitedAlloc(void *udata, duk_size_t size) {
    auto *limits = static_cast<RunLimits *>(udata);
    if (size == 0 || limits->used + size > limits->cap || Expired(limits))
        return nullptr;
    auto *block = static_cast<BlockHeader *>(malloc(sizeof(BlockHeader) + size));
    if (block == nullptr)
        return nullptr;
    block->size = size;
    limits->used += size;
    return block + 1;
}

void LimitedFree(void *udata, void *pointer) {
    if (pointer == nullptr)
        return;
    auto *limits = static_cast<RunLimits *>(udata);
    BlockHeader *block = static_cast<BlockHeader *>(pointer) - 1;
    limits->used -= block->size;
    free(block);
}

void *LimitedRealloc(void *udata, void *pointer, duk_size_t size) {
    if (pointer == nullptr)
        return LimitedAlloc(udata, size);
    if (size == 0) {
        LimitedFree(udata, pointer);
        return nullptr;
    }
    auto *limits = static_cast<RunLimits *>(udata);
    BlockHeader *block = static_cast<BlockHeader *>(pointer) - 1;
    const size_t old = block->size;
    if (size > old && (limits->used + (size - old) > limits->cap || Expired(limits)))
        return nullptr;
    auto *grown = static_cast<BlockHeader *>(realloc(block, sizeof(BlockHeader) + size));
    if (grown == nullptr)
        return nullptr;
    limits->used = limits->used - old + size;
    grown->size = size;
    return grown + 1;
}

// Errors are always caught by protected calls; an error outside one is a fault of this module.
void EngineFatal(void *, const char *message) {
    quillet_log_error("Script engine failure: %s", message != nullptr ? message : "");
    abort();
}

// ---- Host functions ----

// A C-heap text pushed as a string (freed here), or null for no text.
duk_ret_t PushOwnedText(duk_context *ctx, char *text) {
    if (text == nullptr || text[0] == '\0')
        duk_push_null(ctx);
    else
        duk_push_string(ctx, text);
    free(text);
    return 1;
}

// The time the run has left in whole milliseconds; 0 once the deadline has passed, which then holds for the rest of
// the run.
uint32_t TimeLeft(duk_context *ctx) {
    duk_memory_functions functions{};
    duk_get_memory_functions(ctx, &functions);
    auto *limits = static_cast<RunLimits *>(functions.udata);
    if (Expired(limits))
        return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limits->deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        limits->expired = true;
        return 0;
    }
    return static_cast<uint32_t>(std::min<int64_t>(left.count(), UINT32_MAX));
}

// Functions taking one host name: exactly one string argument. A lookup may take no longer than the run has left,
// and none starts once the time is up: a loop of lookups that fail slowly ends with the run's limit like any other.
// Errors are returned, not thrown, so that no engine error unwinds through this code.
duk_ret_t ResolveArgument(duk_context *ctx, char *(*resolve)(const char *host, uint32_t milliseconds)) {
    if (duk_get_top(ctx) != 1)
        return DUK_RET_RANGE_ERROR;
    if (!duk_is_string(ctx, 0))
        return DUK_RET_TYPE_ERROR;
    const uint32_t left = TimeLeft(ctx);
    if (left == 0)
        return DUK_RET_RANGE_ERROR;
    return PushOwnedText(ctx, resolve(duk_get_string(ctx, 0), left));
}

duk_ret_t HostDnsResolve(duk_context *ctx) {
    return ResolveArgument(ctx, quillet_dns_resolve_within);
}

duk_ret_t HostDnsResolveEx(duk_context *ctx) {
    return ResolveArgument(ctx, quillet_dns_resolve_ex_within);
}

duk_ret_t HostMyIpAddress(duk_context *ctx) {
    if (duk_get_top(ctx) != 0)
        return DUK_RET_RANGE_ERROR;
    return PushOwnedText(ctx, quillet_my_ip_address());
}

duk_ret_t HostMyIpAddressEx(duk_context *ctx) {
    if (duk_get_top(ctx) != 0)
        return DUK_RET_RANGE_ERROR;
    return PushOwnedText(ctx, quillet_my_ip_address_ex());
}

duk_ret_t HostAlert(duk_context *ctx) {
    quillet_log_debug("PAC alert: %s", duk_safe_to_string(ctx, 0));
    return 0;
}

struct HostFunction {
    const char *name;
    duk_c_function function;
};
constexpr HostFunction kHostFunctions[] = {{"dnsResolve", HostDnsResolve},
                                           {"dnsResolveEx", HostDnsResolveEx},
                                           {"myIpAddress", HostMyIpAddress},
                                           {"myIpAddressEx", HostMyIpAddressEx},
                                           {"__pacAlert", HostAlert}};

// ---- One run ----

// Logs the error value on the stack top as the script's exception.
void LogOverrun() {
    quillet_log_error("EXCEPTION: script ran longer than %u ms", g_timeLimitMs.load());
}

void LogException(duk_context *ctx, RunLimits *limits) {
    if (limits->expired)
        LogOverrun();
    else
        quillet_log_error("EXCEPTION: %s", duk_safe_to_string(ctx, -1));
}

// Compiles and runs a program text; false (with the exception logged) on failure.
bool RunProgram(duk_context *ctx, RunLimits *limits, const char *name, const char *text) {
    duk_push_string(ctx, name);
    if (duk_pcompile_lstring_filename(ctx, 0, text, strlen(text)) != 0 || duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
        LogException(ctx, limits);
        duk_pop(ctx);
        return false;
    }
    duk_pop(ctx);
    return true;
}

// Calls FindProxyForURL(url, host); the answer, or null with the failure logged.
char *CallFindProxy(duk_context *ctx, RunLimits *limits, const char *url, const char *host) {
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
        quillet_log_error("Failed to execute script");
        quillet_log_error("EXCEPTION: FindProxyForURL is not a function");
        duk_pop(ctx);
        return nullptr;
    }
    duk_push_string(ctx, url);
    duk_push_string(ctx, host);
    if (duk_pcall(ctx, 2) != DUK_EXEC_SUCCESS) {
        quillet_log_error("Failed to execute script");
        LogException(ctx, limits);
        duk_pop(ctx);
        return nullptr;
    }
    char *answer = nullptr;
    if (duk_is_string(ctx, -1)) {
        duk_size_t length = 0;
        const char *text = duk_get_lstring(ctx, -1, &length);
        answer = quillet_strndup(text, length);
    } else {
        quillet_log_error("Invalid result type returned from script (%d)", static_cast<int>(duk_get_type(ctx, -1)));
    }
    duk_pop(ctx);
    return answer;
}

void *CreateRecord() {
    return new (std::nothrow) ExecuteRecord;
}

bool DeleteRecord(void **record) {
    if (record == nullptr || *record == nullptr)
        return false;
    auto *self = static_cast<ExecuteRecord *>(*record);
    free(self->list);
    delete self;
    *record = nullptr;
    return true;
}

const char *GetList(void *record) {
    return record != nullptr ? static_cast<ExecuteRecord *>(record)->list : nullptr;
}

int32_t GetError(void *record) {
    return record != nullptr ? static_cast<ExecuteRecord *>(record)->error : -1;
}

bool Nothing() {
    return true;
}

const QuilletExecuteInterface kDuktapeExecutor = {
    quillet_execute_duktape_get_proxies_for_url, GetList, GetError, CreateRecord, DeleteRecord, Nothing, Nothing};

} // namespace

// The engine's interrupt check, called every thousand instructions or so: true ends the running code with an error
// that no catch in the script can keep.
extern "C" int quillet_duktape_timeout_check(void *udata) {
    auto *limits = static_cast<RunLimits *>(udata);
    return limits != nullptr && Expired(limits) ? 1 : 0;
}

bool quillet_execute_duktape_get_proxies_for_url(void *record, const char *script, const char *url) {
    if (record == nullptr || script == nullptr || url == nullptr)
        return false;
    auto *self = static_cast<ExecuteRecord *>(record);
    free(self->list);
    self->list = nullptr;

    char *host = quillet_url_get_host(url);
    if (host == nullptr) {
        quillet_log_error("Failed to get host from url");
        return false;
    }
    // Scripts expect the bare host name, as browsers pass it.
    quillet_host_cut_port(host, 0);

    RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeLimitMs.load());
    limits.cap = g_memoryLimit.load();
    duk_context *ctx = duk_create_heap(LimitedAlloc, LimitedRealloc, LimitedFree, &limits, EngineFatal);
    if (ctx == nullptr) {
        quillet_log_error("Failed to create script engine");
        free(host);
        return false;
    }
    for (const HostFunction &entry : kHostFunctions) {
        duk_push_c_function(ctx, entry.function, DUK_VARARGS);
        duk_put_global_string(ctx, entry.name);
    }
    bool ok = false;
    if (!RunProgram(ctx, &limits, "pacutil", kPacUtilities)) {
        quillet_log_error("Failed to parse Mozilla PAC JavaScript");
    } else if (!RunProgram(ctx, &limits, "pac", script)) {
        quillet_log_error("Failed to parse PAC script");
    } else {
        self->list = CallFindProxy(ctx, &limits, url, host);
        // A script that overran may still answer: it caught what a refused allocation threw and returned before the
        // next check. Its answer is not used.
        if (self->list != nullptr && Expired(&limits)) {
            quillet_log_error("Failed to execute script");
            LogOverrun();
            free(self->list);
            self->list = nullptr;
        }
        ok = self->list != nullptr;
    }
    duk_destroy_heap(ctx);
    free(host);
    return ok;
}

void quillet_execute_set_time_limit(uint32_t milliseconds) {
    g_timeLimitMs.store(milliseconds == 0 ? kDefaultTimeLimitMs : milliseconds);
}

void quillet_execute_set_memory_limit(uint64_t bytes) {
    g_memoryLimit.store(bytes == 0 ? kDefaultMemoryLimit : bytes);
}

bool quillet_execute_init() {
    std::lock_guard guard(g_lock);
    if (g_state.count > 0) {
        g_state.count++;
        return true;
    }
    if (!kDuktapeExecutor.init())
        return false;
    g_state.interface = &kDuktapeExecutor;
    g_state.count = 1;
    return true;
}

bool quillet_execute_uninit() {
    std::lock_guard guard(g_lock);
    if (g_state.count <= 0)
        return false;
    if (--g_state.count > 0)
        return true;
    g_state.interface->uninit();
    g_state = ExecuteState{};
    return true;
}

const QuilletExecuteInterface *quillet_execute_get_interface() {
    std::lock_guard guard(g_lock);
    return g_state.interface;
}
