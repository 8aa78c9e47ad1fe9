// wf-run's RepositorySync against tools/repo_server.py serving a copy of a generated build, for each failure kind of
// tests/support/failurekinds.h played on the catalog, the alias document, the metafile and the pieces: a final one
// ends the task after one attempt at the server, failed, with its error naming the entry, its URL and the rule, long
// before the error policy's first delayed repetition; a transient one (503, a stalled answer) is asked again and the
// build completes; a refused connection ends the task once the policy's repetition at once has failed as well.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/failurekinds.h"
#include "support/serverlog.h"
#include "support/serverprocess.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

const fs::path kBuilds = fs::path(XJQ_BINARY_DIR) / "fixtures" / "filepieces" / "update";
const fs::path kServer = fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py";
// The error policy's first repetition comes at once, the next after 15 to 29 seconds: a run that ends before 15 s
// waited for no repetition of the policy. The stall time, and with it every transfer's silence limit, is far longer,
// so that only the failure's own cause can end the run.
constexpr double kFirstDelayedRepetition = 15;
constexpr const char *kLongStall = "600";

// From wf-run's lines: the repository's last published error count and the task's last progress, then the sync task's
// errors, one a line.
constexpr char kOutcome[] = R"PY(
import json, sys
count, progress, errors = -1, -1, []
for line in open(sys.argv[1]):
    fire = json.loads(line)
    info = fire["info"] or {}
    if fire["sender"] == "Task" and fire["notification"] == "Status" and "errorCount" in info:
        count = info["errorCount"]
        progress = info.get("progress", progress)
    if fire["sender"] == "Task" and fire["notification"] == "Complete" and info.get("errors"):
        errors = info["errors"]
print(count, progress)
for error in errors:
    print(error)
)PY";

// The name of the web error the task records ("WebGet_Error_" and it).
std::string ErrorName(int64_t code) {
    static const std::map<int64_t, std::string> kNames = {
        {972, "AuthRequestCancel"}, {976, "InvalidContent"}, {979, "HashFailure"}, {987, "JSON"}, {994, "Network"}};
    const auto found = kNames.find(code);
    return found != kNames.end() ? found->second : std::to_string(code);
}

class WfRunFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root);
        fs::copy(kBuilds / "build1", root / "build1", fs::copy_options::recursive);
        fs::copy_file(kBuilds / "build1.json", root / "build1.json");
        xjqtest::WriteText(root / "notjson.txt", "this is no JSON\n");
        xjqtest::WriteText(root / "shape.json", "[1, 2, 3]");
        xjqtest::WriteText(root / "alias.json", R"({"game": "build-1"})");
        fs::create_directories(root / "build-1");
        std::ofstream(folder / "outcome.py") << kOutcome;
    }
    // Starts the server with the rules and writes the catalog of build 1 at both places a sync asks for it: beside the
    // build, and in the folder of the id the alias names.
    void Serve(const std::string &rules) {
        server.reset();
        served.Remove();
        xjqtest::WriteText(folder / "rules.json", rules);
        std::vector<std::string> command{"/usr/bin/python3",
                                         kServer.string(),
                                         root.string(),
                                         "--idle",
                                         "60",
                                         "--rules",
                                         (folder / "rules.json").string()};
        served.AddOptions(&command);
        server = std::make_unique<xjqtest::ServerProcess>(command);
        ASSERT_GT(server->port(), 0);
        base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
        const std::string catalog = R"({"id": "build-1", "metafile": ")" + base +
                                    R"(build1.json", "config": {"remote": {"type": "http", "url": ")" + base +
                                    R"(build1/"}}})";
        xjqtest::WriteText(root / "catalog.json", catalog);
        xjqtest::WriteText(root / "build-1" / "catalog.json", catalog);
    }
    // Runs a RepositorySync of the served build into a fresh folder through wf-run with the options, its arguments
    // besides the usual ones first; fills the fields below.
    void Sync(const std::string &arguments, const std::string &options = "") {
        fs::remove_all(out);
        fs::remove_all(folder / "state");
        const std::string document =
            R"({"load": {"type": "Status"}, "unload": {"type": "Status"}, "sync": {"type": "RepositorySync", )" +
            arguments + R"("stallTimeout": 0, "repository": "game", "authenticate": false, "metafile": ")" +
            (folder / "state" / "game.json").string() + R"(", "local": {"type": "file", "path": ")" + out.string() +
            R"("}}})";
        xjqtest::WriteText(folder / "doc.json", document);
        const auto start = std::chrono::steady_clock::now();
        const std::string rc = xjqtest::CommandOutput(
            "unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; timeout 300 " + xjqtest::ToolPath("wf-run").string() +
            " --disablesecurity " + options + " --event sync " + (folder / "doc.json").string() + " > " +
            (folder / "lines.txt").string() + " 2>" + (folder / "stderr.txt").string() + "; echo $?");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        exitCode = std::stoi(rc);
        std::istringstream lines(xjqtest::CommandOutput("/usr/bin/python3 " + (folder / "outcome.py").string() + " " +
                                                        (folder / "lines.txt").string()));
        lines >> errorCount >> progress;
        lines.ignore();
        errors.clear();
        for (std::string error; std::getline(lines, error);)
            errors.push_back(error);
    }
    // The task's error that says the failure in words: its last one.
    std::string Failure() const { return errors.empty() ? std::string() : errors.back(); }
    std::string Trace() const {
        return "errors: " + ::testing::PrintToString(errors) + ", rc " + std::to_string(exitCode);
    }

    xjqtest::TempFolder folder{"wfrunfail"};
    fs::path root = folder / "root", out = folder / "out";
    xjqtest::ServerLog served{folder / "requests.log"};
    std::unique_ptr<xjqtest::ServerProcess> server;
    std::string base;
    int exitCode = -1;
    int64_t errorCount = -1;
    double progress = -1; // the task's last published progress
    std::vector<std::string> errors;
    double seconds = 0;
};

TEST_F(WfRunFailureTest, EachFailureKindEndsTheSyncAtOnceOrIsTriedAgain) {
    const struct {
        xjqtest::FailureEntry entry;
        const char *name;   // the entry in the task's error ("" where the answer's words stand alone)
        const char *path;   // the server's paths the rule shapes
        const char *url;    // the URL the error names, under the server
        bool user;          // asked with a user and password in the URL, which the error shows masked
        const char *source; // the error source the task records
    } entries[] = {
        {xjqtest::kFailCatalog, "catalog", "/catalog.json", "catalog.json", true, "Catalog"},
        {xjqtest::kFailAlias, "alias document", "/alias.json", "alias.json", true, "Alias"},
        {xjqtest::kFailMetafile, "metafile", "/build1.json", "build1.json", false, "MetaFileRemote"},
        {xjqtest::kFailPiece, "", "/build1/*", "build1/", false, "StorageRemote"},
    };
    const std::string secret = "S3cr3tXq9";
    std::map<std::string, double> longest; // the longest run of each outcome, for the record
    xjqtest::PlayFailureKinds(
        {"/notjson.txt", "/shape.json"}, entries, [&](const xjqtest::FailureKind &row, const auto &entry) {
            SCOPED_TRACE(entry.path);
            ASSERT_NO_FATAL_FAILURE(Serve(xjqtest::FailureRules(row, entry.path)));
            // The documents the configuration names are asked for with the user's credentials.
            const std::string asked = "http://jack:" + secret + "@" + base.substr(7);
            const std::string shown = entry.user ? "http://jack:***@" + base.substr(7) : base;
            const std::string where = entry.entry == xjqtest::kFailAlias
                                          ? R"("alias": ")" + asked + R"(alias.json", "catalog": ")" + asked + "\", "
                                          : R"("catalog": ")" + asked + "catalog.json\", ";
            Sync(row.config + where + R"("stallTime": )" + kLongStall + ", ");
            const std::map<std::string, int> attempts = xjqtest::AttemptsAt(served, entry.path);
            ASSERT_FALSE(attempts.empty()) << Trace();
            const int64_t code = row.CodeFor(entry.entry);
            if (code == 0) {
                // Asked again, the build completes: one request twice, every other once.
                EXPECT_EQ(exitCode, 0) << Trace();
                EXPECT_TRUE(errors.empty()) << Trace();
                EXPECT_EQ(progress, 1) << Trace();
                EXPECT_EQ(xjqtest::CommandOutput("diff -r '" + (kBuilds / "build1").string() + "' '" + out.string() +
                                                 "' 2>&1"),
                          "");
                EXPECT_TRUE(xjqtest::AskedAgainOnce(attempts)) << ::testing::PrintToString(attempts);
                longest["transient"] = std::max(longest["transient"], seconds);
                return;
            }
            // Ended at the first attempt of every request, failed, naming the entry, its URL and the rule.
            EXPECT_NE(exitCode, 0) << Trace();
            for (const auto &[request, count] : attempts)
                EXPECT_EQ(count, 1) << request;
            const std::string failure = Failure();
            EXPECT_NE(failure.find(shown + entry.url), std::string::npos) << Trace();
            EXPECT_NE(failure.find(row.SaysFor(entry.entry)), std::string::npos) << Trace();
            if (failure.find(" is refused: ") != std::string::npos)
                EXPECT_NE(failure.find(std::string("The ") + entry.name + " " + shown + entry.url), std::string::npos)
                    << Trace();
            EXPECT_EQ(xjqtest::ReadText(folder / "lines.txt").find(secret), std::string::npos);
            // Standard error says it in one line.
            EXPECT_EQ(xjqtest::ReadText(folder / "stderr.txt"), "wf-run: the event \"sync\" failed: " + failure + "\n");
            for (const std::string &error :
                 {std::string("Repository_ErrorSource_") + entry.source, "WebGet_Error_" + ErrorName(code)})
                EXPECT_NE(std::find(errors.begin(), errors.end(), error), errors.end()) << error << "; " << Trace();
            EXPECT_LT(seconds, kFirstDelayedRepetition) << Trace();
            // A failed run never shows as complete.
            EXPECT_LT(progress, 1) << Trace();
            EXPECT_FALSE(fs::exists(folder / "state" / "game.json"));
            longest["final"] = std::max(longest["final"], seconds);
        });
    for (const auto &[outcome, time] : longest)
        RecordProperty("longest_" + outcome + "_seconds", std::to_string(time));
}

// A stalled answer (a server silent past the stall time) is given up and asked again as the policy says, after its
// wait for a timed-out transfer, which the run's clock skips while nothing is under way; the build completes.
TEST_F(WfRunFailureTest, AStalledAnswerIsAskedAgainAndTheBuildCompletes) {
    for (const char *path : {"/build1.json", "/build1/*"}) {
        SCOPED_TRACE(path);
        ASSERT_NO_FATAL_FAILURE(Serve(xjqtest::FailureRules(xjqtest::StalledOnce(), path)));
        Sync(R"("catalog": ")" + base + R"(catalog.json", "stallTime": 1, )", "--clock-step 100");
        EXPECT_EQ(exitCode, 0) << Trace();
        EXPECT_EQ(xjqtest::CommandOutput("diff -r '" + (kBuilds / "build1").string() + "' '" + out.string() + "' 2>&1"),
                  "");
        const std::map<std::string, int> attempts = xjqtest::AttemptsAt(served, path);
        EXPECT_TRUE(xjqtest::AskedAgainOnce(attempts)) << ::testing::PrintToString(attempts);
    }
}

// A catalog, alias document or metafile at a port that refuses the connection: the policy repeats the request at once
// and, refused again, ends the run with the cause and the URL; two errors counted, never the stall time waited out.
TEST_F(WfRunFailureTest, ARefusedConnectionEndsTheSyncAfterItsRepetition) {
    ASSERT_NO_FATAL_FAILURE(Serve("[]"));
    const std::string refused = "http://127.0.0.1:1/";
    // A catalog whose metafile, and one whose pieces, are at the refused port.
    for (const auto &[name, metafile, pieces] :
         {std::tuple{"metafile.json", refused, base}, {"pieces.json", base, refused}})
        xjqtest::WriteText(root / name, R"({"id": "build-1", "metafile": ")" + metafile +
                                            R"(build1.json", "config": {"remote": {"type": "http", "url": ")" + pieces +
                                            R"(build1/"}}})");
    const struct {
        std::string where, url;
        bool pieces; // every piece in flight meets the refusal: each counts its own errors
    } rows[] = {
        {R"("catalog": ")" + refused + R"(catalog.json", )", refused + "catalog.json", false},
        {R"("alias": ")" + refused + R"(alias.json", "catalog": ")" + base + R"(", )", refused + "alias.json", false},
        {R"("catalog": ")" + base + R"(metafile.json", )", refused + "build1.json", false},
        {R"("catalog": ")" + base + R"(pieces.json", )", refused + "build1/", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.url);
        Sync(row.where + R"("stallTime": )" + kLongStall + ", ");
        EXPECT_NE(exitCode, 0) << Trace();
        if (row.pieces)
            EXPECT_GE(errorCount, 2) << Trace();
        else
            EXPECT_EQ(errorCount, 2) << Trace();
        EXPECT_NE(Failure().find("The server refused the connection or cannot be reached. (" + row.url),
                  std::string::npos)
            << Trace();
        EXPECT_LT(seconds, kFirstDelayedRepetition) << Trace();
    }
}

} // namespace
