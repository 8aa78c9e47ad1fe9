// repodriver copy from generated file-piece folders into a file storage: every stored form gives the build's tree
// (bytes, links, modification times, read-only bits); completing the finished tree again touches nothing; copies
// killed at random points leave no torn data under any final name, and a later run finishes the tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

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
        nodes[fs::relative(entry.path(), root).string()] = node;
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

class RepoDriverCopyTest : public ::testing::Test {
protected:
    // Takes one of the generated builds (fixtures/filepieces/<name>): its folders and the tree it must give.
    void Use(const char *name) {
        build = fs::path(XJQ_BINARY_DIR) / "fixtures" / "filepieces" / name;
        expected = Snapshot(build / "tree");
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
    pid_t Start(const std::vector<std::string> &arguments) {
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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
    std::string Copy(const char *form, const char *flags, const fs::path &out) {
        std::string command;
        for (const std::string &argument : Arguments(form, flags, out))
            command += "'" + argument + "' ";
        return xjqtest::CommandOutput(command);
    }

    xjqtest::TempFolder folder{"repodriver-copy-"};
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
    EXPECT_NE(report.find("\"files\": 13, \"errors\": 0"), std::string::npos) << report;
    ExpectBuild(expected, out);
    const std::map<std::string, Node> before = Snapshot(out);
    EXPECT_NE(Copy(nullptr, "", out).find("\"pieces\": 0, \"files\": 13, \"errors\": 0"), std::string::npos);
    const std::map<std::string, Node> after = Snapshot(out);
    ASSERT_EQ(after.size(), before.size());
    for (const auto &[name, node] : before) {
        EXPECT_EQ(after.at(name).inode, node.inode) << name;
        EXPECT_EQ(after.at(name).mtime, node.mtime) << name;
        EXPECT_EQ(after.at(name).ctime, node.ctime) << name;
    }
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

} // namespace
