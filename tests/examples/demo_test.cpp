// The demo's workflow (examples/demo-skin/demo.yaml) run headless by wf-run against the demo repository that
// `tools/mkrepo.py demo` writes, served by tools/repo_server.py: it installs build 1, updates to build 2 through the
// pieces and their deltas, then finds nothing to fetch; each time the folder equals the build, the local metafile
// lies beside the folder, and the run ends the program with 0. A repository it cannot use ends it with 1. The program
// itself, as its self-update runner (no window, no web engine), runs the same workflow from the skin folder: it
// reinstalls a deleted folder, restores changed files, fetches whole the pieces whose deltas the repository lacks
// without logging an error, and says in one line on standard error why a run failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "examples/demofixture.h"
#include "support/failurekinds.h"
#include "support/secretforms.h"

namespace {

namespace fs = std::filesystem;

class DemoWorkflowTest : public xjqtest::DemoRepositoryTest {
protected:
    DemoWorkflowTest() : DemoRepositoryTest("demo") {}
    void SetUp() override {
        ServeRepository();
        if (!HasFatalFailure())
            fs::copy_file(kSkin / "demo.yaml", repo() / "demo.yaml");
    }

    // Runs the demo's "start" as the process's global run, as a --cmdline run of the window does (which ends the
    // program a few seconds after the outcome); the exit codes its Shutdown tasks asked for, in order.
    // The repository is the test's server unless another URL is given.
    // `options`: wf-run's own, first.
    std::string Run(const std::string &repository = "", const std::string &options = "") {
        const std::string lines = (folder / "lines.txt").string();
        xjqtest::CommandOutput("unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; timeout 120 " +
                               xjqtest::ToolPath("wf-run").string() + " " + options + " --disablesecurity --global " +
                               base() + "demo.yaml --cmdline --demorepo=" + (repository.empty() ? base() : repository) +
                               " --demodir=" + target().string() + "/ > " + lines + " 2>/dev/null");
        return xjqtest::CommandOutput("/usr/bin/python3 -c '\n"
                                      "import json, sys\n"
                                      "for line in open(sys.argv[1]):\n"
                                      "    fire = json.loads(line)\n"
                                      "    if fire[\"sender\"] == \"WorkflowApp\" and fire[\"notification\"] == "
                                      "\"Shutdown\" and not (fire[\"info\"] or {}).get(\"force\"):\n"
                                      "        print(\"exit\", fire[\"info\"][\"exitCode\"])\n"
                                      "' " +
                                      lines);
    }

    // The files below the test's folder that are neither the repository with its request logs, the demo folder, its
    // state file, the run's log nor the test's copy of the skin; the toolkit's settings cache (dconf) aside.
    std::string WrittenOutside() {
        return xjqtest::CommandOutput("cd '" + folder.Path().string() +
                                      "' && find . -type f ! -path './repo/*' ! -path './demo/*' ! -path './skin/*' "
                                      "! -path '*/dconf/*' "
                                      "! -name demo.json ! -name requests.log ! -name requests-arrivals.log ! -name "
                                      "host.developer.log ! -name lines.txt ! -name err.txt | sort");
    }

    // Runs the program headless (its self-update runner) with the options first; its exit code and a line feed.
    std::string RunProgram(const std::string &first = "") {
        return xjqtest::CommandOutput(HostCommand(first) + " --wfselfupdate >/dev/null 2>&1; echo $?");
    }
};

TEST_F(DemoWorkflowTest, InstallsBuildOneThenUpdatesThroughDeltasThenFetchesNothing) {
    Offer(1);
    EXPECT_EQ(Run(), "exit 0\n");
    EXPECT_EQ(Differences("build1"), "");
    // The folder holds the build alone: its metafile and the pending pieces live beside it.
    EXPECT_EQ(xjqtest::ReadText(folder / "demo.json"), xjqtest::ReadText(repo() / "build1.json"));

    Offer(2);
    EXPECT_EQ(Run(), "exit 0\n");
    EXPECT_EQ(Differences("build2"), "");
    EXPECT_TRUE(served.AnsweredBelow("/pieces/"));
    EXPECT_EQ(xjqtest::ReadText(folder / "demo.json"), xjqtest::ReadText(repo() / "build2.json"));

    served.Clear();
    EXPECT_EQ(Run(), "exit 0\n");
    EXPECT_EQ(AnsweredBesides({"/demo.yaml", "/catalog.json"}), 0u);
    EXPECT_EQ(Differences("build2"), "");
}

// A catalog that names no build is a configuration error: the run ends the program with 1 and installs nothing.
TEST_F(DemoWorkflowTest, UnusableCatalogEndsWithOne) {
    ASSERT_NO_FATAL_FAILURE(GiveUpQuickly());
    fs::copy_file(skin / "demo.yaml", repo() / "demo.yaml", fs::copy_options::overwrite_existing);
    xjqtest::WriteText(repo() / "catalog.json", R"({"metafile": "{demoRepository}build1.json"})");
    EXPECT_EQ(Run(), "exit 1\n");
    EXPECT_FALSE(fs::exists(target() / "lead1.bin"));
}

// A repository port that refuses the connection ends the run with 1 on that cause, named with the URL in the sync's
// status, and not on a stall.
TEST_F(DemoWorkflowTest, ARefusedRepositoryPortEndsWithOneOnItsCause) {
    EXPECT_EQ(Run("http://127.0.0.1:1/"), "exit 1\n");
    const std::string lines = xjqtest::ReadText(folder / "lines.txt");
    EXPECT_NE(lines.find("The server refused the connection or cannot be reached. (http://127.0.0.1:1/catalog.json)"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Network_Error_ConnectionRefused"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("StallTimeout"), std::string::npos) << lines;
    EXPECT_FALSE(fs::exists(target() / "lead1.bin"));
}

// A document or a piece whose answer stalls past the stall time (one second here) is given up and asked again as the
// error policy says, after its wait for a timed-out transfer (which the run's clock skips while nothing is under
// way): the demo installs its build and ends with 0.
TEST_F(DemoWorkflowTest, AStalledAnswerIsAskedAgainAndTheBuildInstalls) {
    Offer(1);
    ASSERT_NO_FATAL_FAILURE(UseStallLimits("1", "0"));
    fs::copy_file(skin / "demo.yaml", repo() / "demo.yaml", fs::copy_options::overwrite_existing);
    for (const char *path : {"/catalog.json", "/build1.json", "/build1/*"}) {
        SCOPED_TRACE(path);
        ASSERT_NO_FATAL_FAILURE(ServeAgain(xjqtest::FailureRules(xjqtest::StalledOnce(), path)));
        fs::remove_all(target());
        fs::remove(folder / "demo.json");
        EXPECT_EQ(Run("", "--clock-step 100"), "exit 0\n");
        EXPECT_EQ(Differences("build1"), "");
        const std::map<std::string, int> attempts = xjqtest::AttemptsAt(served, path);
        EXPECT_TRUE(xjqtest::AskedAgainOnce(attempts)) << ::testing::PrintToString(attempts);
    }
}

// The repository written in other spellings of the same server: with one slash behind the scheme, or with a leading
// zero in its port, every document (the catalog, the metafile the catalog names, the pieces) comes from that server,
// never from a local file of the same name, and the run installs the build; without the trailing slash the first
// document is no URL and the run ends with 1. No spelling ends the program otherwise.
TEST_F(DemoWorkflowTest, EverySpellingOfTheRepositoryReachesTheSameServerOrIsRefused) {
    const std::string port = std::to_string(server->port());
    struct Row {
        std::string repository;
        const char *exit;
    };
    const Row rows[] = {
        {"http:/127.0.0.1:" + port + "/", "exit 0\n"},
        {"http://127.0.0.1:0" + port + "/", "exit 0\n"},
        {"http://127.0.0.1:" + port, "exit 1\n"},
    };
    Offer(1);
    for (const Row &row : rows) {
        fs::remove_all(target());
        fs::remove(folder / "demo.json");
        // A metafile where a text read as a local path would find it.
        const fs::path decoy = fs::current_path() / "http:" / ("127.0.0.1:" + port) / "build1.json";
        fs::create_directories(decoy.parent_path());
        xjqtest::WriteText(decoy, "{}");
        served.Clear();
        EXPECT_EQ(Run(row.repository), row.exit) << row.repository;
        fs::remove_all(fs::current_path() / "http:");
        if (std::string(row.exit) == "exit 0\n") {
            EXPECT_EQ(Differences("build1"), "") << row.repository;
            EXPECT_TRUE(served.AnsweredBelow("/build1.json")) << row.repository;
            EXPECT_TRUE(served.AnsweredBelow("/catalog.json")) << row.repository;
        } else {
            EXPECT_FALSE(fs::exists(target() / "lead1.bin")) << row.repository;
        }
    }
}

TEST_F(DemoWorkflowTest, ProgramRunsTheDemoHeadlessAndExitsWithItsCode) {
    if (!fs::exists(kHost))
        GTEST_SKIP() << "no program at " << kHost;
    Offer(1);
    EXPECT_EQ(RunProgram(), "0\n");
    EXPECT_EQ(Differences("build1"), "");
    // A run that goes as planned leaves no error in its log. (Its warnings are not checked: the event queues' growth
    // warning depends on how the machine schedules the program's threads.)
    const std::string log = xjqtest::ReadText(folder / "host.developer.log");
    EXPECT_EQ(LevelLines("ERROR", log), "") << log;

    xjqtest::WriteText(repo() / "catalog.json", R"({"metafile": "{demoRepository}build1.json"})");
    ASSERT_NO_FATAL_FAILURE(GiveUpQuickly());
    EXPECT_EQ(RunProgram(), "1\n");
}

// The natural reset works: a deleted folder is installed again although its state file says the build is there, and
// a file deleted or changed inside it is restored; the program writes nothing beside the folder but its state file.
TEST_F(DemoWorkflowTest, ProgramReinstallsADeletedFolderAndRestoresChangedFiles) {
    if (!fs::exists(kHost))
        GTEST_SKIP() << "no program at " << kHost;
    Offer(1);
    ASSERT_EQ(RunProgram(), "0\n");
    ASSERT_EQ(Differences("build1"), "");

    fs::remove_all(target());
    EXPECT_EQ(RunProgram(), "0\n");
    EXPECT_EQ(Differences("build1"), "");

    fs::remove(target() / "lead1.bin");
    xjqtest::WriteText(target() / "aa" / "lead2.txt", "changed");
    EXPECT_EQ(RunProgram(), "0\n");
    EXPECT_EQ(Differences("build1"), "");
    EXPECT_FALSE(fs::exists(folder / "demo.pending"));
    EXPECT_EQ(WrittenOutside(), "");
}

// A delta the repository does not carry is an expected miss: the piece is fetched whole and the log says so without
// an error line; a piece that is missing too is a real failure and is logged as one.
TEST_F(DemoWorkflowTest, ProgramLogsAMissingDeltaAsAnExpectedMiss) {
    if (!fs::exists(kHost))
        GTEST_SKIP() << "no program at " << kHost;
    Offer(1);
    ASSERT_EQ(RunProgram(), "0\n");
    fs::remove_all(repo() / "pieces" / "delta");
    Offer(2);
    EXPECT_EQ(RunProgram(), "0\n");
    EXPECT_EQ(Differences("build2"), "");
    const std::string log = xjqtest::ReadText(folder / "host.developer.log");
    EXPECT_NE(log.find("INFO - StorageHTTPPiece - No delta on the server"), std::string::npos) << log;
    EXPECT_EQ(LevelLines("ERROR", log), "") << log;

    // Without the pieces as well, the failure is a real one.
    fs::remove_all(repo() / "pieces" / "pieces");
    fs::remove_all(target());
    ASSERT_NO_FATAL_FAILURE(GiveUpQuickly());
    EXPECT_EQ(RunProgram(), "1\n");
    EXPECT_NE(LevelLines("ERROR", xjqtest::ReadText(folder / "host.developer.log")).find("WebGet error"),
              std::string::npos);
}

struct FailureRow {
    const char *first; // options before the fixture's own, which they override
    const char *exitCode;
    const char *says;
    bool folderMade; // the demo folder is made before the repository is asked
    bool logged;     // the line names the run's log (a run refused before its log opens has none)
};

// A run that fails leaves exactly one line on standard error: what failed, in words, and where the log is. Nothing
// is written when the folder or the repository is not given, or when a folder only reads as another and is the root
// ("/.", "/tmp/.."), or when the log folder is given empty; a repository that is not there, a refused port or an
// https:// URL for a plain server ends on that cause, never on a stall, and the line says what could not be fetched in
// the skin's sentence and the cause once, in the repository's words with the URL and the figure.
TEST_F(DemoWorkflowTest, ProgramSaysWhatFailedInOneLine) {
    if (!fs::exists(kHost))
        GTEST_SKIP() << "no program at " << kHost;
    Offer(1);
    ASSERT_NO_FATAL_FAILURE(EndOnlyByTheCause());
    const std::string refused = "http://127.0.0.1:1/", notFound = "--demorepo=" + base() + "nothere/";
    // The demo's plain HTTP server asked for an https:// URL: the TLS handshake fails at once.
    const std::string secure = "https://" + base().substr(7), tls = "--demorepo=" + secure,
                      tlsSays = "The TLS handshake failed: a server that speaks plain http:// answers an https:// URL "
                                "so. (" +
                                secure + "catalog.json)";
    const FailureRow rows[] = {
        {"--bogus=hidden", "2\n", "xjqhost: unknown option --bogus ", false, true},
        {"--demodir=", "2\n", "--demodir must name an absolute folder", false, true},
        {"--demodir=relative/", "2\n", "--demodir must name an absolute folder", false, true},
        {"--demodir=/", "2\n", "--demodir must name an absolute folder other than the root folder", false, true},
        {"--demodir=/.", "2\n", "--demodir must name an absolute folder other than the root folder", false, true},
        {"--demodir=/./", "2\n", "--demodir must name an absolute folder other than the root folder", false, true},
        {"--demodir=/..", "2\n", "--demodir must name an absolute folder other than the root folder", false, true},
        {"--demodir=/tmp/..", "2\n", "--demodir must name an absolute folder other than the root folder", false, true},
        {"--demodir /tmp/elsewhere", "2\n", "--demodir takes its value after '=': --demodir=/tmp/elsewhere", false,
         true},
        {"stray", "2\n", "unexpected argument \"stray\"", false, true},
        {"--debugdir=", "2\n", "xjqhost: --debugdir takes a folder: --debugdir=FOLDER", false, false},
        {"--demorepo=", "1\n", "--demorepo must name the demo repository", false, true},
        {"--demodir=/proc/1/nowhere/", "2\n", "--demodir=/proc/1/nowhere/ cannot be written: making a file in", false,
         true},
        {"--demodir=/proc/", "2\n", "--demodir=/proc/ cannot be written: making a file in /proc/ fails (", false, true},
        {notFound.c_str(), "1\n", "could not be fetched. The server answered 404 Object not found. (http://", true,
         true},
        {tls.c_str(), "1\n", tlsSays.c_str(), true, true},
        {"--demorepo=http://127.0.0.1:1/", "1\n",
         "The server refused the connection or cannot be reached. (http://127.0.0.1:1/catalog.json)", true, true},
    };
    const fs::path err = folder / "err.txt";
    for (const FailureRow &row : rows) {
        const std::string code = xjqtest::CommandOutput(HostCommand(row.first) + " --wfselfupdate >/dev/null 2>" +
                                                        err.string() + "; echo $?");
        const std::string line = xjqtest::ReadText(err);
        EXPECT_EQ(code, row.exitCode) << row.first << "\n" << line;
        EXPECT_EQ(xjqtest::CountOf(line, "\n"), 1u) << row.first << "\n" << line;
        EXPECT_NE(line.find(row.says), std::string::npos) << row.first << "\n" << line;
        EXPECT_EQ(line.find("; log: " + (folder / "host.developer.log").string()) != std::string::npos, row.logged)
            << line;
        EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
        EXPECT_EQ(line.find("_Error_"), std::string::npos) << line;
        EXPECT_EQ(fs::exists(target()), row.folderMade) << row.first;
        EXPECT_FALSE(fs::exists(folder / "demo.json")) << row.first;
        EXPECT_EQ(WrittenOutside(), "") << row.first;
        // The state file and the build's files of a folder that is the root.
        for (const char *path : {"/..json", "/...json", "/tmp/...json", "/..pending", "/...pending", "/lead1.bin"})
            EXPECT_FALSE(fs::exists(path)) << row.first << " wrote " << path;
        if (!row.logged)
            EXPECT_FALSE(fs::exists(folder / "home" / ".local" / "state")) << row.first;
    }
    // The repository is named beside the cause on the line, as on the page.
    EXPECT_NE(xjqtest::ReadText(err).find("The catalog " + refused + "catalog.json could not be fetched."),
              std::string::npos);
}

// The failure table (tests/support/failurekinds.h) through the program's main job, on the catalog, the metafile and
// the pieces: a final failure ends the run with 1 after one attempt at the server, with one line on standard error
// that names the entry in the skin's words and the cause with the URL in the repository's, and long before the error
// policy's first delayed repetition (the skin's stall time and with it every transfer's silence limit made far longer,
// its stall timeout off); a transient one (503 once) is asked again and the build installs with 0.
TEST_F(DemoWorkflowTest, ProgramEndsAtOnceOnEachFinalFailureAndTriesTransientOnesAgain) {
    if (!fs::exists(kHost))
        GTEST_SKIP() << "no program at " << kHost;
    Offer(1);
    xjqtest::WriteText(repo() / "notjson.txt", "this is no JSON\n");
    xjqtest::WriteText(repo() / "shape.json", "[1, 2, 3]");
    // The error policy's first repetition comes at once, the next after 15 to 29 seconds.
    constexpr double kFirstDelayedRepetition = 15;
    const struct {
        xjqtest::FailureEntry entry;
        const char *path, *url; // the server's paths the rule shapes, and the URL the line names under the server
        const char *says;       // the skin's words for the entry
    } entries[] = {
        {xjqtest::kFailCatalog, "/catalog.json", "catalog.json", "The catalog "},
        {xjqtest::kFailMetafile, "/build1.json", "build1.json", "The build's metafile could not be fetched from "},
        {xjqtest::kFailPiece, "/build1/*", "build1/", "A piece of the build could not be fetched from "},
    };
    const fs::path err = folder / "err.txt";
    double longest = 0;
    xjqtest::PlayFailureKinds(
        {"/notjson.txt", "/shape.json"}, entries, [&](const xjqtest::FailureKind &row, const auto &entry) {
            SCOPED_TRACE(entry.path);
            ASSERT_NO_FATAL_FAILURE(ServeAgain(xjqtest::FailureRules(row, entry.path)));
            ASSERT_NO_FATAL_FAILURE(UseStallLimits("600", "0", row.config));
            fs::remove_all(target());
            fs::remove(folder / "demo.json");
            const auto start = std::chrono::steady_clock::now();
            const std::string code =
                xjqtest::CommandOutput(HostCommand() + " --wfselfupdate >/dev/null 2>" + err.string() + "; echo $?");
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const std::string line = xjqtest::ReadText(err);
            const std::map<std::string, int> attempts = xjqtest::AttemptsAt(served, entry.path);
            ASSERT_FALSE(attempts.empty()) << line;
            if (row.CodeFor(entry.entry) == 0) {
                EXPECT_EQ(code, "0\n") << line;
                EXPECT_EQ(Differences("build1"), "");
                EXPECT_TRUE(xjqtest::AskedAgainOnce(attempts)) << ::testing::PrintToString(attempts);
                return;
            }
            EXPECT_EQ(code, "1\n") << line;
            for (const auto &[request, count] : attempts)
                EXPECT_EQ(count, 1) << request;
            EXPECT_EQ(xjqtest::CountOf(line, "\n"), 1u) << line;
            EXPECT_NE(line.find(entry.says), std::string::npos) << line;
            // The repository's words after the skin's sentence: the cause with the entry's URL.
            const size_t skinSaid = line.find("could not be fetched");
            const std::string cause = skinSaid == std::string::npos ? std::string() : line.substr(skinSaid);
            EXPECT_NE(cause.find(row.SaysFor(entry.entry)), std::string::npos) << line;
            EXPECT_NE(cause.find(base() + entry.url), std::string::npos) << line;
            EXPECT_LT(seconds, kFirstDelayedRepetition) << line;
            EXPECT_FALSE(fs::exists(folder / "demo.json"));
            longest = std::max(longest, seconds);
        });
    RecordProperty("longest_final_seconds", std::to_string(longest));
}

// The main job with credentials in the repository's URL and in a proxy given without a scheme: a repository that is
// not there, a refused port and a refused proxy end the run with its one line on standard error, and no form of a
// secret (tests/support/secretforms.h) is on standard output or error, in the log or in a file the run wrote, at the
// default level or with detail.
TEST_F(DemoWorkflowTest, ProgramKeepsCredentialsOfAFailingRepositoryOffEveryOutput) {
    if (!fs::exists(kHost))
        GTEST_SKIP() << "no program at " << kHost;
    Offer(1);
    // The failing rows end on their own causes (an answer that lasts, a refused port), and the row past the proxy
    // installs however long a loaded machine makes its pieces take.
    ASSERT_NO_FATAL_FAILURE(EndOnlyByTheCause());
    const std::vector<std::string> secrets = {"D3m0p4ssK8x", "Pr0xyp4ssJ9x"};
    const std::string withUser = "http://demo:D3m0p4ssK8x@";
    struct Row {
        std::string repository;
        std::string proxy; // http_proxy, without a scheme as libcurl takes it
        bool fails;        // a loopback repository is reached past the proxy
    } rows[] = {{withUser + base().substr(7) + "nothere/", "", true},
                {withUser + "127.0.0.1:1/", "", true},
                {base(), "jack:Pr0xyp4ssJ9x@127.0.0.1:9", false}};
    const fs::path out = folder / "out.txt", err = folder / "err.txt";
    for (const Row &row : rows) {
        for (const char *level : {"--debug=INFO", "--debug", "--verbose=11*", "--verbose=99*"}) {
            fs::remove(folder / "host.developer.log");
            std::string command = HostCommand(std::string(level) + " --demorepo=" + row.repository);
            if (!row.proxy.empty())
                command.replace(command.find("HOME="), 0, "http_proxy='" + row.proxy + "' no_proxy= ");
            EXPECT_EQ(xjqtest::CommandOutput(command + " --wfselfupdate >" + out.string() + " 2>" + err.string() +
                                             "; echo $?"),
                      row.fails ? "1\n" : "0\n")
                << row.repository << " " << level << "\n"
                << xjqtest::ReadText(err);
            std::string written;
            std::istringstream files(WrittenOutside());
            for (std::string file; std::getline(files, file);)
                written += file + "\n" + xjqtest::ReadText(folder / file) + "\n";
            const struct {
                const char *place;
                std::string text;
            } places[] = {{"stderr", xjqtest::ReadText(err)},
                          {"stdout", xjqtest::ReadText(out)},
                          {"log", xjqtest::ReadText(folder / "host.developer.log")},
                          {"files", written}};
            for (const auto &place : places)
                EXPECT_EQ(xjqtest::FindSecret(place.text, secrets), "")
                    << row.repository << " " << row.proxy << " " << level << ": " << place.place;
            EXPECT_EQ(xjqtest::CountOf(xjqtest::ReadText(err), "\n"), row.fails ? 1u : 0u) << xjqtest::ReadText(err);
        }
    }
}

} // namespace

namespace {

// The ways a repository's URL is written with its password, PW: as a client reads user info, in forms it reads
// otherwise (four slashes, a backslash after the scheme, none at all, a blank before the '@'), in a query, and ahead
// of a macro.
const char *const kWrittenForms[] = {
    "http://demo:PW@127.0.0.1:1/",   "http:\\/demo:PW@127.0.0.1:1/", "//demo:PW@127.0.0.1:1/",
    "http:////demo:PW@127.0.0.1:1/", "http://demo:PW @127.0.0.1:1/", "demo:PW@127.0.0.1:1/",
    "http://127.0.0.1:1/?token=PW",  "http://demo:PW@{demohost}/",
};

// Every written form of the repository's URL through the main job and wf-run, at the default level and with every
// trace on: no form of the password on standard output or error, in the log or in a file the run wrote.
TEST_F(DemoWorkflowTest, NoWrittenFormOfARepositoryPasswordReachesAnyOutput) {
    if (!fs::exists(kHost))
        GTEST_SKIP() << "no program at " << kHost;
    ASSERT_NO_FATAL_FAILURE(GiveUpQuickly());
    const fs::path out = folder / "out.txt", err = folder / "err.txt", log = folder / "host.developer.log";
    int row = 0;
    for (const char *form : kWrittenForms) {
        const std::string secret = "Wr1tt3nF0rm" + std::to_string(row++) + "x";
        std::string repository = form;
        repository.replace(repository.find("PW"), 2, secret);
        // Every trace a lower verbose level writes, 99* writes too; the default level shows the lines a user sees.
        for (const char *level : {"--debug=INFO", "--verbose=99*"}) {
            fs::remove(log);
            const std::string host = HostCommand(std::string(level) + " '--demorepo=" + repository + "'") +
                                     " --wfselfupdate >" + out.string() + " 2>" + err.string();
            const std::string runner = "unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; cd " + folder.Path().string() +
                                       " && ASAN_OPTIONS=detect_leaks=0 timeout 120 " +
                                       xjqtest::ToolPath("wf-run").string() + " --disablesecurity --global " +
                                       (folder / "skin" / "demo.yaml").string() + " --cmdline " + level +
                                       " '--demorepo=" + repository + "' --demodir=" + target().string() + "/ >>" +
                                       out.string() + " 2>>" + err.string();
            xjqtest::CommandOutput(host);
            std::string written;
            std::istringstream files(WrittenOutside());
            for (std::string file; std::getline(files, file);)
                written += file + "\n" + xjqtest::ReadText(folder / file) + "\n";
            const std::string hostLog = xjqtest::ReadText(log);
            xjqtest::CommandOutput(runner);
            const struct {
                const char *place;
                std::string text;
            } places[] = {{"stdout", xjqtest::ReadText(out)},
                          {"stderr", xjqtest::ReadText(err)},
                          {"log", hostLog},
                          {"files", written}};
            for (const auto &place : places)
                EXPECT_EQ(xjqtest::FindSecret(place.text, {secret}), "")
                    << repository << " " << level << ": " << place.place;
        }
    }
}

} // namespace
