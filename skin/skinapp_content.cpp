// SkinApp's content URL (the skin web server's address, else a virtual origin made per configuration load), the
// developer server override, the skin's macros and window start URLs, and the data store embedded in the executable.
#include <sstream>
#include <string>

#include "core/base32.h"
#include "core/base64.h"
#include "core/check.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "crypto/auth.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/datastore.h"
#include "crypto/jws.h"
#include "crypto/jwsclaims.h"
#include "net/url.h"
#include "skin/skinapp.h"
#include "skin/skinapp_internal.h"
#include "skin/skinplatform.h"
#include "workflow/workflowapp.h"

namespace {

// Base32 carries 5 bits a character, so 20 bytes (160 bits) give exactly 32 characters and no
// padding. A size that is not a multiple of 5 would leave a partial last group in the host name.
constexpr size_t kOriginRandomBytes = 20;
// Stands in when neither engine is enabled, or when the configured domain is missing or consists
// of dots alone.
constexpr const char *kDefaultContentDomain = "skin";

// Never null, because SkinApp_SetRandomSource turns null back into the platform's source;
// MakeVirtualOrigin calls it unchecked.
bool (*gFillRandom)(void *, size_t) = Platform_FillRandom;

// The virtual origin: the platform's scheme, 32 lower-case Base32 characters of random bytes, and the domain; empty
// when the random source fails, so that no guessable origin is ever made.
std::string MakeVirtualOrigin(const SkinApp &app) {
    std::string domain;
    // With both engines enabled the CEF domain wins and "edge.contentDomain" is not read.
    if (app.cefEnabled || app.edgeEnabled) {
        const char *key = app.cefEnabled ? "cef.contentDomain" : "edge.contentDomain";
        // Dots at the ends are trimmed because the return line puts its own "." before the domain
        // and "/" after it; a second dot would make an empty host label.
        domain = std::string(Str_Trim(SkinApp_ConfigString(key).value_or(""), "."));
    }
    if (domain.empty())
        domain = kDefaultContentDomain;
    uint8_t bytes[kOriginRandomBytes];
    // The empty result is not kept by SkinApp_GetContentUrl, so its next call tries the random
    // source again.
    if (!gFillRandom(bytes, sizeof bytes)) {
        LOG_ERROR("Unable to make content url (no random bytes)");
        return {};
    }
    std::string url =
        std::string(SkinPlatform_ContentScheme()) + "://" + Base32_Encode(bytes, sizeof bytes, kBase32Alphabet);
    // Only the scheme and the random part are lowered; the domain keeps the case it was configured
    // with. The default domain gives the scheme, "://", 32 characters and ".skin/".
    return Str_ToLowerInPlace(url) + "." + domain + "/";
}

// The payload member or whole payload as JSON text between the brackets of its kind.
std::string WriteWrapped(Dictionary *items, bool isList) {
    // isList must match the real kind of the items, since it picks both the type handed to the
    // writer and the brackets. Json_WriteItems is used for the members alone, which is why the
    // brackets are added here.
    Json writer{};
    Json_Init(&writer, items, true);
    std::ostringstream out;
    Json_WriteItems(&writer, out, items, isList ? DictionaryType_List : DictionaryType_Dictionary, 0);
    return (isList ? "[" : "{") + out.str() + (isList ? "]" : "}");
}

} // namespace

void SkinApp_SetRandomSource(bool (*fill)(void *buffer, size_t size)) {
    gFillRandom = fill != nullptr ? fill : Platform_FillRandom;
}

// The first non-empty answer is kept in the record and returned from then on without asking the
// server again. The server's getUrl is empty until it listens, so a call before that moment falls
// through to the virtual origin.
std::string SkinApp_GetContentUrl() {
    SkinApp &app = *SkinApp_Get();
    if (app.contentUrl.empty() && app.webServer != nullptr)
        app.contentUrl = SkinApp_WebServerOps()->getUrl(app.webServer);
    if (app.contentUrl.empty())
        app.contentUrl = MakeVirtualOrigin(app);
    return app.contentUrl;
}

// Asking may itself make and store the virtual origin. When no content URL can be made, no URL
// counts as content.
bool SkinApp_IsContentUrl(const char *url) {
    CHECK_POINTER(url);
    const std::string content = SkinApp_GetContentUrl();
    return !content.empty() && URL_IsSameHost(url, content.c_str());
}

// Exactly one trailing "/" is removed, so callers can add their own separator. A missing option
// and enabled authentication both give the empty text, which callers read as "no developer
// server".
std::string SkinApp_GetDevServerOrigin() {
    if (Authenticate_Enabled())
        return {};
    std::string origin = CmdLine_GetOptionValue(nullptr, "devserver").value_or("");
    if (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    return origin;
}

// The empty check makes this false for every URL while authentication is on or the option is
// missing.
bool SkinApp_IsDevServerUrl(const char *url) {
    CHECK_POINTER(url);
    const std::string origin = SkinApp_GetDevServerOrigin();
    return !origin.empty() && URL_IsSameHost(url, origin.c_str());
}

// The developer origin is appended to the value, not assigned, so text already gathered there
// survives. The "/" is put back so that the macro ends like the content URL does. Without a
// developer server, "contentUrl" goes to the workflow application like any other name.
bool SkinApp_ResolveMacro(void *context, const char *name, char *argument, std::string &value) {
    if (Str_EqualNoCase(name, "contentUrl")) {
        const std::string origin = SkinApp_GetDevServerOrigin();
        if (!origin.empty()) {
            value += origin; // kept without its trailing separator
            value += '/';
            return true;
        }
    }
    return WorkflowApp_GetMacro(context, name, argument, value);
}

std::string SkinApp_ExpandString(const char *text) {
    CHECK_POINTER(text);
    return Str_Expand(text, nullptr, SkinApp_ResolveMacro);
}

std::string SkinApp_BuildWindowUrl(const char *windowId, Dictionary *config) {
    CHECK_POINTER(windowId);
    CHECK_POINTER(config);
    const char *url = nullptr;
    // A configuration without "url" is treated as an empty one, so the result still carries the
    // window id.
    if (!Dictionary_GetStringByKey(config, "url", &url) || url == nullptr)
        url = "";
    std::string result = URL_MergeQuery(SkinApp_ExpandString(url).c_str(), std::string("window=") + windowId);
    // This expands through the workflow application and not through SkinApp_ExpandString, whose
    // resolver would put the developer server in place of the content URL. A page loaded from the
    // developer server thus still learns where the skin's content is.
    if (!Authenticate_Enabled())
        result = URL_MergeQuery(result.c_str(), WorkflowApp_ExpandMacros("skinserver={urlQueryEncode:{contentUrl}}"));
    return result;
}

// Must test the same two settings as SkinApp_VerifyDataStore. SkinApp_GetDataStoreJson relies on
// that: if this said yes while the other found no key, verification would pass with nothing parsed
// into the reader.
bool SkinApp_HasDataStoreKey() {
    return SkinApp_ConfigString("dataStorePublicKey").has_value() ||
           (SkinApp_GetConfig() != nullptr && Dictionary_HasPath(SkinApp_GetConfig(), "certificateStores.datastore"));
}

bool SkinApp_VerifyDataStore(Json *reader, const void *bytes, size_t length) {
    // The named key comes first and its result is final: a name that leads to no store fails and
    // does not fall back to "certificateStores.datastore".
    if (const std::optional<std::string> name = SkinApp_ConfigString("dataStorePublicKey"))
        return SkinApp_VerifyJws(reader, bytes, length, name->c_str());
    if (SkinApp_GetConfig() != nullptr && Dictionary_HasPath(SkinApp_GetConfig(), "certificateStores.datastore"))
        return SkinApp_VerifyJws(reader, bytes, length, nullptr);
    // Without a key the reader is left untouched, so a caller that needs the content has to take
    // it from the bytes.
    return true;
}

bool SkinApp_VerifyJws(Json *reader, const void *bytes, size_t length, const char *storeName) {
    CHECK_POINTER(reader);
    CHECK_POINTER(bytes);
    // Either lookup hands over a reference, which is dropped at the end of this function.
    CertStoreInterface *store =
        storeName != nullptr ? Auth_FindCertStore(storeName) : WorkflowApp_GetDataStoreCertStore();
    if (store == nullptr)
        return false;
    JWSClaims *claims = JWSClaims_Create();
    JWSClaims_AddValidator(claims, JWSClaims_ValidateExp, {true, false});
    JWSClaims_AddValidator(claims, JWSClaims_ValidateNbf, {true, false});
    // The copy gives the text a terminating null, which the caller's bytes need not have.
    const std::string text(static_cast<const char *>(bytes), length);
    const bool verified = JWS_VerifyAndParse(reader, claims, store, text.c_str(), text.size(), Authenticate_Enabled());
    // Claims and store are needed until verification has returned; both are then released whether
    // it passed or not.
    JWSClaims_Release(&claims);
    CertStoreInterface_Release(&store);
    return verified;
}

std::string SkinApp_GetDataStoreJson(const char *executablePath) {
    const std::vector<uint8_t> bytes = DataStore_Read(executablePath);
    if (bytes.empty())
        return {};
    // With no key configured the embedded bytes are returned as they are, neither parsed nor
    // checked to be JSON.
    if (!SkinApp_HasDataStoreKey())
        return std::string(bytes.begin(), bytes.end());
    Dictionary *root = Dictionary_Create();
    Json reader{};
    Json_Init(&reader, root, true);
    std::string json;
    if (!SkinApp_VerifyDataStore(&reader, bytes.data(), bytes.size())) {
        LOG_ERROR("Failed to authenticate datastore (it is either not a JWS or has expired)");
    } else {
        // payload and data are views into root, so the text must be written before root is
        // released below.
        Dictionary *payload = Dictionary_Unwrap(root);
        Dictionary *data = nullptr;
        DictionaryItem *top = nullptr;
        // The kind of the payload is read from the first item of root, because the unwrapped
        // dictionary does not tell a list from an object here.
        bool payloadIsList =
            Dictionary_GetFirstItem(root, &top) && Dictionary_GetItemType(root, top) == DictionaryType_List;
        // A non-empty "data" member replaces the whole payload: {"data":{"a":1},"exp":5} gives
        // {"a":1}. With an empty or missing "data" the whole payload is written, "exp" included.
        if (Dictionary_GetChildByPath(payload, "data", &data) && data != nullptr && Dictionary_GetCount(data) > 0) {
            Dictionary *list = nullptr;
            // The list pointer itself is not used; the call only tells whether "data" is a list,
            // which chooses "[" or "{".
            json = WriteWrapped(data, Dictionary_GetListByKey(payload, "data", &list));
        } else {
            json = WriteWrapped(payload, payloadIsList);
        }
    }
    Dictionary_Release(&root);
    return json;
}

// Absent and unverified data stores both arrive here as empty text and so encode to empty text;
// the caller cannot tell them apart.
std::string SkinApp_GetDataStoreBase64() {
    return Base64_Encode(SkinApp_GetDataStoreJson(nullptr));
}

// The three outputs are written only on success, so after false they still hold what the caller
// had in them.
bool SkinApp_ParseCreateRequest(std::string_view body, std::string *typeName, std::string *windowId,
                                std::string *instanceId) {
    CHECK_POINTER(typeName);
    CHECK_POINTER(windowId);
    CHECK_POINTER(instanceId);
    Dictionary *root = Dictionary_Create();
    Json reader{};
    Json_Init(&reader, root, false);
    bool parsed = Json_ParseText(&reader, body);
    Dictionary *request = parsed ? Dictionary_Unwrap(root) : nullptr;
    const char *type = nullptr;
    const char *window = nullptr;
    const char *id = nullptr;
    // Only a missing or null text fails; an empty "typename" or "window" passes and is left to the
    // caller to judge.
    parsed = request != nullptr && Dictionary_GetStringByKey(request, "typename", &type) && type != nullptr &&
             Dictionary_GetStringByKey(request, "window", &window) && window != nullptr;
    if (parsed) {
        *typeName = type;
        *windowId = window;
        *instanceId = Dictionary_GetStringByKey(request, "instanceId", &id) && id != nullptr ? id : "";
    }
    // The outputs are std::string copies made above, so they stay valid once the parsed request is
    // gone.
    Dictionary_Release(&root);
    return parsed;
}
