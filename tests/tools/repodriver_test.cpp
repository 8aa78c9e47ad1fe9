// repodriver copy from generated file-piece folders into a file storage: every stored form gives the build's tree
// (bytes, links, modification times, read-only bits); completing the finished tree again touches nothing; copies
// killed at random points leave no torn data under any final name, and a later run finishes the tree without reading
// again what was written before the kill; an update over an installed tree through deltas and a pending folder gives
// the new build, and a second run with the new build installed reads and rewrites nothing; copies over HTTP, from the
// build's files and from piece stores of every form, with the metafile fetched from the same server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "core/base64.h"
#include "crypto/hash.h"
#include "support/documentshapes.h"
#include "support/failurekinds.h"
#include "support/serverlog.h"
#include "support/serverprocess.h"
#include "support/smalldisk.h"
#include "support/testutil.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Node {
    std::string bytes; // or the link's target
    bool link = false;
    int64_t mtime = 0;
    mode_t mode = 0;
    ino_t inode = 0;
    int64_t ctime = 0;
};

// Every file and link below the root by relative path; folders are implied by them.
std::map<std::string, Node> Snapshot(const fs::path &root) {
    std::map<std::string, Node> nodes;
    if (!fs::exists(root))
        return nodes;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory() && !entry.is_symlink())
            continue;
        struct stat status {};
        lstat(entry.path().c_str(), &status);
        Node node;
        node.link = S_ISLNK(status.st_mode);
        node.bytes = node.link ? fs::read_symlink(entry.path()).string() : xjqtest::ReadText(entry.path());
        node.mtime = (int64_t)status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec;
        node.ctime = (int64_t)status.st_ctim.tv_sec * 1000000000 + status.st_ctim.tv_nsec;
        node.mode = status.st_mode & 0777;
        node.inode = status.st_ino;
        // Lexically: fs::relative resolves links, which would file a link under its target's name.
        nodes[entry.path().lexically_relative(root).string()] = node;
    }
    return nodes;
}

// The tree holds the build: the same names, bytes, link targets, read-only bits and (for files) times to 1 µs.
void ExpectBuild(const std::map<std::string, Node> &expected, const fs::path &root) {
    const std::map<std::string, Node> actual = Snapshot(root);
    ASSERT_EQ(actual.size(), expected.size()) << root;
    for (const auto &[name, want] : expected) {
        auto found = actual.find(name);
        ASSERT_NE(found, actual.end()) << name;
        const Node &got = found->second;
        EXPECT_EQ(got.link, want.link) << name;
        EXPECT_EQ(got.bytes, want.bytes) << name;
        if (!want.link) {
            EXPECT_NEAR((double)got.mtime, (double)want.mtime, 1000.0) << name;
            EXPECT_EQ(got.mode & S_IWUSR, want.mode & S_IWUSR) << name;
        }
    }
}

// Nothing below the root was rewritten: the same files with the same inodes and times.
void ExpectUntouched(const std::map<std::string, Node> &before, const fs::path &root) {
    const std::map<std::string, Node> after = Snapshot(root);
    ASSERT_EQ(after.size(), before.size());
    for (const auto &[name, node] : before) {
        EXPECT_EQ(after.at(name).inode, node.inode) << name;
        EXPECT_EQ(after.at(name).mtime, node.mtime) << name;
        EXPECT_EQ(after.at(name).ctime, node.ctime) << name;
    }
}

// The number under the key in the named object of repodriver's report ("" for the top level); -1 when absent.
int64_t Field(const std::string &report, const std::string &section, const std::string &key) {
    size_t at = section.empty() ? 0 : report.find("\"" + section + "\": {");
    if (at == std::string::npos)
        return -1;
    at = report.find("\"" + key + "\": ", at);
    if (at == std::string::npos)
        return -1;
    return std::strtoll(report.c_str() + at + key.size() + 4, nullptr, 10);
}

// The piece indices of the lines that begin with the text, as "Piece Complete (7)".
std::set<int> PiecesLogged(const std::string &lines, const std::string &text) {
    std::set<int> pieces;
    for (size_t at = lines.find(text + " ("); at != std::string::npos; at = lines.find(text + " (", at + 1))
        pieces.insert(std::atoi(lines.c_str() + at + text.size() + 2));
    return pieces;
}

class RepoDriverCopyTest : public ::testing::Test {
protected:
    // Takes one of the generated builds (fixtures/filepieces/<name>): its folders and the tree it must give.
    void Use(const char *name, const char *tree = "tree") {
        build = fs::path(XJQ_BINARY_DIR) / "fixtures" / "filepieces" / name;
        expected = Snapshot(build / tree);
        ASSERT_FALSE(expected.empty()) << build;
    }
    // The command line of a copy from the form's folder (none: completion alone) into the output folder.
    std::vector<std::string> Arguments(const char *form, const char *flags, const fs::path &out) {
        std::vector<std::string> arguments = {xjqtest::ToolPath("repodriver").string(), "copy", "--metafile",
                                              (build / "build.json").string()};
        if (form != nullptr) {
            arguments.push_back("--from");
            arguments.push_back(std::string("{\"type\": \"filePiece\", \"flags\": \"") + flags + "\", \"path\": \"" +
                                (build / form).string() + "\"}");
        }
        arguments.push_back("--to");
        arguments.push_back("{\"type\": \"file\", \"path\": \"" + out.string() + "\"}");
        return arguments;
    }
    // Starts the tool with its output thrown away, and its error output into the descriptor when one is given.
    pid_t Start(const std::vector<std::string> &arguments, int errors = -1) {
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (errors >= 0)
            posix_spawn_file_actions_adddup2(&actions, errors, 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    int Finish(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Run(const std::vector<std::string> &arguments) {
        std::string command;
        for (const std::string &argument : arguments)
            command += "'" + argument + "' ";
        return xjqtest::CommandOutput(command);
    }
    std::string Copy(const char *form, const char *flags, const fs::path &out) {
        return Run(Arguments(form, flags, out));
    }

    // repo_server.py serving the build's folder, and its base URL.
    std::unique_ptr<xjqtest::ServerProcess> ServeBuild(std::string *base) const {
        const fs::path script = fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py";
        auto server = std::make_unique<xjqtest::ServerProcess>(
            std::vector<std::string>{"python3", script.string(), build.string(), "--idle", "60"});
        EXPECT_GT(server->port(), 0);
        *base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
        return server;
    }

    // The requests repo_server.py answered, in order: each path with the range asked for.
    std::vector<std::pair<std::string, std::string>> RequestLog() const {
        std::vector<std::pair<std::string, std::string>> requests;
        for (const xjqtest::ServedRequest &request : served.Answered())
            requests.emplace_back(request.path, request.range);
        return requests;
    }

    xjqtest::TempFolder folder{"repodriver-copy-"};
    xjqtest::ServerLog served{folder / "log.jsonl"};
    fs::path build;
    std::map<std::string, Node> expected;
};

struct Form {
    const char *folder;
    const char *flags;
};

void PrintTo(const Form &form, std::ostream *out) {
    *out << form.folder;
}

class RepoDriverFormTest : public RepoDriverCopyTest, public ::testing::WithParamInterface<Form> {};

TEST_P(RepoDriverFormTest, TheStoredFormGivesTheBuildAndCompletingItAgainTouchesNothing) {
    Use("copy");
    const fs::path out = folder / "out";
    const std::string report = Copy(GetParam().folder, GetParam().flags, out);
    EXPECT_EQ(Field(report, "copy", "filesComplete"), 13) << report;
    EXPECT_EQ(Field(report, "", "errors"), 0) << report;
    ExpectBuild(expected, out);
    const std::map<std::string, Node> before = Snapshot(out);
    const std::string again = Copy(nullptr, "", out);
    EXPECT_EQ(Field(again, "copy", "piecesWritten"), 0) << again;
    EXPECT_EQ(Field(again, "copy", "filesComplete"), 13) << again;
    EXPECT_EQ(Field(again, "", "sourceReads"), 0) << again;
    ExpectUntouched(before, out);
}

INSTANTIATE_TEST_SUITE_P(Forms, RepoDriverFormTest,
                         ::testing::Values(Form{"padded", "pad"}, Form{"compact", ""}, Form{"gzip", "pad,gzip"}),
                         [](const ::testing::TestParamInfo<Form> &info) { return std::string(info.param.folder); });

TEST_F(RepoDriverCopyTest, KilledCopiesNeverLeaveTornDataUnderAFinalName) {
    Use("kill");
    const fs::path out = folder / "out";
    std::mt19937 random(34);
    for (int round = 0; round < 5; round++) {
        const pid_t pid = Start(Arguments("gzip", "pad,gzip", out));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        kill(pid, SIGKILL);
        Finish(pid);
        for (const auto &[name, node] : Snapshot(out)) {
            if (name.size() > 13 && name.compare(name.size() - 13, 13, ".vexelpartial") == 0)
                continue;
            auto want = expected.find(name);
            ASSERT_NE(want, expected.end()) << name;
            EXPECT_EQ(node.bytes, want->second.bytes) << "round " << round << ": " << name;
        }
    }
    EXPECT_EQ(Finish(Start(Arguments("gzip", "pad,gzip", out))), 0);
    ExpectBuild(expected, out);
}

TEST_F(RepoDriverCopyTest, AfterAKillNoPieceWrittenBeforeItIsReadFromTheSourceAgain) {
    Use("kill");
    const fs::path out = folder / "out";
    std::vector<std::string> arguments = Arguments("gzip", "pad,gzip", out);
    arguments.push_back("--verbose");
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t pid = Start(arguments, channel[1]);
    close(channel[1]);
    // Killed once a few pieces were written: each "Piece Complete" line follows the piece's write.
    FILE *errors = fdopen(channel[0], "r");
    std::string before;
    char line[256];
    while (PiecesLogged(before, "Piece Complete").size() < 6 && fgets(line, sizeof line, errors) != nullptr)
        before += line;
    kill(pid, SIGKILL);
    Finish(pid);
    fclose(errors);
    const std::set<int> written = PiecesLogged(before, "Piece Complete");
    ASSERT_GE(written.size(), 6u);

    const fs::path log = folder / "second.log";
    const int second = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(second, 0);
    EXPECT_EQ(Finish(Start(arguments, second)), 0);
    close(second);
    ExpectBuild(expected, out);
    const std::set<int> found = PiecesLogged(xjqtest::ReadText(log), "Piece Skipped (Exists)");
    for (int piece : written)
        EXPECT_EQ(found.count(piece), 1u) << "piece " << piece << " was read from the source again";
}

TEST_F(RepoDriverCopyTest, AnUpdateThroughDeltasGivesTheNewBuildAndASecondRunTouchesNothing) {
    Use("update", "build2");
    const std::map<std::string, Node> &next = expected;
    const fs::path out = folder / "out";
    ASSERT_EQ(xjqtest::CommandOutput("cp -a '" + (build / "build1").string() + "' '" + out.string() + "' && echo ok"),
              "ok\n");
    auto update = [&](const char *installed, const fs::path &to, const char *requests) {
        return Run(
            {xjqtest::ToolPath("repodriver").string(), "copy", "--metafile", (build / "build2.json").string(),
             "--installed-metafile", (build / installed).string(), "--from",
             "{\"type\": \"filePiece\", \"flags\": \"pad,vcdiff\", \"path\": \"" + (build / "pieces").string() + "\"}",
             "--pending",
             "{\"type\": \"filePiece\", \"flags\": \"pad\", \"path\": \"" + (folder / "pending").string() + "\"}",
             "--to", "{\"type\": \"file\", \"path\": \"" + to.string() + "\"}", "--clean", "--requests", requests});
    };
    const std::string report = update("build1.json", out, "12");
    EXPECT_EQ(Field(report, "", "errors"), 0) << report;
    // The unchanged leading files are masked, the changed ones come as deltas whose source pieces go through the
    // cache; with twelve pieces under way, whether one delta finds another's source piece there is down to timing.
    EXPECT_GE(Field(report, "copy", "piecesAutoMasked"), 4) << report;
    EXPECT_GT(Field(report, "delta", "readBytes"), 0) << report;
    EXPECT_GT(Field(report, "cache", "hits") + Field(report, "cache", "misses"), 0) << report;
    EXPECT_EQ(Field(report, "clean", "filesErased"), 2) << report; // old/gone.bin and docs/Readme.txt
    ExpectBuild(next, out);
    EXPECT_EQ(xjqtest::CommandOutput("diff -r '" + (build / "build2").string() + "' '" + out.string() + "' 2>&1"), "");
    EXPECT_FALSE(fs::exists(folder / "pending" / "pieces"));

    // One piece at a time, a delta sharing a source piece with an earlier one always finds it in the cache.
    const fs::path serial = folder / "serial";
    ASSERT_EQ(
        xjqtest::CommandOutput("cp -a '" + (build / "build1").string() + "' '" + serial.string() + "' && echo ok"),
        "ok\n");
    const std::string one = update("build1.json", serial, "1");
    EXPECT_EQ(Field(one, "", "errors"), 0) << one;
    EXPECT_GT(Field(one, "cache", "hits"), 0) << one;
    ExpectBuild(next, serial);

    const std::map<std::string, Node> done = Snapshot(out);
    const std::string again = update("build2.json", out, "12");
    EXPECT_EQ(Field(again, "", "sourceReads"), 0) << again;
    EXPECT_EQ(Field(again, "copy", "piecesWritten"), 0) << again;
    EXPECT_EQ(Field(again, "apply", "piecesWritten"), 0) << again;
    EXPECT_EQ(Field(again, "clean", "filesErased"), 0) << again;
    const std::map<std::string, Node> after = Snapshot(out);
    ASSERT_EQ(after.size(), done.size());
    for (const auto &[name, node] : done) {
        EXPECT_EQ(after.at(name).inode, node.inode) << name;
        EXPECT_EQ(after.at(name).mtime, node.mtime) << name;
        EXPECT_EQ(after.at(name).ctime, node.ctime) << name;
    }
}

// A copy from a web server (tools/repo_server.py over the generated build): the "http" store is the build's tree, the
// "httpPiece" stores the piece folders; the metafile comes from the server too.
struct WebForm {
    const char *type;
    const char *folder;
    const char *flags;
    bool password;
};

void PrintTo(const WebForm &form, std::ostream *out) {
    *out << form.type << "/" << form.folder;
}

class RepoDriverWebTest : public RepoDriverCopyTest, public ::testing::WithParamInterface<WebForm> {};

TEST_P(RepoDriverWebTest, TheWebStoreGivesTheBuild) {
    Use("copy");
    std::string base;
    const std::unique_ptr<xjqtest::ServerProcess> server = ServeBuild(&base);
    const fs::path out = folder / "out";
    std::vector<std::string> arguments = {xjqtest::ToolPath("repodriver").string(),
                                          "copy",
                                          "--metafile",
                                          base + "build.json",
                                          "--no-authenticate",
                                          "--from",
                                          std::string("{\"type\": \"") + GetParam().type + "\", \"flags\": \"" +
                                              GetParam().flags + "\", \"url\": \"" + base + GetParam().folder + "/\"}",
                                          "--to",
                                          "{\"type\": \"file\", \"path\": \"" + out.string() + "\"}"};
    if (GetParam().password) {
        arguments.push_back("--password");
        arguments.push_back("p\u00e4ssw\u00f6rd 7");
    }
    const std::string report = Run(arguments);
    EXPECT_EQ(Field(report, "", "errors"), 0) << report;
    EXPECT_EQ(Field(report, "copy", "filesComplete"), 13) << report;
    ExpectBuild(expected, out);
    EXPECT_EQ(xjqtest::CommandOutput("diff -r '" + (build / "tree").string() + "' '" + out.string() + "' 2>&1"), "");
}

INSTANTIATE_TEST_SUITE_P(Stores, RepoDriverWebTest,
                         ::testing::Values(WebForm{"http", "tree", "", false},
                                           WebForm{"httpPiece", "padded", "pad", false},
                                           WebForm{"httpPiece", "compact", "", false},
                                           WebForm{"httpPiece", "gzip", "pad,gzip", false},
                                           WebForm{"httpPiece", "aes256", "pad,aes256", true}),
                         [](const ::testing::TestParamInfo<WebForm> &info) {
                             return std::string(info.param.type) + "_" + info.param.folder;
                         });

// A password the enciphered store refuses is refused once for the store, however many pieces in flight met it: the
// next --password is then offered and the build completes; with none after it the run fails as a wrong password.
TEST_F(RepoDriverCopyTest, ARefusedPasswordIsRefusedForTheStoreWhateverTheRequestsInFlight) {
    Use("copy");
    std::string base;
    const std::unique_ptr<xjqtest::ServerProcess> server = ServeBuild(&base);
    for (const int requests : {1, 2, 4, 8}) {
        for (const bool right : {true, false}) {
            SCOPED_TRACE(testing::Message() << requests << " in flight" << (right ? "" : ", no right password"));
            const fs::path out = folder / ("out-" + std::to_string(requests) + (right ? "" : "-wrong"));
            std::vector<std::string> arguments = {xjqtest::ToolPath("repodriver").string(),
                                                  "copy",
                                                  "--metafile",
                                                  base + "build.json",
                                                  "--no-authenticate",
                                                  "--requests",
                                                  std::to_string(requests),
                                                  "--from",
                                                  "{\"type\": \"httpPiece\", \"flags\": \"pad,aes256\", \"url\": \"" +
                                                      base + "aes256/\"}",
                                                  "--to",
                                                  "{\"type\": \"file\", \"path\": \"" + out.string() + "\"}",
                                                  "--password",
                                                  "Wrong"};
            if (right) {
                arguments.push_back("--password");
                arguments.push_back("p\u00e4ssw\u00f6rd 7");
            }
            const std::string report = Run(arguments);
            if (right) {
                EXPECT_EQ(Field(report, "", "errors"), 0) << report;
                ExpectBuild(expected, out);
            } else {
                EXPECT_NE(Field(report, "", "errors"), 0) << report;
            }
        }
    }
}

// A metafile fetched from the server is authenticated unless told otherwise: a signed one verifies against the key
// set, an expired or unsigned one stops the copy before anything is written.
TEST_F(RepoDriverCopyTest, MetafileUrlsAreAuthenticated) {
    Use("copy");
    const fs::path script = fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py";
    xjqtest::ServerProcess server({"python3", script.string(), build.string(), "--idle", "60"});
    ASSERT_GT(server.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::string keys = (fs::path(XJQ_TEST_DATA_DIR) / "jws" / "jwks.json").string();
    struct Case {
        const char *metafile;
        bool key;
        int exit;
    } cases[] = {
        {"build.jws", true, 0}, {"build.expired.jws", true, 1}, {"build.json", true, 1}, {"build.jws", false, 1}};
    for (const Case &test : cases) {
        const fs::path out = folder / (std::string("out-") + test.metafile + (test.key ? "-key" : ""));
        std::vector<std::string> arguments = {xjqtest::ToolPath("repodriver").string(),
                                              "copy",
                                              "--metafile",
                                              base + test.metafile,
                                              "--from",
                                              "{\"type\": \"httpPiece\", \"flags\": \"pad\", \"url\": \"" + base +
                                                  "padded/\"}",
                                              "--to",
                                              "{\"type\": \"file\", \"path\": \"" + out.string() + "\"}"};
        if (test.key) {
            arguments.push_back("--key");
            arguments.push_back(keys);
        }
        EXPECT_EQ(Finish(Start(arguments)), test.exit) << test.metafile;
        if (test.exit == 0)
            ExpectBuild(expected, out);
        else
            EXPECT_FALSE(fs::exists(out)) << test.metafile;
    }
}

// A whole Synchronize from a web server: Refresh reads the catalog (a local file, whose "local" key must not be
// obeyed), Synchronize fetches the metafile and every piece once, completes the tree and saves the served metafile
// byte for byte; a second run finds everything in place, asks for no piece and rewrites no file.
class RepoDriverSyncRunTest : public RepoDriverCopyTest {
protected:
    void Serve(const std::string &rules = "[]") {
        const fs::path script = fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py";
        xjqtest::WriteText(folder / "rules.json", rules);
        std::vector<std::string> command{
            "python3", script.string(), build.string(), "--idle", "60", "--rules", (folder / "rules.json").string()};
        served.AddOptions(&command);
        server = std::make_unique<xjqtest::ServerProcess>(command);
        base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    }
    // Writes the catalog and the configuration and runs `repodriver sync` with the extra arguments: its exit code,
    // 1 as well when it reports an error.
    int Sync(const std::vector<std::string> &extra = {}) {
        xjqtest::WriteText(folder / "catalog.json",
                           !catalogBody.empty() ? catalogBody
                                                : R"({"id": ")" + BuildId() + R"(", "metafile": ")" +
                                                      (metafileUrl.empty() ? base + "build.json" : metafileUrl) +
                                                      R"(", "config": {"remote": {"type": "http", "url": ")" + base +
                                                      R"(tree/"}, "local": {"type": "file", "path": ")" +
                                                      (folder / "elsewhere").string() + R"("}}})");
        xjqtest::WriteText(folder / "config.json",
                           R"({"repository": "game", )" + extraConfig + R"("metafile": ")" +
                               (folder / "state" / "game.json").string() + R"(", "catalog": "file://)" +
                               (folder / "catalog.json").string() + R"(", "local": {"type": "file", "path": ")" +
                               out.string() + R"("}})");
        // With the repository's detail lines, which some cases look for.
        std::string command = "'" + xjqtest::ToolPath("repodriver").string() + "' sync '" +
                              (folder / "config.json").string() + "' --no-authenticate --timeout 60 --verbose";
        for (const std::string &argument : extra)
            command += " " + argument;
        report = xjqtest::CommandOutput(command + " 2>'" + (folder / "stderr.txt").string() + "'; echo \" $?\"");
        errors = xjqtest::ReadText(folder / "stderr.txt");
        const int code = std::stoi(report.substr(report.rfind(' ') + 1));
        return code == 0 && report.find("\"errorCount\":0,") == std::string::npos ? 1 : code;
    }
    // The id of the build the catalog names: the served metafile's.
    std::string BuildId() {
        const std::string metafile = xjqtest::ReadText(build / "build.json");
        const size_t id = metafile.find("\"id\"");
        const size_t open = metafile.find('"', metafile.find(':', id)) + 1;
        return metafile.substr(open, metafile.find('"', open) - open);
    }
    // A number of the status's top level.
    int64_t Top(const std::string &key) {
        const size_t at = report.find("\"" + key + "\":");
        return at == std::string::npos ? -1 : std::strtoll(report.c_str() + at + key.size() + 3, nullptr, 10);
    }
    // The paths (with the range asked for) the server was asked for under the folder.
    std::multiset<std::string> Requested(const std::string &prefix) {
        std::multiset<std::string> paths;
        for (const auto &[path, range] : RequestLog())
            if (path.compare(0, prefix.size(), prefix) == 0)
                paths.insert(path + " " + range);
        return paths;
    }

    std::unique_ptr<xjqtest::ServerProcess> server;
    std::string base, report, metafileUrl, errors;
    std::string catalogBody; // written as the catalog in place of the one naming the served build
    std::string extraConfig; // keys with a trailing comma, put first in the configuration
    fs::path out = folder / "out";
};

// A catalog named by a file: URL that cannot be read ends the sync at once with a line that names the file, where the
// repository would only try it again until the run timed out.
TEST(RepoDriverSync, AnUnreadableFileCatalogIsNamedAtOnce) {
    xjqtest::TempFolder folder("reposyncfile");
    const std::string missing = (folder / "nowhere" / "catalog.json").string();
    xjqtest::WriteText(folder / "config.json", R"({"repository": "game", "catalog": "file://)" + missing +
                                                   R"(", "metafile": ")" + (folder / "game.json").string() +
                                                   R"(", "local": {"type": "file", "path": ")" +
                                                   (folder / "out").string() + R"("}})");
    const std::string said = xjqtest::CommandOutput("'" + xjqtest::ToolPath("repodriver").string() + "' sync '" +
                                                    (folder / "config.json").string() +
                                                    "' --no-authenticate --timeout 600 2>&1 >/dev/null; echo $?");
    EXPECT_EQ(said, "repodriver: the catalog file://" + missing + " cannot be read: " + missing +
                        ": No such file or directory\n1\n");
    EXPECT_FALSE(fs::exists(folder / "out"));
}

// On a terminal the sync shows one line that it redraws in place, the build's bytes and pieces done of their total, and
// ends it with "done"; into a file or a pipe it writes no such line.
TEST_F(RepoDriverSyncRunTest, AProgressLineOnATerminalOnly) {
    Use("copy");
    Serve();
    ASSERT_EQ(Sync(), 0) << report;
    EXPECT_EQ(report.find(" pieces"), std::string::npos) << report;
    const std::string sync = "'" + xjqtest::ToolPath("repodriver").string() + "' sync '" +
                             (folder / "config.json").string() + "' --no-authenticate --timeout 60";
    const std::string command = sync + " >/dev/null";
    const auto install = [&](const std::string &run) {
        fs::remove_all(out);
        fs::remove_all(folder / "state");
        return xjqtest::CommandOutput(run);
    };
    // Standard error alone into the pipe.
    const std::string piped = install(sync + " 2>&1 >/dev/null | cat");
    EXPECT_EQ(piped.find(" pieces"), std::string::npos) << piped;
    EXPECT_EQ(piped.find('\r'), std::string::npos) << piped;
    // The repository's detail lines only when asked for, and none of them with a raw address.
    EXPECT_EQ(piped, "") << piped;
    const std::string detailed = install(sync + " --verbose 2>&1 >/dev/null | cat");
    EXPECT_NE(detailed.find("repository: "), std::string::npos) << detailed;
    EXPECT_FALSE(std::regex_search(detailed, std::regex("0x[0-9a-f]{6,}"))) << detailed;
    // script gives the command a terminal of its own and copies what it shows.
    const std::string shown = install("script -qec \"" + command + "\" /dev/null");
    const size_t last = shown.rfind("\r");
    ASSERT_NE(last, std::string::npos) << shown;
    const std::string line = shown.substr(shown.rfind('\r', last - 1) + 1);
    EXPECT_NE(line.find(" of "), std::string::npos) << line;
    EXPECT_NE(line.find(" pieces, "), std::string::npos) << line;
    EXPECT_NE(line.find("/s, done"), std::string::npos) << line;
    ExpectBuild(expected, out);
}

TEST_F(RepoDriverSyncRunTest, AFreshInstallGivesTheBuildAndASecondRunChangesNothing) {
    Use("copy");
    Serve();
    ASSERT_EQ(Sync(), 0) << report;
    ExpectBuild(expected, out);
    EXPECT_EQ(xjqtest::CommandOutput("diff -r '" + (build / "tree").string() + "' '" + out.string() + "' 2>&1"), "");
    EXPECT_EQ(xjqtest::ReadText(folder / "state" / "game.json"), xjqtest::ReadText(build / "build.json"));
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));
    EXPECT_NE(report.find("\"deltaFailures\":0,"), std::string::npos) << report;
    // Each file of the tree was read once per piece it spans and no range twice.
    const std::multiset<std::string> first = Requested("/tree/");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size());
    EXPECT_EQ(Requested("/build.json").size(), 1u);
    // The tree's bytes and the two documents were read from the remote, the tree written to the local storage,
    // nothing the other way.
    int64_t treeBytes = 0;
    for (const auto &[name, node] : expected)
        treeBytes += node.link ? 0 : (int64_t)node.bytes.size();
    const auto documentBytes = (int64_t)(fs::file_size(folder / "catalog.json") + fs::file_size(build / "build.json"));
    EXPECT_EQ(Top("remoteReadBytes"), treeBytes + documentBytes) << report;
    EXPECT_EQ(Top("remoteWriteBytes"), 0) << report;
    EXPECT_EQ(Top("localWriteBytes"), treeBytes) << report;
    EXPECT_EQ(Top("localReadBytes"), 0) << report;

    const std::map<std::string, Node> before = Snapshot(out);
    served.Clear();
    ASSERT_EQ(Sync(), 0) << report;
    EXPECT_TRUE(Requested("/tree/").empty());
    ExpectUntouched(before, out);
    // Up to date: the documents are all that moved, the installed build's metafile read locally.
    EXPECT_EQ(Top("remoteReadBytes"), documentBytes) << report;
    EXPECT_EQ(Top("localReadBytes"), (int64_t)fs::file_size(folder / "state" / "game.json")) << report;
    EXPECT_EQ(Top("localWriteBytes"), 0) << report;
}

// Members of no data that carry only padding, in the three layouts that make them: an empty file followed by
// padding, data that ends on a piece boundary with its padding in the next piece, and a pad range that begins before
// the piece. Installed from the files over HTTP, each build comes out exact; a repair of the intact tree reads every
// piece from the tree (padding included in the digest) and fetches nothing.
TEST_F(RepoDriverSyncRunTest, ZeroLengthPaddedMembersInstallAndAnIntactTreeNeedsNoRepair) {
    struct File {
        const char *name;
        size_t size;
        size_t pad;
    };
    struct Shape {
        const char *name;
        std::vector<File> files;
        const char *padRanges; // "" for none: every file carries its own padding, else the ranges give it
    };
    const Shape shapes[] = {
        {"EmptyFileWithPadding", {{"a", 1000, 0}, {"empty", 0, 24}, {"b", 1024, 0}}, ""},
        {"DataEndsOnAPieceBoundary", {{"a", 1024, 100}, {"b", 924, 0}}, ""},
        {"PadRangeBeginsBeforeThePiece",
         {{"a", 1000, 100}, {"b", 900, 48}},
         R"(, "pad": [{"offset": 1000, "size": 100}, {"offset": 2000, "size": 48}])"},
    };
    const HashInterface *sha1 = Hash_GetInterfaceByName("SHA1");
    constexpr time_t kMtime = 1600000000;
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        build = folder / shape.name;
        fs::create_directories(build / "tree");
        std::string content, files, digests;
        for (const File &file : shape.files) {
            std::string data(file.size, '\0');
            for (size_t i = 0; i < file.size; i++)
                data[i] = (char)('A' + (i * 7 + content.size()) % 53);
            const fs::path path = build / "tree" / file.name;
            xjqtest::WriteText(path, data);
            const struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            content += data + std::string(file.pad, '\0');
            files += std::string(files.empty() ? "" : ", ") + R"({"name": ")" + file.name + R"(", "size": )" +
                     std::to_string(file.size) + R"(, "pad": )" +
                     std::to_string(*shape.padRanges != '\0' ? 0 : file.pad) + R"(, "mtime": )" +
                     std::to_string(kMtime) + "}";
        }
        for (size_t at = 0; at < content.size(); at += 1024) {
            uint8_t digest[20];
            ASSERT_TRUE(Hash_Compute(sha1, content.data() + at, 1024, digest, sizeof digest));
            digests += std::string(digests.empty() ? "\"" : ", \"") +
                       Base64_Encode(std::span<const uint8_t>(digest, sizeof digest)) + "\"";
        }
        xjqtest::WriteText(build / "build.json",
                           std::string(R"({"id": ")") + shape.name + R"(", "files": [)" + files + "]" +
                               shape.padRanges +
                               R"(, "pieces": {"size": 1024, "algorithm": "SHA1", "hashPadding": true, "digests": [)" +
                               digests + "]}}");
        expected = Snapshot(build / "tree");
        out = folder / (std::string(shape.name) + "-out");
        Serve();
        ASSERT_EQ(Sync(), 0) << report;
        ExpectBuild(expected, out);

        served.Clear();
        ASSERT_EQ(Sync({"--repair"}), 0) << report;
        EXPECT_TRUE(Requested("/tree/").empty());
        ExpectBuild(expected, out);
        served.Clear();
        fs::remove_all(folder / "state");
    }
}

// A pinned metafile digest: the served metafile's own SHA-256 installs the build; any other digest fails the run with
// the digest error before anything is installed or saved, and a digest text of no algorithm's length is refused as a
// configuration error rather than dropped.
TEST_F(RepoDriverSyncRunTest, APinnedMetafileDigestDecidesWhetherTheBuildInstalls) {
    Use("copy");
    Serve();
    const std::string body = xjqtest::ReadText(build / "build.json");
    const std::string right = Hash_ComputeHex(Hash_GetInterfaceByName("SHA256"), body.data(), body.size());
    extraConfig = R"("metafileDigest": ")" + std::string(64, 'a') + R"(", )";
    EXPECT_EQ(Sync({"--timeout", "5"}), 1) << report;
    EXPECT_EQ(Top("lastErrorSource"), 4) << report;
    EXPECT_EQ(Top("lastErrorCode"), 979) << report;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(folder / "state" / "game.json"));

    extraConfig = R"("metafileDigest": "abc", )";
    EXPECT_EQ(Sync({"--timeout", "5"}), 1) << report;
    EXPECT_EQ(Top("lastErrorSource"), 9) << report;
    EXPECT_FALSE(fs::exists(out));

    extraConfig = R"("metafileDigest": ")" + right + R"(", )";
    ASSERT_EQ(Sync(), 0) << report;
    ExpectBuild(expected, out);
    EXPECT_EQ(xjqtest::ReadText(folder / "state" / "game.json"), body);
}

// A metafile whose names leave the install folder, whose files and padding do not fit its pieces, or that the tree or
// a request buffer cannot hold, is refused (976, the log naming the entry) before anything is written: the sentinel
// folder beside the install folder stays as it was.
TEST_F(RepoDriverSyncRunTest, AMetafileThatLeavesTheFolderIsRefused) {
    Use("copy");
    Serve();
    fs::create_directories(folder / "sentinel");
    xjqtest::WriteText(folder / "sentinel" / "keep.txt", "keep");
    const std::string digest =
        R"("pieces": {"size": 16384, "algorithm": "SHA1", "digests": ["AQEBAQEBAQEBAQEBAQEBAQEBAQE="]})";
    const struct {
        std::string document;
        const char *refusal; // the log line's end, naming the entry
    } rows[] = {
        {R"({"id": "bad", "files": [{"name": "../sentinel/keep.txt", "size": 4}], )" + digest + "}",
         "Name leaves the tree (../sentinel/keep.txt)"},
        {R"({"id": "bad", "files": [{"name": "/tmp/outside.txt", "size": 4}], )" + digest + "}",
         "Name leaves the tree (/tmp/outside.txt)"},
        {R"({"id": "bad", "files": [{"name": "a", "size": 16380, "pad": 8}], )" + digest + "}",
         "Digests do not match the content (1)"},
        // A piece one byte past what a request buffer holds: refused at load, never a stop of the process.
        {R"({"id": "bad", "files": [{"name": "big", "size": 2147475456}],
             "pieces": {"size": 2147475456, "digests": ["AQEBAQEBAQEBAQEBAQEBAQEBAQE="]}})",
         "Piece size out of range (2147475456)"},
        {R"({"id": "bad", "files": [{"name": "a", "size": 0}, {"name": "a/b", "size": 16384}], )" + digest + "}",
         "Name is a file and a folder (a/b)"},
        {R"({"id": "bad", "files": [{"name": "l", "attr": 8, "link": "../sentinel"}, {"name": "a", "size": 16384}], )" +
             digest + "}",
         "Link target outside the tree (l)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.refusal);
        // As a document of the build the catalog names.
        std::string document = row.document;
        document.replace(document.find(R"("id": "bad")"), 11, R"("id": ")" + BuildId() + "\"");
        xjqtest::WriteText(folder / "bad.json", document);
        metafileUrl = "file://" + (folder / "bad.json").string();
        EXPECT_NE(Sync({"--timeout", "3"}), 0) << document;
        EXPECT_NE(report.find("\"lastErrorCode\":976,"), std::string::npos) << report;
        EXPECT_NE(errors.find(std::string("): ") + row.refusal + "\n"), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(out)) << document;
        EXPECT_EQ(xjqtest::ReadText(folder / "sentinel" / "keep.txt"), "keep");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder / "sentinel"), fs::directory_iterator()), 1);
    }
}

// A catalog, alias or metafile of the wrong shape over an installed build (no JSON object, a required member missing,
// a member of another type, an empty id, another build than the catalog named) is refused at its first load with a
// line naming its URL and the rule: the run fails, and the installed tree and the state file stay byte for byte as
// they were. One wrong value of each member here; the loaders' tests go through every one.
TEST_F(RepoDriverSyncRunTest, ADocumentOfTheWrongShapeErasesNothing) {
    Use("copy");
    Serve();
    ASSERT_EQ(Sync(), 0) << report;
    ExpectBuild(expected, out);
    const std::string state = xjqtest::ReadText(folder / "state" / "game.json");
    const std::string digest = Base64_Encode(std::span<const uint8_t>(std::vector<uint8_t>(20, 1)));
    // Every root and every missing member, and of the wrong types one per member, taking each value in turn.
    const auto sample = [](const std::vector<xjqtest::DocumentShape> &all) {
        std::vector<xjqtest::DocumentShape> some;
        std::set<std::string> members;
        for (const xjqtest::DocumentShape &shape : all) {
            const size_t paren = shape.rule.find(" (");
            const std::string member = shape.rule.substr(paren == std::string::npos ? 0 : paren);
            if (shape.rule.starts_with("A member has the wrong type") && !members.insert(member).second)
                continue;
            some.push_back(shape);
        }
        return some;
    };
    const auto expectUntouched = [&](const std::string &what, const std::string &url, const std::string &rule) {
        EXPECT_NE(Sync({"--timeout", "20"}), 0) << report;
        EXPECT_EQ(Top("lastErrorCode"), 976) << report;
        EXPECT_EQ(Top("errorCount"), 1) << report;
        EXPECT_NE(errors.find("The " + what + " " + url + " is refused: " + rule + "\n"), std::string::npos) << errors;
        ExpectBuild(expected, out);
        EXPECT_EQ(xjqtest::ReadText(folder / "state" / "game.json"), state);
    };
    const std::string metafile = (folder / "shape.json").string();
    for (const xjqtest::DocumentShape &shape : sample(xjqtest::MetafileShapes(BuildId(), digest, 12, 16))) {
        SCOPED_TRACE("metafile " + shape.what + ": " + shape.document);
        xjqtest::WriteText(metafile, shape.document);
        metafileUrl = "file://" + metafile;
        expectUntouched("metafile", metafileUrl, shape.rule);
    }
    metafileUrl.clear();
    const std::string catalogUrl = "file://" + (folder / "catalog.json").string();
    for (const xjqtest::DocumentShape &shape : sample(xjqtest::CatalogShapes(BuildId(), base + "build.json", "{}"))) {
        SCOPED_TRACE("catalog " + shape.what + ": " + shape.document);
        catalogBody = shape.document;
        expectUntouched("catalog", catalogUrl, shape.rule);
    }
    catalogBody.clear();
    extraConfig = R"("alias": "file://)" + metafile + R"(", )";
    for (const xjqtest::DocumentShape &shape : sample(xjqtest::AliasShapes("game"))) {
        SCOPED_TRACE("alias " + shape.what + ": " + shape.document);
        xjqtest::WriteText(metafile, shape.document);
        expectUntouched("alias document", "file://" + metafile, shape.rule);
    }
}

// One table decides which failures end the run and which are tried again, for documents and pieces alike: a final
// one (tests/support/failurekinds.h: a redirect to a scheme other than http:// or https://, 401 with a challenge or
// without, 403, a body that is no JSON, a digest the pinned one refutes) ends the run at its first attempt with a line
// naming the URL and the rule, while a transient one (503) is asked again and the run completes. Attempts are counted
// in the server's log.
TEST_F(RepoDriverSyncRunTest, EachFailureKindEndsAtOnceOrIsTriedAgainForDocumentsAndPiecesAlike) {
    Use("copy");
    // A member of the tree, whose bytes are no JSON.
    std::string member;
    for (const auto &[name, node] : expected)
        if (!node.link && node.bytes.size() > 16 && member.empty())
            member = name;
    ASSERT_FALSE(member.empty());
    const struct {
        xjqtest::FailureEntry entry;
        const char *path; // the server's paths the rule shapes: the metafile, or every member of the tree
    } entries[] = {{xjqtest::kFailMetafile, "/build.json"}, {xjqtest::kFailPiece, "/tree/*"}};
    xjqtest::PlayFailureKinds({"/tree/" + member, ""}, entries, [&](const xjqtest::FailureKind &row, const auto &at) {
        const auto &[entry, path] = at;
        fs::remove_all(out);
        fs::remove_all(folder / "state");
        served.Clear();
        Serve(xjqtest::FailureRules(row, path));
        extraConfig = row.config;
        const int code = Sync({"--timeout", "30"});
        // Every request the rule answered, by path and range: each asked once when the failure is final.
        const std::map<std::string, int> attempts = xjqtest::AttemptsAt(served, path);
        ASSERT_FALSE(attempts.empty());
        if (row.CodeFor(entry) == 0) {
            // Asked again (by the web layer or by the policy), the build completes.
            EXPECT_LE(Top("errorCount"), 1) << report;
            EXPECT_TRUE(fs::exists(folder / "state" / "game.json")) << errors;
            ExpectBuild(expected, out);
            EXPECT_TRUE(xjqtest::AskedAgainOnce(attempts)) << ::testing::PrintToString(attempts);
            return;
        }
        EXPECT_NE(code, 0) << report;
        EXPECT_EQ(Top("lastErrorCode"), row.CodeFor(entry)) << report;
        for (const auto &[request, count] : attempts)
            EXPECT_EQ(count, 1) << request;
        EXPECT_NE(errors.find("repodriver: failed: "), std::string::npos) << errors;
        const size_t failed = errors.find("repodriver: failed: ");
        const std::string line =
            failed == std::string::npos ? "" : errors.substr(failed, errors.find('\n', failed) - failed);
        EXPECT_NE(line.find(base + (entry == xjqtest::kFailPiece ? "tree/" : "build.json")), std::string::npos) << line;
        EXPECT_NE(line.find(row.SaysFor(entry)), std::string::npos) << line;
        EXPECT_FALSE(fs::exists(folder / "state" / "game.json"));
    });
}

// A metafile body of 1 MB that gzip inflates to 1 GiB: the default document limit ends its fetch while it is decoded
// (959), and nothing is installed or saved as the local metafile.
TEST_F(RepoDriverSyncRunTest, AMetafileThatInflatesPastTheDocumentLimitIsRefused) {
    Use("copy");
    const fs::path bomb = build / "bomb.json";
    ASSERT_EQ(xjqtest::CommandOutput("python3 -c 'import gzip, sys\n"
                                     "with gzip.open(sys.argv[1], \"wb\", 9) as out:\n"
                                     "    for _ in range(1024): out.write(bytes(1 << 20))' '" +
                                     bomb.string() + "' 2>&1"),
              "");
    EXPECT_LT(fs::file_size(bomb), 2u << 20);
    Serve(R"([{"path": "/bomb.json", "gzip": true}])");
    metafileUrl = base + "bomb.json";
    EXPECT_NE(Sync({"--timeout", "3"}), 0) << report;
    EXPECT_EQ(Top("lastErrorSource"), 4) << report;
    EXPECT_EQ(Top("lastErrorCode"), 959) << report;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(folder / "state" / "game.json"));
}

// Stopped after a few pieces (exit 3), the next run completes the build without asking again for a piece it wrote;
// then Erase removes the tree and the local metafile without a request.
TEST_F(RepoDriverSyncRunTest, AStoppedRunResumesAndEraseRemovesTheBuild) {
    Use("copy");
    Serve();
    ASSERT_EQ(Sync({"--stop-after", "3"}), 3) << report;
    EXPECT_FALSE(fs::exists(folder / "state" / "game.json"));
    served.Clear();
    ASSERT_EQ(Sync(), 0) << report;
    ExpectBuild(expected, out);
    // The pieces the stopped run wrote are found in place, not fetched again.
    EXPECT_GT(Top("piecesSkipped"), 0) << report;
    EXPECT_LT(Top("piecesWritten"), Top("piecesTotal")) << report;
    EXPECT_TRUE(fs::exists(folder / "state" / "game.json"));

    served.Clear();
    ASSERT_EQ(Sync({"--erase"}), 0) << report;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(folder / "state" / "game.json"));
    EXPECT_FALSE(fs::exists(folder / "state"));
    EXPECT_TRUE(served.Answered().empty());
}

// The end-to-end scenarios of tests/data/repository/scenarios.json over the two-build repository of
// tools/mksyncrepo.py (made at build time with each scenario's files): every one a run of `repodriver sync` against
// repo_server.py with its fault rules, checked against its expectations.
std::vector<std::string> ScenarioNames() {
    std::vector<std::string> names;
    std::ifstream list(fs::path(XJQ_BINARY_DIR) / "fixtures" / "syncrepo" / "scenarios" / "list.txt");
    for (std::string line; std::getline(list, line);)
        if (!line.empty())
            names.push_back(line);
    return names;
}

class RepoDriverScenarioTest : public RepoDriverCopyTest {
protected:
    void SetUp() override {
        root = fs::path(XJQ_BINARY_DIR) / "fixtures" / "syncrepo";
        ASSERT_TRUE(fs::exists(root / "names.json")) << root;
    }
    // Reads the scenario's files and starts the server with its rules, or with the given ones.
    void Load(const std::string &name, const fs::path &rules = {}) {
        scenario = root / "scenarios" / name;
        std::ifstream in(scenario / "expect.txt");
        for (std::string line; std::getline(in, line);) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos)
                expect.emplace(line.substr(0, tab), line.substr(tab + 1));
        }
        const fs::path script = fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py";
        // The server outlives the error policy's longest wait between two requests.
        std::vector<std::string> command{"python3", script.string(), root.string(), "--idle", "150"};
        command.insert(command.end(), {"--rules", (rules.empty() ? scenario / "rules.json" : rules).string()});
        served.AddOptions(&command);
        server = std::make_unique<xjqtest::ServerProcess>(command);
        ASSERT_GT(server->port(), 0);
        base = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
        std::string config = xjqtest::ReadText(scenario / "config.json");
        for (const auto &[macro, value] : {std::pair<std::string, std::string>{"{root}", base},
                                           {"{work}", folder.Path().string()},
                                           {"{fixtures}", root.string()}})
            for (size_t at = config.find(macro); at != std::string::npos; at = config.find(macro, at + value.size()))
                config.replace(at, macro.size(), value);
        xjqtest::WriteText(folder / "config.json", config);
        if (Has("installed")) {
            ASSERT_EQ(xjqtest::CommandOutput("cp -a '" + (root / One("installed")).string() + "' '" + out.string() +
                                             "' && echo ok"),
                      "ok\n");
            fs::create_directories(folder / "state");
            fs::copy_file(root / (One("installed") + ".json"), folder / "state" / "game.json");
        }
    }
    // The command line of repodriver sync with the scenario's arguments.
    std::vector<std::string> SyncArguments() const {
        std::vector<std::string> arguments = {xjqtest::ToolPath("repodriver").string(),
                                              "sync",
                                              (folder / "config.json").string(),
                                              "--verbose",
                                              "--timeout",
                                              Has("timeout") ? One("timeout") : "60",
                                              "--macro",
                                              "baseUrl=" + base,
                                              "--macro",
                                              "work=" + folder.Path().string()};
        std::ifstream args(scenario / "args.txt");
        for (std::string line; std::getline(args, line);)
            arguments.push_back(line);
        return arguments;
    }
    int Run(const std::vector<std::string> &extra = {}) {
        // The exit code; the status in report, the log in run.log.
        std::string command;
        for (const std::string &argument : SyncArguments())
            command += "'" + argument + "' ";
        for (const std::string &argument : extra)
            command += "'" + argument + "' ";
        report = xjqtest::CommandOutput(command + "2>'" + (folder / "run.log").string() + "'; echo \" $?\"");
        return std::stoi(report.substr(report.rfind(' ') + 1));
    }
    int64_t Top(const std::string &key) const {
        const size_t at = report.find("\"" + key + "\":");
        return at == std::string::npos ? -1 : std::strtoll(report.c_str() + at + key.size() + 3, nullptr, 10);
    }
    bool Has(const std::string &key) const { return expect.count(key) != 0; }
    std::string One(const std::string &key) const { return expect.find(key)->second; }
    std::vector<std::string> All(const std::string &key) const {
        std::vector<std::string> values;
        for (auto [at, end] = expect.equal_range(key); at != end; ++at)
            values.push_back(at->second);
        return values;
    }
    // The build the install folder must hold: the named build's tree with the kept files of build 1.
    std::map<std::string, Node> Wanted() const {
        std::map<std::string, Node> wanted = Snapshot(root / One("tree"));
        const std::map<std::string, Node> old = Snapshot(root / "build1");
        for (const std::string &name : All("kept"))
            wanted[name] = old.at(name);
        return wanted;
    }
    // After an update that ended on the way, no file of the installed build is missing and none is mixed: each is
    // whole in the one build or the other (one the new build drops may be gone once the new build is whole), and
    // beside them are only the new build's files under way, under their partial names (and a test's filler).
    void ExpectEveryFileWholeInEitherBuild(const std::string &log) const {
        const std::map<std::string, Node> first = Snapshot(root / "build1"), second = Wanted(), now = Snapshot(out);
        for (const auto &[name, node] : first)
            EXPECT_TRUE(now.count(name) != 0 || second.count(name) == 0) << name << " is missing\n" << log;
        const std::string extension = ".vexelpartial";
        for (const auto &[name, node] : now) {
            if (name.ends_with(extension)) {
                EXPECT_EQ(second.count(name.substr(0, name.size() - extension.size())), 1u) << name;
                continue;
            }
            const bool inFirst = first.count(name) != 0 && first.at(name).bytes == node.bytes;
            const bool inSecond = second.count(name) != 0 && second.at(name).bytes == node.bytes;
            EXPECT_TRUE(inFirst || inSecond || name == "filler") << name << " is of neither build";
        }
    }
    // The pieces, deltas and files of the stores asked for in the log.
    size_t ContentRequests() const {
        size_t count = 0;
        for (const auto &[path, range] : RequestLog())
            count += path.compare(0, 7, "/store/") == 0 || path.compare(0, 8, "/build2/") == 0;
        return count;
    }

    fs::path root, scenario;
    std::multimap<std::string, std::string> expect;
    std::unique_ptr<xjqtest::ServerProcess> server;
    std::string base, report;
    fs::path out = folder / "out";
};

class RepoDriverScenarioRunTest : public RepoDriverScenarioTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RepoDriverScenarioRunTest, EndsAsExpected) {
    Load(GetParam());
    const int code = Run();
    const std::string log = xjqtest::ReadText(folder / "run.log");
    ASSERT_EQ(code, std::stoi(One("exit"))) << report << log;
    for (const char *key : {"errorCount", "lastErrorSource", "lastErrorCode", "lastErrorCodeEx", "deltaFailures"}) {
        if (Has(key)) {
            EXPECT_EQ(Top(key), std::stoll(One(key))) << key << "\n" << report;
        }
    }
    for (const std::string &text : All("output"))
        EXPECT_NE(log.find(text), std::string::npos) << text;
    if (Has("tree")) {
        ExpectBuild(Wanted(), out);
        EXPECT_EQ(xjqtest::ReadText(folder / "state" / "game.json"),
                  xjqtest::ReadText(root / (Has("metafile") ? One("metafile") : "build2.json")));
    }
    for (const std::string &name : All("gone"))
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    // The catalog's own "local" and "pending" are never obeyed.
    EXPECT_FALSE(fs::exists(folder / "catalog-local"));
    EXPECT_FALSE(fs::exists(folder / "catalog-pending"));

    // Read only for the checks that need it: the answer to a request the run gave up on comes when the server's rule
    // lets it, which may be long after the run.
    const bool checksRequests = Has("firstRequest") || Has("requested") || Has("unrequested") || Has("once");
    const auto requests = checksRequests ? RequestLog() : std::vector<std::pair<std::string, std::string>>{};
    auto first = [&](const std::string &path) {
        for (size_t i = 0; i < requests.size(); i++)
            if (requests[i].first == path)
                return (int64_t)i;
        return (int64_t)-1;
    };
    if (Has("firstRequest")) {
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front().first, One("firstRequest"));
    }
    int64_t previous = -1;
    for (const std::string &path : All("requested")) {
        const int64_t at = first(path);
        EXPECT_GT(at, previous) << path << " not asked for, or out of order";
        previous = at;
    }
    for (const std::string &path : All("unrequested"))
        EXPECT_EQ(first(path), -1) << path;
    if (Has("once")) {
        const std::set<std::pair<std::string, std::string>> distinct(requests.begin(), requests.end());
        EXPECT_EQ(distinct.size(), requests.size());
    }
    if (Has("again")) {
        const std::map<std::string, Node> before = Snapshot(out);
        served.Clear();
        ASSERT_EQ(Run(), 0) << report;
        EXPECT_EQ(Top("errorCount"), 0) << report;
        EXPECT_EQ(ContentRequests(), 0u);
        ExpectUntouched(before, out);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RepoDriverScenarioRunTest, ::testing::ValuesIn(ScenarioNames()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// A sync whose writes find the disk full says so at once, naming the folder with its free space and what is still to
// write, and ends after the error policy's attempts, naming the folder again with the bytes missing and nothing of
// the server, rather than retrying until space is freed: for the install folder, the state file and an update's
// pending pieces alike.
TEST_F(RepoDriverScenarioTest, AFullDiskIsReportedAtOnceAndEndsTheRun) {
    const struct {
        const char *scenario;
        const char *folder; // the folder of the work folder that a small file system takes
        bool fill;          // filled up at once, else too small for the build
        int64_t source;     // the error source that ends the run
    } rows[] = {
        {"FreshInstall", "out", false, 5},
        {"FreshInstall", "state", true, 3},
        {"UpdateThroughDeltas", "pending", true, 8},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.folder);
        fs::remove_all(out);
        fs::remove_all(folder / "state");
        expect.clear();
        Load(row.scenario);
        const fs::path small = folder / row.folder;
        fs::create_directories(small);
        if (system(("mount -t tmpfs -o size=64k tmpfs '" + small.string() + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "mounting a small tmpfs is not allowed here (it needs root)";
        struct Unmount {
            std::string path;
            ~Unmount() {
                if (system(("umount '" + path + "'").c_str()) != 0)
                    ADD_FAILURE() << "cannot unmount " << path;
            }
        } unmount{small.string()};
        if (row.fill)
            ASSERT_NE(system(("dd if=/dev/zero of='" + (small / "filler").string() + "' bs=4096 2>/dev/null").c_str()),
                      0);
        const int code = Run();
        const std::string log = xjqtest::ReadText(folder / "run.log");
        const std::string where = small.string() + "/";
        EXPECT_EQ(code, 1) << log;
        EXPECT_EQ(Top("lastErrorSource"), row.source) << report;
        EXPECT_EQ(Top("lastErrorCode"), 964) << report;
        EXPECT_EQ(Top("lastErrorCodeEx"), 112) << report;
        EXPECT_EQ(xjqtest::CountOf(log, "Disk full ("), 1u) << log;
        EXPECT_NE(log.find("Disk full (" + where + "): "), std::string::npos) << log;
        EXPECT_NE(log.find(" bytes still to write, "), std::string::npos) << log;
        const size_t full = log.find("Disk full (" + where + "): ");
        ASSERT_NE(full, std::string::npos) << log;
        EXPECT_TRUE(log.substr(full, log.find('\n', full) - full).ends_with(" bytes missing")) << log;
        const size_t said = log.find("repodriver: failed: There is not enough space on the disk. (" + where + "): ");
        ASSERT_NE(said, std::string::npos) << log;
        const std::string line = log.substr(said, log.find('\n', said) - said);
        EXPECT_TRUE(line.ends_with(" bytes missing")) << line;
        EXPECT_EQ(line.find("http"), std::string::npos) << line;
        EXPECT_EQ(log.find("repodriver: timed out"), std::string::npos) << log;
        // The policy's three attempts of a write (several pieces may be under way at once).
        EXPECT_GE(xjqtest::CountOf(log, "CodeEx(112)"), 3u) << log;
    }
}

// An update that a full disk stops on the way, in the install folder, the state file's folder or the pending pieces,
// leaves a state file that describes the tree: the build it names, with the tree that build's, or an update under way
// that a check sees and the next run, with room again, completes. A state file that cannot record the update leaves
// every file of the installed build as it was, and however the run ends no file of the tree is missing or mixed.
TEST_F(RepoDriverScenarioTest, AnUpdateStoppedByAFullDiskLeavesTheStateDescribingTheTree) {
    const struct {
        const char *folder; // the folder of the work folder that a small file system takes
        const char *size;
        bool fill;       // filled up once the installed build is in place
        const char *end; // how the first run leaves the tree: "between" builds, "before" the update, or either
    } rows[] = {
        {"out", "208k", false, "between"},
        {"out", "208k", true, "between"},
        {"state", "64k", true, "before"},
        {"pending", "64k", true, ""},
    };
    const fs::path state = folder / "state" / "game.json";
    const fs::path record = folder / "state" / "game.json.update";
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.folder) + (row.fill ? " filled" : ""));
        for (const char *name : {"out", "state", "pending"})
            fs::remove_all(folder / name);
        expect.clear();
        Load("UpdateThroughDeltas");
        const fs::path small = folder / row.folder;
        const fs::path before = folder / "before";
        fs::create_directories(small);
        fs::rename(small, before);
        xjqtest::SmallDisk disk(small, row.size);
        if (!disk.Mounted())
            GTEST_SKIP() << "mounting a small tmpfs is not allowed here (it needs root)";
        ASSERT_EQ(xjqtest::CommandOutput("cp -a '" + before.string() + "/.' '" + small.string() + "' && echo ok"),
                  "ok\n");
        fs::remove_all(before);
        if (row.fill)
            ASSERT_NE(system(("dd if=/dev/zero of='" + (small / "filler").string() + "' bs=4096 2>/dev/null").c_str()),
                      0);
        const int code = Run();
        const std::string log = xjqtest::ReadText(folder / "run.log");
        const std::string saved = xjqtest::ReadText(state);
        if (*row.end != '\0')
            EXPECT_EQ(fs::exists(record), std::string(row.end) == "between") << log;
        ExpectEveryFileWholeInEitherBuild(log);
        if (std::string(row.folder) == "out") {
            // The installed big file could not be copied beside itself: the line says so, and the free and the
            // missing bytes together cover at least the copy's room.
            EXPECT_NE(log.find("Failed to copy the installed file (" + (out / "data" / "big.dat").string() + ") (112)"),
                      std::string::npos)
                << log;
            const size_t full = log.find("Disk full (" + out.string() + "/): ");
            ASSERT_NE(full, std::string::npos) << log;
            const std::string line = log.substr(full, log.find('\n', full) - full);
            const size_t free = line.find("): ") + 3, missing = line.rfind(", ") + 2;
            EXPECT_GE(std::stoll(line.substr(free)) + std::stoll(line.substr(missing)), 120000) << line;
        }
        if (saved == xjqtest::ReadText(root / "build2.json")) {
            EXPECT_EQ(code, 0) << log;
            ExpectBuild(Wanted(), out);
            EXPECT_FALSE(fs::exists(record));
        } else {
            ASSERT_EQ(saved, xjqtest::ReadText(root / "build1.json")) << log;
            EXPECT_EQ(code, 1) << log;
            if (fs::exists(record)) {
                EXPECT_EQ(xjqtest::ReadText(record), "build-2");
                // A check between the runs sees the update under way.
                ASSERT_EQ(Run({"--refresh-only"}), 0) << report;
                EXPECT_NE(report.find("\"updating\":\"build-2\""), std::string::npos) << report;
            } else {
                ExpectBuild(Snapshot(root / "build1"), out);
            }
        }
        // With room again the next run ends the update.
        fs::remove(small / "filler");
        ASSERT_EQ(system(("mount -o remount,size=64m '" + small.string() + "'").c_str()), 0);
        ASSERT_EQ(Run(), 0) << report << xjqtest::ReadText(folder / "run.log");
        ExpectBuild(Wanted(), out);
        EXPECT_EQ(xjqtest::ReadText(state), xjqtest::ReadText(root / "build2.json"));
        EXPECT_FALSE(fs::exists(record));
    }
}

// Killed at seeded random points of a fresh install, each later run finds in place every piece an earlier one
// wrote, and the last completes the build without asking for any of them.
TEST_F(RepoDriverScenarioTest, KilledRunsResumeWithoutFetchingWrittenPieces) {
    // Pieces sent slowly, so that the kills fall among them.
    xjqtest::WriteText(folder / "slow.json", R"([{"path": "/store/pieces/*", "rate": 400000}])");
    Load("FreshInstall", folder / "slow.json");
    std::vector<std::string> pieces;
    std::ifstream list(root / "pieces.txt");
    for (std::string line; std::getline(list, line);)
        pieces.push_back(line);
    const std::vector<std::string> arguments = SyncArguments();
    std::mt19937 random(38);
    std::set<int> written;
    for (int round = 0; round < 3; round++) {
        // Killed a few milliseconds after the run has written 1 to 5 pieces of its own.
        int channel[2];
        ASSERT_EQ(pipe(channel), 0);
        const pid_t pid = Start(arguments, channel[1]);
        close(channel[1]);
        FILE *errors = fdopen(channel[0], "r");
        const size_t wanted = written.size() + 1 + random() % 5;
        std::string lines;
        char line[1024];
        while (PiecesLogged(lines, "Piece Complete").size() + written.size() < wanted &&
               fgets(line, sizeof line, errors) != nullptr)
            lines += line;
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
        kill(pid, SIGKILL);
        Finish(pid);
        fclose(errors);
        const std::set<int> now = PiecesLogged(lines, "Piece Complete");
        written.insert(now.begin(), now.end());
    }
    EXPECT_FALSE(written.empty());
    served.Clear();
    ASSERT_EQ(Run(), 0) << report;
    ExpectBuild(Wanted(), out);
    const auto requests = RequestLog();
    for (int piece : written)
        for (const auto &[path, range] : requests)
            EXPECT_NE(path, pieces.at(piece)) << "piece " << piece << " was written before and fetched again";
    EXPECT_GE(Top("piecesSkipped"), (int64_t)written.size()) << report;
}

// A build of 651 pieces of five digests (zero-filled runs, blocks copied within and across files) installs with one
// request to the server per digest: each later piece of a digest is read back from where the first was written. The
// tree comes out byte for byte.
TEST_F(RepoDriverSyncRunTest, PiecesOfOneDigestAreFetchedOnce) {
    constexpr size_t kPiece = 1024;
    constexpr time_t kMtime = 1600000000;
    const auto block = [](char seed) {
        std::string bytes(kPiece, '\0');
        for (size_t i = 0; i < kPiece; i++)
            bytes[i] = (char)(seed + (i * 7) % 31);
        return bytes;
    };
    const std::string a = block('a'), b = block('b');
    std::string alternating;
    for (int i = 0; i < 100; i++)
        alternating += a + b;
    std::string repeated;
    for (int i = 0; i < 50; i++)
        repeated += block('c');
    const std::vector<std::pair<std::string, std::string>> files = {{"zeros.bin", std::string(300 * kPiece, '\0')},
                                                                    {"blocks.bin", alternating},
                                                                    {"data/copy.bin", alternating.substr(0, 100 * kPiece)},
                                                                    {"data/c.bin", repeated},
                                                                    {"last.bin", block('d')}};
    build = folder / "repeats";
    std::string content, list, digests;
    for (const auto &[name, bytes] : files) {
        const fs::path path = build / "tree" / name;
        fs::create_directories(path.parent_path());
        xjqtest::WriteText(path, bytes);
        const struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        content += bytes;
        list += std::string(list.empty() ? "" : ", ") + R"({"name": ")" + name + R"(", "size": )" +
                std::to_string(bytes.size()) + R"(, "mtime": )" + std::to_string(kMtime) + "}";
    }
    std::set<std::string> distinct;
    for (size_t at = 0; at < content.size(); at += kPiece) {
        uint8_t digest[20];
        ASSERT_TRUE(Hash_Compute(Hash_GetInterfaceByName("SHA1"), content.data() + at, kPiece, digest, sizeof digest));
        const std::string text = Base64_Encode(std::span<const uint8_t>(digest, sizeof digest));
        distinct.insert(text);
        digests += std::string(digests.empty() ? "\"" : ", \"") + text + "\"";
    }
    ASSERT_EQ(content.size() / kPiece, 651u);
    ASSERT_EQ(distinct.size(), 5u);
    xjqtest::WriteText(build / "build.json",
                       R"({"id": "repeats", "files": [)" + list +
                           R"(], "pieces": {"size": 1024, "algorithm": "SHA1", "hashPadding": true, "digests": [)" +
                           digests + "]}}");
    expected = Snapshot(build / "tree");
    Serve();
    ASSERT_EQ(Sync(), 0) << report;
    // Every file lies in whole pieces: one ranged GET fetches one piece.
    EXPECT_EQ(Requested("/tree/").size(), distinct.size());
    ExpectBuild(expected, out);
    EXPECT_EQ(xjqtest::CommandOutput("diff -r '" + (build / "tree").string() + "' '" + out.string() + "' 2>&1"), "");
}

} // namespace
