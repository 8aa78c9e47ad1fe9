// tsan
// The repository task types against tools/repo_server.py on loopback serving two generated builds (the second with
// deltas against the first): through wf-run, a check, a fresh install, an update through deltas, a repair and the
// file check of the saved metafile; in a workflow of this process, the ends a run can take (a configuration error,
// the stall timeout, a cancel that lets the action finish while a stall clears), the progress weights and phase
// texts, and the stall's analytics event as a loopback collector receives it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/storage.h"
#include "core/asyncfile.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "net/analytics.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "support/fakeclock.h"
#include "support/serverlog.h"
#include "support/serverprocess.h"
#include "support/testutil.h"
#include "workflow/task.h"
#include "workflow/tasks/workflowfixture.h"

namespace {

namespace fs = std::filesystem;

const fs::path kBuilds = fs::path(XJQ_BINARY_DIR) / "fixtures" / "filepieces" / "update";
const fs::path kServer = fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py";

// Reads wf-run's lines: per task in order of start its name, "!" and its errors, the Repository notifications it
// caused, the last "piecesTotal" it published, its last progress, and "early1" when a progress of 1 came before it.
constexpr char kSummary[] = R"PY(
import json, sys
order, names, errors, progress, pieces, events, owner = [], {}, {}, {}, {}, {}, {}
current = None
for line in open(sys.argv[1]):
    fire = json.loads(line)
    sender, name, target, info = fire["sender"], fire["notification"], fire["target"], fire["info"] or {}
    if sender == "Task" and name == "Start":
        order.append(target); names[target] = info["name"]; progress[target] = []; events[target] = []
        current = target
    elif sender == "Task" and name == "Status" and target in progress:
        if "progress" in info: progress[target].append(info["progress"])
        if "piecesTotal" in info: pieces[target] = info["piecesTotal"]
    elif sender == "Task" and name == "Complete" and info.get("errors"):
        errors[target] = "!" + ",".join(info["errors"])
    elif sender == "Repository" and name in ("OutOfDate", "UpToDate") and current is not None:
        events[current].append("%s(%s)" % (name, "check" if info.get("check") else "sync"))
for t in order:
    if names[t] in ("load", "unload"): continue
    p = progress[t]
    words = [names[t] + errors.get(t, "")] + events[t]
    if t in pieces: words.append("pieces=%s" % ("some" if pieces[t] > 0 else "none"))
    if p: words.append("progress=%g" % p[-1])
    # A 1 before the final values: the run was not over yet.
    head = list(p)
    while head and head[-1] == p[-1]: head.pop()
    if any(x >= 1 for x in head): words.append("early1")
    print(" ".join(words))
)PY";

// Prints "same" when both trees hold the same files with the same modification times (to a millisecond), else the
// first difference.
constexpr char kSameTimes[] = R"PY(
import os, sys
a, b = sys.argv[1], sys.argv[2]
for root, dirs, files in os.walk(a):
    for f in files:
        p = os.path.join(root, f)
        q = os.path.join(b, os.path.relpath(p, a))
        if os.path.islink(p): continue
        if not os.path.exists(q) or abs(os.stat(p).st_mtime - os.stat(q).st_mtime) > 1e-3:
            print("differs", os.path.relpath(p, a)); sys.exit(0)
print("same")
)PY";

// A repository task's arguments (the repository's configuration) for the build the catalog names, into `out`.
std::string Configuration(const fs::path &folder, const char *catalog, bool pending = false) {
    std::string text = R"("repository": "game", "authenticate": false, "metafile": ")" +
                       (folder / "state" / "game.json").string() + R"(", "catalog": "file://)" +
                       (folder / catalog).string() + R"(", "local": {"type": "file", "path": ")" +
                       (folder / "out").string() + R"("})";
    if (pending)
        text +=
            R"(, "pending": {"type": "filePiece", "flags": "pad", "path": ")" + (folder / "pending").string() + R"("})";
    return text;
}

// The build id of a metafile of the fixture.
std::string BuildId(const char *metafile) {
    const std::string text = xjqtest::ReadText(kBuilds / metafile);
    const size_t id = text.find("\"id\"");
    const size_t open = text.find('"', text.find(':', id)) + 1;
    return text.substr(open, text.find('"', open) - open);
}

// The served builds and the catalogs that name them: cat1.json build 1 from its files, cat2.json build 2 from the
// piece folder with its deltas.
class RepositoryServer {
public:
    RepositoryServer(const fs::path &folder, const std::string &rules) : log(folder / "requests.log") {
        xjqtest::WriteText(folder / "rules.json", rules);
        std::vector<std::string> command{"/usr/bin/python3", kServer.string(), kBuilds.string(), "--idle", "60"};
        command.insert(command.end(), {"--rules", (folder / "rules.json").string()});
        log.AddOptions(&command);
        server = std::make_unique<xjqtest::ServerProcess>(command);
        EXPECT_GT(server->port(), 0);
        const std::string base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
        xjqtest::WriteText(folder / "cat1.json", R"({"id": ")" + BuildId("build1.json") + R"(", "metafile": ")" + base +
                                                     R"(build1.json", "config": {"remote": {"type": "http",
                                                     "url": ")" +
                                                     base + R"(build1/"}, "local": {"type": "file", "path": ")" +
                                                     (folder / "elsewhere").string() +
                                                     R"("}, "pending": {"type": "filePiece", "path": ")" +
                                                     (folder / "elsewhere").string() + R"("}}})");
        xjqtest::WriteText(folder / "cat2.json", R"({"id": ")" + BuildId("build2.json") + R"(", "metafile": ")" + base +
                                                     R"(build2.json", "config": {"remote": {"type":
                                                     "httpPiece", "flags": "pad,vcdiff", "url": ")" +
                                                     base + R"(pieces/"}}})");
    }
    xjqtest::ServerLog log;
    std::unique_ptr<xjqtest::ServerProcess> server;
};

class RepositoryRunTest : public ::testing::Test {
protected:
    // Runs the events of the document through wf-run; the summary, then "rc=" and wf-run's exit code.
    std::string Run(const std::string &document, const std::vector<std::string> &events) {
        xjqtest::WriteText(folder / "doc.json", document);
        std::string command = "unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; " +
                              xjqtest::ToolPath("wf-run").string() + " --disablesecurity";
        for (const std::string &event : events)
            command += " --event " + event;
        const std::string lines = (folder / "lines.txt").string();
        const std::string rc = xjqtest::CommandOutput(command + " " + (folder / "doc.json").string() + " > " + lines +
                                                      " 2>/dev/null; echo $?");
        std::ofstream(folder / "summary.py") << kSummary;
        return xjqtest::CommandOutput("/usr/bin/python3 " + (folder / "summary.py").string() + " " + lines) +
               "rc=" + rc;
    }
    // "same" when the tree under out equals the build: bytes by diff -r, then the modification times.
    std::string SameAs(const char *build) {
        const std::string diff = xjqtest::CommandOutput("diff -r '" + (kBuilds / build).string() + "' '" +
                                                        (folder / "out").string() + "' 2>&1");
        if (!diff.empty())
            return diff;
        std::ofstream(folder / "times.py") << kSameTimes;
        return xjqtest::CommandOutput("/usr/bin/python3 " + (folder / "times.py").string() + " '" +
                                      (kBuilds / build).string() + "' '" + (folder / "out").string() + "'");
    }

    xjqtest::TempFolder folder{"repotasks"};
};

TEST_F(RepositoryRunTest, ChecksInstallsUpdatesThroughDeltasRepairsAndChecksTheFiles) {
    RepositoryServer served(folder.Path(), "[]");
    const std::string outcomes = R"("install": "saidInstall", "update": "saidUpdate", "upToDate": "saidUpToDate")";
    const std::string document =
        R"({"load": {"type": "Status"}, "unload": {"type": "Status"},
            "check1": {"type": "RepositoryCheck", )" +
        Configuration(folder.Path(), "cat1.json") + ", " + outcomes + R"(},
            "sync1": {"type": "RepositorySync", )" +
        Configuration(folder.Path(), "cat1.json") + R"(},
            "check2": {"type": "RepositoryCheck", )" +
        Configuration(folder.Path(), "cat2.json") + ", " + outcomes + R"(},
            "sync2": {"type": "RepositorySync", )" +
        Configuration(folder.Path(), "cat2.json", true) + R"(},
            "again": {"type": "RepositorySync", )" +
        Configuration(folder.Path(), "cat2.json", true) + R"(},
            "repair": {"type": "RepositorySync", "repair": true, )" +
        Configuration(folder.Path(), "cat2.json", true) + R"(},
            "erase": {"type": "RepositoryErase", )" +
        Configuration(folder.Path(), "cat2.json", true) + R"(},
            "files": {"type": "RepositoryFileCheck", "metafile": ")" +
        (folder / "state" / "game.json").string() + R"(", "path": ")" + (folder / "out").string() +
        R"(", "valid": "saidValid", "notValid": "saidNotValid"},
            "saidInstall": {"type": "Status"}, "saidUpdate": {"type": "Status"}, "saidUpToDate": {"type": "Status"},
            "saidValid": {"type": "Status"}, "saidNotValid": {"type": "Status"}})";

    EXPECT_EQ(Run(document, {"check1", "sync1"}),
              "check1 OutOfDate(check) pieces=none progress=1\nsaidInstall\n"
              "sync1 OutOfDate(sync) UpToDate(sync) pieces=some progress=1\nrc=0\n");
    EXPECT_EQ(SameAs("build1"), "same\n");
    // Where this machine writes is its own configuration's choice, never the catalog's.
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));

    // The update: the check says so, the sync goes through deltas and the pending folder, which it leaves empty;
    // then everything is up to date, and only a repair runs the copy again.
    EXPECT_EQ(Run(document, {"check2", "sync2", "check2", "again", "repair", "files"}),
              "check2 OutOfDate(check) pieces=none progress=1\nsaidUpdate\n"
              "sync2 OutOfDate(sync) UpToDate(sync) pieces=some progress=1\n"
              "check2 UpToDate(check) pieces=none progress=1\nsaidUpToDate\n"
              "again pieces=none progress=1\n"
              "repair pieces=some progress=1\n"
              "files progress=1\nsaidValid\nrc=0\n");
    EXPECT_EQ(SameAs("build2"), "same\n");
    EXPECT_TRUE(served.log.AnsweredBelow("/pieces/"));
    EXPECT_EQ(xjqtest::ReadText(folder / "state" / "game.json"), xjqtest::ReadText(kBuilds / "build2.json"));

    // A file whose time or size changed fails the file check; without timestamps only the size counts.
    const std::string largest =
        xjqtest::CommandOutput("cd '" + (folder / "out").string() +
                               "' && find . -type f -size +1 -printf '%s %P\\n' | sort -n | tail -1 | cut -d' ' -f2-");
    const fs::path changed = folder / "out" / largest.substr(0, largest.size() - 1);
    ASSERT_TRUE(fs::is_regular_file(changed)) << changed;
    fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::seconds(5));
    EXPECT_EQ(Run(document, {"files"}), "files progress=1\nsaidNotValid\nrc=0\n");
    const std::string untimed = R"("untimed": {"type": "RepositoryFileCheck", "timestamp": false, "metafile": ")" +
                                (folder / "state" / "game.json").string() + R"(", "path": ")" +
                                (folder / "out").string() + R"(", "valid": "saidValid", "notValid": "saidNotValid"}, )";
    std::string withUntimed = document;
    withUntimed.insert(1, untimed);
    EXPECT_EQ(Run(withUntimed, {"untimed"}), "untimed progress=1\nsaidValid\nrc=0\n");
    fs::resize_file(changed, fs::file_size(changed) - 1);
    EXPECT_EQ(Run(withUntimed, {"untimed"}), "untimed progress=1\nsaidNotValid\nrc=0\n");

    // Erase removes the installed build and its local metafile.
    EXPECT_EQ(Run(document, {"erase"}), "erase pieces=none progress=1\nrc=0\n");
    EXPECT_FALSE(fs::exists(folder / "out"));
    EXPECT_FALSE(fs::exists(folder / "state" / "game.json"));
}

// A catalog is expanded with the workflow's own macros alone: the one a Macro task set brings the requests to the
// server, while names of this machine's values (its environment, user and command line) stay as written and no
// request carries those values.
TEST_F(RepositoryRunTest, AFetchedCatalogReadsOnlyTheWorkflowsOwnMacros) {
    RepositoryServer served(folder.Path(), "[]");
    const std::string base = "http://127.0.0.1:" + std::to_string(served.server->port()) + "/";
    const fs::path home = folder / "home-7f3a";
    fs::create_directories(home);
    xjqtest::WriteText(folder / "leaky.json",
                       R"({"id": ")" + BuildId("build1.json") +
                           R"(", "metafile": "{repoBase}m/h={env:HOME}/u={userName}/)" +
                           R"(c={commandLine:secretword}/build1.json", "config": {"remote": {"type":
                                                  "http", "url": "{repoBase}build1/{env:HOME}/"}}})");
    const std::string document = R"({"load": {"type": "Macro", "key": "repoBase", "value": ")" + base +
                                 R"("}, "unload": {"type": "Status"},
            "sync": {"type": "RepositorySync", )" +
                                 Configuration(folder.Path(), "leaky.json") + "}}";
    xjqtest::WriteText(folder / "doc.json", document);
    xjqtest::CommandOutput("unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; HOME='" + home.string() + "' " +
                           xjqtest::ToolPath("wf-run").string() + " --disablesecurity --secretword=hunter-1138 " +
                           "--event sync " + (folder / "doc.json").string() + " > /dev/null 2>&1");
    const passwd *user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    const std::vector<std::string> paths = served.log.PathsAndStatuses();
    EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [](const std::string &p) { return p.starts_with("/m/"); }))
        << ::testing::PrintToString(paths);
    for (const std::string &path : paths)
        for (const std::string &value : {home.string(), "u=" + std::string(user->pw_name) + "/",
                                         std::string("hunter-1138"), std::string("disablesecurity")})
            EXPECT_EQ(path.find(value), std::string::npos) << value << " in " << path;
    EXPECT_FALSE(fs::exists(folder / "out" / "lead"));
}

// The file check reads its metafile as written: broken documents and names that leave the folder are errors, not
// verdicts, and nothing outside the folder is looked at.
TEST_F(RepositoryRunTest, FileCheckRefusesBrokenMetafilesAndNamesOutsideTheFolder) {
    fs::create_directories(folder / "tree" / "sub");
    xjqtest::WriteText(folder / "tree" / "sub" / "a.txt", "abc");
    xjqtest::WriteText(folder / "outside.txt", "abc");
    struct stat status {};
    ASSERT_EQ(stat((folder / "tree" / "sub" / "a.txt").c_str(), &status), 0);
    const std::string mtime = std::to_string(status.st_mtim.tv_sec) + ".75";
    const struct {
        const char *files;
        const char *expected;
    } cases[] = {
        {R"([{"name": "sub/a.txt", "size": 3, "mtime": MTIME}])", "files progress=1\nvalid\nrc=0\n"},
        {R"([{"name": "sub/a.txt", "size": 4, "mtime": MTIME}])", "files progress=1\nnotValid\nrc=0\n"},
        {R"([{"name": "sub/b.txt", "size": 3, "mtime": MTIME}])", "files progress=1\nnotValid\nrc=0\n"},
        {R"([])", "files!RepositoryFileCheck_Error_MetaFile\nrc=1\n"},
        {R"([{"name": "sub/a.txt", "mtime": MTIME}])", "files!RepositoryFileCheck_Error_MetaFile\nrc=1\n"},
        {R"([{"name": "sub/a.txt", "size": 3}])", "files!RepositoryFileCheck_Error_MetaFile\nrc=1\n"},
        {R"([{"name": "../outside.txt", "size": 3, "mtime": MTIME}])",
         "files!RepositoryFileCheck_Error_MetaFile\nrc=1\n"},
        {R"([{"name": "/etc/hostname", "size": 3, "mtime": MTIME}])",
         "files!RepositoryFileCheck_Error_MetaFile\nrc=1\n"},
        {R"([{"name": "sub//a.txt", "size": 3, "mtime": MTIME}])", "files!RepositoryFileCheck_Error_MetaFile\nrc=1\n"},
    };
    for (const auto &test : cases) {
        std::string files = test.files;
        for (size_t at = files.find("MTIME"); at != std::string::npos; at = files.find("MTIME"))
            files.replace(at, 5, mtime);
        xjqtest::WriteText(folder / "meta.json", R"({"id": "x", "files": )" + files + "}");
        const std::string document =
            R"({"load": {"type": "Status"}, "unload": {"type": "Status"},
                "files": {"type": "RepositoryFileCheck", "metafile": ")" +
            (folder / "meta.json").string() + R"(", "path": ")" + (folder / "tree").string() +
            R"(", "valid": "valid", "notValid": "notValid"},
                "valid": {"type": "Status"}, "notValid": {"type": "Status"}})";
        EXPECT_EQ(Run(document, {"files"}), test.expected) << files;
    }
    xjqtest::WriteText(folder / "meta.json", "{not json");
    EXPECT_NE(Run(R"({"load": {"type": "Status"}, "unload": {"type": "Status"},
                      "files": {"type": "RepositoryFileCheck", "path": "/tmp", "metafile": ")" +
                      (folder / "meta.json").string() + R"("}})",
                  {"files"})
                  .find("RepositoryFileCheck_Error_MetaFile"),
              std::string::npos);
}

// ---- In this process ----------------------------------------------------------------------------------------------

class RepositoryTaskTest : public tasktest::WorkflowTaskTest {
protected:
    void SetUp() override {
        for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        WorkflowTaskTest::SetUp();
        AsyncFile_Initialize();
        WebGet_Init();
        NotificationCenter_AddObserver(nullptr, nullptr, this, OnAny);
    }
    void TearDown() override {
        NotificationCenter_RemoveObserver(nullptr, nullptr, this, OnAny);
        // Stall events queued for a client that never sends are dropped.
        Analytics_SetEnabled(false);
        Analytics_SetEnabled(true);
        WebPool::Shutdown(WebPool_Get());
        EventQueue_Flush(nullptr);
        WebGet_Shutdown();
        AsyncFile_Shutdown();
        WorkflowTaskTest::TearDown();
    }
    static bool OnAny(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
        auto *self = static_cast<RepositoryTaskTest *>(user);
        if (strcmp(sender, "Task") != 0 || info == nullptr)
            return true;
        if (strcmp(notification, "Start") == 0)
            self->started = target;
        if (strcmp(notification, "Status") == 0 && target == self->started) {
            double progress = 0;
            const bool moved = Dictionary_GetFloat64ByKey(info, "progress", &progress);
            const char *status = nullptr;
            const bool said =
                Dictionary_GetStringByKey(info, "status", &status) && status != nullptr && status[0] != '\0';
            if (moved) {
                self->progress.push_back(progress);
                self->progressTexts.push_back(said ? status : "");
            }
            if (said)
                self->texts.push_back(std::string(status) + "@" + std::to_string(progress));
            const char *failure = nullptr;
            if (Dictionary_GetStringByKey(info, "failure", &failure) && failure != nullptr && failure[0] != '\0')
                self->failure = failure;
        }
        return true;
    }
    Task *Started() const { return static_cast<Task *>(Class_ConvertFromInstanceId(started.c_str())); }
    // A progress of 1 before the final values: the run was not over yet.
    bool EarlyOne() const {
        auto end = progress.end();
        while (end != progress.begin() && *(end - 1) == progress.back())
            --end;
        return std::any_of(progress.begin(), end, [](double p) { return p >= 1; });
    }

    xjqtest::TempFolder folder{"repotask"};
    std::string started;
    std::vector<double> progress;
    std::vector<std::string> progressTexts; // the text that came with each progress ("" for none)
    std::vector<std::string> texts;
    std::string failure; // the last failure the task's status named
};

TEST_F(RepositoryTaskTest, AConfigurationWithoutRepositoryIsAConfigurationError) {
    Load(R"({"start": {"type": "RepositorySync", "local": {"type": "file", "path": ")" + (folder / "out").string() +
         R"("}}, "erase": {"type": "RepositoryErase", "local": {"type": "file", "path": "/nowhere"}}})");
    EXPECT_EQ(Run("start"), "start!Repository_ErrorSource_Config\n");
    EXPECT_FALSE(progress.empty());
    EXPECT_LT(progress.back(), 1);
    EXPECT_EQ(Run("erase"), "erase!Repository_ErrorSource_Config\n");
    EXPECT_FALSE(fs::exists(folder / "out"));
}

// A catalog port that refuses the connection, or a plain HTTP server asked for an https:// URL, fails the sync once
// the repetition the error policy makes at once fails as well, long before the stall time: the task records the
// repository's error with the exact network cause, no stall, and the cause in words with the URL, which its status
// names too.
TEST_F(RepositoryTaskTest, ANetworkFailureEndsTheSyncWithItsExactCauseInsteadOfStalling) {
    xjqtest::ServerProcess plain({"/usr/bin/python3", kServer.string(), folder.Path().string(), "--idle", "60"});
    ASSERT_GT(plain.port(), 0);
    const std::string tls = "https://127.0.0.1:" + std::to_string(plain.port()) + "/base/";
    const struct {
        std::string catalog;
        const char *name, *words;
    } rows[] = {
        {"http://127.0.0.1:1/base/", "ConnectionRefused", "The server refused the connection or cannot be reached."},
        {tls, "TlsHandshake",
         "The TLS handshake failed: a server that speaks plain http:// answers an https:// URL so."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.catalog);
        failure.clear();
        Load(R"({"start": {"type": "RepositorySync", "stallTime": 600, "stallTimeout": 600, "repository": "game",
                           "remoteId": "build-2", "catalog": ")" +
             row.catalog + R"(", "local": {"type": "file", "path": ")" + (folder / "out").string() + R"("}}})");
        const std::string ran = Run("start");
        const std::string cause = std::string(row.words) + " (" + row.catalog + "build-2/catalog.json)";
        EXPECT_NE(ran.find("Repository_ErrorSource_Catalog"), std::string::npos) << ran;
        EXPECT_NE(ran.find("WebGet_Error_Network"), std::string::npos) << ran;
        EXPECT_NE(ran.find(std::string("Network_Error_") + row.name), std::string::npos) << ran;
        EXPECT_NE(ran.find(cause), std::string::npos) << ran;
        EXPECT_EQ(ran.find("StallTimeout"), std::string::npos) << ran;
        EXPECT_EQ(failure, cause);
        EXPECT_FALSE(fs::exists(folder / "out"));
    }
}

// A server that holds every piece answer: the repository stalls, the stall is recorded on the task and reported to
// analytics without any argument value, and the stall timeout ends the sync.
TEST_F(RepositoryTaskTest, AStallTimeoutEndsTheSyncAndTheStallReachesAnalyticsWithoutArguments) {
    xjqtest::ServerProcess collector(
        {"/usr/bin/python3", (fs::path(XJQ_TEST_DATA_DIR) / "analytics" / "server.py").string()});
    ASSERT_GT(collector.port(), 0);
    ASSERT_TRUE(Analytics_Start());
    Analytics_SetEnabled(true);
    Analytics_SetEndpoint(("http://127.0.0.1:" + std::to_string(collector.port()) + "/track/").c_str());
    Analytics_SetKey("test-key");

    RepositoryServer served(folder.Path(), R"([{"path": "/build1/*", "delay": 8}])");
    Load(R"({"start": {"type": "RepositorySync", "stallTime": 1, "stallTimeout": 1,
                       "token": "tok-secret-4711", )" +
         Configuration(folder.Path(), "cat1.json") + "}}");
    const std::string ran = Run("start", [] { usleep(1000); });
    EXPECT_NE(ran.find("RepositorySync_Error_StallTimeout"), std::string::npos) << ran;
    EXPECT_NE(ran.find("Repository_ErrorSource_StorageRemote"), std::string::npos) << ran;
    EXPECT_FALSE(EarlyOne());
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.back(), 1);

    Analytics_Flush();
    EXPECT_TRUE(Analytics_WaitSent(true));
    Analytics_SetEnabled(false);
    Analytics_Stop();
    const std::string received = collector.Stop();
    EXPECT_NE(received.find("RepositorySyncStalled"), std::string::npos) << received;
    EXPECT_NE(received.find("StorageRemote"), std::string::npos) << received;
    for (const char *secret : {"tok-secret-4711", "cat1.json", "game.json"})
        EXPECT_EQ(received.find(secret), std::string::npos) << secret << " in " << received;
}

// With "allowPartial" false a cancel lets the running sync end by itself; a stall that clears meanwhile takes back
// only its own errors, so the task still ends cancelled, without a progress of 1. With the default it stops at once.
// The first four piece requests are never answered: their transfers are given up as timed out and tried again after
// the error policy's wait, which the clock skips once the policy has answered all four. So the stall lasts until the
// test has cancelled, and clears only with the tries after the skip; an answer that came late by the clock instead
// could end the stall before the task recorded it, or before the test looked.
TEST_F(RepositoryTaskTest, ACancelWithoutPartialResultsFinishesTheSyncAndStaysCancelled) {
    // Real time plus what the test skips, for waits of the error policy that the test need not sit through.
    xjqtest::FakeClock clock(0, xjqtest::FakeClock::Motion::FollowSystem);
    for (const bool partial : {false, true}) {
        SCOPED_TRACE(partial);
        fs::remove_all(folder / "out");
        fs::remove_all(folder / "state");
        progress.clear();
        RepositoryServer served(folder.Path(), R"([{"path": "/build1/*", "delay": 3600, "count": 4}])");
        Load(R"({"start": {"type": "RepositorySync", "stallTime": 1, "allowPartial": )" +
             std::string(partial ? "true" : "false") + ", " + Configuration(folder.Path(), "cat1.json") + "}}");
        bool cancelled = false, skipped = false;
        const std::string ran = Run("start", [&] {
            Task *task = Started();
            if (!cancelled && task != nullptr && Task_GetErrorCount(task) > 0) {
                cancelled = true;
                Task_Cancel(task);
            }
            int64_t answered = 0;
            if (cancelled && !skipped && task != nullptr &&
                Dictionary_GetInt64ByKey(Task_GetStatus(task), "errorCount", &answered) && answered >= 4) {
                skipped = true;
                clock.Advance(75); // past the longest wait for a timed-out piece
            }
            usleep(1000);
        });
        EXPECT_TRUE(cancelled);
        EXPECT_NE(ran.find("Task_Error_Cancelled"), std::string::npos) << ran;
        EXPECT_FALSE(EarlyOne());
        ASSERT_FALSE(progress.empty());
        EXPECT_LT(progress.back(), 1);
        const std::string diff = xjqtest::CommandOutput("diff -r '" + (kBuilds / "build1").string() + "' '" +
                                                        (folder / "out").string() + "' 2>&1");
        if (partial)
            EXPECT_NE(diff, "");
        else
            EXPECT_EQ(diff, "");
    }
}

// The phase weights split the progress and a phase's text shows while it runs; weights of 0 leave the progress at 0
// until the successful end.
TEST_F(RepositoryTaskTest, PhasesSplitTheProgressAndNameTheRunningPhase) {
    const struct {
        const char *phases;
        double copyShare; // the most the progress may reach while copying
    } cases[] = {
        {R"({"copy": {"status": "Copying", "weight": 1}, "clean": {"status": "Cleaning", "weight": "3"}})", 0.25},
        {R"({"copy": {"status": "Copying", "weight": 0}, "apply": {"weight": 0}, "clean": {"weight": 0}})", 0},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.phases);
        fs::remove_all(folder / "out");
        fs::remove_all(folder / "state");
        progress.clear();
        progressTexts.clear();
        texts.clear();
        // One piece at a time, each a fraction of a second: the copy spans several publications.
        RepositoryServer served(folder.Path(), R"([{"path": "/build1/*", "rate": 4000}])");
        Load(R"({"start": {"type": "RepositorySync", "requests": 1, "phases": )" + std::string(test.phases) + ", " +
             Configuration(folder.Path(), "cat1.json", true) + "}}");
        EXPECT_EQ(Run("start", [] { usleep(1000); }), "start\n");
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress.back(), 1);
        EXPECT_FALSE(EarlyOne());
        // The most the progress reached but with the clean-up's text: the clean-up moves it on past the copy's share,
        // and on a loaded machine in steps of its own before the end.
        double most = 0;
        for (size_t i = 0; i < progress.size(); i++)
            if (progress[i] < 1 && progressTexts[i] != "Cleaning")
                most = std::max(most, progress[i]);
        EXPECT_LE(most, test.copyShare + 1e-9);
        if (test.copyShare > 0) {
            EXPECT_GT(most, 0);
            // While the copy runs its text shows, and its share caps the progress.
            std::string seen;
            for (const double p : progress)
                seen += std::to_string(p) + " ";
            for (const std::string &text : texts)
                seen += text + " ";
            EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string &text) {
                return text.rfind("Copying@", 0) == 0;
            })) << seen;
            for (const std::string &text : texts)
                EXPECT_TRUE(text.rfind("Copying@", 0) == 0 || text.rfind("Cleaning@", 0) == 0) << text;
        }
    }
}

} // namespace
