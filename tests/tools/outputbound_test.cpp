// Outside text cut to a bounded line on every output of the programs: a proxy auto-config script that throws an
// 8 MB error on every evaluation (set in the desktop's settings) and a server that answers with a 1 MB error body.
// xjqfetch's saved body is the server's bytes all the same (the proxy library's lines never go into it), and no line
// of standard error, the log or the network log is longer than the bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/output.h"
#include "support/serverprocess.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

// Serves the script at /p.pac, a 1 MB error body below /error and a binary body elsewhere.
constexpr const char *kServer = R"(import http.server, sys
BODY = bytes(range(256)) * 1024 + b"end of body\n"
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path == "/p.pac":
            data = b'function FindProxyForURL(u, h) { throw new Error("E".repeat(8000000)); }'
            self.send_response(200)
        elif self.path.startswith("/error"):
            data = b"X" * 1000000
            self.send_response(500)
            self.send_header("Content-Type", "text/plain")
        else:
            data = BODY
            self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

std::string Body() {
    std::string body;
    for (int round = 0; round < 1024; ++round)
        for (int byte = 0; byte < 256; ++byte)
            body += static_cast<char>(byte);
    return body + "end of body\n";
}

// The longest line of a text, and the line.
size_t LongestLine(const std::string &text) {
    size_t longest = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return longest;
}

class OutputBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        xjqtest::WriteText(folder / "server.py", kServer);
        server = std::make_unique<xjqtest::ServerProcess>(
            std::vector<std::string>{"/usr/bin/python3", (folder / "server.py").string()});
        ASSERT_GT(server->port(), 0);
        // The desktop's proxy settings, read through the key file back end as a session's settings would be.
        fs::create_directories(folder / "config" / "glib-2.0" / "settings");
        xjqtest::WriteText(folder / "config" / "glib-2.0" / "settings" / "keyfile",
                           "[system/proxy]\nmode='auto'\nautoconfig-url='" + Url("/p.pac") + "'\n");
        fs::create_directories(folder / "run");
        fs::permissions(folder / "run", fs::perms::owner_all);
    }
    std::string Url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + path;
    }
    // The environment of a desktop session with those settings, no proxy variables, and the test's folders.
    std::string Environment() const {
        const std::string home = folder.Path().string();
        return "cd " + home + " && env -u http_proxy -u HTTP_PROXY -u https_proxy -u all_proxy -u ALL_PROXY -u " +
               "no_proxy GSETTINGS_BACKEND=keyfile HOME=" + home + " XDG_CONFIG_HOME=" + home + "/config " +
               "XDG_DATA_HOME=" + home + "/data XDG_CACHE_HOME=" + home + "/cache XDG_RUNTIME_DIR=" + home +
               "/run ASAN_OPTIONS=detect_leaks=0 timeout 300 ";
    }

    xjqtest::TempFolder folder{"outputbound"};
    std::unique_ptr<xjqtest::ServerProcess> server;
};

TEST_F(OutputBoundTest, FetchedBodyIsTheServersBytesAndEveryLineIsBounded) {
    const fs::path out = folder / "out.bin", err = folder / "err.txt";
    EXPECT_EQ(xjqtest::CommandOutput(Environment() + xjqtest::ToolPath("xjqfetch").string() + " " + Url("/body") +
                                     " >" + out.string() + " 2>" + err.string() + "; echo $?"),
              "0\n");
    EXPECT_TRUE(xjqtest::ReadText(out) == Body())
        << "the saved body is not the server's bytes: " << xjqtest::ReadText(out).size() << " bytes";
    const std::string said = xjqtest::ReadText(err);
    EXPECT_NE(said.find("EXCEPTION: Error: EEEE"), std::string::npos) << said.substr(0, 300);
    EXPECT_NE(said.find(" bytes left out]"), std::string::npos) << said.substr(0, 300);
    EXPECT_LE(LongestLine(said), OUTPUT_LINE_BOUND);

    // The error body is the fetch's payload; the network log and the lines about it are bounded.
    EXPECT_EQ(xjqtest::CommandOutput(Environment() + xjqtest::ToolPath("xjqfetch").string() + " --har=2 " +
                                     Url("/error") + " >" + out.string() + " 2>" + err.string() + "; echo $?"),
              "1\n");
    EXPECT_EQ(xjqtest::ReadText(out), std::string(1000000, 'X'));
    EXPECT_LE(LongestLine(xjqtest::ReadText(err)), OUTPUT_LINE_BOUND);
    EXPECT_LE(LongestLine(xjqtest::ReadText(folder / "xjqfetch.har")), OUTPUT_LINE_BOUND);
}

// The main job under the same settings, against a repository that answers every request with the error body: its
// line on standard error, standard output and its log hold no line longer than the bound, at the default level and
// with every trace on.
TEST_F(OutputBoundTest, MainJobWritesNoLineLongerThanTheBound) {
    const fs::path host = fs::path(XJQ_BINARY_DIR) / "host" / "xjqhost";
    if (!fs::exists(host))
        GTEST_SKIP() << "no program at " << host;
    const fs::path skin = fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "examples" / "demo-skin";
    const fs::path out = folder / "out.txt", err = folder / "err.txt", log = folder / "host.developer.log";
    for (const char *level : {"--debug=INFO", "--verbose=99*"}) {
        fs::remove(log);
        EXPECT_EQ(xjqtest::CommandOutput(Environment() + host.string() + " " + level + " --skin=" + skin.string() +
                                         " --cmdline --demorepo=" + Url("/error/") + " --demodir=" +
                                         (folder / "demo").string() + "/ --debug --debugdir=" + folder.Path().string() +
                                         " --wfselfupdate >" + out.string() + " 2>" + err.string() + "; echo $?"),
                  "1\n")
            << level << "\n"
            << xjqtest::ReadText(err);
        for (const fs::path &written : {out, err, log})
            EXPECT_LE(LongestLine(xjqtest::ReadText(written)), OUTPUT_LINE_BOUND) << level << " " << written;
        EXPECT_GT(fs::file_size(log), 0u) << level;
    }
}

} // namespace
