// Credential challenges: the requester's side, which every process can use, and the broker of the main process,
// which queues requests, remembers answers per filter, host and realm, and keeps one prompt at a time in front of the
// user.
#include "net/challenge.h"

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"

namespace {

constexpr uint32_t CHALLENGE_RESPONSE_TAG = 0xfddf4f14;
constexpr size_t TARGET_SIZE = 36; // at most 35 characters

struct DictionaryRelease {
    void operator()(Dictionary *dict) const { Dictionary_Release(&dict); }
};
using DictionaryHolder = std::unique_ptr<Dictionary, DictionaryRelease>;

struct ChallengeRequestEntry {
    DictionaryHolder request;
    char target[TARGET_SIZE];
};

struct ChallengeResponseEntry {
    uint32_t tag = CHALLENGE_RESPONSE_TAG;
    DictionaryHolder response;
    int32_t attempt = 0;
};

struct ChallengeBroker {
    std::recursive_mutex lock;
    std::list<ChallengeRequestEntry> requests;
    std::list<ChallengeResponseEntry> responses;
    bool worker = false;
    bool promptOutstanding = false;
    std::atomic<bool> initialized{false};
};

ChallengeBroker g_challenge;

// Whether the stored Dictionary answers the other one.
typedef bool (*ChallengeMatcher)(Dictionary *stored, Dictionary *other);

bool SameText(Dictionary *a, Dictionary *b, const char *key) {
    const char *left = nullptr, *right = nullptr;
    return Dictionary_GetStringByKey(a, key, &left) && Dictionary_GetStringByKey(b, key, &right) &&
           strcmp(left, right) == 0;
}

bool MatchWeb(Dictionary *stored, Dictionary *other) {
    int32_t left = 0, right = 0;
    return SameText(stored, other, CHALLENGE_KEY_FILTER) && SameText(stored, other, CHALLENGE_KEY_HOST) &&
           SameText(stored, other, CHALLENGE_KEY_REALM) &&
           Dictionary_GetInt32ByKey(stored, CHALLENGE_KEY_TYPE, &left) &&
           Dictionary_GetInt32ByKey(other, CHALLENGE_KEY_TYPE, &right) && left == right;
}

// A content store's password depends on the store alone.
bool MatchStorage(Dictionary *stored, Dictionary *other) {
    return SameText(stored, other, CHALLENGE_KEY_FILTER) && SameText(stored, other, CHALLENGE_KEY_HOST);
}

const struct {
    const char *filter;
    ChallengeMatcher matcher;
} MatcherTable[] = {
    {CHALLENGE_FILTER_WEB_SERVER, MatchWeb},
    {CHALLENGE_FILTER_WEB_PROXY, MatchWeb},
    {CHALLENGE_FILTER_STORAGE_DECRYPT, MatchStorage},
};

// The matcher of the Dictionary's "filter"; null (with the reason in `problem`) when it has none or an unknown one.
ChallengeMatcher FindMatcher(Dictionary *dict, const char **filter) {
    *filter = nullptr;
    if (dict == nullptr || !Dictionary_GetStringByKey(dict, CHALLENGE_KEY_FILTER, filter))
        return nullptr;
    for (const auto &row : MatcherTable) {
        if (Str_EqualNoCase(row.filter, *filter))
            return row.matcher;
    }
    return nullptr;
}

// The matcher of a Dictionary from the program's own requesters, which always name a known filter.
ChallengeMatcher GetMatcher(Dictionary *dict) {
    const char *filter = nullptr;
    ChallengeMatcher matcher = FindMatcher(dict, &filter);
    if (filter == nullptr)
        FATAL("Dictionary missing filter key");
    if (matcher == nullptr)
        FATAL("Unknown filter value (%s)", filter);
    return matcher;
}

// The first remembered answer to the Dictionary; the lock is held.
ChallengeResponseEntry *FindResponse(Dictionary *dict, ChallengeMatcher matcher) {
    for (ChallengeResponseEntry &entry : g_challenge.responses) {
        if (matcher(entry.response.get(), dict))
            return &entry;
    }
    return nullptr;
}

std::string TextOf(Dictionary *dict, const char *key) {
    const char *text = nullptr;
    return Dictionary_GetStringByKey(dict, key, &text) ? text : "";
}

Dictionary *CopyOf(Dictionary *dict) {
    Dictionary *copy = Dictionary_Create();
    if (dict != nullptr)
        Dictionary_Merge(copy, dict, DictionaryMerge_Overwrite);
    return copy;
}

// Answers every queued request the stored answer matches, oldest first, and forgets those requests. The lock is
// held; the requests leave the queue before any is told, so that an observer may queue or answer again.
void DeliverResponse(Dictionary *stored) {
    std::list<ChallengeRequestEntry> answered;
    for (auto entry = g_challenge.requests.begin(); entry != g_challenge.requests.end();) {
        auto next = std::next(entry);
        if (GetMatcher(entry->request.get())(entry->request.get(), stored))
            answered.splice(answered.end(), g_challenge.requests, entry);
        entry = next;
    }
    DictionaryHolder hold(Dictionary_AddRef(stored));
    for (ChallengeRequestEntry &entry : answered)
        NotificationCenter_Fire(CHALLENGE_SENDER, CHALLENGE_RESPONSE, entry.target, stored);
}

// Puts the oldest queued request in front of the user unless a prompt is already there; the lock is held. The
// prompt carries no password: pages and logs never see one.
void ShowNextPrompt() {
    if (g_challenge.promptOutstanding || g_challenge.requests.empty())
        return;
    // Nothing shows prompts (no window, or a page that takes no credentials): every waiting request is answered
    // cancelled now rather than waiting for an answer that cannot come.
    if (!NotificationCenter_HasObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_REQUEST,
                                        g_challenge.requests.front().target)) {
        std::list<ChallengeRequestEntry> waiting;
        waiting.splice(waiting.end(), g_challenge.requests);
        for (ChallengeRequestEntry &entry : waiting) {
            Dictionary *answer = CopyOf(entry.request.get());
            while (Dictionary_RemoveKey(answer, CHALLENGE_KEY_PASSWORD)) {
            }
            Dictionary_SetBooleanByKey(answer, CHALLENGE_KEY_CANCEL, true);
            LOG_WARNING("Challenge - no prompt can answer the credential request; cancelled");
            NotificationCenter_Fire(CHALLENGE_SENDER, CHALLENGE_RESPONSE, entry.target, answer);
            Dictionary_Release(&answer);
        }
        return;
    }
    g_challenge.promptOutstanding = true;
    ChallengeRequestEntry &oldest = g_challenge.requests.front();
    Dictionary *request = oldest.request.get();
    ChallengeResponseEntry *stored = FindResponse(request, GetMatcher(request));
    Dictionary_SetInt64ByKey(request, CHALLENGE_KEY_ATTEMPT, stored != nullptr ? stored->attempt : 0);
    Dictionary *prompt = CopyOf(request);
    while (Dictionary_RemoveKey(prompt, CHALLENGE_KEY_PASSWORD)) {
    }
    NotificationCenter_FireAfterDelay(CHALLENGE_SENDER, CHALLENGE_PROMPT_REQUEST, oldest.target, 0, prompt);
    Dictionary_Release(&prompt);
}

bool OnRequest(void *, const char *, const char *, const char *target, Dictionary *info) {
    CHECK_ASSERT(g_challenge.initialized, "Challenge not initialized");
    ChallengeMatcher matcher = GetMatcher(info);
    std::lock_guard guard(g_challenge.lock);
    ChallengeRequestEntry &entry = g_challenge.requests.emplace_back();
    entry.request.reset(CopyOf(info));
    Str_Copy(entry.target, target != nullptr ? target : "", sizeof entry.target);

    // A requester that has not tried the remembered credentials gets them at once; one that tried them (it sends
    // them back, or says its last try failed) is prompted.
    ChallengeResponseEntry *stored = FindResponse(info, matcher);
    bool invalid = false, failed = false;
    if (stored != nullptr) {
        Dictionary *response = stored->response.get();
        Dictionary_GetBooleanByKey(response, CHALLENGE_KEY_INVALID, &invalid);
        Dictionary_GetBooleanByKey(info, CHALLENGE_KEY_FAILED, &failed);
        const bool tried = TextOf(response, CHALLENGE_KEY_USERNAME) == TextOf(info, CHALLENGE_KEY_USERNAME) &&
                           TextOf(response, CHALLENGE_KEY_PASSWORD) == TextOf(info, CHALLENGE_KEY_PASSWORD);
        if (!invalid && !failed && !tried)
            DeliverResponse(response);
    }
    ShowNextPrompt();
    return true;
}

bool OnPromptResponse(void *, const char *, const char *, const char *, Dictionary *info) {
    CHECK_ASSERT(g_challenge.initialized, "Challenge not initialized");
    CHECK_ASSERT(!g_challenge.worker, "Response called in worker environment");
    // The answer comes from page script: one that names no known filter is dropped, never fatal.
    const char *filter = nullptr;
    ChallengeMatcher matcher = FindMatcher(info, &filter);
    if (matcher == nullptr) {
        if (filter == nullptr)
            LOG_WARNING("Challenge prompt response without filter dropped");
        else
            LOG_WARNING("Challenge prompt response with unknown filter dropped (%s)", filter);
        return true;
    }
    bool cancel = false;
    Dictionary_GetBooleanByKey(info, CHALLENGE_KEY_CANCEL, &cancel);

    std::lock_guard guard(g_challenge.lock);
    g_challenge.promptOutstanding = false;
    ChallengeResponseEntry *stored = FindResponse(info, matcher);
    if (stored == nullptr) {
        stored = &g_challenge.responses.emplace_back();
        stored->response.reset(CopyOf(info));
    } else {
        Dictionary_Sync(stored->response.get(), info, nullptr, nullptr);
        Dictionary_RemoveKey(stored->response.get(), CHALLENGE_KEY_INVALID);
    }
    Dictionary *response = stored->response.get();
    Dictionary_RemoveKey(response, CHALLENGE_KEY_IS_REMOTE);
    stored->attempt++;
    DictionaryHolder hold(Dictionary_AddRef(response));
    DeliverResponse(response);
    // A cancelled prompt answers the waiting requests but leaves nothing to reuse.
    if (cancel) {
        g_challenge.responses.remove_if(
            [response](const ChallengeResponseEntry &entry) { return entry.response.get() == response; });
    }
    ShowNextPrompt();
    return true;
}

} // namespace

bool Challenge_Request(Dictionary *request, const char *targetId) {
    CHECK_POINTER(request);
    CHECK_POINTER(targetId);
    return NotificationCenter_FireAfterDelay(CHALLENGE_SENDER, CHALLENGE_REQUEST, targetId, 0, request);
}

bool Challenge_Init(bool worker) {
    CHECK_ASSERT(!g_challenge.initialized, "Challenge already initialized");
    {
        std::lock_guard guard(g_challenge.lock);
        g_challenge.promptOutstanding = false;
        g_challenge.worker = worker;
    }
    g_challenge.initialized = true;
    if (!worker) {
        NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, nullptr, OnRequest);
        NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_RESPONSE, nullptr, OnPromptResponse);
    }
    return true;
}

bool Challenge_Shutdown() {
    CHECK_ASSERT(g_challenge.initialized, "Challenge not initialized");
    if (!g_challenge.worker) {
        NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, nullptr, OnRequest);
        NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_RESPONSE, nullptr, OnPromptResponse);
    }
    std::lock_guard guard(g_challenge.lock);
    g_challenge.requests.clear();
    g_challenge.responses.clear();
    g_challenge.promptOutstanding = false;
    g_challenge.initialized = false;
    return true;
}

bool Challenge_InvalidateResponse(Dictionary *request) {
    CHECK_POINTER(request);
    ChallengeMatcher matcher = GetMatcher(request);
    // The prompt showing, if any, stays the only one: only its answer (or shutdown) lets the next one out.
    std::lock_guard guard(g_challenge.lock);
    ChallengeResponseEntry *stored = FindResponse(request, matcher);
    if (stored == nullptr)
        return false;
    Dictionary_SetBooleanByKey(stored->response.get(), CHALLENGE_KEY_INVALID, true);
    return true;
}

bool Challenge_GetLastResponse(const char *filter, Dictionary *out) {
    CHECK_POINTER(filter);
    CHECK_POINTER(out);
    CHECK_ASSERT(!g_challenge.worker, "Unable to find last response in worker process");
    std::lock_guard guard(g_challenge.lock);
    for (auto entry = g_challenge.responses.rbegin(); entry != g_challenge.responses.rend(); ++entry) {
        const char *text = nullptr;
        if (Dictionary_GetStringByKey(entry->response.get(), CHALLENGE_KEY_FILTER, &text) &&
            strcmp(text, filter) == 0) {
            Dictionary_Merge(out, entry->response.get(), DictionaryMerge_Overwrite);
            return true;
        }
    }
    return false;
}
