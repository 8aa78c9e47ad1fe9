// The alias and catalog documents against tools/repo_server.py: the id under the repository's name, a missing name
// retried, the catalog request's URL rules (update path, ".json" bases, skipping, ids that cannot be one path
// segment), the update-path fallback to the plain catalog, invalid catalogs; signed documents, whose signature holds
// whatever kind the web pool's test server names a catalog by its Content-Type.
#include "base/catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/alias.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "crypto/certstorei.h"
#include "crypto/certstorejwks.h"
#include "support/serverlog.h"
#include "support/serverprocess.h"
#include "support/storagetest.h"
#include "support/documentshapes.h"
#include "support/testutil.h"
#include "support/webpooltest.h"

namespace {

namespace fs = std::filesystem;

// Writes the file, making its folders first.
void WriteFile(const fs::path &path, std::string_view bytes) {
    // Folders that already exist are no error, so one path can be written again and again; the
    // first call in SetUp also makes root itself.
    fs::create_directories(path.parent_path());
    xjqtest::WriteText(path, bytes);
}

// What Retry saw, handed to it as the user pointer. A code of 0 means the callback never ran,
// which the signed tests read as success. It must outlive the document it is registered with, so
// each test releases the document before its Failure leaves scope.
struct Failure {
    int32_t calls = 0;
    int32_t code = 0;
    int32_t codeEx = 0;
};

// The owner's retry callback: records the failure and asks for a later attempt.
int32_t Retry(AsyncHTTP *, void *user, int32_t, int32_t, int32_t code, int32_t codeEx, double *resume) {
    auto *failure = static_cast<Failure *>(user);
    // Counted, not just flagged: the tests expect exactly 1 for a refused document and 0 when the
    // update path falls back.
    failure->calls++;
    failure->code = code;
    failure->codeEx = codeEx;
    *resume += 60;
    return 4;
}

// Gives each test its own folder, a server process over the folder's root and the web pool scope
// the fetches run in. SetUp fills root before the server starts; a test may add more files later,
// since the server reads the same folder. Tests start a document, pump the main thread until it is
// no longer busy, then check its state, the recorded Failure and, in one case, the server's log.
class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = folder.Path() / "root";
        // "number" is not a string, yet the lookup of "repo" in this same document must still give
        // "build7": only the wanted name's member counts.
        WriteFile(root / "alias.json", R"({"repo": "build7", "other": "x", "number": 5})");
        // There is no build6 folder below cat/build7, so a request for the update path from build6
        // gets a 404 and has to fall back to this file.
        WriteFile(root / "cat" / "build7" / "catalog.json",
                  R"({"id": "build7", "metafile": "build7.json", "config": {"remote": {"type": "http"}}})");
        // Lacks "metafile" and so arrives with status 200 but is refused for its content.
        WriteFile(root / "bad" / "build7" / "catalog.json", R"({"id": "build7"})");
        const std::string script = (fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py").string();
        std::vector<std::string> command{"python3", script, root.string(), "--idle", "60"};
        // The log options must join the command before the process is built from it on the next
        // line.
        log.AddOptions(&command);
        server = std::make_unique<xjqtest::ServerProcess>(command);
        // Url needs a real port. A fatal failure in SetUp makes gtest skip the test body, though
        // TearDown still runs.
        ASSERT_GT(server->port(), 0);
    }
    void TearDown() override {
        // Work still queued for the main thread runs while the server is up; only then is the
        // server stopped.
        xjqtest::PumpMainThread();
        server.reset();
    }
    // The user text goes in as it is between the scheme and the host, so it must bring its own
    // "@"; the default empty text leaves a plain URL.
    std::string Url(const std::string &path, const char *user = "") const {
        return "http://" + std::string(user) + "127.0.0.1:" + std::to_string(server->port()) + path;
    }

    // The signed documents of tools/mkrepodocs.py into the served folder.
    void CopySignedDocuments() {
        // copy_file throws when the target exists, so this can be called once per test; the fresh
        // folder of each test makes that enough.
        const fs::path data = fs::path(XJQ_TEST_DATA_DIR) / "repository";
        for (const char *name : {"alias.jws", "catalog.jws", "expired.jws"})
            fs::copy_file(data / name, root / name);
    }
    // A store of the test suite's key set, which signed those documents.
    static CertStoreInterface *KeySetStore() {
        // The caller owns the returned interface and releases it with CertStoreInterface_Release.
        // The local references to the dictionary and the JWKS object are dropped here as soon as
        // they are handed on, so the interface alone keeps the keys alive.
        Dictionary *keys = Dictionary_Create();
        Json json;
        Json_Init(&json, keys, false);
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void; after a failed parse the code goes on and later checks fail as well.
        EXPECT_TRUE(Json_ParseText(&json, xjqtest::ReadText(fs::path(XJQ_TEST_DATA_DIR) / "jws" / "jwks.json")));
        CertStoreJWKS *jwks = CertStoreJWKS_Create();
        CertStoreJWKS_SetKeys(jwks, keys);
        Dictionary_Release(&keys);
        CertStoreInterface *store = CertStoreJWKS_GetInterface(jwks);
        CertStoreJWKS_Release(&jwks);
        return store;
    }

    // Members are built in this order and destroyed in reverse: the web pool scope outlives the
    // rest, and folder must stand before log, whose path is made from it.
    xjqtest::WebPoolScope services;
    xjqtest::TempFolder folder{"catalog-"};
    // The log lies beside root, not inside it, so it is not among the served files.
    xjqtest::ServerLog log{folder / "log.jsonl"};
    fs::path root;
    std::unique_ptr<xjqtest::ServerProcess> server;
    xjqtest::StorageMessages messages;
};

TEST_F(DocumentTest, AliasFindsItsNameAndRetriesWhenItIsMissing) {
    struct Case {
        const char *name;
        const char *id; // null: missing
    } cases[] = {{"repo", "build7"}, {"nope", nullptr}};
    for (const Case &test : cases) {
        Alias *alias = Alias_Create();
        Failure failure;
        // The length is passed apart from the text, so it has to match: strlen here, a literal 4
        // for "repo" in the other tests.
        Alias_SetName(alias, test.name, strlen(test.name));
        Alias_AddRetryCallback(alias, &failure, Retry);
        Alias_SetLogCallback(alias, &messages, xjqtest::CollectStorageMessage);
        // The URL carries a user part on purpose; the message check below shows that it does not
        // reach the log.
        ASSERT_TRUE(Alias_Start(alias, Url("/alias.json", "user:secret@").c_str(), false));
        // Busy ends on success and on failure alike, so it is the one condition to wait for;
        // IsDone and IsSettled then tell the outcomes apart.
        ASSERT_TRUE(xjqtest::PumpUntil([&] { return !Alias_IsBusy(alias); }));
        if (test.id != nullptr) {
            EXPECT_TRUE(Alias_IsDone(alias));
            EXPECT_EQ(Alias_GetRemoteId(alias), test.id);
            // Cancel also drops the id that was found, so a cancelled alias cannot hand out an old
            // one.
            Alias_Cancel(alias);
            EXPECT_EQ(Alias_GetRemoteId(alias), "");
        } else {
            EXPECT_FALSE(Alias_IsDone(alias)) << test.name;
            EXPECT_FALSE(Alias_IsSettled(alias)) << test.name; // fetched again after the back-off
            EXPECT_EQ(failure.calls, 1);
            // The fetch itself worked; a missing name reaches the owner under the same code as a
            // malformed document.
            EXPECT_EQ(failure.code, 976);
            // Fatal, because back() on an empty vector is undefined.
            ASSERT_FALSE(messages.lines.empty());
            // The expected text uses Url without the user part, so the credentials must have been
            // cut from the logged address.
            EXPECT_EQ(messages.lines.back(),
                      "Unable to locate alias " + std::string(test.name) + " in " + Url("/alias.json"));
        }
        Class_Release(reinterpret_cast<void **>(&alias));
    }
}

// Checks planning alone: Catalog_PlanRequest returns the action and URL, and nothing is fetched,
// so the made-up hosts are not contacted.
TEST_F(DocumentTest, CatalogUrlRules) {
    Dictionary *configuration = Dictionary_Create();
    Dictionary *global = Dictionary_Create();
    // Used when the configuration has no "catalog" at all, as in the "r 1" row. Its trailing slash
    // is not doubled, and the space becomes %20: /cat/r%201/catalog.json.
    Dictionary_SetStringByPath(global, "catalog.url", "http://g/cat/");
    // The update path needs a local id that differs from the remote one when case is ignored: "r1"
    // with "R1" gives /c/r1/catalog.json, while "R1x" merely starts alike and gives
    // /c/r1/R1x/catalog.json. A base ending in ".json", in either case, is used unchanged and
    // needs no remote id. A missing remote id is otherwise a ConfigError, but switched off by the
    // boolean false it is a Skip.
    struct Case {
        const char *catalog; // the configuration's "catalog" text; "-" none, "false" the boolean
        const char *remote;
        const char *local;
        bool require;
        CatalogAction action;
        const char *url;
        bool updatePath;
    } cases[] = {
        {"http://h/c", "r1", "l1", true, CatalogAction::Start, "http://h/c/r1/l1/catalog.json", true},
        {"http://h/c/", "r1", "R1x", true, CatalogAction::Start, "http://h/c/r1/R1x/catalog.json", true},
        {"http://h/c", "r1", "R1", true, CatalogAction::Start, "http://h/c/r1/catalog.json", false},
        {"http://h/c", "r1", "", true, CatalogAction::Start, "http://h/c/r1/catalog.json", false},
        {"http://h/CAT.JSON", "", "l1", true, CatalogAction::Start, "http://h/CAT.JSON", false},
        {"-", "r 1", "", true, CatalogAction::Start, "http://g/cat/r%201/catalog.json", false},
        {"http://h/c", "", "", true, CatalogAction::ConfigError, "", false},
        {"false", "", "", true, CatalogAction::Skip, "", false},
        {"http://h/c", "r1", "l1", false, CatalogAction::Skip, "", false},
        {"http://h/c", "a/b", "", true, CatalogAction::Refused, "", false},
        {"http://h/c", "..", "", true, CatalogAction::Refused, "", false},
        {"http://h/c", ".", "", true, CatalogAction::Refused, "", false},
        {"http://h/c", "r1", ".", true, CatalogAction::Refused, "", false},
        {"http://h/c", "r1", "x\\y", true, CatalogAction::Refused, "", false},
        {"http://h/c", "r1", "x\ny", true, CatalogAction::Refused, "", false},
    };
    Catalog *catalog = Catalog_Create();
    for (const Case &test : cases) {
        // The rows share one dictionary, so the previous row's value must go first; otherwise the
        // "-" row would see it instead of falling to the global setting.
        Dictionary_RemoveKey(configuration, "catalog");
        if (std::string(test.catalog) == "false")
            Dictionary_SetBooleanByKey(configuration, "catalog", false);
        else if (std::string(test.catalog) != "-")
            Dictionary_SetStringByKey(configuration, "catalog", test.catalog);
        const CatalogPlan plan =
            Catalog_PlanRequest(catalog, {test.remote, test.local, configuration, global, test.require, true});
        EXPECT_EQ(plan.action, test.action) << test.catalog << " " << test.remote << " " << test.local;
        EXPECT_EQ(plan.url, test.url);
        EXPECT_EQ(plan.updatePath, test.updatePath) << plan.url;
        // An update-path request keeps quiet about failure because the plain catalog is tried
        // next; each other plan reports, the skipped and refused ones included.
        EXPECT_EQ(plan.reportErrors, !test.updatePath) << plan.url;
    }
    // Without permission, or once the update path was given up, the plain catalog at once.
    Dictionary_SetStringByKey(configuration, "catalog", "http://h/c");
    // The last input value is the permission: false here gives the plain catalog although the
    // local id differs.
    EXPECT_EQ(Catalog_PlanRequest(catalog, {"r1", "l1", configuration, global, true, false}).url,
              "http://h/c/r1/catalog.json");
    // The choice is kept in the catalog object, so the next plan stays plain even though its input
    // permits the update path.
    Catalog_SetUpdatePath(catalog, false);
    EXPECT_EQ(Catalog_PlanRequest(catalog, {"r1", "l1", configuration, global, true, true}).url,
              "http://h/c/r1/catalog.json");
    Class_Release(reinterpret_cast<void **>(&catalog));
    Dictionary_Release(&configuration);
    Dictionary_Release(&global);
}

// An alias or catalog document of the wrong shape (no JSON object, a required member missing or empty, a member of
// another type, an id that is no path segment) is refused as it loads, its refusal naming the rule, and gives no id;
// the owner's policy hears 976. Each document is read from a file: its shape is all that counts.
TEST_F(DocumentTest, EveryWrongShapeOfAnAliasOrCatalogIsRefusedNamingTheRule) {
    // One routine for both document types, which differ just in the start and busy functions
    // passed in. A failed ASSERT leaves only this lambda, so the caller's own checks still run
    // after it.
    const auto fetch = [&](const std::string &document, const std::function<bool(const std::string &)> &start,
                           const std::function<bool()> &busy, Failure *failure) {
        // The same file is rewritten for each shape, which works because the wait below ends one
        // fetch before the next begins.
        WriteFile(root / "shape.json", document);
        ASSERT_TRUE(start("file://" + (root / "shape.json").string()));
        ASSERT_TRUE(xjqtest::PumpUntil([&] { return !busy(); }));
        EXPECT_EQ(failure->calls, 1);
        EXPECT_EQ(failure->code, 976);
    };
    const std::vector<xjqtest::DocumentShape> aliases = xjqtest::AliasShapes("repo");
    // Guards against an empty or shrunken list, with which the loop would pass having checked
    // little or nothing.
    EXPECT_GT(aliases.size(), 10u);
    for (const xjqtest::DocumentShape &shape : aliases) {
        SCOPED_TRACE(shape.what + ": " + shape.document);
        Alias *alias = Alias_Create();
        Failure failure;
        Alias_SetName(alias, "repo", 4);
        Alias_AddRetryCallback(alias, &failure, Retry);
        fetch(
            shape.document, [&](const std::string &url) { return Alias_Start(alias, url.c_str(), false); },
            [&] { return Alias_IsBusy(alias); }, &failure);
        EXPECT_FALSE(Alias_IsDone(alias));
        EXPECT_EQ(Alias_GetRemoteId(alias), "");
        // The refusal is read straight from the document member, which Alias and Catalog both
        // have; it must equal the rule text the shape was listed with.
        EXPECT_EQ(alias->document.refusal, shape.rule);
        Class_Release(reinterpret_cast<void **>(&alias));
    }
    const std::vector<xjqtest::DocumentShape> catalogs =
        xjqtest::CatalogShapes("build7", "build7.json", R"({"remote": {"type": "http"}})");
    EXPECT_GT(catalogs.size(), 25u);
    for (const xjqtest::DocumentShape &shape : catalogs) {
        SCOPED_TRACE(shape.what + ": " + shape.document);
        Catalog *catalog = Catalog_Create();
        Failure failure;
        Catalog_AddRetryCallback(catalog, &failure, Retry);
        fetch(
            shape.document, [&](const std::string &url) { return Catalog_Start(catalog, url.c_str(), false); },
            [&] { return Catalog_IsBusy(catalog); }, &failure);
        EXPECT_FALSE(Catalog_IsDone(catalog));
        EXPECT_EQ(catalog->document.refusal, shape.rule);
        Class_Release(reinterpret_cast<void **>(&catalog));
    }
    // The well-formed documents they were made from load.
    Catalog *catalog = Catalog_Create();
    // The counter-check: without it, a loader that refused everything with the right rule text
    // would pass the loops above.
    Failure failure;
    Catalog_AddRetryCallback(catalog, &failure, Retry);
    WriteFile(root / "shape.json", xjqtest::CatalogDocument("build7", "build7.json", "{}"));
    ASSERT_TRUE(Catalog_Start(catalog, ("file://" + (root / "shape.json").string()).c_str(), false));
    ASSERT_TRUE(xjqtest::PumpUntil([&] { return !Catalog_IsBusy(catalog); }));
    EXPECT_TRUE(Catalog_IsDone(catalog));
    EXPECT_EQ(catalog->document.refusal, "");
    Class_Release(reinterpret_cast<void **>(&catalog));
}

TEST_F(DocumentTest, UpdatePathFallsBackToThePlainCatalogWithoutAnError) {
    Dictionary *configuration = Dictionary_Create();
    Dictionary_SetStringByKey(configuration, "catalog", Url("/cat").c_str());
    Catalog *catalog = Catalog_Create();
    Failure failure;
    Catalog_AddRetryCallback(catalog, &failure, Retry);
    // The remote id is build7 and the local one build6, so the first plan is the update path. The
    // global dictionary may be null here because the configuration names the catalog itself.
    const CatalogRequestInput input{"build7", "build6", configuration, nullptr, true, true};
    // Catalog_Request plans and starts the fetch in one call and returns the plan, here for
    // /cat/build7/build6/catalog.json.
    EXPECT_TRUE(Catalog_Request(catalog, input, false).updatePath);
    ASSERT_TRUE(xjqtest::PumpUntil([&] { return !Catalog_IsBusy(catalog); }));
    // Settled but not done: the 404 ends this attempt without a retry and clears the update-path
    // flag. The fallback does not start by itself; the owner has to request again.
    EXPECT_TRUE(Catalog_IsSettled(catalog));
    EXPECT_FALSE(Catalog_IsDone(catalog));
    EXPECT_FALSE(Catalog_GetUpdatePath(catalog));
    // The very same input now yields the plain URL, since the cleared flag lives in the catalog.
    EXPECT_EQ(Catalog_Request(catalog, input, false).url, Url("/cat/build7/catalog.json"));
    ASSERT_TRUE(xjqtest::PumpUntil([&] { return !Catalog_IsBusy(catalog); }));
    EXPECT_TRUE(Catalog_IsDone(catalog));
    // Covers both fetches: the owner's callback heard nothing of the 404.
    EXPECT_EQ(failure.calls, 0);
    EXPECT_STREQ(Catalog_GetId(catalog), "build7");
    EXPECT_STREQ(Catalog_GetMetaFile(catalog), "build7.json");
    ASSERT_NE(Catalog_GetConfig(catalog), nullptr);
    Dictionary *status = Dictionary_Create();
    Catalog_GetStatus(catalog, status);
    // Starts at -1 so that a missing "errorCount" cannot pass for zero errors.
    int64_t errors = -1;
    Dictionary_GetInt64ByKey(status, "errorCount", &errors);
    EXPECT_EQ(errors, 0);
    Dictionary_Release(&status);
    EXPECT_EQ(log.PathsAndStatuses(),
              (std::vector<std::string>{"/cat/build7/build6/catalog.json 404", "/cat/build7/catalog.json 200"}));

    // A catalog without "metafile" is invalid content, retried by the owner's policy.
    Catalog_Cancel(catalog);
    // Cancel sets the flag back to true, so a reused catalog tries the update path again.
    EXPECT_TRUE(Catalog_GetUpdatePath(catalog));
    ASSERT_TRUE(Catalog_Start(catalog, Url("/bad/build7/catalog.json").c_str(), false));
    ASSERT_TRUE(xjqtest::PumpUntil([&] { return !Catalog_IsBusy(catalog); }));
    // Unlike the 404 on the update path, refused content leaves the catalog unsettled, waiting for
    // the attempt Retry asked for.
    EXPECT_FALSE(Catalog_IsSettled(catalog));
    // The count was still 0 after the fallback, so this one call belongs to the fetch just made.
    EXPECT_EQ(failure.calls, 1);
    EXPECT_EQ(failure.code, 976);
    Class_Release(reinterpret_cast<void **>(&catalog));
    Dictionary_Release(&configuration);
}

// The documents of tools/mkrepodocs.py, signed with the test suite's keys, against a store of its key set.
TEST_F(DocumentTest, SignedAliasAndCatalogVerifyAndAnExpiredOneFails) {
    CopySignedDocuments();
    CertStoreInterface *store = KeySetStore();

    Alias *alias = Alias_Create();
    Alias_SetName(alias, "repo", 4);
    // The store goes in before a Start whose last argument is true; the tests of unsigned
    // documents pass false and set no store.
    Alias_SetCertStore(alias, store);
    ASSERT_TRUE(Alias_Start(alias, Url("/alias.jws").c_str(), true));
    ASSERT_TRUE(xjqtest::PumpUntil([&] { return !Alias_IsBusy(alias); }));
    EXPECT_TRUE(Alias_IsDone(alias));
    // The unsigned alias.json maps "repo" to "build7", so "build2" shows that the id came from the
    // signed document.
    EXPECT_EQ(Alias_GetRemoteId(alias), "build2");
    Class_Release(reinterpret_cast<void **>(&alias));

    // The zeros of the good row are Failure's initial values: the callback must not have run.
    struct Case {
        const char *path;
        int32_t code;
        int32_t codeEx;
    } cases[] = {{"/catalog.jws", 0, 0}, {"/expired.jws", 987, 10}};
    for (const Case &test : cases) {
        Catalog *catalog = Catalog_Create();
        Failure failure;
        Catalog_AddRetryCallback(catalog, &failure, Retry);
        Catalog_SetCertStore(catalog, store);
        ASSERT_TRUE(Catalog_Start(catalog, Url(test.path).c_str(), true));
        ASSERT_TRUE(xjqtest::PumpUntil([&] { return !Catalog_IsBusy(catalog); }));
        EXPECT_EQ(Catalog_IsDone(catalog), test.code == 0) << test.path;
        EXPECT_EQ(failure.code, test.code) << test.path;
        EXPECT_EQ(failure.codeEx, test.codeEx) << test.path;
        if (test.code == 0) {
            EXPECT_STREQ(Catalog_GetId(catalog), "build2");
            Dictionary *remote = nullptr;
            EXPECT_TRUE(Dictionary_GetChildByPath(Catalog_GetConfig(catalog), "remote.http", &remote));
        }
        Class_Release(reinterpret_cast<void **>(&catalog));
    }
    // Released last, after each document that was given the store.
    CertStoreInterface_Release(&store);
}

// A catalog's signature holds whatever kind of document the server says it sends: unsigned YAML or XML is refused as
// unsigned JSON is, and the signed catalog loads under either name.
TEST_F(DocumentTest, ACatalogMustBeSignedWhateverKindTheServerNames) {
    CopySignedDocuments();
    // The three unsigned files hold the same id and metafile, each in its own syntax, so the
    // missing signature is what they have in common. Their names have no extension; the query
    // alone decides the kind the server states.
    WriteFile(root / "unsigned-yaml", "id: build7\nmetafile: build7.json\n");
    WriteFile(root / "unsigned-xml", R"(<catalog id="build7" metafile="build7.json"/>)");
    WriteFile(root / "unsigned-json", R"({"id": "build7", "metafile": "build7.json"})");
    // This server names each answer's kind by the "type" of its query.
    xjqtest::ServerProcess typed(
        {"python3", (fs::path(XJQ_TEST_DATA_DIR) / "webpool" / "server.py").string(), root.string()});
    // A second server over the same root; the fixture's own server gets no request in this test.
    ASSERT_GT(typed.port(), 0);
    CertStoreInterface *store = KeySetStore();
    // An unsigned document and an expired one share code 987 and differ in codeEx: 9 here, 10 for
    // the expired one in the test above.
    struct Case {
        const char *path;
        int32_t code;
        int32_t codeEx;
    } cases[] = {
        {"unsigned-yaml?type=text/x-yaml", 987, 9},      {"unsigned-xml?type=application/xml", 987, 9},
        {"unsigned-json?type=application/json", 987, 9}, {"catalog.jws?type=text/x-yaml", 0, 0},
        {"catalog.jws?type=application/xml", 0, 0},
    };
    for (const Case &test : cases) {
        Catalog *catalog = Catalog_Create();
        Failure failure;
        Catalog_AddRetryCallback(catalog, &failure, Retry);
        Catalog_SetCertStore(catalog, store);
        // The path already holds its query, so it is appended whole behind the server's /doc/
        // prefix.
        const std::string url = "http://127.0.0.1:" + std::to_string(typed.port()) + "/doc/" + test.path;
        ASSERT_TRUE(Catalog_Start(catalog, url.c_str(), true));
        ASSERT_TRUE(xjqtest::PumpUntil([&] { return !Catalog_IsBusy(catalog); }));
        EXPECT_EQ(Catalog_IsDone(catalog), test.code == 0) << test.path;
        EXPECT_EQ(failure.code, test.code) << test.path;
        EXPECT_EQ(failure.codeEx, test.codeEx) << test.path;
        if (test.code == 0) {
            EXPECT_STREQ(Catalog_GetId(catalog), "build2") << test.path;
        }
        Class_Release(reinterpret_cast<void **>(&catalog));
    }
    CertStoreInterface_Release(&store);
}

} // namespace
