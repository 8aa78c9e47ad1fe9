// The program without a display and without an installed control: IE is the web view it chooses, and its start fails
// with the version message and box, or, when the skin turns IE off, with the not-supported box.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/hostprogram.h"
#include "support/testutil.h"

namespace {

TEST(IEProgramTest, WithoutAControlTheStartFailsWithItsBox) {
    struct Row {
        const char *name;
        std::vector<std::string> arguments;
        const char *appConfig;
        std::vector<const char *> lines;
        const char *absent;
    } rows[] = {
        {"IE chosen",
         {},
         R"({"startupWindowConfig": "main.json"})",
         {"Unable to determine version of mshtml.dll", "Host: Host_IEVersionFail"},
         "Host_IENotSupported"},
        {"ie with IE off",
         {"--ie"},
         R"({"startupWindowConfig": "main.json", "ie": {"enabled": false}})",
         {"Host: Host_IENotSupported"},
         "Host_IEVersionFail"},
    };
    for (const Row &row : rows) {
        xjqtest::HostProgram program("ie_program");
        const std::map<std::string, std::string> skin = {
            {"app.json", row.appConfig},
            {"main.json", R"({"url": "{contentUrl}index.html", "width": 320, "height": 240})"},
            {"index.html", "<html><body>skin</body></html>"},
        };
        std::vector<std::string> arguments = row.arguments;
        arguments.push_back("--skin=" + program.WriteSkin("skin", skin).string());
        program.Start(arguments, false);
        EXPECT_EQ(program.Wait(60), 1) << row.name << "\n" << program.Log();
        const std::string log = program.Log();
        for (const char *line : row.lines)
            EXPECT_NE(log.find(line), std::string::npos) << row.name << ": " << line << "\n" << log;
        EXPECT_EQ(log.find(row.absent), std::string::npos) << row.name << "\n" << log;
        EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << row.name << "\n" << log;
    }
}

} // namespace
