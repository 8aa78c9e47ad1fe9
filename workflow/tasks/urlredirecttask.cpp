// The URLRedirect task types: prefix rules handed to the web layer's redirect table and its URL macros.
#include "workflow/tasks/urlredirecttask.h"

#include <iterator>
#include <string>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/output.h"
#include "crypto/hash.h"
#include "net/webget.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"

namespace {

// Turns workflow arguments into redirect rules and URL macros of the web layer. For URLRedirect,
// each "beginsWith" prefix becomes one rule: a name hashed from the prefix, a pattern that
// captures the whole URL, and a replacement that extends or replaces it. For URLRedirectMacro,
// each key and value pair is expanded and stored as a macro. Both handlers do their work inside
// the start function and complete the task before it returns.
constexpr std::string_view kRulePrefix = "URLRedirectTask_";
// The characters a prefix escapes so that it matches as written; ']', '}' and '-' are literal outside a class.
constexpr std::string_view kEscaped = " #$()*+./?[\\^{|";
constexpr int64_t kCaseless = 8; // PCRE2_CASELESS

using URLRedirectTask = PlainTaskHandler<URLREDIRECTTASK_CLASS_ID>;

using URLRedirectMacroTask = PlainTaskHandler<URLREDIRECTMACROTASK_CLASS_ID>;

// A "$" of the replacement stands for itself.
std::string DoubleDollars(std::string_view text) {
    // For example "a$b" becomes "a$$b", which the replacement syntax reads back as "a$b".
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '$')
            out += '$';
    }
    return out;
}

bool URLRedirectTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<URLRedirectTask>(user)->task;
    if (!Task_HasArg(task, "beginsWith")) {
        Task_Log(task, "beginsWith argument not defined");
        return TaskHandler_Fail(task, Task_Error_MissingArg);
    }
    Dictionary *args = Task_GetArgs(task);
    const std::optional<std::string> append = Dictionary_GetOptionalStringByKey(args, "append");
    const std::optional<std::string> replace = Dictionary_GetOptionalStringByKey(args, "replace");
    int32_t added = 0;
    bool refused = false;
    // The callback runs once per prefix and returns false to give up at the first one that cannot
    // become a rule.
    Dictionary_ForEachStringByKey(args, "beginsWith", [&](const std::string &prefix) {
        if (!append && !replace) {
            refused = true;
            return false;
        }
        // "append" wins when both arguments are given. The braces keep the group number apart from
        // the text after it: appending "2" gives "${1}2", whereas "$12" would name group 12. A
        // replacement without the group drops the matched URL entirely.
        const std::string replacement = append ? "${1}" + DoubleDollars(*append) : DoubleDollars(*replace);
        if (!WebGet_AddRedirectRule(URLRedirectTask_RuleName(prefix), 0, true, URLRedirectTask_Pattern(prefix),
                                    replacement, kCaseless, 0)) {
            refused = true;
            return false;
        }
        added++;
        return true;
    });
    // Part of the rules would redirect some of the URLs the workflow meant and leave the rest going elsewhere.
    if (added == 0 || refused) {
        // Also reached when "beginsWith" holds no string at all, since then no rule was added.
        Task_Log(task, "append/replace argument invalid or not defined");
        return TaskHandler_Fail(task, Task_Error_InvalidArg);
    }
    Task_Complete(task, nullptr);
    return true;
}

bool SetWebMacro(void *user, const char *key, Dictionary *container, DictionaryItem *item) {
    Task *task = static_cast<Task *>(user);
    const char *text = nullptr;
    size_t length = 0;
    std::string value;
    if (item != nullptr && !Dictionary_IsItemContainer(container, item) &&
        Dictionary_GetItemValue(container, item, &text, &length) && text != nullptr)
        value.assign(text, length);
    // An item that is a container, or has no text, leaves the value empty, and the macro is then
    // set from that empty text.
    const std::string expanded = Task_ExpandMacros(task, value);
    WebGet_SetMacro(key, expanded);
    // A macro named like a credential (an access token put into redirected URLs) is not written out.
    Task_Log(task, "Adding url redirect macro %s = %s", key,
             Output_IsSecretName(key) ? REDACT_MASK : Output_Masked(expanded).c_str());
    return true;
}

bool URLRedirectMacroTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<URLRedirectMacroTask>(user)->task;
    if (!Task_HasKeyValueArgs(task)) {
        Task_Log(task, "keyValuePairs/key argument not defined");
        return TaskHandler_Fail(task, Task_Error_MissingArg);
    }
    Task_ForEachKeyValue(task, task, SetWebMacro);
    Task_Complete(task, nullptr);
    return true;
}

} // namespace

// The hash gives every prefix a name of fixed length and plain characters, and the same prefix
// gives the same name again.
std::string URLRedirectTask_RuleName(std::string_view prefix) {
    return std::string(kRulePrefix) + Hash_ComputeHex(Hash_GetInterfaceByName("sha1"), prefix.data(), prefix.size());
}

std::string URLRedirectTask_Pattern(std::string_view prefix) {
    std::string pattern = "^(";
    for (char c : prefix) {
        if (kEscaped.find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern + ".*)";
}

void *URLRedirectTask_Create(Task *task) {
    return TaskHandler_New<URLRedirectTask>(task, URLRedirectTask_OnStart);
}

void *URLRedirectMacroTask_Create(Task *task) {
    return TaskHandler_New<URLRedirectMacroTask>(task, URLRedirectMacroTask_OnStart);
}

void URLRedirectTask_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"URLRedirect", URLRedirectTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"URLRedirectMacro", URLRedirectMacroTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
