// HTTP authentication questions of CEF pages: a map of waiting engine callbacks by question id, shared by the
// engine's IO thread that asks and the main thread that answers and shuts down, and therefore locked.
#include "browser/cef/authcredentials.h"

#include "browser/cef/cefruntime.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "net/challenge.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr size_t kIdSize = 33; // 32 hexadecimal digits and the terminator

// The lock guards the pointer as well as the map: the first question creates the map and the
// shutdown takes it away whole.
struct PendingQuestions {
    std::mutex lock;
    std::unique_ptr<std::map<std::string, cef_auth_callback_t *>> callbacks; // one reference each; null when none
};

PendingQuestions &Pending() {
    static PendingQuestions pending;
    return pending;
}

// Takes the callback waiting for the id out of the map; null when it is not waiting.
cef_auth_callback_t *TakeCallback(const char *id) {
    // Finding and erasing under one lock gives the callback to a single caller, so an answer and
    // the shutdown cannot both complete it. The map's reference passes to that caller, who must
    // release it.
    PendingQuestions &pending = Pending();
    std::lock_guard guard(pending.lock);
    if (!pending.callbacks)
        return nullptr;
    auto found = pending.callbacks->find(id);
    if (found == pending.callbacks->end())
        return nullptr;
    cef_auth_callback_t *callback = found->second;
    pending.callbacks->erase(found);
    return callback;
}

} // namespace

bool AuthCredentials_Request(bool isProxy, const char *host, int32_t port, const char *realm,
                             cef_auth_callback_t *callback) {
    CHECK_POINTER(callback);
    CHECK_ASSERT(CefApi_Get()->cef_currently_on(TID_IO), "Must be called on the IO thread");

    Dictionary *question = Dictionary_Create();
    Dictionary_SetStringByKey(question, CHALLENGE_KEY_FILTER,
                              isProxy ? CHALLENGE_FILTER_WEB_PROXY : CHALLENGE_FILTER_WEB_SERVER);
    Dictionary_SetInt64ByKey(question, CHALLENGE_KEY_TYPE, isProxy ? 1 : 0);
    // A missing host still gives a text, so port 8080 alone becomes ":8080".
    Dictionary_SetStringFormatByKey(question, CHALLENGE_KEY_HOST, "%s:%d", host != nullptr ? host : "", port);
    Dictionary_SetStringByKey(question, CHALLENGE_KEY_REALM, realm != nullptr ? realm : "");

    char id[kIdSize];
    Str_NewUuidInto(id, sizeof id);
    // The reference is taken before the map shows the callback to other threads, which may release
    // it from then on.
    CefRef_Add(callback);
    {
        PendingQuestions &pending = Pending();
        std::lock_guard guard(pending.lock);
        if (!pending.callbacks)
            pending.callbacks = std::make_unique<std::map<std::string, cef_auth_callback_t *>>();
        pending.callbacks->emplace(id, callback);
    }
    // The map entry and the observer are both in place before the question goes out, so even an
    // immediate answer finds them. The lock is already free here, so an answer on this same thread
    // can take it.
    NotificationCenter_AddInstanceObserver(CHALLENGE_SENDER, CHALLENGE_RESPONSE, id, nullptr,
                                           AuthCredentials_OnResponse);
    Challenge_Request(question, id);
    Dictionary_Release(&question);
    return true;
}

bool AuthCredentials_OnResponse(void *, const char *, const char *, const char *target, Dictionary *info) {
    CHECK_POINTER(target);
    // Each question is answered once, so its observer goes first, even when the callback is no
    // longer waiting.
    NotificationCenter_RemoveInstanceObserver(CHALLENGE_SENDER, CHALLENGE_RESPONSE, target, nullptr,
                                              AuthCredentials_OnResponse);
    cef_auth_callback_t *callback = TakeCallback(target);
    if (callback == nullptr)
        return true;
    bool cancel = false;
    const char *username = nullptr, *password = nullptr;
    if (info != nullptr) {
        Dictionary_GetBooleanByKey(info, CHALLENGE_KEY_CANCEL, &cancel);
        Dictionary_GetStringByKey(info, CHALLENGE_KEY_USERNAME, &username);
        Dictionary_GetStringByKey(info, CHALLENGE_KEY_PASSWORD, &password);
    }
    // A null info ends here too, since both texts stay null. An empty password is not a missing
    // one and is passed on.
    if (cancel || username == nullptr || password == nullptr) {
        callback->cancel(callback);
    } else {
        CefString user(username), secret(password);
        callback->cont(callback, user.Get(), secret.Get());
    }
    // Drops the reference that came out of the map, after the engine has been told the outcome.
    CefRef_Release(callback);
    return true;
}

bool AuthCredentials_CancelAll() {
    std::unique_ptr<std::map<std::string, cef_auth_callback_t *>> callbacks;
    {
        PendingQuestions &pending = Pending();
        std::lock_guard guard(pending.lock);
        // Moving the map out under the lock leaves null behind, so a late answer finds nothing.
        // The callbacks then run without the lock, and one that comes back into this module cannot
        // deadlock. A later question would start a new map.
        callbacks = std::move(pending.callbacks);
    }
    if (!callbacks)
        return true;
    for (auto &[id, callback] : *callbacks) {
        NotificationCenter_RemoveInstanceObserver(CHALLENGE_SENDER, CHALLENGE_RESPONSE, id.c_str(), nullptr,
                                                  AuthCredentials_OnResponse);
        callback->cancel(callback);
        CefRef_Release(callback);
    }
    return true;
}
