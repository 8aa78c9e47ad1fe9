// The demo's repository for its tests: `tools/mkrepo.py demo` written once and copied into a folder of each test's own,
// served on loopback by tools/repo_server.py with a request log, the catalog of either build offered, and the program's
// command with an environment of its own (home, XDG folders) against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/serverlog.h"
#include "support/serverprocess.h"
#include "support/testutil.h"

namespace xjqtest {

class DemoRepositoryTest : public ::testing::Test {
protected:
    static inline const std::filesystem::path kSource = std::filesystem::path(XJQ_TEST_DATA_DIR) / ".." / "..";
    static inline const std::filesystem::path kSkin = kSource / "examples" / "demo-skin";
    static inline const std::filesystem::path kHost = std::filesystem::path(XJQ_BINARY_DIR) / "host" / "xjqhost";

    explicit DemoRepositoryTest(const char *name) : folder(name) {}

    // Copies the repository into the test's folder and starts its server, which plays the rules (repo_server.py's
    // JSON list) when there are some; call first from SetUp and return on a fatal failure.
    void ServeRepository(const std::string &rules = "") {
        const Made &made = MadeRepository();
        ASSERT_EQ(made.output, "0\n");
        // With the files' times: the server gives them as Last-Modified.
        ASSERT_EQ(CommandOutput("cp -a '" + made.repo.string() + "' '" + repo().string() + "' && echo ok"), "ok\n");
        ServeAgain(rules);
    }
    // Starts a server over the test's repository as it is now, with the rules, in place of the one before; the
    // requests served before are forgotten.
    void ServeAgain(const std::string &rules = "") {
        server.reset();
        served.Remove();
        std::vector<std::string> command{"/usr/bin/python3", (kSource / "tools" / "repo_server.py").string(),
                                         repo().string(), "--idle", "120"};
        served.AddOptions(&command);
        if (!rules.empty()) {
            WriteText(folder / "rules.json", rules);
            command.insert(command.end(), {"--rules", (folder / "rules.json").string()});
        }
        server = std::make_unique<ServerProcess>(command);
        ASSERT_GT(server->port(), 0);
    }

    // The repository `tools/mkrepo.py demo` writes, made once per program: it is the same for every test, and each
    // test changes only its own copy. `output` is the script's output and exit code ("0\n" when it succeeded).
    struct Made {
        std::filesystem::path repo;
        std::string output;
    };
    static const Made &MadeRepository() {
        static const TempFolder place("demorepo");
        static const Made made{place / "repo",
                               CommandOutput("/usr/bin/python3 '" + (kSource / "tools" / "mkrepo.py").string() +
                                             "' demo '" + (place / "repo").string() + "' 2>&1; echo $?")};
        return made;
    }

    std::filesystem::path repo() const { return folder / "repo"; }
    std::filesystem::path target() const { return folder / "demo"; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/"; }

    // Serves the catalog of build N as the repository's catalog and forgets the requests served so far.
    void Offer(int build) {
        std::filesystem::copy_file(repo() / ("catalog" + std::to_string(build) + ".json"), repo() / "catalog.json",
                                   std::filesystem::copy_options::overwrite_existing);
        served.Clear();
    }

    // How many requests the server answered since the last offer, those for the paths given aside.
    size_t AnsweredBesides(std::initializer_list<std::string_view> paths) const {
        size_t count = 0;
        for (const ServedRequest &request : served.Answered())
            count += std::find(paths.begin(), paths.end(), request.path) == paths.end();
        return count;
    }

    // Moves the program onto a copy of the demo skin (folder/skin) whose sync counts as stalled after one second and
    // gives up one second later: a run that can only end by giving up shows the same outcome without waiting out the
    // demo's own half minute.
    void GiveUpQuickly() { UseStallLimits("1", "1"); }

    // Moves the program onto a copy of the demo skin whose sync never gives up on a stall: a run that must end on its
    // failure's own cause (a lasting answer, a refused connection, a TLS handshake with a plain server) ends by that
    // cause alone, whatever a loaded machine does to the time its attempts take.
    void EndOnlyByTheCause() { UseStallLimits("10", "0"); }

    // `settings`: further keys of the sync's repository configuration, as JSON members each with a trailing comma.
    void UseStallLimits(const std::string &stallTime, const std::string &stallTimeout, std::string settings = "") {
        const std::filesystem::path copy = folder / "skin";
        std::filesystem::copy(
            kSkin, copy, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        std::string text = ReadText(kSkin / "demo.yaml");
        for (const auto &[from, to] :
             {std::pair<std::string, std::string>{"stallTime: 10\n", "stallTime: " + stallTime + "\n"},
              {"stallTimeout: 20\n", "stallTimeout: " + stallTimeout + "\n"}}) {
            size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            for (; at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        }
        // The members as lines of the sync's block: a JSON member is a YAML one.
        for (size_t comma = settings.find("\", \""); comma != std::string::npos; comma = settings.find("\", \""))
            settings.replace(comma, 3, "\"\n  \"");
        while (!settings.empty() && (settings.back() == ' ' || settings.back() == ','))
            settings.pop_back();
        if (!settings.empty()) {
            const std::string sync = "sync:\n  type: RepositorySync\n";
            const size_t at = text.find(sync);
            ASSERT_NE(at, std::string::npos);
            text.insert(at + sync.size(), "  " + settings + "\n");
        }
        WriteText(copy / "demo.yaml", text);
        skin = copy;
    }

    // The log's lines of the level ("ERROR", "WARNING"), each with a line feed.
    static std::string LevelLines(const char *level, const std::string &log) {
        const std::string mark = std::string(level) + " - ";
        std::string lines;
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            lines += log.substr(at, log.find('\n', at) - at) + "\n";
        return lines;
    }

    // diff -r of the build and the demo folder: empty when they are equal.
    std::string Differences(const char *build) {
        return CommandOutput("diff -r '" + (repo() / build).string() + "' '" + target().string() + "' 2>&1");
    }

    // The start of a shell command that runs the program on the demo skin folder against the repository, in a home
    // of the test's own, without proxies and for at most two minutes; the caller adds the mode's options and the
    // redirections. Options given first win over the command's own (--demodir=, --demorepo=).
    std::string HostCommand(const std::string &first = "") {
        const std::string home = (folder / "home").string();
        return "unset http_proxy HTTP_PROXY all_proxy ALL_PROXY; mkdir -p " + home + "/run && chmod 700 " + home +
               "/run && HOME=" + home + " XDG_DATA_HOME=" + home + "/data XDG_CONFIG_HOME=" + home +
               "/config XDG_CACHE_HOME=" + home + "/cache XDG_RUNTIME_DIR=" + home +
               "/run ASAN_OPTIONS=detect_leaks=0 timeout 120 " + kHost.string() + " " + first +
               " --skin=" + skin.string() + " --cmdline --demorepo=" + base() + " --demodir=" + target().string() +
               "/ --debug --debugdir=" + folder.Path().string();
    }

    TempFolder folder;
    ServerLog served{folder / "requests.log"};
    std::filesystem::path skin = kSkin;
    std::unique_ptr<ServerProcess> server;
};

} // namespace xjqtest
