// HTTP authentication records: the challenge header is read for its scheme and realm, and the credentials are asked
// of the credential broker, which answers the record's instance id.
#include "net/httpauth.h"

#include <new>

#include <openssl/crypto.h>

#include "core/check.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "net/challenge.h"
#include "net/webget.h"

namespace {

// A scheme and the position its parameters start at (the character after the name is not looked at).
struct AuthScheme {
    // The views point at string literals, so a scheme may be copied freely.
    std::string_view name;
    size_t parameters;
    bool readsRealm;
};

// Each position is the name's length plus one: "Basic" has 5 characters, so its parameters start
// at 6. No name is the beginning of another, so the order of the rows decides nothing.
constexpr AuthScheme Schemes[] = {
    {"Basic", 6, true},
    {"Digest", 7, true},
    {"NTLM", 5, false},
    {"Negotiate", 10, false},
};

HttpAuth *Check(HttpAuth *record) {
    CHECK_POINTER(record);
    return record;
}

// Clearing a string only resets its length and leaves the characters in the buffer, so they are
// overwritten first, by a call the compiler may not drop as it may a memset before a free.
void Wipe(std::string &secret) {
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// The info of the record's requests: filter, type, host and realm, and the credentials when asked for.
Dictionary *MakeInfo(const HttpAuth *record, bool withCredentials) {
    // The caller owns the dictionary and releases it; both users below do so right after their one
    // call.
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, CHALLENGE_KEY_FILTER,
                              record->isProxy ? CHALLENGE_FILTER_WEB_PROXY : CHALLENGE_FILTER_WEB_SERVER);
    Dictionary_SetInt64ByKey(info, CHALLENGE_KEY_TYPE, record->isProxy ? 1 : 0);
    Dictionary_SetStringByKeyN(info, CHALLENGE_KEY_HOST, record->host.data(), record->host.size());
    Dictionary_SetStringByKeyN(info, CHALLENGE_KEY_REALM, record->realm.data(), record->realm.size());
    if (withCredentials) {
        Dictionary_SetStringByKeyN(info, CHALLENGE_KEY_USERNAME, record->username.data(), record->username.size());
        Dictionary_SetStringByKeyN(info, CHALLENGE_KEY_PASSWORD, record->password.data(), record->password.size());
    }
    return info;
}

} // namespace

HttpAuth *HttpAuth_Create(void *storage, bool isProxy) {
    CHECK_POINTER(storage);
    auto *record = new (storage) HttpAuth{};
    record->isProxy = isProxy;
    Class_TrackSelf(record);
    return record;
}

void HttpAuth_Destroy(HttpAuth *record) {
    // Untracking comes before the destructor, so that the instance id no longer leads to a record
    // whose strings are gone.
    Class_UntrackSelf(Check(record));
    Wipe(record->password);
    record->~HttpAuth();
}

void HttpAuth_SetProxy(HttpAuth *record, bool isProxy) {
    Check(record)->isProxy = isProxy;
}

const char *HttpAuth_GetHeaderName(bool isProxy) {
    return isProxy ? "Proxy-Authenticate" : "WWW-Authenticate";
}

void HttpAuth_SetHost(HttpAuth *record, std::string_view host) {
    // The same host in another case keeps realm, password and the stored spelling.
    if (StringView_EqualNoCase(Check(record)->host, host))
        return;
    // Clearing empties the host too, so the new one can only be stored afterwards.
    HttpAuth_Clear(record);
    record->host.assign(host);
}

void HttpAuth_Clear(HttpAuth *record) {
    Check(record)->method = 0;
    record->host.clear();
    record->realm.clear();
    Wipe(record->password);
}

void HttpAuth_ClearPassword(HttpAuth *record) {
    Wipe(Check(record)->password);
}

void HttpAuth_SetCredentials(HttpAuth *record, std::string_view username, std::string_view password) {
    Check(record)->username.assign(username);
    // Assigning a shorter password over a longer one would leave the old one's tail in the buffer.
    // The new password must therefore not be a view of the stored one.
    Wipe(record->password);
    record->password.assign(password);
}

int32_t HttpAuth_ParseChallenge(HttpAuth *record, std::string_view headers) {
    Check(record);
    std::optional<std::string_view> value = WebGet_FindHeaderValue(headers, HttpAuth_GetHeaderName(record->isProxy));
    if (!value)
        return WebError_AuthHeaderNotFound;
    for (const AuthScheme &scheme : Schemes) {
        // For `Basic realm="x"` the first five characters match and the parameters are
        // `realm="x"`; a bare "NTLM" is shorter than its position 5 and has none.
        if (value->size() < scheme.name.size() ||
            !StringView_EqualNoCase(value->substr(0, scheme.name.size()), scheme.name))
            continue;
        const std::string_view parameters = value->size() > scheme.parameters ? value->substr(scheme.parameters) : "";
        // A challenge without a realm must not be asked about under the realm of an earlier one.
        record->realm.clear();
        if (scheme.readsRealm) {
            if (std::optional<std::string_view> realm = WebGet_FindHeaderParameter(parameters, "realm", ','))
                record->realm.assign(*realm);
        }
        // This comes after the realm is stored, because the request's info is built from the
        // record.
        HttpAuth_RequestCredentials(record);
        return 0;
    }
    return WebError_AuthNotSupported;
}

void HttpAuth_RequestCredentials(HttpAuth *record) {
    Dictionary *info = MakeInfo(Check(record), true);
    Challenge_Request(info, record->InstanceId);
    Dictionary_Release(&info);
}

bool HttpAuth_InvalidateCredentials(HttpAuth *record) {
    // The remembered answer is looked up by where it belongs, so the credentials stay out of this
    // info.
    Dictionary *info = MakeInfo(Check(record), false);
    const bool found = Challenge_InvalidateResponse(info);
    Dictionary_Release(&info);
    return found;
}
