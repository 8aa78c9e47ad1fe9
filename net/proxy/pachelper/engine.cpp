// The PAC helper's engine. A script is compiled once, with the utility script and the host functions, into a heap of
// its own whose allocator keeps the memory cap; later evaluations only call its FindProxyForURL. The interrupt check
// ends a script's own loops at the evaluation's limit; a built-in call that runs long between two checks is ended by
// the library, which kills this process. Nothing is refused for time: the engine's own error path allocates, and a
// refusal outside a protected call would throw through the refusal again. Host functions and log lines pass to the
// library, so that name lookups and log lines happen in the program as they would without the helper.
#include "net/proxy/pachelper/engine.h"

#include "core/output.h"
#include "net/proxy/pacwire.h"

#include <duktape.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char kPacUtilities[] =
#include "net/proxy/pacutil.js.inc"
    ;

// The backstop ends a helper still running this long after its evaluation's limit: the library ends it first.
constexpr uint32_t kBackstopMarginMs = 30000;

// ---- The channel ----

bool SendMessage(PacMessageKind kind, const void *data, size_t length) {
    const std::string frame = PacMessage_Frame(kind, data, length);
    return PacEngine_Write(frame.data(), frame.size());
}

bool SendText(PacMessageKind kind, const std::string &text) {
    return SendMessage(kind, text.data(), text.size());
}

// A text for the library's log, each line cut to the bytes the library's writer masks before it cuts a line itself
// (OUTPUT_MASKED_KEPT), never inside a UTF-8 sequence, and closed with the note of how many bytes were left out, which
// the writer carries on into its own: a script's 8 MB error costs that much, not 8 MB copied, sent, read and
// formatted, and a secret the writer knows (this process knows none) is masked wherever it begins in what is shown.
// head: the first line's start, kept whole.
std::string LogText(std::string_view head, std::string_view text) {
    std::string out(head);
    size_t kept = std::min(head.size(), OUTPUT_MASKED_KEPT);
    for (size_t start = 0;;) {
        const size_t end = std::min(text.find('\n', start), text.size());
        size_t at = std::min(end, start + (OUTPUT_MASKED_KEPT - kept));
        if (at < end) {
            while (at > start && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
                --at;
            out.append(text.substr(start, at - start));
            out += "... [" + std::to_string(end - at) + " bytes left out]";
        } else {
            out.append(text.substr(start, end - start));
        }
        if (end == text.size())
            return out;
        out += '\n';
        start = end + 1;
        kept = 0;
    }
}

// A printf-style line for the library's log.
__attribute__((format(printf, 2, 3))) void SendLine(PacMessageKind kind, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *line = nullptr;
    const int length = vasprintf(&line, format, args);
    va_end(args);
    if (length >= 0)
        SendText(kind, LogText({}, std::string_view(line, static_cast<size_t>(length))));
    free(line);
}

// A line for the library's log: a head and the engine's value at the index as a string (whatever it is), cut before
// this side copies it.
void SendValue(duk_context *ctx, PacMessageKind kind, std::string_view head, duk_idx_t index) {
    duk_size_t length = 0;
    const char *text = duk_safe_to_lstring(ctx, index, &length);
    SendText(kind, LogText(head, std::string_view(text, length)));
}

// The next message, its text at most limit bytes; false when the channel ended or the message was too long.
bool ReadMessage(uint64_t limit, PacMessageHead *head, std::string *text) {
    if (!PacEngine_Read(head, sizeof *head) || head->length > limit)
        return false;
    text->resize(head->length);
    return head->length == 0 || PacEngine_Read(text->data(), text->size());
}

// ---- One script's engine ----

// What a script's engine may use: the allocator, the interrupt check and the host functions read it.
struct RunLimits {
    std::chrono::steady_clock::time_point deadline; // the engine's start's, then the evaluation's
    uint64_t used = 0;
    uint64_t cap = 0;
    bool expired = false;
};

struct Engine {
    uint64_t id = 0;
    RunLimits limits;
    duk_context *ctx = nullptr;

    Engine() = default;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    ~Engine() {
        if (ctx != nullptr)
            duk_destroy_heap(ctx);
    }
};

std::vector<std::unique_ptr<Engine>> g_engines;

// Each block carries its size in front, so that frees and reallocations keep the count exact.
union BlockHeader {
    size_t size;
    max_align_t align;
};

// Whether the evaluation's time is up; once it is, it stays up for the rest of the evaluation.
bool Expired(RunLimits *limits) {
    if (!limits->expired && std::chrono::steady_clock::now() >= limits->deadline)
        limits->expired = true;
    return limits->expired;
}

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

// Everything the engine does runs in a protected call, so an error that escapes is a fault of this module; it ends
// the helper, which the library reports.
void EngineFatal(void *, const char *message) {
    SendLine(PacMessage_LogError, "Script engine failure: %s", message != nullptr ? message : "");
    abort();
}

// ---- Host functions (answered by the library) ----

// Asks the library and pushes its answer: a text, or null for none (also for an empty text).
duk_ret_t AskLibrary(duk_context *ctx, PacHostQuestion question, const char *host) {
    std::string ask(1, static_cast<char>(question));
    if (host != nullptr)
        ask += host;
    PacMessageHead head{};
    std::string text;
    if (!SendText(PacMessage_Ask, ask) || !ReadMessage(LimitsOf(ctx)->cap, &head, &text))
        return DUK_RET_ERROR;
    if (head.kind != PacMessage_Text || text.empty())
        duk_push_null(ctx);
    else
        duk_push_lstring(ctx, text.data(), text.size());
    return 1;
}

// Functions taking one host name: exactly one string argument. None starts once the time is up, and the library's
// lookup waits no longer than the evaluation has left, so a loop of lookups that fail slowly ends with the limit.
// Errors are returned, not thrown, so that no engine error unwinds through this code.
duk_ret_t ResolveArgument(duk_context *ctx, PacHostQuestion question) {
    if (duk_get_top(ctx) != 1)
        return DUK_RET_RANGE_ERROR;
    if (!duk_is_string(ctx, 0))
        return DUK_RET_TYPE_ERROR;
    if (Expired(LimitsOf(ctx)))
        return DUK_RET_RANGE_ERROR;
    return AskLibrary(ctx, question, duk_get_string(ctx, 0));
}

duk_ret_t HostDnsResolve(duk_context *ctx) {
    return ResolveArgument(ctx, PacHostQuestion_Resolve);
}

duk_ret_t HostDnsResolveEx(duk_context *ctx) {
    return ResolveArgument(ctx, PacHostQuestion_ResolveEx);
}

duk_ret_t HostMyIpAddress(duk_context *ctx) {
    if (duk_get_top(ctx) != 0)
        return DUK_RET_RANGE_ERROR;
    return AskLibrary(ctx, PacHostQuestion_MyIp, nullptr);
}

duk_ret_t HostMyIpAddressEx(duk_context *ctx) {
    if (duk_get_top(ctx) != 0)
        return DUK_RET_RANGE_ERROR;
    return AskLibrary(ctx, PacHostQuestion_MyIpEx, nullptr);
}

duk_ret_t HostAlert(duk_context *ctx) {
    SendValue(ctx, PacMessage_LogDebug, "PAC alert: ", 0);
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

// ---- One evaluation ----

// How an evaluation ended; the library was told.
enum RunEnd { RunEnd_Answered, RunEnd_Failed, RunEnd_Overran };

// What the protected parts of an evaluation read and fill.
struct RunJob {
    Engine *engine = nullptr;
    const char *script = nullptr;
    std::chrono::milliseconds scriptLimit{0};
    const char *url = nullptr;
    const char *host = nullptr;
    bool compiled = false;
    bool answered = false;
    std::string answer;
};

void SendStep(PacRunStep step) {
    const uint8_t marker = step;
    SendMessage(PacMessage_Step, &marker, sizeof marker);
}

// Reports the failure of the value on the stack top; an overrun is reported as such, whatever the script caught.
void ReportException(duk_context *ctx, RunLimits *limits, PacRunStep step) {
    if (Expired(limits))
        return;
    if (step == PacRunStep_Call)
        SendLine(PacMessage_LogError, "%s", PAC_STEP_FAILURES[step]);
    SendValue(ctx, PacMessage_LogError, "EXCEPTION: ", -1);
    if (step != PacRunStep_Call)
        SendLine(PacMessage_LogError, "%s", PAC_STEP_FAILURES[step]);
}

// Compiles and runs a program text; false (with the failure reported) when it fails. The script's own time starts
// with it (and the library's once it hears of it, a little later).
bool RunProgram(duk_context *ctx, RunJob *job, PacRunStep step, const char *name, const char *text) {
    RunLimits *limits = &job->engine->limits;
    if (step == PacRunStep_Script)
        limits->deadline = std::chrono::steady_clock::now() + job->scriptLimit;
    SendStep(step);
    duk_push_string(ctx, name);
    if (duk_pcompile_lstring_filename(ctx, 0, text, strlen(text)) != 0 || duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
        ReportException(ctx, limits, step);
        duk_pop(ctx);
        return false;
    }
    duk_pop(ctx);
    return true;
}

// The engine's start and the script's top level, inside one protected call: a refused allocation anywhere (the cap)
// fails the evaluation, never the helper.
duk_ret_t Compile(duk_context *ctx, void *udata) {
    auto *job = static_cast<RunJob *>(udata);
    for (const HostFunction &entry : kHostFunctions) {
        duk_push_c_function(ctx, entry.function, DUK_VARARGS);
        duk_put_global_string(ctx, entry.name);
    }
    job->compiled = RunProgram(ctx, job, PacRunStep_Utilities, "pacutil", kPacUtilities) &&
                    RunProgram(ctx, job, PacRunStep_Script, "pac", job->script);
    return 0;
}

// Calls FindProxyForURL(url, host) inside a protected call; the answer is kept in the job, a failure reported.
duk_ret_t Call(duk_context *ctx, void *udata) {
    auto *job = static_cast<RunJob *>(udata);
    RunLimits *limits = &job->engine->limits;
    // The library starts a kept script's time as it asks; a new one's when it hears that its top level ran.
    if (job->compiled)
        SendStep(PacRunStep_Call);
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
        SendLine(PacMessage_LogError, "%s", PAC_STEP_FAILURES[PacRunStep_Call]);
        SendLine(PacMessage_LogError, "EXCEPTION: FindProxyForURL is not a function");
        duk_pop(ctx);
        return 0;
    }
    duk_push_string(ctx, job->url);
    duk_push_string(ctx, job->host);
    if (duk_pcall(ctx, 2) != DUK_EXEC_SUCCESS) {
        ReportException(ctx, limits, PacRunStep_Call);
    } else if (duk_is_string(ctx, -1)) {
        duk_size_t length = 0;
        const char *text = duk_get_lstring(ctx, -1, &length);
        job->answer.assign(text, length);
        job->answered = true;
    } else {
        SendLine(PacMessage_LogError, "Invalid result type returned from script (%d)",
                 static_cast<int>(duk_get_type(ctx, -1)));
    }
    duk_pop(ctx);
    return 0;
}

// Runs one protected part; false when an error escaped it (reported unless the time is up).
bool Protected(Engine *engine, duk_safe_call_function part, RunJob *job) {
    if (duk_safe_call(engine->ctx, part, job, 0, 1) == DUK_EXEC_SUCCESS) {
        duk_pop(engine->ctx);
        return true;
    }
    if (!Expired(&engine->limits))
        SendValue(engine->ctx, PacMessage_LogError, "EXCEPTION: ", -1);
    duk_pop(engine->ctx);
    return false;
}

// A new engine for the script with the utility script, the host functions and the script's top level run; null
// (the evaluation's end told) when that fails.
std::unique_ptr<Engine> NewEngine(const PacEvaluateHead &ask, const std::string &script, RunJob *job, RunEnd *end) {
    if (ask.startDelayMs > 0)
        PacEngine_Sleep(ask.startDelayMs);
    auto engine = std::make_unique<Engine>();
    engine->id = ask.scriptId;
    engine->limits.cap = ask.memoryCap;
    engine->limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PAC_ENGINE_START_LIMIT_MS);
    engine->ctx = duk_create_heap(LimitedAlloc, LimitedRealloc, LimitedFree, &engine->limits, EngineFatal);
    if (engine->ctx == nullptr) {
        SendLine(PacMessage_LogError, "Failed to create script engine");
        *end = RunEnd_Failed;
        return nullptr;
    }
    job->engine = engine.get();
    job->script = script.c_str();
    if (Protected(engine.get(), Compile, job) && job->compiled)
        return engine;
    *end = Expired(&engine->limits) ? RunEnd_Overran : RunEnd_Failed;
    return nullptr;
}

// The kept engine of the script, made the most recently used; null when it is not kept.
Engine *FindEngine(uint64_t id) {
    auto at = std::find_if(g_engines.begin(), g_engines.end(), [id](const auto &engine) { return engine->id == id; });
    if (at == g_engines.end())
        return nullptr;
    std::rotate(g_engines.begin(), at, at + 1);
    return g_engines.front().get();
}

void KeepEngine(std::unique_ptr<Engine> engine) {
    g_engines.insert(g_engines.begin(), std::move(engine));
    if (g_engines.size() > PAC_KEPT_SCRIPTS)
        g_engines.pop_back();
}

void DropEngine(Engine *engine) {
    std::erase_if(g_engines, [engine](const auto &kept) { return kept.get() == engine; });
}

// Reads the script the library sends for the id; false when the channel broke or sent something else.
bool ReadScript(uint64_t id, std::string *script) {
    PacMessageHead head{};
    std::string text;
    uint64_t sentId = 0;
    if (!ReadMessage(PAC_MAX_SCRIPT + sizeof sentId, &head, &text) || head.kind != PacMessage_Script ||
        text.size() < sizeof sentId)
        return false;
    memcpy(&sentId, text.data(), sizeof sentId);
    if (sentId != id)
        return false;
    script->assign(text, sizeof sentId);
    return true;
}

// One evaluation, its end sent; false when the channel broke.
bool Evaluate(const PacEvaluateHead &ask, const std::string &url, const std::string &host) {
    std::string script;
    if (ask.scriptFollows != 0 && !ReadScript(ask.scriptId, &script))
        return false;
    Engine *engine = FindEngine(ask.scriptId);
    if (engine == nullptr && ask.scriptFollows == 0 &&
        (!SendMessage(PacMessage_NeedScript, nullptr, 0) || !ReadScript(ask.scriptId, &script)))
        return false;
    PacEngine_ArmBackstop(PAC_ENGINE_START_LIMIT_MS + ask.startDelayMs + ask.timeLimitMs + kBackstopMarginMs);
    RunJob job;
    job.scriptLimit = std::chrono::milliseconds(ask.timeLimitMs);
    job.url = url.c_str();
    job.host = host.c_str();
    RunEnd end = RunEnd_Failed;
    if (engine == nullptr) {
        std::unique_ptr<Engine> made = NewEngine(ask, script, &job, &end);
        if (made != nullptr) {
            engine = made.get();
            KeepEngine(std::move(made));
        }
    } else {
        // A kept script's limit starts with its call.
        engine->limits.expired = false;
        engine->limits.deadline = std::chrono::steady_clock::now() + job.scriptLimit;
        job.engine = engine;
    }
    if (engine != nullptr) {
        Protected(engine, Call, &job);
        // A script that overran may still answer: it caught what its end threw and returned before the next check.
        end = Expired(&engine->limits) ? RunEnd_Overran : job.answered ? RunEnd_Answered : RunEnd_Failed;
        // A script that failed or overran may have left its engine anywhere: the next evaluation starts afresh.
        if (end != RunEnd_Answered)
            DropEngine(engine);
    }
    PacEngine_ArmBackstop(0);
    switch (end) {
    case RunEnd_Answered:
        return SendText(PacMessage_Answer, job.answer);
    case RunEnd_Overran:
        return SendMessage(PacMessage_Overran, nullptr, 0);
    case RunEnd_Failed:
        break;
    }
    return SendMessage(PacMessage_Failed, nullptr, 0);
}

} // namespace

// The engine's interrupt check, called every thousand instructions or so: true ends the running code with an error
// that no catch in the script can keep.
extern "C" int quillet_duktape_timeout_check(void *udata) {
    auto *limits = static_cast<RunLimits *>(udata);
    return limits != nullptr && Expired(limits) ? 1 : 0;
}

int PacEngine_Serve() {
    for (;;) {
        PacMessageHead head{};
        std::string body;
        if (!ReadMessage(PAC_MAX_EVALUATION, &head, &body))
            break;
        PacEvaluateHead ask{};
        if (head.kind != PacMessage_Evaluate || body.size() < sizeof ask)
            return 2;
        memcpy(&ask, body.data(), sizeof ask);
        if (static_cast<uint64_t>(ask.urlLength) + ask.hostLength != body.size() - sizeof ask)
            return 2;
        const std::string url = body.substr(sizeof ask, ask.urlLength);
        const std::string host = body.substr(sizeof ask + ask.urlLength, ask.hostLength);
        if (!Evaluate(ask, url, host))
            break;
    }
    g_engines.clear();
    return 0;
}
