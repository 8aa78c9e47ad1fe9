// HTTP authentication records: challenge headers read for scheme and realm, the credential request they fire, host
// changes that forget what belonged to the old host, and the instance id that leads back to a live record only.
#include "net/httpauth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "net/challenge.h"
#include "net/webget.h"
#include "support/centertest.h"
#include "support/testutil.h"

using namespace xjqtest;

namespace {

struct Requests {
    // One entry per request received, in order of arrival, so its size also shows whether a
    // request was missing or sent twice.
    std::vector<std::string> lines;
};

// Observer callback: `user` is the pointer given at registration, here the fixture's Requests. The
// dictionary is turned into text during the call, so no pointer to it is kept after the callback
// returns.
bool RecordRequest(void *user, const char *, const char *, const char *target, Dictionary *info) {
    static_cast<Requests *>(user)->lines.push_back(std::string(target) + " " + DescribeDictionary(info));
    return true;
}

class HttpAuthTest : public ::testing::Test {
protected:
    // The center has to run before an observer can be added, and TearDown goes the opposite way.
    // Removal passes the same four arguments as registration.
    void SetUp() override {
        StartNotificationCenter();
        NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, &requests, RecordRequest);
    }
    void TearDown() override {
        NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, &requests, RecordRequest);
        StopNotificationCenter();
    }
    Requests requests;
};

TEST_F(HttpAuthTest, ChallengeHeaders) {
    struct Row {
        bool isProxy;
        const char *headers;
        int32_t result;
        const char *realm; // the request's host "h", its type and filter follow from isProxy
    };
    // The scheme is matched without regard to case and by prefix: "basicx" passes as Basic, while
    // "NTL" is too short for NTLM and is refused. Negotiate is accepted but its realm is dropped,
    // so "ignored" becomes "". The last two rows carry a valid Basic challenge under the header of
    // the other kind, which counts as no header found.
    const Row rows[] = {
        {false, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Members Only\"\r\n\r\n", 0,
         "Members Only"},
        {false, "HTTP/1.1 401 x\r\nwww-authenticate: DIGEST nonce=\"n\", realm=\"dig\", qop=auth\r\n\r\n", 0, "dig"},
        {false, "HTTP/1.1 401 x\r\nWWW-Authenticate: basicx realm=b\r\n\r\n", 0, "b"}, // a prefix test
        {false, "HTTP/1.1 401 x\r\nWWW-Authenticate: Basic\r\n\r\n", 0, ""},
        {true, "HTTP/1.1 407 Proxy\r\nProxy-Authenticate: NTLM\r\n\r\n", 0, ""},
        {true, "HTTP/1.1 407 Proxy\r\nProxy-Authenticate: Negotiate realm=\"ignored\"\r\n\r\n", 0, ""},
        {false, "HTTP/1.1 401 x\r\nWWW-Authenticate: Bearer realm=\"api\"\r\n\r\n", WebError_AuthNotSupported, ""},
        {false, "HTTP/1.1 401 x\r\nWWW-Authenticate: NTL\r\n\r\n", WebError_AuthNotSupported, ""},
        {false, "HTTP/1.1 401 x\r\nProxy-Authenticate: Basic realm=p\r\n\r\n", WebError_AuthHeaderNotFound, ""},
        {true, "HTTP/1.1 407 x\r\nWWW-Authenticate: Basic realm=p\r\n\r\n", WebError_AuthHeaderNotFound, ""},
    };
    for (const Row &row : rows) {
        // The caller owns the memory and the record is built inside it, so the buffer needs the
        // alignment of HttpAuth and must outlive the Destroy call.
        alignas(HttpAuth) unsigned char storage[sizeof(HttpAuth)];
        HttpAuth *auth = HttpAuth_Create(storage, row.isProxy);
        // The host goes first because a change of host empties the password; in reverse order
        // "tried" would be lost before the request is made.
        HttpAuth_SetHost(auth, "h");
        HttpAuth_SetCredentials(auth, "ann", "tried");
        requests.lines.clear();
        EXPECT_EQ(HttpAuth_ParseChallenge(auth, row.headers), row.result) << row.headers;
        // Pumping before either check lets work queued for the main thread run, so a late request
        // would also be caught in the rows that expect none.
        PumpMainThread();
        if (row.result != 0) {
            EXPECT_TRUE(requests.lines.empty()) << row.headers;
        } else {
            // The text is compared whole, so key order and value types count too. The first row
            // gives the instance id, then filter:S"webgetserver",type:I0,host:S"h",realm:S"Members
            // Only" and the credentials already tried.
            const std::string expected = std::string(auth->InstanceId) + " filter:S\"" +
                                         (row.isProxy ? "webgetproxy" : "webgetserver") + "\",type:I" +
                                         (row.isProxy ? "1" : "0") + ",host:S\"h\",realm:S\"" + row.realm +
                                         "\",username:S\"ann\",password:S\"tried\"";
            EXPECT_EQ(requests.lines, std::vector<std::string>{expected}) << row.headers;
        }
        HttpAuth_Destroy(auth);
    }
    EXPECT_STREQ(HttpAuth_GetHeaderName(true), "Proxy-Authenticate");
    EXPECT_STREQ(HttpAuth_GetHeaderName(false), "WWW-Authenticate");
}

TEST_F(HttpAuthTest, NewHostForgetsRealmAndPasswordOnly) {
    alignas(HttpAuth) unsigned char storage[sizeof(HttpAuth)];
    HttpAuth *auth = HttpAuth_Create(storage, false);
    struct Row {
        const char *host;
        bool keeps;
    };
    // The first host differs only in case and counts as the same one. "example.tes" is the old
    // name less its last letter, which a comparison by prefix would wrongly accept.
    const Row rows[] = {{"Example.TEST", true}, {"example.test", true}, {"example.tes", false}, {"other", false}};
    for (const Row &row : rows) {
        // Every row starts from a full record again, since the row before may have emptied it.
        HttpAuth_SetHost(auth, "example.test");
        HttpAuth_ParseChallenge(auth, "HTTP/1.1 401 x\r\nWWW-Authenticate: Basic realm=r\r\n\r\n");
        HttpAuth_SetCredentials(auth, "ann", "pw");
        auth->method = WebMethod_Get;
        HttpAuth_SetHost(auth, row.host);
        EXPECT_EQ(auth->realm, row.keeps ? "r" : "") << row.host;
        EXPECT_EQ(auth->password, row.keeps ? "pw" : "") << row.host;
        EXPECT_EQ(auth->method, row.keeps ? WebMethod_Get : 0) << row.host;
        // When the host counts as unchanged the old spelling stays: setting "Example.TEST" leaves
        // "example.test".
        EXPECT_EQ(auth->host, row.keeps ? "example.test" : row.host) << row.host;
        EXPECT_EQ(auth->username, "ann") << row.host;
    }
    HttpAuth_ClearPassword(auth);
    EXPECT_EQ(auth->password, "");
    HttpAuth_Destroy(auth);
}

TEST_F(HttpAuthTest, InstanceIdFindsOnlyLiveRecords) {
    alignas(HttpAuth) unsigned char storage[sizeof(HttpAuth)];
    HttpAuth *auth = HttpAuth_Create(storage, true);
    // Copied into a string, because the id is read again after the record that holds it has been
    // destroyed.
    const std::string id = auth->InstanceId;
    EXPECT_EQ(id.size(), CLASS_INSTANCE_ID_LENGTH);
    EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), auth);
    HttpAuth_Destroy(auth);
    // The storage is still in scope here, so the null result comes from Destroy ending the lookup,
    // not from the memory going away.
    EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
}

TEST_F(HttpAuthTest, RejectedCredentialsPromptAgain) {
    ASSERT_TRUE(Challenge_Init(false));
    alignas(HttpAuth) unsigned char storage[sizeof(HttpAuth)];
    HttpAuth *auth = HttpAuth_Create(storage, true);
    HttpAuth_SetHost(auth, "proxy");
    // Nothing has been answered for this proxy yet, so there is nothing to invalidate and the call
    // returns false.
    EXPECT_FALSE(HttpAuth_InvalidateCredentials(auth));
    // Stands in for the user's reply to a prompt. Filter, type 1 and host describe the same proxy
    // as the record, and the realm is empty because this record has parsed no challenge.
    Dictionary *answer = Dictionary_Create();
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_FILTER, CHALLENGE_FILTER_WEB_PROXY);
    Dictionary_SetInt64ByKey(answer, CHALLENGE_KEY_TYPE, 1);
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_HOST, "proxy");
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_REALM, "");
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_PASSWORD, "pw");
    NotificationCenter_Fire(CHALLENGE_SENDER, CHALLENGE_PROMPT_RESPONSE, nullptr, answer);
    Dictionary_Release(&answer);
    // The same call now returns true; the only thing that happened in between is the answer fired
    // above.
    EXPECT_TRUE(HttpAuth_InvalidateCredentials(auth));
    HttpAuth_Destroy(auth);
    Challenge_Shutdown();
}

} // namespace
