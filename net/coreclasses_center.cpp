// The script classes XJQ.NotificationCenter (page observers, fires and page references of objects), XJQ.WebGet (the
// web client's URL macros and redirect rules) and XJQ.Analytics (page events and the analytics client's settings).
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "net/analytics.h"
#include "net/coreclasses_internal.h"
#include "net/webget.h"

#include <iterator>
#include <string>

namespace {

// The senders the system's own parts fire or observe under. Native observers act on these (prompt answers, shutdown,
// restart, repository and workflow steps), so a page fires under them only what kPageFires names.
constexpr const char *kSystemSenders[] = {
    "Challenge",
    "Config",
    "DirectorySize",
    "Download",
    "HashFile",
    "HttpRequest",
    "Interop",
    "Launch",
    "MSInstaller",
    "NotificationCenter",
    "NotificationEndPoint",
    "Pipe",
    "Process",
    "Progress",
    "Queue",
    "Repository",
    "SkinApp",
    "SkinFileExtract",
    "SkinWindow",
    "Sleep",
    "Task",
    "TextFileReader",
    "WebGet",
    "WebGetConnection",
    "Workflow",
    "WorkflowApp",
    "WorkflowEvent",
    "WorkflowManager",
    "WorkflowRun",
};

// What the user interface asks of the system's parts.
constexpr const char *kPageFires[][2] = {
    {"Task", "Pause"},    {"Task", "Resume"},          {"Task", "Skip"},
    {"Task", "Retry"},    {"Download", "Pause"},       {"Download", "Resume"},
    {"Download", "Skip"}, {"Progress", "TogglePause"}, {"Challenge", "PromptResponse"},
};

// The page's fire, marked as the page's, or false (logged) for a notification that is not the page's to fire.
bool PageFire(const ScriptCall &c, const char *sender, const char *notification, const char *target, Dictionary *info,
              uint32_t delayMs, bool delayed) {
    // The test comes first, so a refused notification leaves info unmarked and reaches neither
    // fire call. The comparison ignores case, so "task" "pause" passes just as "Task" "Pause"
    // does.
    if (!NotificationCenter_PageMayFire(sender, notification)) {
        LOG_WARNING("NotificationCenter - A page may not fire %s.%s - %s (%s.%s)", sender, notification, target,
                    c.logName, c.method);
        // A refusal is a result the page receives, so it goes through c.Return. A plain false
        // would mean a bad call, and ScriptClass_Dispatch would then clear the response.
        return c.Return(false);
    }
    // Set ahead of the branch so that immediate and delayed fires both carry the mark. A page that
    // sends fromPage as false still has it go out as true.
    Dictionary_SetBooleanByKey(info, NOTIFICATION_FROM_PAGE_KEY, true);
    // The flag, not the delay, picks the path: fireAfterDelay with a delay of 0 still goes through
    // the delayed call, and fire passes a delay of 0 that is never used.
    if (delayed)
        return c.Return(NotificationCenter_FireAfterDelay(sender, notification, target, delayMs, info));
    return c.Return(NotificationCenter_Fire(sender, notification, target, info));
}

// The address every observer method starts with: sender type, notification and, for instance observers, the target.
bool ReadObserver(const ScriptCall &c, bool withSender, const char **type, const char **notification,
                  const char **sender, const char **callbackId) {
    // Reading stops at the first argument that fails, which leaves the later outputs as the caller
    // set them; callers must return at once on false and use none of them.
    if (!c.Text("type", type) || !c.Text("notification", notification))
        return false;
    // Callers that pass withSender as false also pass a null sender pointer, so this test has to
    // come before the read.
    if (withSender && !c.Text("sender", sender))
        return false;
    // A null callbackId means the method takes none, as with the two fires; the request is then
    // accepted without that argument.
    return callbackId == nullptr || c.Text("callbackId", callbackId);
}

// Entries must stay in ascending hash order, because ScriptClass_Dispatch finds them with a binary
// search. A hash of 0x60000000, for instance, lands on fireAfterDelay (0x9936d42f), differs from
// it and falls through to the search by name. An entry out of place could be missed by its own
// hash.
const ScriptMethodEntry kNotificationCenterMethods[] = {
    {"addObserver", 0x2465756e,
     [](const ScriptCall &c) {
         const char *type = nullptr, *notification = nullptr, *callbackId = nullptr;
         if (!ReadObserver(c, false, &type, &notification, nullptr, &callbackId))
             return false;
         return c.Return(NotificationCenter_AddInteropObserverGlobal(type, notification, callbackId));
     }},
    {"releaseInteropReference", 0x534c5815,
     [](const ScriptCall &c) { return TextMethod<NotificationCenter_ReleaseInterop>(c, "instanceId"); }},
    {"removeObserver", 0x562fa096,
     [](const ScriptCall &c) {
         const char *type = nullptr, *notification = nullptr, *callbackId = nullptr;
         // Needs the same three arguments as addObserver, so a page has to keep the callback id it
         // registered with in order to remove the observer.
         if (!ReadObserver(c, false, &type, &notification, nullptr, &callbackId))
             return false;
         return c.Return(NotificationCenter_RemoveInteropObserverGlobal(type, notification, callbackId));
     }},
    {"removeInstanceObserver", 0x580d3f03,
     [](const ScriptCall &c) {
         const char *type = nullptr, *notification = nullptr, *sender = nullptr, *callbackId = nullptr;
         if (!ReadObserver(c, true, &type, &notification, &sender, &callbackId))
             return false;
         return c.Return(NotificationCenter_RemoveInteropObserver(type, notification, sender, callbackId));
     }},
    {"fire", 0x58de09cf,
     [](const ScriptCall &c) {
         const char *type = nullptr, *notification = nullptr, *sender = nullptr;
         Dictionary *info = nullptr;
         if (!ReadObserver(c, true, &type, &notification, &sender, nullptr) || !c.Json("info", &info))
             return false;
         // The page's words shift meaning here: its "type" is the notification's sender name, the
         // one checked against the system senders, while its "sender" is the target id.
         return PageFire(c, type, notification, sender, info, 0, false);
     }},
    {"fireAfterDelay", 0x9936d42f,
     [](const ScriptCall &c) {
         const char *type = nullptr, *notification = nullptr, *sender = nullptr;
         int32_t delay = 0;
         Dictionary *info = nullptr;
         // info is required even when the page has nothing to tell, since PageFire writes its mark
         // into that dictionary.
         if (!ReadObserver(c, true, &type, &notification, &sender, nullptr) || !c.Int32("delay", &delay) ||
             !c.Json("info", &info))
             return false;
         // Negative delays become 0 before the cast. Without this, -1 would turn into 4294967295
         // ms, a wait of about 49 days; 250 stays 250.
         const uint32_t delayMs = delay > 0 ? static_cast<uint32_t>(delay) : 0;
         return PageFire(c, type, notification, sender, info, delayMs, true);
     }},
    {"retainInteropReference", 0x9bef5c22,
     [](const ScriptCall &c) { return TextMethod<NotificationCenter_RetainInterop>(c, "instanceId"); }},
    {"addInstanceObserver", 0xa0a986bb,
     [](const ScriptCall &c) {
         const char *type = nullptr, *notification = nullptr, *sender = nullptr, *callbackId = nullptr;
         if (!ReadObserver(c, true, &type, &notification, &sender, &callbackId))
             return false;
         return c.Return(NotificationCenter_AddInteropObserver(type, notification, sender, callbackId));
     }},
};

// In ascending hash order for the binary search, like the table above. The entries don't test
// whether the web settings are running, because WebGet_Dispatch does so before it looks up a
// method.
const ScriptMethodEntry kWebGetMethods[] = {
    {"redirectAddMacro", 0x077907eb,
     [](const ScriptCall &c) { return TwoTextMethod<WebGet_SetMacro>(c, "key", "value"); }},
    {"redirectAdd", 0x173b777a,
     [](const ScriptCall &c) {
         const char *name = nullptr, *pattern = nullptr, *replacement = nullptr;
         int32_t flags = 0, compileOptions = 0, subOptions = 0;
         bool isMutable = false;
         // All seven arguments must be read before the rule is added, so an incomplete call adds
         // nothing. The initial zeros and false are not defaults for arguments left out.
         if (!c.Text("name", &name) || !c.Int32("flags", &flags) || !c.Flag("mutable", &isMutable) ||
             !c.Text("pattern", &pattern) || !c.Text("replacement", &replacement) ||
             !c.Int32("compileOptions", &compileOptions) || !c.Int32("subOptions", &subOptions))
             return false;
         // Option words are bit sets: a page's negative number stands for the same 32 bits.
         return c.Return(WebGet_AddRedirectRule(name, flags, isMutable, pattern, replacement,
                                                static_cast<uint32_t>(compileOptions),
                                                static_cast<uint32_t>(subOptions)));
     }},
    {"redirectClearAll", 0x8df35bcb, PlainMethod<WebGet_ClearRedirectsAndMacros>},
    {"redirectRemove", 0xb54ee323, [](const ScriptCall &c) { return TextMethod<WebGet_RemoveRedirect>(c, "name"); }},
    {"redirect", 0xc30c9e2b,
     [](const ScriptCall &c) {
         int32_t flags = 0;
         const char *url = nullptr;
         if (!c.Int32("flags", &flags) || !c.Text("url", &url))
             return false;
         return c.ReturnText(WebGet_RedirectUrl(flags, url));
     }},
    {"redirectRemoveMacro", 0xce53a872, [](const ScriptCall &c) { return TextMethod<WebGet_RemoveMacro>(c, "key"); }},
};

// Also kept in ascending hash order; a new method goes where its hash falls, not at the end.
const ScriptMethodEntry kAnalyticsMethods[] = {
    {"extend", 0x3bb9492c,
     [](const ScriptCall &c) {
         Dictionary *info = nullptr;
         // The && keeps the service from being called with a null info: when the read fails,
         // c.Return and its argument are not evaluated.
         return c.Json("info", &info) && c.Return(Analytics_AddProperties(info));
     }},
    {"getSessionId", 0xa4967f8b, PlainMethod<Analytics_GetSessionId>},
    {"setEnabled", 0xc232500a,
     [](const ScriptCall &c) {
         bool enabled = false;
         return c.Flag("enabled", &enabled) && c.Return(Analytics_SetEnabled(enabled));
     }},
    {"sendEvent", 0xc38ded2b,
     [](const ScriptCall &c) {
         const char *name = nullptr;
         Dictionary *info = nullptr;
         if (!c.Text("eventName", &name) || !c.Json("info", &info))
             return false;
         return c.Return(Analytics_AddEvent(name, info));
     }},
    {"setKey", 0xc4672561, [](const ScriptCall &c) { return TextMethod<Analytics_SetKey>(c, "key"); }},
    {"setEndpoint", 0xced06ab7, [](const ScriptCall &c) { return TextMethod<Analytics_SetEndpoint>(c, "endpoint"); }},
    {"getMachineId", 0xfef80e80, PlainMethod<Analytics_GetMachineId>},
};

} // namespace

// The class tables stand outside the unnamed namespace because kClasses in coreclasses.cpp takes
// their addresses. The count comes from the array itself, so an added method is included without
// further change.
const ScriptClassTable kAnalyticsClass = {"XJQ.Analytics", "Analytics", kAnalyticsMethods,
                                          std::size(kAnalyticsMethods)};
const ScriptClassTable kNotificationCenterClass = {"XJQ.NotificationCenter", "NotificationCenter",
                                                   kNotificationCenterMethods, std::size(kNotificationCenterMethods)};
const ScriptClassTable kWebGetClass = {"XJQ.WebGet", "WebGet", kWebGetMethods, std::size(kWebGetMethods)};

// The permitted pairs must be tried before the system senders, since each sender in kPageFires is
// also in kSystemSenders and would otherwise be refused. "Task" "Pause" returns true in the first
// loop; "Challenge" "Response" matches no pair and is refused in the second.
bool NotificationCenter_PageMayFire(const char *sender, const char *notification) {
    for (const auto &[pageSender, pageNotification] : kPageFires)
        if (Str_EqualNoCase(sender, pageSender) && Str_EqualNoCase(notification, pageNotification))
            return true;
    // Whole names are compared, so "Tasks" is not taken for "Task". A sender missing from the list
    // is open to pages, so a new system part that acts on its own notifications needs its name
    // added there.
    for (const char *system : kSystemSenders)
        if (Str_EqualNoCase(sender, system))
            return false;
    return true;
}

bool NotificationCenter_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    return ScriptClass_Dispatch(kNotificationCenterClass, context, request, response);
}

bool WebGet_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    // The settings may have stopped since the instance was made; their services need them running.
    if (!WebGet_IsInitialized())
        return false;
    return ScriptClass_Dispatch(kWebGetClass, context, request, response);
}

bool Analytics_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    return ScriptClass_Dispatch(kAnalyticsClass, context, request, response);
}
