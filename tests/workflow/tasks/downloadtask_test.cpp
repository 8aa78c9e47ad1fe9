// The Download task end to end: wf-run runs a one-task document against tools/repo_server.py on loopback; the test
// reads back the task's errors and file name from wf-run's lines, the requests from the server's log, the task's log
// lines from wf-run's debug log, and the file from the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary.h"
#include "net/webrequest.h"
#include "support/jsonline.h"
#include "support/serverlog.h"
#include "support/serverprocess.h"
#include "support/testutil.h"
#include "workflow/taskfixture.h"
#include "workflow/tasks/downloadtask.h"

namespace {

namespace fs = std::filesystem;

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

void SetTime(const fs::path &path, time_t seconds) {
    utimbuf times{seconds, seconds};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// A member's value as the expectations write it (Python's str() of what its JSON reader gives, with numbers as
// written); "None" for a missing one too.
std::string MemberText(const xjqtest::JsonObject &object, std::string_view key) {
    return xjqtest::ScalarText(object.dict, object.Member(key));
}

// What a download test checks in wf-run's JSON lines and the requests the server answered, read in the test's own
// process (an interpreter started per run cost more than the run's own checks):
//   summary: "errors=" the errors of the task named "start" ("-" without), "file=" its "outputFilename", then
//            "requests=" one "METHOD:RANGE:STATUS" per request ("-" for no range)
//   progress: the distinct "progress" values of the Download/Status publications, in rising order
//   response: "responseCode", "responseMessage" and the "Content-Length" of "#responseHeaders" (written with a ".")
//             in the task's status, then its last "progress" and "completeBytes"
//   keys: the keys of the Download/Status publications, one a line, in the order first seen
// A line that is not JSON fails the test.
std::string DownloadLines(const std::string &mode, const fs::path &lines,
                          const std::vector<xjqtest::ServedRequest> &answered) {
    std::optional<std::string> start;
    std::string errors = "-", output = "-", response = "-";
    std::map<std::string, std::string> last; // "progress" and "completeBytes" as last published
    std::map<double, std::string> progress;
    std::vector<std::string> keys;
    std::istringstream in(xjqtest::ReadText(lines));
    // The reader's default keeps "#responseHeaders" as "responseHeaders", the form the keys are listed in.
    xjqtest::JsonLine parsed(true);
    for (std::string line; std::getline(in, line);) {
        DictionaryItem *value = parsed.Parse(line);
        EXPECT_NE(value, nullptr) << lines << ": " << line;
        const xjqtest::JsonObject fire = xjqtest::Members(parsed.Document(), value);
        const xjqtest::JsonObject info = xjqtest::Members(fire.dict, fire.Member("info"));
        const std::string sender = MemberText(fire, "sender"), notification = MemberText(fire, "notification");
        DictionaryItem *target = fire.Member("target");
        const std::string targetText = target == nullptr ? "" : MemberText(fire, "target");
        if (sender == "Task" && notification == "Start" && MemberText(info, "name") == "start") {
            start = targetText;
        } else if (sender == "Task" && target != nullptr && targetText == start) {
            if (notification == "Complete") {
                std::string joined;
                const auto [list, items] = xjqtest::Elements(info.dict, info.Member("errors"));
                for (DictionaryItem *item : items)
                    joined += (joined.empty() ? "" : ",") + xjqtest::ScalarText(list, item);
                errors = joined.empty() ? "-" : joined;
            }
            if (notification == "Status") {
                if (info.Member("outputFilename") != nullptr)
                    output = MemberText(info, "outputFilename");
                for (const char *key : {"progress", "completeBytes"})
                    if (info.Member(key) != nullptr)
                        last[key] = MemberText(info, key);
                if (info.Member("responseCode") != nullptr) {
                    const xjqtest::JsonObject headers = xjqtest::Members(info.dict, info.Member("responseHeaders"));
                    response = MemberText(info, "responseCode") + " " + MemberText(info, "responseMessage") + " " +
                               MemberText(headers, "Content-Length");
                }
            }
        } else if (sender == "Download" && notification == "Status") {
            if (info.Member("progress") != nullptr) {
                const std::string text = MemberText(info, "progress");
                progress.emplace(std::strtod(text.c_str(), nullptr), text);
            }
            for (const auto &[key, item] : info.members)
                if (std::find(keys.begin(), keys.end(), key) == keys.end())
                    keys.push_back(key);
        }
    }
    std::string text;
    if (mode == "summary") {
        std::string requests;
        for (const xjqtest::ServedRequest &request : answered)
            requests += (requests.empty() ? "" : " ") + request.method + ":" +
                        (request.range.empty() ? "-" : request.range) + ":" + std::to_string(request.status);
        text = "errors=" + errors + "\nfile=" + output + "\nrequests=" + requests + "\n";
    } else if (mode == "response") {
        const auto of = [&](const char *key) { return last.count(key) != 0 ? last[key] : std::string("None"); };
        text = response + "\n" + of("progress") + " " + of("completeBytes") + "\n";
    } else if (mode == "progress") {
        for (const auto &[value, written] : progress)
            text += (text.empty() ? "" : ",") + written;
        text += "\n";
    } else {
        for (const std::string &key : keys)
            text += (text.empty() ? "" : "\n") + key;
        text += "\n";
    }
    return text;
}

class DownloadTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(out);
        xjqtest::WriteText(root / "data.bin", served);
    }

    // Runs "start: {type: Download, ARGS}" (BASE in ARGS is the server's URL, OUT the output folder) with the server's
    // rules and wf-run's extra options; what DownloadLines gives in the mode, then "rc=" and wf-run's code. The
    // task's log is kept in `log`. A prefix command (like unshare) may wrap wf-run.
    std::string Run(std::string args, const std::string &rules = "[]", const std::string &options = "",
                    const std::string &mode = "summary", const std::string &wrap = "") {
        xjqtest::WriteText(folder / "rules.json", rules);
        requests.Remove(); // the last run's server has ended
        const std::string script = (fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py").string();
        std::vector<std::string> command{
            "/usr/bin/python3", script, root.string(), "--rules", (folder / "rules.json").string(), "--idle", "60"};
        requests.AddOptions(&command);
        xjqtest::ServerProcess server(command);
        EXPECT_GT(server.port(), 0);
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        for (size_t at = args.find("BASE"); at != std::string::npos; at = args.find("BASE"))
            args.replace(at, 4, base);
        for (size_t at = args.find("OUT"); at != std::string::npos; at = args.find("OUT"))
            args.replace(at, 3, out.string());
        xjqtest::WriteText(folder / "doc.yaml",
                           "start: {type: Download, " + args + "}\nload: {type: Status}\nunload: {type: Status}\n");
        fs::remove(folder / "wf.log");
        const std::string lines = (folder / "lines.txt").string();
        const std::string rc = xjqtest::CommandOutput(
            "unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY; " + wrap + " " +
            xjqtest::ToolPath("wf-run").string() + " --disablesecurity --debug --debugdir=" + folder.Path().string() +
            " --logname=wf.log " + options + " " + (folder / "doc.yaml").string() + " > " + lines +
            " 2>/dev/null; echo $?");
        // Stopped once it has written the line of every answer: the last is written after the run may have ended.
        requests.Answered();
        server.Stop();
        log = fs::exists(folder / "wf.log") ? xjqtest::ReadText(folder / "wf.log") : "";
        return DownloadLines(mode, lines, requests.Answered()) + "rc=" + rc;
    }

    std::string OutputText(const char *name = "data.bin") {
        return fs::exists(out / name) ? xjqtest::ReadText(out / name) : std::string("<missing>");
    }

    xjqtest::TempFolder folder{"download"};
    xjqtest::ServerLog requests{folder / "requests.log"};
    fs::path root = folder / "root";
    fs::path out = folder / "a" / "out"; // "..%2F..%2Fx" would reach the test's own folder
    std::string served = Pattern(300000);
    std::string log;
};

TEST_F(DownloadTaskTest, AFolderTakesTheUrlsFileNameAndReceivesTheServedFile) {
    EXPECT_EQ(Run("url: 'BASE/data.bin', outputPath: 'OUT'"), "errors=-\nfile=data.bin\nrequests=GET:-:200\nrc=0\n");
    EXPECT_EQ(OutputText(), served);
}

// A file document run as the global run downloads over the web pool as well.
TEST_F(DownloadTaskTest, AGlobalRunOfAFileDocumentDownloadsToo) {
    EXPECT_EQ(Run("url: 'BASE/data.bin', outputPath: 'OUT'", "[]", "--global"),
              "errors=-\nfile=data.bin\nrequests=GET:-:200\nrc=0\n");
    EXPECT_EQ(OutputText(), served);
}

// What an existing output file leads to: the requests made, a line of the task's log, and the file in the end.
TEST_F(DownloadTaskTest, TheResponseReachesTheTasksStatus) {
    EXPECT_EQ(Run("url: 'BASE/data.bin', outputPath: 'OUT'", "[]", "", "response"), "200 OK 300000\n1 300000\nrc=0\n");
    fs::remove(out / "data.bin");
    EXPECT_EQ(Run("url: 'BASE/data.bin', outputPath: 'OUT', maxRetries: '0'", R"([{"status": 404}])", "", "response"),
              "404 Not Found 0\n-1 0\nrc=1\n");
}

TEST_F(DownloadTaskTest, AnExistingFileIsInspectedThenKeptResumedOrFetchedAgain) {
    struct Row {
        const char *name;
        std::string existing;
        const char *args;
        const char *rules;
        const char *requests;
        const char *logLine;
        const char *existingName = "data.bin";
    } rows[] = {
        {"equal", served, "", "[]", "HEAD:-:200", "File already exists at "},
        {"shorter", served.substr(0, 100000), "", "[]", "HEAD:-:200 GET:bytes=100000-:206",
         "Resuming download from 100000"},
        {"longer", served + "tail", "", "[]", "HEAD:-:200 GET:-:200", "Output file too large (300004 > 300000)"},
        {"range ignored", served.substr(0, 100000), "", R"([{"method": "GET", "ignoreRange": true, "count": 1}])",
         "HEAD:-:200 GET:bytes=100000-:200 GET:-:200", "Partial resume not supported due to no range request support"},
        {"GET inspection", served.substr(0, 100000), ", allowHeadRequest: 'false'", "[]",
         "GET:-:200 GET:bytes=100000-:206", "Content length detected 300000B"},
        {"HEAD refused", served.substr(0, 100000), "", R"([{"method": "HEAD", "status": 401}])",
         "HEAD:-:401 GET:-:200 GET:bytes=100000-:206", "Resuming download from 100000"},
        // What an interrupted run left under the partial name, with no output file.
        {"partial", served.substr(0, 100000), "", "[]", "HEAD:-:200 GET:bytes=100000-:206",
         "Resuming download from 100000", "data.bin.vexelpartial"},
        {"whole partial", served, "", "[]", "HEAD:-:200", "File already exists at ", "data.bin.vexelpartial"},
    };
    for (const Row &row : rows) {
        fs::remove_all(out);
        fs::create_directories(out);
        xjqtest::WriteText(out / row.existingName, row.existing);
        EXPECT_EQ(Run(std::string("url: 'BASE/data.bin', outputPath: 'OUT/data.bin'") + row.args, row.rules),
                  std::string("errors=-\nfile=data.bin\nrequests=") + row.requests + "\nrc=0\n")
            << row.name;
        EXPECT_EQ(OutputText(), served) << row.name;
        EXPECT_FALSE(fs::exists(out / "data.bin.vexelpartial")) << row.name;
        EXPECT_NE(log.find(row.logLine), std::string::npos) << row.name;
    }
}

TEST_F(DownloadTaskTest, LastModifiedDecidesOverAFileOfTheSameLength) {
    // The served file is from 2020; the local one of the same length differs in its first byte.
    SetTime(root / "data.bin", 1577836800);
    std::string stale = served;
    stale[0] = static_cast<char>(~stale[0]);
    struct Row {
        time_t local;
        const char *option;
        const char *requests;
        bool replaced;
    } rows[] = {
        {1262304000, "overwriteIfNewer", "HEAD:-:200 GET:-:200", true},
        {1262304000, "overwriteIfOlder", "HEAD:-:200", false},
        {1609459200, "overwriteIfOlder", "HEAD:-:200 GET:-:200", true},
        {1609459200, "overwriteIfNewer", "HEAD:-:200", false},
    };
    for (const Row &row : rows) {
        xjqtest::WriteText(out / "data.bin", stale);
        SetTime(out / "data.bin", row.local);
        EXPECT_EQ(Run(std::string("url: 'BASE/data.bin', outputPath: 'OUT/data.bin', ") + row.option + ": 'true'"),
                  std::string("errors=-\nfile=data.bin\nrequests=") + row.requests + "\nrc=0\n")
            << row.option << " " << row.local;
        EXPECT_EQ(OutputText() == served, row.replaced) << row.option << " " << row.local;
    }
}

TEST_F(DownloadTaskTest, ARedirectIsFollowedOnlyToTheWeb) {
    const fs::path secret = folder / "secret.bin";
    xjqtest::WriteText(secret, "secret contents");
    const std::string args = "url: 'BASE/data.bin', outputPath: 'OUT', maxRetries: '0'";
    const std::string toFile = Run(args, R"([{"location": "file://)" + secret.string() + R"("}])");
    EXPECT_TRUE(toFile.ends_with("requests=GET:-:302\nrc=1\n")) << toFile;
    EXPECT_NE(log.find("Redirect to another protocol refused [file]"), std::string::npos);
    EXPECT_EQ(OutputText(), "<missing>");
    EXPECT_EQ(Run(args, R"([{"location": "/data.bin", "count": 1}])"),
              "errors=-\nfile=data.bin\nrequests=GET:-:302 GET:-:200\nrc=0\n");
    EXPECT_EQ(OutputText(), served);
}

// A 308 keeps its method like a 307 and is followed; a server's challenge with nothing in the run to answer it (no
// remembered credentials, no prompt) ends the download at once as cancelled, not after the task's time-out.
TEST_F(DownloadTaskTest, A308IsFollowedAndAChallengeNothingCanAnswerFailsAtOnce) {
    const std::string args = "url: 'BASE/data.bin', outputPath: 'OUT', maxRetries: '0'";
    EXPECT_EQ(Run(args, R"([{"location": "/data.bin", "status": 308, "count": 1}])"),
              "errors=-\nfile=data.bin\nrequests=GET:-:308 GET:-:200\nrc=0\n");
    EXPECT_EQ(OutputText(), served);
    fs::remove(out / "data.bin");
    EXPECT_EQ(Run(args, R"([{"status": 401, "headers": {"WWW-Authenticate": "Basic realm=\"files\""}}])"),
              "errors=WebGet_Error_AuthRequestCancel\nfile=data.bin\nrequests=GET:-:401\nrc=1\n");
    EXPECT_NE(log.find("no prompt can answer the credential request"), std::string::npos) << log;
    EXPECT_EQ(OutputText(), "<missing>");
}

TEST_F(DownloadTaskTest, ABodyWithoutLengthShowsProgressMinusOne) {
    EXPECT_EQ(Run("url: 'BASE/data.bin', outputPath: 'OUT'", R"([{"chunked": true}])", "", "progress"), "-1\nrc=0\n");
    EXPECT_EQ(OutputText(), served);
}

TEST_F(DownloadTaskTest, FailedTransfersAreRetriedAfterGrowingWaits) {
    EXPECT_EQ(
        Run("url: 'BASE/data.bin', outputPath: 'OUT', maxRetries: '2'", R"([{"status": 503}])", "--clock-step 0.5"),
        "errors=WebGet_Error_503\nfile=data.bin\nrequests=GET:-:503 GET:-:503 GET:-:503\nrc=1\n");
    EXPECT_NE(log.find("Waiting for retry 0.00s (0/2)"), std::string::npos);
    EXPECT_NE(log.find("Waiting for retry 15.00s (1/2)"), std::string::npos);
    EXPECT_EQ(xjqtest::CountOf(log, "Waiting for retry"), 2u);
    // The wait stops growing at 15 x 2^8 s.
    EXPECT_EQ(Run("url: 'BASE/data.bin', outputPath: 'OUT', maxRetries: '11'", R"([{"status": 503}])",
                  "--clock-step 4000", "progress"),
              "\nrc=1\n");
    for (const char *line : {"Waiting for retry 1920.00s (8/11)", "Waiting for retry 3840.00s (9/11)",
                             "Waiting for retry 3840.00s (10/11)"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(xjqtest::CountOf(log, "Waiting for retry"), 11u);
}

TEST_F(DownloadTaskTest, WithAllowSkipRetriesGoOnUntilASkipWhichSucceeds) {
    const std::string result = Run("url: 'BASE/data.bin', outputPath: 'OUT', maxRetries: '0', allowSkip: 'true'",
                                   R"([{"status": 503}])", "--clock-step 5 --download-event 'Skip@retryCount>2'");
    EXPECT_TRUE(result.starts_with("errors=-\n")) << result;
    EXPECT_TRUE(result.ends_with("rc=0\n")) << result;
    EXPECT_NE(log.find("Re-configuring for ability to skip download"), std::string::npos);
    EXPECT_NE(result.find("requests=GET:-:503 GET:-:503 GET:-:503"), std::string::npos) << result;
}

TEST_F(DownloadTaskTest, PauseAndResumeInspectAgainAndContinueFromTheFilesEnd) {
    served = Pattern(400000);
    xjqtest::WriteText(root / "data.bin", served);
    const std::string result = Run("url: 'BASE/data.bin', outputPath: 'OUT'", R"([{"rate": 100000}])",
                                   "--download-event Pause@completeBytes --download-event Resume");
    EXPECT_TRUE(result.starts_with("errors=-\nfile=data.bin\n")) << result;
    EXPECT_NE(result.find("HEAD:-:200"), std::string::npos) << result;
    const size_t ranged = result.find("GET:bytes=");
    ASSERT_NE(ranged, std::string::npos) << result;
    size_t digits = 0;
    EXPECT_GT(std::stoll(result.substr(ranged + 10), &digits), 0) << result;
    EXPECT_EQ(result.compare(ranged + 10 + digits, 5, "-:206"), 0) << result;
    EXPECT_EQ(OutputText(), served);
}

TEST_F(DownloadTaskTest, UnusableFileNamesAreRefusedBeforeAnyRequest) {
    const char *urls[] = {"BASE/..%2F..%2Fx", "BASE/%2E%2E", "BASE/a%5Cb", "BASE/a%0Ab", "BASE/"};
    for (const char *url : urls) {
        EXPECT_EQ(Run(std::string("url: '") + url + "', outputPath: 'OUT'"),
                  "errors=Task_Error_InvalidArg\nfile=-\nrequests=\nrc=1\n")
            << url;
    }
    EXPECT_FALSE(fs::exists(folder / "x"));
    EXPECT_FALSE(fs::exists(folder / "a" / "x"));
    EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(DownloadTaskTest, MissingArgumentsEndTheTask) {
    for (const char *args : {"url: 'BASE/data.bin'", "outputPath: 'OUT'"})
        EXPECT_EQ(Run(args), "errors=Task_Error_MissingArg\nfile=-\nrequests=\nrc=1\n") << args;
}

// Over TLS (openssl's server, its certificate issued by a test root the run trusts): the run ends with 0, and what
// the handshakes left behind is released before the core counts its memory.
TEST_F(DownloadTaskTest, AnHttpsDownloadEndsWithZeroAndReleasesWhatItMade) {
    const std::string tls = (folder / "tls").string();
    ASSERT_EQ(xjqtest::CommandOutput(
                  "mkdir -p " + tls + " && cd " + tls +
                  " && printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Root"
                  " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost"
                  " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                  " -extfile ext.cnf -out leaf.pem 2>/dev/null && echo ok"),
              "ok\n");
    xjqtest::ServerProcess server({"/bin/sh", "-c",
                                   "cd '" + root.string() + "' && exec openssl s_server -accept 0 -cert " + tls +
                                       "/leaf.pem -key " + tls + "/leaf.key -WWW"});
    ASSERT_GT(server.port(), 0);
    xjqtest::WriteText(folder / "doc.yaml", "start: {type: Download, url: 'https://localhost:" +
                                                std::to_string(server.port()) + "/data.bin', outputPath: '" +
                                                out.string() + "'}\nload: {type: Status}\nunload: {type: Status}\n");
    const std::string rc = xjqtest::CommandOutput(
        "unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY; SSL_CERT_FILE=" + tls + "/ca.pem " +
        xjqtest::ToolPath("wf-run").string() + " --debug --debugdir=" + folder.Path().string() + " --logname=wf.log " +
        (folder / "doc.yaml").string() + " >/dev/null 2>&1; echo $?");
    server.Stop();
    log = xjqtest::ReadText(folder / "wf.log");
    EXPECT_EQ(rc, "0\n") << log;
    EXPECT_EQ(log.find("Not all memory was free'd"), std::string::npos) << log;
    EXPECT_EQ(OutputText(), served);
}

// A file that cannot grow (a full disk, a file-size limit) fails the download: what was written stays under the
// partial name, and nothing appears under the output name. A full disk is not retried.
TEST_F(DownloadTaskTest, AFileThatCannotGrowFailsAndStaysUnderItsPartialName) {
    const bool namespaces =
        xjqtest::CommandOutput("unshare --user --map-root-user --mount true 2>/dev/null && echo yes") == "yes\n";
    const fs::path partial = out / "data.bin.vexelpartial";
    // Both wrappers run wf-run and check the files before the mount or the limit goes.
    const std::string check = "; test ! -e " + (out / "data.bin").string() + " && test -s " + partial.string() +
                              " && cmp -s -n $(stat -c %s " + partial.string() + ") " + partial.string() + " " +
                              (root / "data.bin").string() + " && echo partial >> " + (folder / "partial").string();
    struct Row {
        const char *name;
        std::string setup; // shell lines before wf-run
        std::string wrap;  // what runs the wrapper
        const char *errors;
        const char *logLine;
        const char *retries; // a full disk has them and takes none: the one request below is all it makes
    } rows[] = {
        {"full disk", "mount -t tmpfs -o size=200k tmpfs " + out.string() + " || exit 99\n",
         "unshare --user --map-root-user --mount ", "Platform_Error_NotEnoughSpace", "Not enough disk space to retry",
         "3"},
        // The limit's signal is ignored, so the write fails instead of ending the program.
        {"size limit", "ulimit -f 200 && trap '' XFSZ || exit 99\n", "", nullptr, "Saving to ", "0"},
    };
    for (const Row &row : rows) {
        if (row.wrap.starts_with("unshare") && !namespaces)
            continue; // no user namespaces for a private tmpfs
        fs::remove(folder / "partial");
        fs::remove(partial);
        xjqtest::WriteText(folder / "wrap.sh", "#!/bin/sh\n" + row.setup + "\"$@\"; rc=$?" + check + "; exit $rc\n");
        fs::permissions(folder / "wrap.sh", fs::perms::owner_all);
        const std::string result =
            Run(std::string("url: 'BASE/data.bin', outputPath: 'OUT', maxRetries: '") + row.retries + "'", "[]", "",
                "summary", row.wrap + (folder / "wrap.sh").string());
        EXPECT_TRUE(result.ends_with("file=data.bin\nrequests=GET:-:200\nrc=1\n")) << row.name << "\n" << result;
        if (row.errors != nullptr) {
            EXPECT_TRUE(result.starts_with(std::string("errors=") + row.errors + "\n")) << row.name << "\n" << result;
        }
        EXPECT_NE(log.find(row.logLine), std::string::npos) << row.name;
        EXPECT_TRUE(fs::exists(folder / "partial")) << row.name;
    }
}

// In the process, with a web-request factory whose inspection requests cannot start.
class DownloadTaskStartTest : public tasktest::TaskFixture {
protected:
    static bool RefuseStart(WebRequest *request) {
        WebRequest_SetError(request, 950, 111);
        return false;
    }
    static void CreateRefusingInspector(WebRequest **out, const char *name, void *callbacks, const ObjectLog *log) {
        static WebRequestOps refusing = [] {
            WebRequestOps ops = *WebRequest_GetDefaultOps();
            ops.Start = RefuseStart;
            return ops;
        }();
        WebRequest_DefaultCreate(out, name, callbacks, log);
        if (*out != nullptr && std::string(name) == "downloadInspector")
            WebRequest_SetOps(*out, &refusing);
    }
    void SetUp() override {
        TaskFixture::SetUp();
        saved = *WebRequest_GetFactory();
        *WebRequest_GetFactory() = CreateRefusingInspector;
    }
    void TearDown() override {
        TaskFixture::TearDown();
        *WebRequest_GetFactory() = saved;
    }
    WebRequestCreateFunction saved = nullptr;
    xjqtest::TempFolder folder{"downloadstart"};
};

// Nothing would end the wait for a verdict: the task fails with the inspection's error at once.
TEST_F(DownloadTaskStartTest, AnInspectionThatCannotStartFailsTheTask) {
    xjqtest::WriteText(folder / "data.bin", "partial");
    const std::string args =
        "{\"url\": \"http://127.0.0.1:9/data.bin\", \"outputPath\": \"" + (folder / "data.bin").string() + "\"}";
    Task *task = MakeLoose(args.c_str());
    Watch(task);
    Task_SetType(task, TaskTypeDef_FindBuiltin("Download"));
    Task_Start(task);
    Pump();
    EXPECT_TRUE(Task_IsCompleted(task));
    EXPECT_TRUE(Task_HasError(task, "WebGet_Error_Connect")) << Last("loose", "Complete");
    EXPECT_EQ(xjqtest::ReadText(folder / "data.bin"), "partial");
}

// The names the skin reads: the notification and every key of a publication.
TEST_F(DownloadTaskTest, PublicationsCarryTheKeysTheSkinReads) {
    const std::vector<std::string> table = {
        "task",
        "name",
        "paused",
        "active",
        "skipped",
        "totalBytes",
        "existingBytes",
        "progress",
        "completeBytes",
        "remainingBytes",
        "canPauseResume",
        "remoteReadBytes",
        "remoteWriteBytes",
        "remoteReadSpeed",
        "remoteWriteSpeed",
        "remoteMaxReadSpeed",
        "remoteMaxWriteSpeed",
        "localReadBytes",
        "localWriteBytes",
        "localReadSpeed",
        "localWriteSpeed",
        "localMaxReadSpeed",
        "localMaxWriteSpeed",
        "remoteAvgReadSpeed",
        "remoteAvgWriteSpeed",
        "remainingTime",
        "supportResume",
        "supportPause",
        "supportSkip",
        "activeTime",
        "pauseTime",
        "retryCount",
        "retryMax",
    };
    size_t count = 0;
    const char *const *keys = DownloadTask_GetStatusKeys(&count);
    EXPECT_EQ(std::vector<std::string>(keys, keys + count), table);
    const std::string seen = Run("url: 'BASE/data.bin', outputPath: 'OUT'", "[]", "", "keys");
    std::set<std::string> published;
    for (size_t start = 0, end = 0; (end = seen.find('\n', start)) != std::string::npos; start = end + 1)
        if (seen.compare(start, 3, "rc=") != 0)
            published.insert(seen.substr(start, end - start));
    EXPECT_EQ(published, std::set<std::string>(table.begin(), table.end()));
}

} // namespace
