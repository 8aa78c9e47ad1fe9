// PAC script execution on Duktape, each run in a child process of its own that the caller ends at the run's time
// limit. The child's engine holds the utility script, the host functions and the script, and nothing else; its
// allocator keeps the memory cap and its interrupt check ends a script's own loops at the limit. A built-in call
// that runs long between two checks (a search whose work grows with the product of its inputs, a backtracking
// pattern) is ended with the child, and whatever the engine does once its time is up stays in the child. The host
// functions, the log and the answer pass over the child's channel, so that name lookups and log lines happen in
// this process as they would without the child.
#include "net/proxy/execute.h"

#include "net/proxy/bypass.h"
#include "net/proxy/child.h"
#include "net/proxy/log.h"
#include "net/proxy/text.h"

#include <duktape.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char kPacUtilities[] =
#include "net/proxy/pacutil.js.inc"
    ;

constexpr uint32_t kDefaultTimeLimitMs = 5000;
// The child's start, its engine and the utility script are this program's own work, bounded apart from the script's
// limit, which starts when the script does: a machine too busy to start a process quickly must not charge the script
// for it (and end it before it ran), while a child that never gets going is still ended.
constexpr uint32_t kEngineStartLimitMs = 30000;
constexpr uint64_t kDefaultMemoryLimit = 32ull << 20;
// Room beyond the memory cap for what a message carries besides an engine's text.
constexpr uint64_t kMessageSlack = 64 << 10;

std::atomic<uint32_t> g_timeLimitMs{kDefaultTimeLimitMs};
std::atomic<uint64_t> g_memoryLimit{kDefaultMemoryLimit};
std::atomic<void (*)()> g_engineStartHook{nullptr};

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

// ---- The channel between the run and its child ----

// What a message is; each has a head and up to length bytes after it.
enum MessageKind : uint32_t {
    // From the child
    Message_LogError = 1, // a line for the error log
    Message_LogDebug,     // a line for the debug log
    Message_Step,         // the step the run has reached (one byte, a RunStep)
    Message_Ask,          // a host function: its one byte (a HostQuestion), then the host name if it takes one
    Message_Answer,       // the script's answer
    Message_Failed,       // no answer; the cause was logged
    Message_Overran,      // no answer: the run's time is up
    // From the parent
    Message_Text, // a host function's text
    Message_Null, // a host function's null
};

struct MessageHead {
    uint32_t kind;
    uint32_t length;
};

enum RunStep : uint8_t { RunStep_Utilities, RunStep_Script, RunStep_Call };
// The failure of each step as the log names it.
constexpr const char *kStepFailures[] = {"Failed to parse Mozilla PAC JavaScript", "Failed to parse PAC script",
                                         "Failed to execute script"};

enum HostQuestion : uint8_t { HostQuestion_Resolve, HostQuestion_ResolveEx, HostQuestion_MyIp, HostQuestion_MyIpEx };

bool SendMessage(QuilletChild *channel, MessageKind kind, const void *data, size_t length) {
    const MessageHead head{kind, static_cast<uint32_t>(length)};
    return quillet_child_write(channel, &head, sizeof head) &&
           (length == 0 || quillet_child_write(channel, data, length));
}

bool SendText(QuilletChild *channel, MessageKind kind, const std::string &text) {
    return SendMessage(channel, kind, text.data(), text.size());
}

// A printf-style line for the parent's log.
__attribute__((format(printf, 3, 4))) void SendLine(QuilletChild *channel, MessageKind kind, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *line = nullptr;
    const int length = vasprintf(&line, format, args);
    va_end(args);
    if (length >= 0)
        SendMessage(channel, kind, line, static_cast<size_t>(length));
    free(line);
}

// The next message, its text at most limit bytes; false when none came in time, the channel closed or it was too
// long.
bool ReadMessage(QuilletChild *channel, int32_t milliseconds, uint64_t limit, MessageHead *head, std::string *text) {
    const auto start = std::chrono::steady_clock::now();
    if (!quillet_child_read(channel, head, sizeof *head, milliseconds) || head->length > limit)
        return false;
    text->resize(head->length);
    if (head->length == 0)
        return true;
    int32_t left = milliseconds;
    if (milliseconds >= 0) {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        left = static_cast<int32_t>(std::max<int64_t>(milliseconds - spent, 0));
    }
    return quillet_child_read(channel, text->data(), text->size(), left);
}

// ---- The child's engine ----

// What one run's engine may use, and its way to the parent: the allocator, the interrupt check and the host
// functions read it.
struct RunLimits {
    std::chrono::steady_clock::time_point deadline; // the engine's start's, then the script's
    std::chrono::milliseconds scriptLimit{0};
    uint64_t used = 0;
    uint64_t cap = 0;
    bool expired = false;
    QuilletChild *channel = nullptr;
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

// Refuses only what passes the cap, and never because time is up: the engine's own error path allocates, so a
// refusal for time at a step outside a protected call would throw through the refusal again. Built-ins that outlast
// the limit are ended with the child.
void *LimitedAlloc(void *udata, duk_size_t size) {
    auto *limits = static_cast<RunLimits *>(udata);
    if (size == 0 || limits->used + size > limits->cap)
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
    if (size > old && limits->used + (size - old) > limits->cap)
        return nullptr;
    auto *grown = static_cast<BlockHeader *>(realloc(block, sizeof(BlockHeader) + size));
    if (grown == nullptr)
        return nullptr;
    limits->used = limits->used - old + size;
    grown->size = size;
    return grown + 1;
}

RunLimits *LimitsOf(duk_context *ctx) {
    duk_memory_functions functions{};
    duk_get_memory_functions(ctx, &functions);
    return static_cast<RunLimits *>(functions.udata);
}

// Everything the engine does runs in one protected call, so an error that escapes would be a fault of this module;
// it ends the child, which the parent reports.
void EngineFatal(void *udata, const char *message) {
    auto *limits = static_cast<RunLimits *>(udata);
    if (limits != nullptr)
        SendLine(limits->channel, Message_LogError, "Script engine failure: %s", message != nullptr ? message : "");
    abort();
}

// ---- Host functions (in the child, answered by the parent) ----

// The time the run has left in whole milliseconds; 0 once the deadline has passed, which then holds for the rest of
// the run.
uint32_t TimeLeft(RunLimits *limits) {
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

// Asks the parent and pushes its answer: a text, or null for none (also for an empty text).
duk_ret_t AskParent(duk_context *ctx, HostQuestion question, const char *host) {
    RunLimits *limits = LimitsOf(ctx);
    std::string ask(1, static_cast<char>(question));
    if (host != nullptr)
        ask += host;
    MessageHead head{};
    std::string text;
    if (!SendText(limits->channel, Message_Ask, ask) || !ReadMessage(limits->channel, -1, limits->cap, &head, &text))
        return DUK_RET_ERROR;
    if (head.kind != Message_Text || text.empty())
        duk_push_null(ctx);
    else
        duk_push_lstring(ctx, text.data(), text.size());
    return 1;
}

// Functions taking one host name: exactly one string argument. None starts once the time is up, and the parent's
// lookup waits no longer than the run has left, so a loop of lookups that fail slowly ends with the run's limit.
// Errors are returned, not thrown, so that no engine error unwinds through this code.
duk_ret_t ResolveArgument(duk_context *ctx, HostQuestion question) {
    if (duk_get_top(ctx) != 1)
        return DUK_RET_RANGE_ERROR;
    if (!duk_is_string(ctx, 0))
        return DUK_RET_TYPE_ERROR;
    if (TimeLeft(LimitsOf(ctx)) == 0)
        return DUK_RET_RANGE_ERROR;
    return AskParent(ctx, question, duk_get_string(ctx, 0));
}

duk_ret_t HostDnsResolve(duk_context *ctx) {
    return ResolveArgument(ctx, HostQuestion_Resolve);
}

duk_ret_t HostDnsResolveEx(duk_context *ctx) {
    return ResolveArgument(ctx, HostQuestion_ResolveEx);
}

duk_ret_t HostMyIpAddress(duk_context *ctx) {
    if (duk_get_top(ctx) != 0)
        return DUK_RET_RANGE_ERROR;
    return AskParent(ctx, HostQuestion_MyIp, nullptr);
}

duk_ret_t HostMyIpAddressEx(duk_context *ctx) {
    if (duk_get_top(ctx) != 0)
        return DUK_RET_RANGE_ERROR;
    return AskParent(ctx, HostQuestion_MyIpEx, nullptr);
}

duk_ret_t HostAlert(duk_context *ctx) {
    SendLine(LimitsOf(ctx)->channel, Message_LogDebug, "PAC alert: %s", duk_safe_to_string(ctx, 0));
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

// ---- One run, in the child ----

// What the run is given and what the child makes of it.
struct RunJob {
    const char *script = nullptr;
    const char *url = nullptr;
    const char *host = nullptr;
    RunLimits *limits = nullptr;
    std::string answer;
    bool answered = false;
};

// Reports the failure of the value on the stack top; an overrun is reported as such, whatever the script caught.
void ReportException(duk_context *ctx, RunLimits *limits, RunStep step) {
    if (Expired(limits))
        return;
    if (step == RunStep_Call)
        SendLine(limits->channel, Message_LogError, "%s", kStepFailures[step]);
    SendLine(limits->channel, Message_LogError, "EXCEPTION: %s", duk_safe_to_string(ctx, -1));
    if (step != RunStep_Call)
        SendLine(limits->channel, Message_LogError, "%s", kStepFailures[step]);
}

// Compiles and runs a program text; false (with the failure reported) when it fails. The script's own time starts
// with it (and the parent's once it hears of it, a little later).
bool RunProgram(duk_context *ctx, RunLimits *limits, RunStep step, const char *name, const char *text) {
    if (step == RunStep_Script)
        limits->deadline = std::chrono::steady_clock::now() + limits->scriptLimit;
    const uint8_t marker = step;
    SendMessage(limits->channel, Message_Step, &marker, sizeof marker);
    duk_push_string(ctx, name);
    if (duk_pcompile_lstring_filename(ctx, 0, text, strlen(text)) != 0 || duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
        ReportException(ctx, limits, step);
        duk_pop(ctx);
        return false;
    }
    duk_pop(ctx);
    return true;
}

// Calls FindProxyForURL(url, host); the answer is kept in the job, a failure reported.
void CallFindProxy(duk_context *ctx, RunJob *job) {
    RunLimits *limits = job->limits;
    const uint8_t marker = RunStep_Call;
    SendMessage(limits->channel, Message_Step, &marker, sizeof marker);
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
        SendLine(limits->channel, Message_LogError, "%s", kStepFailures[RunStep_Call]);
        SendLine(limits->channel, Message_LogError, "EXCEPTION: FindProxyForURL is not a function");
        duk_pop(ctx);
        return;
    }
    duk_push_string(ctx, job->url);
    duk_push_string(ctx, job->host);
    if (duk_pcall(ctx, 2) != DUK_EXEC_SUCCESS) {
        ReportException(ctx, limits, RunStep_Call);
    } else if (duk_is_string(ctx, -1)) {
        duk_size_t length = 0;
        const char *text = duk_get_lstring(ctx, -1, &length);
        job->answer.assign(text, length);
        job->answered = true;
    } else {
        SendLine(limits->channel, Message_LogError, "Invalid result type returned from script (%d)",
                 static_cast<int>(duk_get_type(ctx, -1)));
    }
    duk_pop(ctx);
}

// The whole run inside one protected call: a refused allocation anywhere (the cap) fails the run, never the child.
duk_ret_t Evaluate(duk_context *ctx, void *udata) {
    auto *job = static_cast<RunJob *>(udata);
    for (const HostFunction &entry : kHostFunctions) {
        duk_push_c_function(ctx, entry.function, DUK_VARARGS);
        duk_put_global_string(ctx, entry.name);
    }
    if (RunProgram(ctx, job->limits, RunStep_Utilities, "pacutil", kPacUtilities) &&
        RunProgram(ctx, job->limits, RunStep_Script, "pac", job->script))
        CallFindProxy(ctx, job);
    return 0;
}

// The child: runs the script and sends its end. Its memory ends with it, so the engine is not taken down.
void RunInChild(void *argument, QuilletChild *channel) {
    auto *job = static_cast<RunJob *>(argument);
    job->limits->channel = channel;
    if (void (*hook)() = g_engineStartHook.load())
        hook();
    duk_context *ctx = duk_create_heap(LimitedAlloc, LimitedRealloc, LimitedFree, job->limits, EngineFatal);
    if (ctx == nullptr) {
        SendLine(channel, Message_LogError, "Failed to create script engine");
        SendMessage(channel, Message_Failed, nullptr, 0);
        return;
    }
    if (duk_safe_call(ctx, Evaluate, job, 0, 1) != DUK_EXEC_SUCCESS && !Expired(job->limits))
        SendLine(channel, Message_LogError, "EXCEPTION: %s", duk_safe_to_string(ctx, -1));
    // A script that overran may still answer: it caught what its end threw and returned before the next check.
    if (Expired(job->limits))
        SendMessage(channel, Message_Overran, nullptr, 0);
    else if (job->answered)
        SendText(channel, Message_Answer, job->answer);
    else
        SendMessage(channel, Message_Failed, nullptr, 0);
}

// ---- One run, in the caller ----

void LogOverrun(RunStep step, bool scriptStarted) {
    if (!scriptStarted) {
        quillet_log_error("The script engine did not start within %u ms", kEngineStartLimitMs);
        return;
    }
    quillet_log_error("%s", kStepFailures[step]);
    quillet_log_error("EXCEPTION: script ran longer than %u ms", g_timeLimitMs.load());
}

// A host function's answer for the child: a lookup gets no more than the run's time left.
void AnswerHost(QuilletChild *child, const std::string &ask, uint32_t millisecondsLeft) {
    char *text = nullptr;
    const std::string host = ask.substr(std::min<size_t>(ask.size(), 1));
    switch (ask.empty() ? -1 : static_cast<uint8_t>(ask[0])) {
    case HostQuestion_Resolve:
        text = quillet_dns_resolve_within(host.c_str(), millisecondsLeft);
        break;
    case HostQuestion_ResolveEx:
        text = quillet_dns_resolve_ex_within(host.c_str(), millisecondsLeft);
        break;
    case HostQuestion_MyIp:
        text = quillet_my_ip_address();
        break;
    case HostQuestion_MyIpEx:
        text = quillet_my_ip_address_ex();
        break;
    default:
        break;
    }
    SendMessage(child, text != nullptr ? Message_Text : Message_Null, text, text != nullptr ? strlen(text) : 0);
    free(text);
}

// How serving a child ended.
enum ServeEnd { ServeEnd_Answered, ServeEnd_Failed, ServeEnd_Overran, ServeEnd_Lost };

// Serves the child until its end or the deadline (the engine's start's, then from the script's start the script's
// limit); with the answer when it came in time. Failures were logged, except a child lost without its end.
ServeEnd Serve(QuilletChild *child, const RunLimits &limits, char **answer) {
    std::chrono::steady_clock::time_point deadline = limits.deadline;
    const uint64_t memoryCap = limits.cap;
    RunStep step = RunStep_Utilities;
    bool scriptStarted = false;
    for (;;) {
        const int64_t left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        MessageHead head{};
        std::string text;
        if (left <= 0 || !ReadMessage(child, static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)),
                                      memoryCap + kMessageSlack, &head, &text)) {
            if (std::chrono::steady_clock::now() < deadline)
                return ServeEnd_Lost;
            LogOverrun(step, scriptStarted);
            return ServeEnd_Overran;
        }
        switch (head.kind) {
        case Message_LogError:
            quillet_log_error("%s", text.c_str());
            break;
        case Message_LogDebug:
            quillet_log_debug("%s", text.c_str());
            break;
        case Message_Step:
            if (text.size() == 1 && static_cast<uint8_t>(text[0]) <= RunStep_Call)
                step = static_cast<RunStep>(text[0]);
            if (step != RunStep_Utilities && !scriptStarted) {
                scriptStarted = true;
                deadline = std::chrono::steady_clock::now() + limits.scriptLimit;
            }
            break;
        case Message_Ask:
            AnswerHost(child, text, static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX)));
            break;
        case Message_Answer:
            // The answer of a run that overran is never used.
            if (std::chrono::steady_clock::now() >= deadline) {
                LogOverrun(RunStep_Call, scriptStarted);
                return ServeEnd_Overran;
            }
            *answer = quillet_strndup(text.data(), text.size());
            return *answer != nullptr ? ServeEnd_Answered : ServeEnd_Failed;
        case Message_Failed:
            return ServeEnd_Failed;
        case Message_Overran:
            LogOverrun(step, scriptStarted);
            return ServeEnd_Overran;
        default:
            return ServeEnd_Lost;
        }
    }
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
    limits.scriptLimit = std::chrono::milliseconds(g_timeLimitMs.load());
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEngineStartLimitMs);
    limits.cap = g_memoryLimit.load();
    RunJob job;
    job.script = script;
    job.url = url;
    job.host = host;
    job.limits = &limits;
    QuilletChild *child = quillet_child_start(RunInChild, &job);
    if (child != nullptr) {
        const ServeEnd served = Serve(child, limits, &self->list);
        const QuilletChildEnd end = quillet_child_finish(&child, served == ServeEnd_Lost);
        if (served == ServeEnd_Lost)
            quillet_log_error("Script engine process ended without an answer (signal %d, exit code %d)", end.signal,
                              end.code);
    }
    free(host);
    return self->list != nullptr;
}

void quillet_execute_set_time_limit(uint32_t milliseconds) {
    g_timeLimitMs.store(milliseconds == 0 ? kDefaultTimeLimitMs : milliseconds);
}

void quillet_execute_set_memory_limit(uint64_t bytes) {
    g_memoryLimit.store(bytes == 0 ? kDefaultMemoryLimit : bytes);
}

void quillet_execute_set_engine_start_hook(void (*hook)()) {
    g_engineStartHook.store(hook);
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
