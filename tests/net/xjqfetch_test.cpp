// xjqfetch's document and network-log modes against a python3 server: the JSON it prints for a YAML document is what
// python3 reads from that document, and its HAR file loads in python3's json.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/testutil.h"
#include "support/webpooltest.h"

using namespace xjqtest;

namespace {

// One value of each kind whose reading could differ between the tool and python3: a word, a
// number, a boolean, a list holding both a scalar and a mapping, and an empty list. The quoted
// text reaches YAML with an escaped quote and an escaped backslash, so it has to be unescaped when
// read and escaped again for JSON.
const char *const kYaml = "name: fetched\n"
                          "count: 3\n"
                          "enabled: true\n"
                          "items:\n"
                          "  - one\n"
                          "  - two: 2\n"
                          "nested:\n"
                          "  text: \"quote \\\" and slash \\\\\"\n"
                          "  empty: []\n";

class XjqfetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteText(folder_ / "doc.yaml", kYaml);
        server_.reset(StartPoolServer(folder_.Path()));
        // A fatal failure in SetUp keeps the test body from running, so no test asks a server that
        // has no port.
        ASSERT_GT(server_->port(), 0);
    }
    std::string Url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    TempFolder folder_{"xjqfetch"};
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(XjqfetchTest, DocumentPrintsTheJsonPythonReads) {
    const std::string printed = CommandOutput("cd " + folder_.Path().string() + " && " + ToolPath("xjqfetch").string() +
                                              " --doc " + Url("/doc/doc.yaml"));
    ASSERT_FALSE(printed.empty());
    WriteText(folder_ / "printed.json", printed);
    const std::string compare = "/usr/bin/python3 -c 'import json, sys, yaml; "
                                "a = json.load(open(sys.argv[1])); b = yaml.safe_load(open(sys.argv[2])); "
                                "print(\"same\" if a == b else \"differs %r %r\" % (a, b))' " +
                                (folder_ / "printed.json").string() + " " + (folder_ / "doc.yaml").string();
    // Python compares the loaded values, so the order of members in the printed JSON does not
    // matter, while a number printed as a string would show as a difference.
    EXPECT_EQ(CommandOutput(compare), "same\n") << printed;
    // The first newline has to be the last character, which rules out a line break anywhere
    // earlier.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "compact: one line";
}

TEST_F(XjqfetchTest, MissingDocumentEndsInItsError) {
    // CommandOutput hands back only text, so the shell appends the exit code to it as rc=1.
    const std::string out =
        CommandOutput(ToolPath("xjqfetch").string() + " --doc " + Url("/doc/none.yaml") + " 2>&1; echo rc=$?");
    EXPECT_NE(out.find("error 404 0: Object not found"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
}

TEST_F(XjqfetchTest, HarFileLoads) {
    // The command names no folder for the log, so the cd is what makes xjqfetch.har land in the
    // temporary folder, where it is read below.
    const std::string out = CommandOutput("cd " + folder_.Path().string() + " && " + ToolPath("xjqfetch").string() +
                                          " --har=2 " + Url("/setcookie") + " 2>&1; echo rc=$?");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    const std::string check = CommandOutput("/usr/bin/python3 -c 'import json, sys; "
                                            "h = json.load(open(sys.argv[1])); print(len(h[\"log\"][\"entries\"]))' " +
                                            (folder_ / "xjqfetch.har").string());
    EXPECT_EQ(check, "1\n");
    const std::string har = ReadText(folder_ / "xjqfetch.har");
    EXPECT_EQ(har.find("s3cr3t"), std::string::npos);
    // Eight blanks are four levels of two: log, entries, the entry, and its members.
    EXPECT_NE(har.find("\n        \"request\":{"), std::string::npos) << "members indented two blanks a level";
}

} // namespace
