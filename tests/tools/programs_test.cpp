// Every program the build makes answers its command line the same way: -h and --help print the usage (exit 0),
// --version the version (exit 0), and an unknown option or a word where the program takes none one line on standard
// error (exit 2). The programs are the build's own list of its tools, and the program itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/hostprogram.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Every tool that tools/CMakeLists.txt builds, as the build lists them.
std::vector<std::string> Programs() {
    std::vector<std::string> names;
    std::stringstream list(XJQ_TOOL_PROGRAMS);
    for (std::string name; std::getline(list, name, ',');)
        names.push_back(name);
    names.push_back("xjqhost");
    return names;
}

struct Outcome {
    int code;
    std::string out, err;
};

class ProgramsTest : public ::testing::Test {
protected:
    fs::path Path(const std::string &name) const {
        return name == "xjqhost" ? xjqtest::HostProgram::Binary() : xjqtest::ToolPath(name.c_str());
    }
    // Runs the program in the test's folder, with a home of its own and no display.
    Outcome Run(const std::string &name, const std::vector<std::string> &arguments) {
        std::string command = "cd '" + folder_.Path().string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u " +
                              "XDG_STATE_HOME HOME='" + (folder_ / "home").string() +
                              "' ASAN_OPTIONS=detect_leaks=0 '" + Path(name).string() + "'";
        for (const std::string &argument : arguments)
            command += " '" + argument + "'";
        const std::string code = xjqtest::CommandOutput(command + " >out.txt 2>err.txt </dev/null; echo $?");
        return {std::stoi(code), xjqtest::ReadText(folder_ / "out.txt"), xjqtest::ReadText(folder_ / "err.txt")};
    }
    // What the program takes before the row's arguments: the program itself refuses options and words only for a
    // skin that declares options of its own (else its words are a hand-over to a running instance).
    std::vector<std::string> Context(const std::string &name) {
        if (name != "xjqhost")
            return {};
        const fs::path skin = folder_ / "skin";
        fs::create_directories(skin);
        xjqtest::WriteText(skin / "app.json",
                           R"({"startupWindowConfig": "main.json", "commandLineOptions": {"mine": "VALUE a value"}})");
        xjqtest::WriteText(skin / "main.json", "{}");
        return {"--skin=" + skin.string()};
    }

    xjqtest::TempFolder folder_{"programs"};
};

// A word where the program takes none: most take a fixed number of words, so the row has one more than they take.
// None for a program whose every word is an input it may take any number of.
const std::map<std::string, std::vector<std::string>> kStrayWords = {
    {"xjqproxy", {"http://127.0.0.1/", "stray"}},
    {"xjqlaunch", {"/bin/true", "text", "stray"}},
    {"xjqprocess", {"/bin/true", "text", "stray"}},
    {"wf-run", {"a.yaml", "stray.yaml"}},
    {"xjqsigcheck", {"file", "stray"}},
    {"dumpread", {"file", "stray"}},
    {"xjqserve", {".", "stray"}},
    {"elfsign", {"a.pem", "b.pem", "file", "stray"}},
    {"skinpack", {"folder", "out", "stray"}},
    {"xjqunzip", {"a.zip", "folder", "stray"}},
};
// Programs whose words are all inputs (certificate files) or a hand-over to a running instance.
const char *const kWordsTaken[] = {"xjqcert", "hostdriver"};
// Command lines a program cannot use beyond the common ones: each is refused, or fails, with one line that says so.
struct SaidRow {
    const char *program;
    std::vector<std::string> arguments;
    int code;
    const char *says;
};
const SaidRow kSaidRows[] = {
    {"xjqproxy", {"stray"}, 2, "the URL must have a scheme and a host"},
    {"xjqproxy", {""}, 2, "the URL must have a scheme and a host"},
    {"xjqprocess", {"-x"}, 2, "unknown option -x"},
    {"xjqprocess", {"-x", "/bin/true"}, 2, "unknown option -x"},
    {"hostdriver", {"--bogus"}, 2, "unknown option --bogus"},
    {"xjqsigcheck", {"--datastore"}, 1, "carries no data store"},
    {"xjqunzip",
     {"nothere.zip", "folder"},
     2,
     "nothere.zip cannot be opened as an archive: a file could not be opened"},
};

TEST_F(ProgramsTest, EveryProgramAnswersTheCommonOptionsTheSameWay) {
    const std::vector<std::string> programs = Programs();
    ASSERT_GE(programs.size(), 20u);
    for (const std::string &name : programs) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(Path(name))) << "build " << name << " first";
        const Outcome shortHelp = Run(name, {"-h"}), help = Run(name, {"--help"});
        EXPECT_EQ(help.code, 0) << help.err;
        EXPECT_TRUE(help.out.rfind("usage: ", 0) == 0 || help.out.rfind("Usage: ", 0) == 0) << help.out;
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(shortHelp.code, 0);
        EXPECT_EQ(shortHelp.out, help.out);
        const Outcome version = Run(name, {"--version"});
        EXPECT_EQ(version.code, 0) << version.err;
        EXPECT_EQ(version.out, name + " 7.2.197\n");

        const std::vector<std::string> context = Context(name);
        std::vector<std::vector<std::string>> refused = {
            {"--help", "--bogus-option"}, {"--version", "stray"}, {"-v", "-h"}, {"-h", "-h"}};
        // The driver's options beyond its own are a hand-over only with a skin: without one, nothing takes them.
        refused.push_back({"--bogus-option"});
        if (std::find(std::begin(kWordsTaken), std::end(kWordsTaken), name) == std::end(kWordsTaken)) {
            const auto stray = kStrayWords.find(name);
            refused.push_back(stray != kStrayWords.end() ? stray->second : std::vector<std::string>{"stray"});
        }
        for (std::vector<std::string> arguments : refused) {
            arguments.insert(arguments.begin(), context.begin(), context.end());
            const Outcome outcome = Run(name, arguments);
            EXPECT_EQ(outcome.code, 2) << arguments.back() << "\n" << outcome.err;
            EXPECT_EQ(xjqtest::CountOf(outcome.err, "\n"), 1u) << arguments.back() << "\n" << outcome.err;
            EXPECT_EQ(outcome.err.rfind(name + ": ", 0), 0u) << outcome.err;
            EXPECT_EQ(outcome.out, "") << arguments.back();
            if (arguments.back() == "--bogus-option")
                EXPECT_NE(outcome.err.find("unknown option --bogus-option"), std::string::npos) << outcome.err;
        }
    }
}

TEST_F(ProgramsTest, AWordAProgramCannotUseIsSaidInOneLine) {
    for (const SaidRow &row : kSaidRows) {
        const Outcome outcome = Run(row.program, row.arguments);
        const std::string shown = std::string(row.program) + " " + (row.arguments.empty() ? "" : row.arguments[0]);
        EXPECT_EQ(outcome.code, row.code) << shown << "\n" << outcome.err;
        EXPECT_EQ(xjqtest::CountOf(outcome.err, "\n"), 1u) << shown << "\n" << outcome.err;
        EXPECT_EQ(outcome.err.rfind(std::string(row.program) + ": ", 0), 0u) << outcome.err;
        EXPECT_NE(outcome.err.find(row.says), std::string::npos) << shown << "\n" << outcome.err;
        // Words, never a bare status number.
        EXPECT_EQ(outcome.err.find(" [-"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "") << shown;
    }
}

// The script that runs the program's main job answers the same way, before it installs or builds anything.
TEST_F(ProgramsTest, TheMainJobsScriptAnswersTheCommonOptionsTheSameWay) {
    const std::string script = (fs::path(XJQ_TEST_DATA_DIR) / "../../scripts/run.sh").lexically_normal().string();
    const auto run = [&](const std::string &arguments) {
        const std::string code = xjqtest::CommandOutput("cd '" + folder_.Path().string() + "' && bash '" + script +
                                                        "' " + arguments + " >out.txt 2>err.txt; echo $?");
        return Outcome{std::stoi(code), xjqtest::ReadText(folder_ / "out.txt"), xjqtest::ReadText(folder_ / "err.txt")};
    };
    for (const char *help : {"-h", "--help"}) {
        const Outcome outcome = run(help);
        EXPECT_EQ(outcome.code, 0) << help;
        EXPECT_EQ(outcome.out.rfind("usage: bash scripts/run.sh", 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.err, "");
    }
    const Outcome version = run("--version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "run.sh 7.2.197\n");
    for (const char *refused : {"--bogus-option", "stray", "--help --bogus-option"}) {
        const Outcome outcome = run(refused);
        EXPECT_EQ(outcome.code, 2) << refused;
        EXPECT_EQ(xjqtest::CountOf(outcome.err, "\n"), 1u) << outcome.err;
        EXPECT_EQ(outcome.out, "") << refused;
    }
}

// The README and the pages of docs/ name what is there as written: each file or folder of the tree they name in code,
// each page they link, each option a program of the build is given in a command, and each script they tell to run,
// whose --help answers.
TEST_F(ProgramsTest, TheDocsNameWhatIsThere) {
    const fs::path source = (fs::path(XJQ_TEST_DATA_DIR) / ".." / "..").lexically_normal();
    std::vector<fs::path> pages = {source / "README.md"};
    for (const fs::directory_entry &entry : fs::directory_iterator(source / "docs"))
        if (entry.path().extension() == ".md")
            pages.push_back(entry.path());
    std::map<std::string, std::string> helps;
    for (const std::string &name : Programs())
        helps[name] = Run(name, {"--help"}).out;
    const char *const trees[] = {"core/",  "crypto/", "net/",  "base/",  "workflow/", "skin/",     "browser/", "host/",
                                 "tests/", "bench/",  "fuzz/", "tools/", "scripts/",  "examples/", "docs/",    ".ci/"};
    size_t checked = 0;
    for (const fs::path &page : pages) {
        const std::string text = xjqtest::ReadText(page), where = page.filename().string();
        // Links to pages of the tree.
        const std::regex link(R"(\]\(([^)#:]+)\))");
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it, ++checked)
            EXPECT_TRUE(fs::exists(page.parent_path() / (*it)[1].str())) << where << " links " << (*it)[1];
        // Code: a path of the tree, or a command of a program of the build with its options.
        const std::regex code("`([^`\n]+)`");
        for (std::sregex_iterator it(text.begin(), text.end(), code), end; it != end; ++it) {
            const std::string span = (*it)[1];
            const bool tree =
                std::any_of(std::begin(trees), std::end(trees), [&](const char *t) { return span.rfind(t, 0) == 0; });
            // What the build makes (a library of the tests' plugins) is not in the tree.
            if (tree && span.find_first_of(" <>*${}~,") == std::string::npos && !span.ends_with(".so") &&
                span.find("NAME") == std::string::npos && span.find("FOLDER") == std::string::npos) {
                checked++;
                // A module is named by its pair's stem ("net/webget").
                const bool there = fs::exists(source / span) || fs::exists(source / (span + ".h")) ||
                                   fs::exists(source / (span + ".cpp"));
                EXPECT_TRUE(there) << where << " names " << span;
                continue;
            }
            std::istringstream words(span);
            std::string program;
            words >> program;
            const auto help = helps.find(program);
            if (help == helps.end() || span == program)
                continue;
            for (std::string word; words >> word;) {
                if (word.rfind("--", 0) != 0 || word.size() < 3)
                    continue;
                const std::string option = word.substr(0, word.find_first_of("=[ "));
                checked++;
                // The demo skin's own options are the skin's: the program takes them under that skin.
                if (program == "xjqhost" && (option == "--demodir" || option == "--demorepo"))
                    continue;
                // An option the usage leaves out is known when the program names another reason than it to
                // refuse it beside --help.
                const bool known = help->second.find(option) != std::string::npos ||
                                   Run(program, {"--help", option}).err.find("unknown option") == std::string::npos;
                EXPECT_TRUE(known) << where << ": " << span;
            }
        }
        // The commands to run: scripts of the tree; one that answers --help (never one that would start its work on
        // a word it does not read) answers with 0.
        const std::regex command(R"(\n    bash (scripts/[a-z-]+\.sh))");
        for (std::sregex_iterator it(text.begin(), text.end(), command), end; it != end; ++it, ++checked) {
            const fs::path script = source / (*it)[1].str();
            ASSERT_TRUE(fs::exists(script)) << where << ": bash " << (*it)[1];
            if (xjqtest::ReadText(script).find("| --help") == std::string::npos)
                continue;
            const std::string code =
                xjqtest::CommandOutput("bash '" + script.string() + "' --help >/dev/null 2>&1; echo $?");
            EXPECT_EQ(code, "0\n") << where << ": bash " << (*it)[1];
        }
    }
    EXPECT_GT(checked, 100u);
}

} // namespace
