// wf-run from outside: the configuration it prints after the defaults and an option file, read back by python3's
// JSON reader, the task-type names it lists, and workflow documents run event by event with every notification line
// read back by python3; the option file's web and analytics keys seen by a loopback peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/secretforms.h"
#include "support/serverprocess.h"
#include "support/testutil.h"

namespace {

std::string RunWf(const std::string &arguments) {
    return xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " " + arguments);
}

TEST(WfRun, DumpConfigShowsDefaultsAndTheOptionFile) {
    xjqtest::TempFolder folder("wfrun");
    const std::string read = "python3 -c \"import json,sys; d=json.load(sys.stdin); "
                             "print(d['storage']['requests'], repr(d['repository']['copyWeight']), "
                             "d['tls1']['versionMin'], d['requiresElevated'])\"";
    EXPECT_EQ(xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " --dump-config | " + read),
              "12 0.800000011920929 1.2 False\n");

    std::ofstream(folder / "options.json") << R"({"storage": {"requests": 3}, "tls1": {"versionMin": "1.0"}})";
    EXPECT_EQ(xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() +
                                     " --dump-config --options=" + (folder / "options.json").string() + " | " + read),
              "3 0.800000011920929 1.0 False\n");

    std::ofstream(folder / "broken.json") << "{";
    EXPECT_EQ(RunWf("--dump-config --options=" + (folder / "broken.json").string() + " 2>/dev/null"), "");
}

TEST(WfRun, DumpTypesListsTheRegisteredBuiltins) {
    std::istringstream lines(RunWf("--dump-types --disablesecurity"));
    int count = 0;
    bool sawWorkflowRun = false;
    bool sawScriptTask = false;
    for (std::string line; std::getline(lines, line); count++) {
        sawWorkflowRun = sawWorkflowRun || line == "WorkflowRun";
        sawScriptTask = sawScriptTask || line == "ScriptTask";
    }
    EXPECT_EQ(count, 79);
    EXPECT_TRUE(sawWorkflowRun);
    EXPECT_FALSE(sawScriptTask);
}

// Runs wf-run once for each argument text (the document's file name last, relative to the fixtures) and gives for
// each the summary of summarize.py (one python3 start for all: it is slow to start), then "rc=" and the exit code.
std::vector<std::string> RunDocuments(const std::vector<std::string> &runs) {
    const std::string data = std::string(XJQ_TEST_DATA_DIR) + "/workflow/";
    xjqtest::TempFolder folder("wfrun");
    std::vector<std::string> codes;
    std::string files;
    for (size_t i = 0; i < runs.size(); ++i) {
        std::string arguments = runs[i];
        const size_t file = arguments.rfind(' ');
        arguments.insert(file == std::string::npos ? 0 : file + 1, data);
        const std::string lines = (folder / ("lines" + std::to_string(i) + ".txt")).string();
        codes.push_back(xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " --disablesecurity " +
                                               arguments + " > " + lines + " 2>/dev/null; echo $?"));
        files += " " + lines;
    }
    const std::string summary = xjqtest::CommandOutput("python3 " + data + "summarize.py" + files);
    std::vector<std::string> results;
    size_t start = 0;
    for (const std::string &code : codes) {
        const size_t end = summary.find("--\n", start);
        results.push_back(summary.substr(start, end == std::string::npos ? std::string::npos : end - start) +
                          "rc=" + code);
        start = end == std::string::npos ? summary.size() : end + 3;
    }
    return results;
}

TEST(WfRun, AChainedDocumentReportsEveryTaskAndEventAndSucceeds) {
    EXPECT_EQ(RunDocuments({"chain.yaml"})[0],
              "load Create Start Status End Complete\n"
              "start Create Start Status Status End Complete[Test_Error_Second]\n"
              "second Create Start Status Error End Complete[Test_Error_Second]\n"
              "third Create Start Status End Complete\n"
              "fourth Create Start Status End Complete\n"
              "unload Create Start Status End Complete\n"
              "Start:load Complete:load:true Start:start Complete:start:true Start:unload Complete:unload:true\n"
              "rc=0\n");
}

TEST(WfRun, FailuresAndMissingEventsExitWithOne) {
    struct Row {
        const char *arguments;
        const char *expected; // a part of the summary
    } rows[] = {
        {"failstart.json", "Start:load Complete:load:true Start:start Complete:start:false Start:unload "
                           "Complete:unload:true\nrc=1\n"},
        {"missingarg.yaml", "start Create Start Status Error End Complete[Task_Error_MissingArg]\n"
                            "unload Create Start End Complete\nStart:load Complete:load:true Start:start "
                            "Complete:start:false Start:unload Complete:unload:true\nrc=1\n"},
        {"--event nothere chain.yaml", "Start:nothere Complete:nothere:false Start:unload Complete:unload:true\n"
                                       "rc=1\n"},
    };
    std::vector<std::string> runs;
    for (const Row &row : rows)
        runs.push_back(row.arguments);
    const std::vector<std::string> outputs = RunDocuments(runs);
    for (size_t i = 0; i < runs.size(); ++i)
        EXPECT_NE(outputs[i].find(rows[i].expected), std::string::npos) << outputs[i];
}

// "load" and "unload" are the document's own: one without them succeeds on its events alone. Standard error names the
// event that failed with its last error, or the event that the document lacks, and says nothing on success.
TEST(WfRun, SaysWhichEventFailedAndNeedsNoLoadOrUnload) {
    xjqtest::TempFolder folder("wfrunevents");
    const struct {
        const char *document;
        const char *arguments;
        const char *said; // standard error, then the exit code
    } rows[] = {
        {"start:\n  type: TestPass\n", "", "0\n"},
        {"start:\n  type: TestFail\n  error: Test_Error_One\n", "", "wf-run: the event \"start\" failed: Test_Error_One\n1\n"},
        {"start:\n  type: TestPass\n", "--event nothere ", "wf-run: the document defines no event \"nothere\"\n1\n"},
    };
    for (const auto &row : rows) {
        xjqtest::WriteText(folder / "doc.yaml", row.document);
        EXPECT_EQ(RunWf(std::string(row.arguments) + (folder / "doc.yaml").string() + " 2>&1 >/dev/null; echo $?"),
                  row.said)
            << row.document;
    }
}

// A Progress start over weighted TestPass actions, and an Aggregate that runs one TestPass per inline entry.
TEST(WfRun, ProgressAndAggregateDocumentsRun) {
    const std::string data = std::string(XJQ_TEST_DATA_DIR) + "/workflow/";
    xjqtest::TempFolder folder("wfrunprogress");
    struct Row {
        const char *document;
        const char *expected;
    } rows[] = {
        {"progress.yaml", "rising\nload start first second third unload\nrc=0\n"},
        {"aggregate.yaml", "figures \nload start item item item unload\nrc=0\n"},
    };
    for (const Row &row : rows) {
        const std::string lines = (folder / "lines.txt").string();
        const std::string code = xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " --disablesecurity " +
                                                        data + row.document + " > " + lines + " 2>/dev/null; echo $?");
        EXPECT_EQ(xjqtest::CommandOutput("python3 " + data + "progresslines.py " + lines) + "rc=" + code, row.expected)
            << row.document;
    }
}

TEST(WfRun, MisuseExitsWithTwo) {
    for (const char *arguments : {"", "--event", "a.yaml b.yaml"})
        EXPECT_EQ(xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " " + arguments +
                                         " >/dev/null 2>&1; echo $?"),
                  "2\n")
            << arguments;
    EXPECT_EQ(xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " /nonexistent/x.yaml >/dev/null 2>&1; "
                                                                            "echo $?"),
              "1\n");
}

// A document that does not parse is said as such, with the place, not as the failure of its first event.
TEST(WfRun, AnInvalidYamlDocumentIsNamedWithItsLine) {
    xjqtest::TempFolder folder("wfrun-yaml");
    const std::filesystem::path file = folder / "bad.yaml";
    xjqtest::WriteText(file, "start:\n  type: Queue\n  actions:\n  [a, b]\n");
    EXPECT_EQ(xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " " + file.string() +
                                     " 2>&1 >/dev/null; echo $?"),
              "wf-run: " + file.string() + ":4:1: the document is no valid YAML (FlowLine)\n1\n");
}

// ---- The global run -------------------------------------------------------------------------------------------------

// Runs the shell steps with W (wf-run with --disablesecurity), D (a temporary folder), F (the fixtures) and H (the
// rounds of 10 ms a wait in the steps may take before it counts as a hang: 120 s) set; then summarizes the lines
// wf-run wrote to $D/out with runlines.py and appends "rc=" and the exit code kept in $D/rc.
std::string RunGlobal(const std::string &steps) {
    xjqtest::TempFolder folder("wfglobal");
    const std::string data = std::string(XJQ_TEST_DATA_DIR) + "/workflow";
    xjqtest::WriteText(folder / "steps.sh", "W='" + xjqtest::ToolPath("wf-run").string() + " --disablesecurity'\nD='" +
                                                folder.Path().string() + "'\nF='" + data + "'\nH=12000\n" + steps +
                                                "\n");
    xjqtest::CommandOutput("sh " + (folder / "steps.sh").string() + " >/dev/null 2>&1");
    return xjqtest::CommandOutput("python3 " + data + "/runlines.py " + (folder / "out").string()) +
           "rc=" + xjqtest::ReadText(folder / "rc");
}

// Whether the summary is before, then " Run" at least `least` times (the first attempt and each retry: how many the
// machine's pace allows before the step that ends the retries cannot be known), then after.
bool WithRuns(const std::string &summary, const std::string &before, int least, const std::string &after) {
    if (summary.size() < before.size() + after.size() || summary.compare(0, before.size(), before) != 0 ||
        summary.compare(summary.size() - after.size(), after.size(), after) != 0)
        return false;
    std::string runs = summary.substr(before.size(), summary.size() - before.size() - after.size());
    int count = 0;
    for (; runs.compare(0, 4, " Run") == 0; runs.erase(0, 4))
        count++;
    return runs.empty() && count >= least;
}

TEST(WfRunGlobal, ARunEndsWithStopThenCompleteAndTheRunsOutcome) {
    struct Row {
        const char *arguments;
        const char *expected;
    } rows[] = {
        {"--global $F/global.yaml", "global load load.ID start unload\nStart RunStart Run Stop Complete\n- -\nrc=0\n"},
        {"--global file://$F/global.yaml --event install --event start",
         "global load load.ID install start unload\nStart RunStart Run Stop Complete\n- -\nrc=0\n"},
        // The run's arguments come from --args: a "start" naming no task moves the document's own away.
        {R"(--global $F/global.yaml --args '{"start": "nothere"}')",
         "global load load.ID unload\nStart RunStart Run Stop Complete\n- -\nrc=0\n"},
        {"--global $F/failstart.json",
         "global load load.ID start unload\nStart RunStart Run Stop Complete\nTest_Error_Failed -\nrc=1\n"},
        {"--global $D/missing.yaml", "global\nStart RunStart Run Stop Complete\n"
                                     "Platform_Error_Missing,WorkflowRun_Error_Request,Task_Error_Cancelled -\nrc=1\n"},
        {"--global $F/global.yaml --args '[1]'", "\n\n- -\nrc=2\n"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(RunGlobal(std::string("$W ") + row.arguments + " > $D/out; echo $? > $D/rc"), row.expected)
            << row.arguments;
}

// A "start" that runs a second workflow: the second one is driven through its own "load", "start" and "unload", its
// run task completes and the first workflow's "start" and "unload" follow; inline, it sees the global macro that the
// first workflow's "load" set. A run that hangs is ended after a minute.
TEST(WfRunGlobal, ANestedWorkflowRunsToItsEndAndTheFirstOneFinishes) {
    struct Row {
        const char *arguments;
        const char *expected;
    } rows[] = {
        {"--options=$D/unsecure.json $F/nested.yaml",
         "load start load load.ID start unload unload\nRunStart Run\n- -\nrc=0\nhello inside\n"},
        {"--global $F/nestedurl.yaml",
         "global load start load start unload unload\nStart RunStart Run RunStart Run Stop Complete\n- -\nrc=0\n"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(RunGlobal(std::string("echo '{\"workflow\": {\"allowUnsecureWorkflows\": true}}' > $D/unsecure.json\n"
                                        "timeout 60 $W ") +
                            row.arguments +
                            " > $D/out; echo $? > $D/rc; grep -o 'hello inside' $D/out | head -1 >> $D/rc"),
                  row.expected)
            << row.arguments;
}

// A fetch that failed is answered with a retry, which fetches the document anew once it is there. On a slow machine
// more than one fetch may fail before the document is copied in.
TEST(WfRunGlobal, ARetryLoadsTheDocumentThatAppearedMeanwhile) {
    const std::string summary =
        RunGlobal("$W --global $D/late.yaml --retries 40 > $D/out & p=$!; i=0\n"
                  "while ! grep -q WorkflowRun_Error_Request $D/out && [ $i -lt $H ]; do sleep 0.01; "
                  "i=$((i+1)); done\ncp $F/global.yaml $D/late.yaml; wait $p; echo $? > $D/rc");
    EXPECT_TRUE(WithRuns(summary, "global load load.ID start unload\nStart RunStart", 2, " Stop Complete\n- -\nrc=0\n"))
        << summary;
}

// SIGINT asks the application to shut down; with nothing but the run itself running, the shutdown is forced at
// once and ends the run. The retries go on until the signal arrives, so more than one fetch may have failed by then.
TEST(WfRunGlobal, AnInterruptShutsTheRunDown) {
    const std::string summary =
        RunGlobal("$W --global $D/never.yaml --retries 1000 > $D/out & p=$!; i=0\n"
                  "while ! grep -q WorkflowRun_Error_Request $D/out && [ $i -lt $H ]; do sleep 0.01; "
                  "i=$((i+1)); done\nkill -INT $p; wait $p; echo $? > $D/rc");
    EXPECT_TRUE(WithRuns(summary, "global\nStart RunStart", 1,
                         " Shutdown Shutdown:force Stop Complete\n"
                         "Platform_Error_Missing,WorkflowRun_Error_Request,Task_Error_Cancelled -\nrc=1\n"))
        << summary;
}

// The document over HTTP from the test server, through the web pool.
TEST(WfRunGlobal, ADocumentServedOverHttpRuns) {
    xjqtest::TempFolder root("wfglobalroot");
    std::filesystem::copy_file(std::string(XJQ_TEST_DATA_DIR) + "/workflow/global.yaml", root / "global.yaml");
    const std::string script =
        (std::filesystem::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py").string();
    xjqtest::ServerProcess server({"python3", script, root.Path().string(), "--idle", "60"});
    ASSERT_GT(server.port(), 0);
    EXPECT_EQ(RunGlobal("unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; $W --global http://127.0.0.1:" +
                        std::to_string(server.port()) + "/global.yaml > $D/out; echo $? > $D/rc"),
              "global load load.ID start unload\nStart RunStart Run Stop Complete\n- -\nrc=0\n");
}

// Over plain HTTP the document must be signed, and the server's Content-Type must not lift that: an unsigned document
// named YAML or XML is refused as unsigned JSON is (the run waits to retry until it is interrupted), while a signed
// one runs whichever kind the server names. The platform store trusts the test PKI's root, which signed the chain.
TEST(WfRunGlobal, AnHttpDocumentMustBeSignedWhateverKindTheServerNames) {
    xjqtest::TempFolder root("wfsignedroot");
    const std::string data = XJQ_TEST_DATA_DIR;
    ASSERT_EQ(std::system(("/usr/bin/python3 " + data + "/workflow/signedforms.py " + root.Path().string()).c_str()),
              0);
    xjqtest::ServerProcess server({"python3", data + "/webpool/server.py", root.Path().string()});
    ASSERT_GT(server.port(), 0);
    const char *refused = "global\nStart RunStart Shutdown Shutdown:force Stop Complete\n"
                          "Json_Error_DecodeSignature,WebGet_Error_JSON,Task_Error_Cancelled -\nrc=1\n";
    const char *ran = "global load load.ID start unload\nStart RunStart Run Stop Complete\n- -\nrc=0\n";
    struct Row {
        const char *path;
        const char *expected;
    } rows[] = {
        {"unsigned-yaml?type=text/x-yaml", refused},
        {"unsigned-xml?type=application/xml", refused},
        {"unsigned-json?type=application/json", refused},
        {"signed?type=text/x-yaml", ran},
        {"signed?type=application/xml", ran},
    };
    // A run that completed ends by itself; one that failed its fetch is interrupted while it waits to retry.
    const std::string complete = R"('"WorkflowRun","notification":"Complete"')";
    for (const Row &row : rows) {
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/doc/" + row.path;
        // ${W%% *}: wf-run without --disablesecurity.
        EXPECT_EQ(RunGlobal("unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; SSL_CERT_FILE=" + data +
                            "/x509/root.pem ${W%% *} --global '" + url +
                            "' > $D/out & p=$!; i=0\n"
                            "while ! grep -q -e WebGet_Error_JSON -e " +
                            complete +
                            " $D/out && [ $i -lt $H ]; do sleep 0.01; i=$((i+1)); done\n"
                            "grep -q " +
                            complete + " $D/out || kill -INT $p; wait $p; echo $? > $D/rc"),
                  row.expected)
            << row.path;
    }
}

// The option file reaches the network layer: the document is fetched through the redirect rule and its web macro with
// the configured User-Agent (expanded with the application's macros), and the analytics client, started and configured
// by the application, delivers the run's task events to the configured end point with the key when it stops.
TEST(WfRunGlobal, TheWebAndAnalyticsOptionsReachTheNetwork) {
    xjqtest::TempFolder root("wfnetroot");
    std::filesystem::create_directories(root / "new");
    std::filesystem::copy_file(std::string(XJQ_TEST_DATA_DIR) + "/workflow/global.yaml", root / "new" / "global.yaml");
    xjqtest::ServerProcess server(
        {"python3", std::string(XJQ_TEST_DATA_DIR) + "/workflow/webpeer.py", root.Path().string()});
    ASSERT_GT(server.port(), 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    xjqtest::WriteText(root / "options.json",
                       R"({"macros": {"brand": "Ab"},
                           "webGet": {"userAgent": "X/1 {brand}", "macros": {"dir": "new"},
                                      "redirect": {"move": {"pattern": "/old/", "replacement": "/{dir}/"}}},
                           "analytics": {"endPoint": ")" +
                           origin + R"(/collect", "key": "k1", "excludeEvents": ["Macro"]}})");
    EXPECT_EQ(
        RunGlobal("unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; $W --options=" + (root / "options.json").string() +
                  " --global " + origin + "/old/global.yaml > $D/out; echo $? > $D/rc"),
        "global load load.ID start unload\nStart RunStart Run Stop Complete\n- -\nrc=0\n");

    std::istringstream lines(server.Stop());
    std::vector<std::string> requests;
    for (std::string line; std::getline(lines, line);)
        requests.push_back(line);
    ASSERT_EQ(requests.size(), 2u) << lines.str();
    EXPECT_EQ(requests[0], R"({"method": "GET", "path": "/new/global.yaml", "agent": "X/1 Ab"})");
    const std::string &post = requests[1];
    EXPECT_EQ(post.rfind(R"({"method": "POST", "path": "/collect", "agent": "X/1 Ab", "key": "k1", )", 0), 0u) << post;
    EXPECT_NE(post.find(R"(\"event\":\"TestPass\")"), std::string::npos) << post;
    EXPECT_EQ(post.find(R"(\"event\":\"Macro\")"), std::string::npos) << post; // excluded by the configuration
}

// Secrets handed to tasks: options of a launched program in both forms, URL user info holding a '\' or a raw '@' (a
// URL libcurl refuses) and a plain one, a token in a query, a request's Authorization header and cookie, and the
// proxy's password. None of them reaches the log at the default level, with --debug or at any verbose level, the
// notifications printed on standard output, standard error, the analytics events the peer receives, the HAR file or
// the printed configuration; their names and the other values still do.
// A folder with a file to download, served with the analytics end point by the web peer, and an option file that
// sends the analytics events there with the key.
struct SecretsPeer {
    SecretsPeer(const char *prefix, const std::string &analyticsKey) : root(prefix) {
        xjqtest::WriteText(root / "data.txt", "data");
        xjqtest::WriteText(root / "options.json",
                           R"({"analytics": {"endPoint": "http://)" + host + R"(/collect", "key": ")" + analyticsKey +
                               R"("}})");
    }
    xjqtest::TempFolder root;
    xjqtest::ServerProcess server{
        {"python3", std::string(XJQ_TEST_DATA_DIR) + "/workflow/webpeer.py", root.Path().string()}};
    std::string host = "127.0.0.1:" + std::to_string(server.port());

    // Runs doc.yaml at a level into a fresh out/ folder; returns what went to the logs and the HAR.
    std::string Run(const char *level) const {
        std::filesystem::remove_all(root / "logs");
        std::filesystem::remove_all(root / "out");
        std::filesystem::create_directories(root / "out");
        xjqtest::CommandOutput("unset http_proxy HTTP_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY; " +
                               xjqtest::ToolPath("wf-run").string() + " --disablesecurity --debugdir=" +
                               (root / "logs").string() + " --logname=wf.log --har " + level + " --options=" +
                               (root / "options.json").string() + " --global " + (root / "doc.yaml").string() +
                               " > " + (root / "stdout.txt").string() + " 2> " + (root / "stderr.txt").string());
        std::error_code error;
        std::string logs;
        for (const auto &entry : std::filesystem::directory_iterator(root / "logs", error))
            logs += xjqtest::ReadText(entry.path());
        return logs;
    }
};

// The default level, --debug and every starred verbose level, which reach every component's trace.
const char *const kSecretLevels[] = {"",
                                     "--debug",
                                     "--debug --verbose=1*",
                                     "--debug --verbose=8*",
                                     "--debug --verbose=11*",
                                     "--debug --verbose=99*"};

TEST(WfRunGlobal, SecretsReachNoLogStatusEventOrNetworkLog) {
    SecretsPeer peer("wfsecrets", "an4lyt1cskey");
    ASSERT_GT(peer.server.port(), 0);
    const xjqtest::TempFolder &root = peer.root;
    xjqtest::ServerProcess &server = peer.server;
    const std::string &host = peer.host;
    const std::string secrets[] = {"hunter2", "k3yv4lue",     "s3cr3t1", "ss4@",    "s3cr3t2",
                                   "t0k3n",   "an4lyt1cskey", "pr0xy",   "b34r3r", "c00k1e"};
    // The levels with a '*' reach every component's trace: the readers', the configuration's, the requests'.
    struct Row {
        const char *options;
        bool verboseTasks;
        bool debug;
    } rows[] = {{"", false, false},
                {"--debug", false, true},
                {"--debug --verbose=1", false, true},
                {"--debug --verbose=8", false, true},
                {"--debug --verbose=11", true, true},
                {"--debug --verbose=1*", false, true},
                {"--debug --verbose=8*", true, true},
                {"--debug --verbose=11*", true, true},
                {"--debug --verbose=99*", true, true}};
    for (const Row &row : rows) {
        const std::string verbose = row.verboseTasks ? "true" : "false";
        xjqtest::WriteText(root / "doc.yaml",
                           "start:\n  type: Launch\n  path: /bin/sh\n  elevationRights: AsInvoker\n  waitForExit: "
                           "true\n  verbose: " +
                               verbose +
                               "\n  arguments: '-c true --password=hunter2 --api-key k3yv4lue "
                               "--proxy=http://CORP\\alice:s3cr3t1@proxy.test:8080/x'\n  complete: fetch\n"
                               "fetch:\n  type: Download\n  url: 'http://bob:p@ss4@" +
                               host + "/data.txt?token=t0k3n&x=1'\n  outputPath: '" + (root / "out").string() +
                               "/'\n  maxRetries: 0\n  verbose: " + verbose + "\n  headers:\n    Authorization: 'Bearer b34r3r'\n" +
                               "  cookies:\n    session: c00k1e\n  complete: again\n" +
                               "again:\n  type: Download\n  url: 'http://bob:s3cr3t2@" + host +
                               "/data.txt?token=t0k3n&x=1'\n  outputPath: '" + (root / "out").string() +
                               "/'\n  maxRetries: 0\n  verbose: " + verbose + "\n");
        std::filesystem::remove_all(root / "logs");
        std::error_code error;
        xjqtest::CommandOutput("unset all_proxy ALL_PROXY no_proxy NO_PROXY; http_proxy='http://CORP\\carol:pr0xy@" +
                               host + "' " + xjqtest::ToolPath("wf-run").string() + " --disablesecurity " +
                               "--debugdir=" + (root / "logs").string() + " --logname=wf.log --har " + row.options +
                               " --options=" + (root / "options.json").string() + " --global " +
                               (root / "doc.yaml").string() + " > " + (root / "out.txt").string() + " 2>&1");
        std::string logs; // wf-run keeps no log without a debug option
        for (const auto &entry : std::filesystem::directory_iterator(root / "logs", std::filesystem::directory_options::none, error))
            logs += xjqtest::ReadText(entry.path());
        // Every notification printed, a task's start with its whole definition included, and standard error.
        std::string printed = xjqtest::ReadText(root / "out.txt");
        for (const std::string &secret : secrets) {
            for (const std::string *text : {&logs, &printed}) {
                const size_t found = text->find(secret);
                EXPECT_EQ(found, std::string::npos)
                    << row.options << ": " << secret << " in "
                    << text->substr(found > 200 ? found - 200 : 0, found == std::string::npos ? 0 : 300);
            }
        }
        EXPECT_NE(printed.find("--password=*** --api-key ***"), std::string::npos) << row.options; // the status
        if (row.debug) {
            EXPECT_NE(logs.find("--password=*** --api-key *** --proxy=http://CORP\\alice:***@proxy.test:8080/x"),
                      std::string::npos)
                << row.options;
            EXPECT_NE(logs.find("\"url\":\"http://bob:[redacted]@" + host + "/data.txt?token=[redacted]&x=1\""),
                      std::string::npos)
                << row.options << ": the HAR entry";
        }
    }

    int events = 0;
    for (const std::string &body : xjqtest::PostedBodies(server.Stop())) {
        for (const std::string &secret : secrets)
            EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
        events += body.find(R"(--password=*** --api-key ***)") != std::string::npos;
    }
    EXPECT_EQ(events, static_cast<int>(std::size(rows))) << "one batch with the Launch task's event from each run";

    const std::string config =
        RunWf("--dump-config --options=" + (root / "options.json").string() +
              " | python3 -c \"import json,sys; print(json.load(sys.stdin)['analytics']['key'])\"");
    EXPECT_EQ(config, "***\n");
}

// Secrets a task receives as the value of a pair (EnvironmentSet and Macro "key"/"value", a "keyValuePairs" item),
// as the item after an option in a list of arguments or in one `--name=value` item, and inside the request macros of
// a URL ("{header:N,V}", "{cookie:N,V}"): in no form (tests/support/secretforms.h) on standard output and error, in
// the logs and the HAR, in the analytics events or in the names of the files the run writes, at any level. Without
// a detail option the printed start of a task shows the names and types of its arguments, no value.
TEST(WfRunGlobal, SecretsInPairsListsAndMacrosReachNoOutput) {
    SecretsPeer peer("wfpairs", "k");
    ASSERT_GT(peer.server.port(), 0);
    const xjqtest::TempFolder &root = peer.root;
    const std::string &host = peer.host;
    const std::vector<std::string> secrets = {"Envs3cretA1x", "Pairs3cretB2", "Macr0s3cretC3", "L1stt0kenD4x",
                                              "L1sts3cretE5", "H3aderkeyF6x", "C00kiev4lG7x"};
    xjqtest::WriteText(root / "doc.yaml",
                       "start:\n  type: EnvironmentSet\n  key: DB_PASSWORD\n  value: Envs3cretA1x\n  complete: pairs\n"
                       "pairs:\n  type: EnvironmentSet\n  keyValuePairs:\n    API_TOKEN: Pairs3cretB2\n"
                       "  complete: macro\n"
                       "macro:\n  type: Macro\n  key: SERVICE_PASSWORD\n  value: Macr0s3cretC3\n  complete: launch\n"
                       "launch:\n  type: Launch\n  path: /bin/sh\n  elevationRights: AsInvoker\n  waitForExit: true\n"
                       "  arguments: ['-c', 'true', '--token', 'L1stt0kenD4x', '--secret=L1sts3cretE5']\n"
                       "  complete: fetch\n"
                       "fetch:\n  type: Download\n  url: 'http://" +
                           host + "/data.txt{header:X-Api-Key,H3aderkeyF6x}{cookie:sid,C00kiev4lG7x}'\n" +
                           "  outputPath: '" + (root / "out").string() + "/'\n  maxRetries: 0\n");
    for (const char *level : kSecretLevels) {
        const std::string logs = peer.Run(level);
        std::error_code error;
        std::string written; // the names of the files the run wrote
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root / "out", error))
            written += entry.path().filename().string() + "\n";
        EXPECT_EQ(written, "data.txt\n") << level;
        const std::string stdoutText = xjqtest::ReadText(root / "stdout.txt");
        const struct {
            const char *place;
            std::string text;
        } places[] = {{"stdout", stdoutText},
                      {"stderr", xjqtest::ReadText(root / "stderr.txt")},
                      {"logs and HAR", logs},
                      {"file names", written}};
        for (const auto &place : places)
            EXPECT_EQ(xjqtest::FindSecret(place.text, secrets), "") << level << ": " << place.place;
        EXPECT_NE(stdoutText.find(R"("notification":"Complete")"), std::string::npos) << level << stdoutText;
        if (level[0] == '\0') { // names and types only
            EXPECT_NE(stdoutText.find(R"("launch":{"type":"String","path":"String")"), std::string::npos) << stdoutText;
        }
    }
    const std::vector<std::string> events = xjqtest::PostedBodies(peer.server.Stop());
    EXPECT_EQ(events.size(), std::size(kSecretLevels));
    for (const std::string &body : events) {
        EXPECT_EQ(xjqtest::FindSecret(body, secrets), "") << "an analytics event";
        // An event names the arguments with their types.
        EXPECT_NE(body.find(R"(\"arguments\":{\"type\":\"String\",\"path\":\"String\")"), std::string::npos) << body;
    }
}

// Each kind of argument a web task takes that can carry a secret (the user info of its URL, written as given and
// percent-encoded; a header's value, as given and as a Basic credential in base64; a cookie's value; a JSON body a
// reader is given, with the item after "--password" in a list; the password argument of an archive) runs
// at the default level, --debug and every starred verbose level: no form of the secret (tests/support/secretforms.h)
// on standard output or error, in the logs and the HAR, or in the analytics events. One document a kind, each with
// its own secret, so that a finding names the kind and the level; the whole product is a few dozen runs.
TEST(WfRunGlobal, SecretsInEveryArgumentKindReachNoOutputAtAnyLevel) {
    SecretsPeer peer("wfkinds", "k");
    ASSERT_GT(peer.server.port(), 0);
    const xjqtest::TempFolder &root = peer.root;
    const std::string url = "http://" + peer.host;
    const std::string fetch = "start:\n  type: Download\n  outputPath: '" + (root / "out").string() +
                              "/'\n  maxRetries: 0\n  verbose: true\n";
    const struct Kind {
        const char *name;
        std::string secret;
        std::function<std::string(const std::string &)> document;
    } kinds[] = {
        {"url user info, as given", "Ur1nf0Raw9k",
         [&](const std::string &s) { return fetch + "  url: 'http://demo:" + s + "@" + peer.host + "/data.txt'\n"; }},
        {"url user info, percent-encoded", "Ur1!nf0Pw@x",
         [&](const std::string &s) {
             return fetch + "  url: 'http://demo:" + xjqtest::PercentEncoded(s) + "@" + peer.host + "/data.txt'\n";
         }},
        {"header value", "H3aderV4lue",
         [&](const std::string &s) {
             return fetch + "  url: '" + url + "/data.txt'\n  headers:\n    X-Api-Key: '" + s + "'\n";
         }},
        {"header value, base64", "H3adB4s", // "demo:" and it fill whole base64 groups
         [&](const std::string &s) {
             return fetch + "  url: '" + url + "/data.txt'\n  headers:\n    Authorization: 'Basic " +
                    xjqtest::Base64Text("demo:" + s) + "'\n";
         }},
        {"cookie value", "C00kieV4lue",
         [&](const std::string &s) {
             return fetch + "  url: '" + url + "/data.txt'\n  cookies:\n    session: '" + s + "'\n";
         }},
        {"JSON body", "Js0nB0dyPw",
         [&](const std::string &s) {
             return "start:\n  type: JSONRead\n  content: {user: demo, args: ['--password', '" + s + "'], password: '" + s +
                    "'}\n  key: user\n  verbose: true\n";
         }},
        {"form body", "F0rmB0dyPw",
         [&](const std::string &s) {
             return "start:\n  type: Macro\n  key: LOGIN_FORM\n  value: 'user=demo&password=" + s + "&x=1'\n";
         }},
        {"password argument", "Z1pPassw0rd",
         [&](const std::string &s) {
             xjqtest::CommandOutput("cd " + root.Path().string() +
                                    " && python3 -c \"import zipfile; zipfile.ZipFile('a.zip', 'w').writestr('a.txt', 'a')\"");
             return "start:\n  type: Unzip\n  path: '" + (root / "a.zip").string() + "'\n  outputDirectory: '" +
                    (root / "unzipped").string() + "'\n  password: '" + s + "'\n";
         }},
    };
    std::vector<std::string> secrets;
    for (const Kind &kind : kinds) {
        secrets.push_back(kind.secret);
        xjqtest::WriteText(root / "doc.yaml", kind.document(kind.secret));
        for (const char *level : kSecretLevels) {
            const std::string logs = peer.Run(level);
            const std::string stdoutText = xjqtest::ReadText(root / "stdout.txt");
            EXPECT_NE(stdoutText.find(R"("notification":"Complete")"), std::string::npos)
                << kind.name << ", " << level << ": the run ended\n"
                << stdoutText;
            const struct {
                const char *place;
                std::string text;
            } places[] = {{"stdout", stdoutText}, {"stderr", xjqtest::ReadText(root / "stderr.txt")}, {"logs and HAR", logs}};
            for (const auto &place : places)
                EXPECT_EQ(xjqtest::FindSecret(place.text, {kind.secret}), "")
                    << kind.name << ", " << (level[0] ? level : "the default level") << ": " << place.place;
        }
    }
    const std::vector<std::string> events = xjqtest::PostedBodies(peer.server.Stop());
    EXPECT_FALSE(events.empty()); // not every task type sends one
    for (const std::string &body : events)
        EXPECT_EQ(xjqtest::FindSecret(body, secrets), "") << "an analytics event";
}

} // namespace
