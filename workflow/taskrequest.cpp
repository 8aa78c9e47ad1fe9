#include "workflow/taskrequest.h"

#include <optional>
#include <string>

#include "core/check.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/str.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/certstorelist.h"
#include "crypto/jws.h"
#include "crypto/jwsclaims.h"
#include "net/url.h"
#include "workflow/task.h"
#include "workflow/workflowapp.h"

bool Task_NeedsAuthentication(Task *task, std::string_view url) {
    CHECK_ASSERT(Task_IsTask(task), "Task_NeedsAuthentication needs a task");
    bool decision = true;
    bool forced = false;
    if (Task_GetArgBool(task, "authenticate", &forced)) {
        decision = forced;
    } else if (!url.empty()) {
        const std::string content = WorkflowApp_ExpandMacros("{contentUrl}");
        const std::string text(url);
        // An unset content URL stays as written and matches nothing; an empty one must not match everything.
        if (!content.empty() && Str_StartsWithNoCase(text.c_str(), content.c_str()))
            decision = Str_StartsWithNoCase(text.c_str() + content.size(), "datastore");
        else
            decision = !URL_HasProtocol(url, "https");
    }
    if (!Authenticate_Enabled())
        return false;
    if (Task_HasArg(task, "store"))
        return true;
    return decision;
}

bool Task_GetAuthenticationDecision(Task *task) {
    const std::optional<std::string> url = Task_GetArgString(task, "url");
    return Task_NeedsAuthentication(task, url ? URL_Normalize(*url) : std::string());
}

bool Task_ParseSignedJson(Task *task, const char *text, size_t length, Dictionary *dictionary) {
    CHECK_POINTER(text);
    CHECK_POINTER(dictionary);
    Json reader{};
    Json_Init(&reader, dictionary, false);
    const bool authenticate = Task_GetAuthenticationDecision(task);
    CertStoreInterface *store = CertStoreList_GetInterface(Task_GetCertStoreList(task));
    JWSClaims *claims = JWSClaims_Create();
    JWSClaims_AddValidator(claims, JWSClaims_ValidateExp, {true, false});
    JWSClaims_AddValidator(claims, JWSClaims_ValidateNbf, {true, false});
    bool parsed = JWS_VerifyAndParse(&reader, claims, store, text, length, authenticate);
    JWSClaims_Release(&claims);
    CertStoreInterface_Release(&store);
    // A document that need not be signed may be plain JSON; one whose signature failed is never read unchecked.
    if (!parsed && !authenticate && reader.error != JsonError_Authenticate) {
        Dictionary_Clear(dictionary);
        Json_Reset(&reader);
        parsed = Json_ParseBuffer(&reader, text, static_cast<int64_t>(length));
    }
    if (!parsed)
        Task_AddSourceError(task, "Json_Error", reader.error, Json_GetErrorName);
    return parsed;
}

bool Task_GetArgDictionary(Task *task, const char *name, Dictionary *dictionary) {
    CHECK_POINTER(name);
    CHECK_POINTER(dictionary);
    Dictionary *args = Task_GetArgs(task);
    uint32_t type = 0;
    Dictionary *child = nullptr;
    if (Task_GetArgType(task, name, &type) && type == DictionaryType_Dictionary &&
        Dictionary_GetDictionaryByKey(args, name, &child) && child != nullptr)
        return Dictionary_Merge(dictionary, child, DictionaryMerge_Overwrite);
    if (type == DictionaryType_List && Dictionary_GetListByKey(args, name, &child) && child != nullptr) {
        Dictionary *list = nullptr;
        Dictionary_AddList(dictionary, nullptr, &list, nullptr);
        return Dictionary_Merge(list, child, DictionaryMerge_KeepListContents);
    }
    const std::optional<std::string> text = Task_GetArgString(task, name);
    if (!text)
        return false;
    Dictionary *parsed = Dictionary_Create();
    const bool ok = Task_ParseSignedJson(task, text->data(), text->size(), parsed);
    if (ok)
        Dictionary_Merge(dictionary, Dictionary_Unwrap(parsed), DictionaryMerge_Overwrite);
    Dictionary_Release(&parsed);
    return ok;
}
