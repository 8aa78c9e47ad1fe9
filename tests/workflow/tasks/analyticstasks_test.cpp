// The Analytics and CertStoreLoad task types in a real workflow: analytics properties with their types kept, and
// certificate stores fetched over the web pool from tools/repo_server.py on loopback: a key set signed for a named key
// store, loaded, and then trusted by the next task's signature check; refused documents register nothing.
#include "workflow/tasks/analyticstasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/asyncfile.h"
#include "crypto/auth.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/certstorejwks.h"
#include "net/analytics.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "support/fakeclock.h"
#include "support/serverprocess.h"
#include "support/webpooltest.h"
#include "workflow/taskfixture.h"
#include "workflow/taskrequest.h"
#include "workflow/tasks/workflowfixture.h"

namespace {

using AnalyticsTaskTest = tasktest::WorkflowTaskTest;

TEST_F(AnalyticsTaskTest, PropertiesKeepTheirTypes) {
    Workflow_SetMacro(workflow, "m", "expanded");
    Load(R"({"start": {"type": "Analytics", "key": "n", "value": 5, "keyValuePairs": {"n": "{m}", "pair": "{m}"},
                       "success": "typed"},
             "typed": {"type": "Analytics", "key": "b", "value": true, "success": "raw"},
             "raw": {"type": "Analytics", "key": "raw", "value": "{m}", "success": "number"},
             "number": {"type": "Analytics", "key": "f", "value": 2.5},
             "global": {"type": "Analytics", "global": "true", "key": "g", "value": 7},
             "list": {"type": "Analytics", "keyValuePairs": ["a", "b"]}})");
    EXPECT_EQ(Run("start"), "start\ntyped\nraw\nnumber\n");
    // The pair goes first, so "keyValuePairs" has the last word on "n".
    Dictionary *expected =
        tasktest::ParseJson(R"({"n": "expanded", "pair": "expanded", "b": true, "raw": "{m}", "f": 2.5})");
    EXPECT_EQ(xjqtest::DescribeDictionary(Workflow_GetAnalytics(workflow)),
              xjqtest::DescribeDictionary(Dictionary_Unwrap(expected)));
    Dictionary_Release(&expected);
    EXPECT_EQ(Run("global"), "global\n");
    double g = 0;
    EXPECT_TRUE(Dictionary_GetFloat64ByKey(Analytics_GetProperties(), "g", &g));
    EXPECT_EQ(g, 7);
    EXPECT_EQ(Run("list"), "list!Task_Error_MissingArg\n");
}

class CertStoreLoadTaskTest : public tasktest::WorkflowTaskTest {
protected:
    void SetUp() override {
        WorkflowTaskTest::SetUp();
        Auth_Start();
        AsyncFile_Initialize();
        WebGet_Init();
        for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        std::filesystem::create_directories(folder / "root");
        // A key pair made by openssl becomes a key set; the set is also served signed with the suite's P-256 key,
        // whose public half the store "signer" holds.
        const std::filesystem::path jws = std::filesystem::path(XJQ_TEST_DATA_DIR) / "jws";
        ASSERT_EQ(std::system(("openssl ecparam -name prime256v1 -genkey -noout -out " + (folder / "set.pem").string() +
                               " 2>/dev/null")
                                  .c_str()),
                  0);
        xjqtest::WriteText(folder / "make.py", R"(
import base64, json, sys
import jwt
from cryptography.hazmat.primitives import serialization
folder, signer = sys.argv[1], sys.argv[2]
key = serialization.load_pem_private_key(open(folder + "/set.pem", "rb").read(), None)
numbers = key.public_key().public_numbers()
b64 = lambda i: base64.urlsafe_b64encode(i.to_bytes(32, "big")).rstrip(b"=").decode()
keys = {"keys": [{"kty": "EC", "crv": "P-256", "use": "sig", "alg": "ES256", "kid": "made",
                  "x": b64(numbers.x), "y": b64(numbers.y)}]}
json.dump(keys, open(folder + "/root/set.json", "w"))
signing = serialization.load_pem_private_key(open(signer, "rb").read(), None)
open(folder + "/root/set.jws", "w").write(jwt.encode(dict(keys, exp=4102444800), signing, algorithm="ES256",
                                                    headers={"kid": "ec-256"}))
json.dump({"one": "%%% not base64"}, open(folder + "/root/bad.json", "w"))
open(folder + "/token.txt", "w").write(jwt.encode({"sub": "made", "exp": 4102444800}, key, algorithm="ES256",
                                                  headers={"kid": "made"}))
)");
        ASSERT_EQ(std::system(("/usr/bin/python3 " + (folder / "make.py").string() + " " + folder.Path().string() +
                               " " + (jws / "ec256.key").string())
                                  .c_str()),
                  0);
        token = xjqtest::ReadText(folder / "token.txt");
        // The suite's key set, which holds the public half as "ec-256", is the store "signer".
        Dictionary *keys = tasktest::ParseJson(xjqtest::ReadText(jws / "jwks.json").c_str());
        CertStoreJWKS *signer = CertStoreJWKS_Create();
        CertStoreJWKS_SetKeys(signer, keys);
        CertStoreInterface *store = CertStoreJWKS_GetInterface(signer);
        ASSERT_TRUE(Auth_AddCertStore("signer", store));
        CertStoreInterface_Release(&store);
        CertStoreJWKS_Release(&signer);
        Dictionary_Release(&keys);
        const std::string script =
            (std::filesystem::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py").string();
        server = std::make_unique<xjqtest::ServerProcess>(
            std::vector<std::string>{"python3", script, (folder / "root").string(), "--idle", "60"});
        ASSERT_GT(server->port(), 0);
    }
    void TearDown() override {
        WebPool::Shutdown(WebPool_Get());
        EventQueue_Flush(nullptr);
        server.reset();
        WebGet_Shutdown();
        AsyncFile_Shutdown();
        Authenticate_SetEnabled(true);
        Auth_Stop();
        WorkflowTaskTest::TearDown();
    }
    std::string Url(const char *path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }
    // Loads the store under the name with the arguments, then checks the openssl key's token against it.
    std::string LoadAndCheck(const std::string &name, const std::string &arguments) {
        Load(R"({"load": {"type": "CertStoreLoad", "name": ")" + name + "\", " + arguments +
             R"(, "success": "check"},
                 "check": {"type": "JSONRead", "store": ")" +
             name + R"(", "key": "sub", "content": ")" + token + R"("}})");
        return Run("load", [this] { Pump(); });
    }

    // A round of the run: two seconds pass at each round with no transfer under way, so that the retries of a
    // refused fetch pass within a few hundred rounds while every transfer's silence is measured in real time.
    void Pump() {
        usleep(500);
        if (xjqtest::WebPoolIsIdle())
            clock_.Advance(2);
    }

    xjqtest::FakeClock clock_{0, xjqtest::FakeClock::Motion::FollowSystem};
    xjqtest::TempFolder folder{"certstoreload"};
    std::unique_ptr<xjqtest::ServerProcess> server;
    std::string token;
};

TEST_F(CertStoreLoadTaskTest, ASignedKeySetVerifiesTheNextTasksSignature) {
    EXPECT_EQ(LoadAndCheck("made", R"("url": ")" + Url("/set.jws") + R"(", "store": "signer")"), "load\ncheck\n");
    EXPECT_EQ(CountLog("Add JWKS certificate store (made)"), 1u);
    EXPECT_EQ(CountLog("Key found - sub"), 1u);
}

TEST_F(CertStoreLoadTaskTest, UnverifiedStoresAreRefused) {
    // Over plain http the key set must be signed; a refused store is not registered, so the check trusts nothing.
    EXPECT_EQ(LoadAndCheck("plain", R"("url": ")" + Url("/set.json") + "\""),
              "load!Json_Error_DecodeSignature,WebGet_Error_JSON\n");
    EXPECT_EQ(LoadAndCheck("optout", R"("url": ")" + Url("/set.json") + R"(", "authenticate": "false")"),
              "load!CertStore_Error_Load\n");
    Load(R"({"again": {"type": "JSONRead", "store": "plain", "key": "sub", "content": ")" + token + R"("}})");
    EXPECT_EQ(Run("again"), "again!Json_Error_Authenticate\n");

    Load(R"({"noUrl": {"type": "CertStoreLoad", "name": "x"},
             "noName": {"type": "CertStoreLoad", "url": "https://127.0.0.1/"},
             "listUrl": {"type": "CertStoreLoad", "name": "x", "url": ["https://127.0.0.1/"]}})");
    EXPECT_EQ(Run("noUrl"), "noUrl!Task_Error_MissingArg\n");
    EXPECT_EQ(Run("noName"), "noName!Task_Error_MissingArg\n");
    EXPECT_EQ(Run("listUrl"), "listUrl!Task_Error_InvalidArg\n");
}

TEST_F(CertStoreLoadTaskTest, WithChecksOffAPlainStoreLoadsAndBadThumbprintsDoNot) {
    Authenticate_SetEnabled(false);
    EXPECT_EQ(LoadAndCheck("plain", R"("url": ")" + Url("/set.json") + "\""), "load\ncheck\n");
    Load(R"({"bad": {"type": "CertStoreLoad", "name": "bad", "url": ")" + Url("/bad.json") + R"("}})");
    EXPECT_EQ(Run("bad", [this] { Pump(); }), "bad!CertStore_Error_Load\n");
    EXPECT_EQ(CountLog("Add thumbprint certificate store (bad)"), 1u);
    EXPECT_EQ(CountLog("Unable to decode certificate base64 thumbprint"), 1u);
}

} // namespace
