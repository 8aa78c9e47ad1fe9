// tsan
// The Unzip task type: archives made by python3's zipfile, by zip (ZipCrypto) and by libzip (AES) extracted through
// wf-run and compared with what python3's zipfile holds; patterns without case, passwords, archives that cannot be
// opened, hostile entries; and on a loose task the progress of one large entry and a cancel inside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/eventqueue.h"
#include "support/smalldisk.h"
#include "support/testutil.h"
#include "workflow/taskfixture.h"
#include "workflow/tasks/wfdocument.h"
#include "workflow/tasktypedef.h"

namespace {

namespace fs = std::filesystem;

// Writes <kind>.zip into the folder (first argument) for each kind named after it.
constexpr char kMakeArchives[] = R"PY(
import os, sys, zipfile

def entry(name, mode, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, date_time=(2022, 3, 4, 5, 6, 8))
    info.compress_type = method
    info.create_system = 3
    info.external_attr = mode << 16
    return info

for kind in sys.argv[2:]:
  with zipfile.ZipFile(os.path.join(sys.argv[1], kind + '.zip'), 'w') as z:
    if kind == 'plain':
        z.writestr(entry('stored.txt', 0o100644, zipfile.ZIP_STORED), b'stored text\n')
        z.writestr(entry('deep/er/deflated.TXT', 0o100644), b'deflate me ' * 5000)
        z.writestr(entry('caf\u00e9/na\u00efve.txt', 0o100644), 'UTF-8 name'.encode())
        z.writestr(entry('data.bin', 0o100600), bytes(range(256)) * 300)
        folder = entry('empty/', 0o40755)
        folder.external_attr |= 0x10
        z.writestr(folder, b'')
    elif kind == 'hostile':
        z.writestr(entry('../escape.txt', 0o100644), b'escaped')
        z.writestr(entry('/xjq_unzip_abs.txt', 0o100644), b'absolute')
        z.writestr(entry('back\\slash.txt', 0o100644), b'backslash')
        z.writestr(entry('link', 0o120777), b'../outside')
        z.writestr(entry('link/through.txt', 0o100644), b'through')
        z.writestr(entry('pre/through.txt', 0o100644), b'through')
        z.writestr(entry('good.txt', 0o100644), b'good')
    elif kind == 'large':
        z.writestr(entry('large.bin', 0o100644), b'\0' * (48 << 20))
)PY";

// Prints "same" when the folder holds exactly the archive's entries (folders as folders, files with their bytes),
// else what differs.
constexpr char kCompare[] = R"PY(
import os, sys, zipfile
archive, folder = sys.argv[1], sys.argv[2]
want = {}
with zipfile.ZipFile(archive) as z:
    for info in z.infolist():
        if info.is_dir():
            want[info.filename.rstrip('/')] = None
        else:
            want[info.filename] = z.read(info, pwd=(sys.argv[3].encode() if len(sys.argv) > 3 else None))
            parts = info.filename.split('/')[:-1]
            for i in range(1, len(parts) + 1):
                want.setdefault('/'.join(parts[:i]), None)
have = {}
for root, dirs, files in os.walk(folder):
    for d in dirs:
        have[os.path.relpath(os.path.join(root, d), folder)] = None
    for f in files:
        with open(os.path.join(root, f), 'rb') as h:
            have[os.path.relpath(os.path.join(root, f), folder)] = h.read()
print('same' if want == have else 'differs: %r' % sorted(set(want.items()) ^ set(have.items())))
)PY";

// Prints each file under the folder with "whole" when it holds its entry's bytes, else "torn".
constexpr char kWhole[] = R"PY(
import os, sys, zipfile
archive, folder = zipfile.ZipFile(sys.argv[1]), sys.argv[2]
for root, dirs, files in os.walk(folder):
    for f in sorted(files):
        name = os.path.relpath(os.path.join(root, f), folder)
        with open(os.path.join(root, f), 'rb') as h:
            whole = name in archive.namelist() and h.read() == archive.read(name)
        print(name, 'whole' if whole else 'torn')
)PY";

// The partial name of the workflow application's configuration, which downloads use as well.
constexpr char kPartial[] = ".vexelpartial";

class UnzipTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(xjqtest::RunPythonScript(folder_.Path(), kMakeArchives, D().string() + " plain hostile"), 0);
        std::ofstream(D() / "compare.py") << kCompare;
    }
    const fs::path &D() const { return folder_.Path(); }
    std::string Compare(const std::string &archive, const std::string &out, const std::string &password = "") {
        return xjqtest::CommandOutput("python3 " + (D() / "compare.py").string() + " " + (D() / archive).string() +
                                      " " + (D() / out).string() + " " + password);
    }
    xjqtest::TempFolder folder_{"unziptask"};
};

using wfdoc::TasksOnly;

TEST_F(UnzipTaskTest, ExtractsWhatPythonsZipfileHolds) {
    ASSERT_EQ(TasksOnly(wfdoc::Run(D(), "start: {type: Unzip, path: '$D/plain.zip', outputDirectory: '$D/out'}\n")),
              "start\nrc=0\n");
    EXPECT_EQ(Compare("plain.zip", "out"), "same\n");
    // ZipCrypto made by zip, AES made by libzip: right and wrong passwords.
    xjqtest::WriteText(D() / "secret.txt", "secret text\n");
    ASSERT_EQ(std::system(("cd " + D().string() + " && zip -q -P hunter2 zipcrypto.zip secret.txt").c_str()), 0);
    int error = 0;
    zip_t *writer = zip_open((D() / "aes.zip").c_str(), ZIP_CREATE, &error);
    ASSERT_NE(writer, nullptr);
    static const char kText[] = "aes text";
    const zip_int64_t index = zip_file_add(writer, "aes.txt", zip_source_buffer(writer, kText, sizeof kText - 1, 0), 0);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_file_set_encryption(writer, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "opensesame"), 0);
    ASSERT_EQ(zip_close(writer), 0);
    struct Row {
        const char *archive;
        const char *password;
        const char *expected;
    } rows[] = {
        {"zipcrypto.zip", "hunter2", "start\nrc=0\n"},
        {"zipcrypto.zip", "hunter3", "start!Unzip_Error_Extract\nrc=1\n"},
        {"aes.zip", "opensesame", "start\nrc=0\n"},
        {"aes.zip", "opensesamE", "start!Unzip_Error_Extract\nrc=1\n"},
        {"aes.zip", "", "start!Unzip_Error_Extract\nrc=1\n"},
    };
    for (const Row &row : rows) {
        const std::string out = std::string(row.archive) + "." + row.password;
        EXPECT_EQ(
            TasksOnly(wfdoc::Run(D(), std::string("start: {type: Unzip, path: '$D/") + row.archive +
                                          "', outputDirectory: '$D/" + out + "', password: '" + row.password + "'}\n")),
            row.expected)
            << row.archive << " " << row.password;
        if (std::string(row.expected) != "start\nrc=0\n")
            continue;
        // python3's zipfile reads ZipCrypto but not AES.
        if (std::string(row.archive) == "aes.zip")
            EXPECT_EQ(xjqtest::ReadText(D() / out / "aes.txt"), "aes text");
        else
            EXPECT_EQ(Compare(row.archive, out, row.password), "same\n") << row.archive;
    }
}

TEST_F(UnzipTaskTest, PatternsAndArchivesThatCannotBeOpened) {
    xjqtest::WriteText(D() / "text.zip", "this is no zip archive at all");
    struct Row {
        const char *args;
        const char *expected;
        std::vector<const char *> files; // what the output folder holds afterwards
    } rows[] = {
        // The pattern matches without regard to case, folders of the names included.
        {"path: '$D/plain.zip', pathInZip: '*.TXT'",
         "start\nrc=0\n",
         {"caf\u00e9", "caf\u00e9/na\u00efve.txt", "deep", "deep/er", "deep/er/deflated.TXT", "stored.txt"}},
        {"path: '$D/plain.zip', pathInZip: 'DATA.BIN'", "start\nrc=0\n", {"data.bin"}},
        {"path: '$D/plain.zip', pathInZip: '*.none'", "start!Unzip_Error_Extract\nrc=1\n", {}},
        {"path: '$D/missing.zip'", "start!Unzip_Error_Open\nrc=1\n", {}},
        {"path: '$D/text.zip'", "start!Unzip_Error_Open\nrc=1\n", {}},
        {"pathInZip: '*'", "start!Task_Error_MissingArg\nrc=1\n", {}},
    };
    for (const Row &row : rows) {
        std::error_code ignored;
        fs::remove_all(D() / "out", ignored);
        EXPECT_EQ(TasksOnly(wfdoc::Run(D(), std::string("start: {type: Unzip, outputDirectory: '$D/out', ") + row.args +
                                                "}\n")),
                  row.expected)
            << row.args;
        std::vector<std::string> found;
        if (fs::exists(D() / "out"))
            for (const auto &entry : fs::recursive_directory_iterator(D() / "out"))
                found.push_back(fs::relative(entry.path(), D() / "out").string());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, std::vector<std::string>(row.files.begin(), row.files.end())) << row.args;
    }
}

// Names that lead out of the folder, a backslash name, a link entry and a write through it: each refused and named
// in the log, the task fails, the good entry is written and nothing lands outside.
TEST_F(UnzipTaskTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
    fs::create_directories(D() / "outside");
    fs::create_directories(D() / "work/out");
    fs::create_directory_symlink(D() / "outside", D() / "work/out/pre");
    EXPECT_EQ(
        TasksOnly(wfdoc::Run(D(), "start: {type: Unzip, path: '$D/hostile.zip', outputDirectory: '$D/work/out'}\n")),
        "start!Unzip_Error_Extract\nrc=1\n");
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(D() / "work"))
        found.push_back(entry.path().lexically_relative(D() / "work").string());
    std::sort(found.begin(), found.end());
    // The link entry is not made, so its name is a plain folder for the entry under it; the link that stood in the
    // folder before is not written through.
    EXPECT_EQ(found, (std::vector<std::string>{"out", "out/good.txt", "out/link", "out/link/through.txt", "out/pre"}));
    EXPECT_TRUE(fs::is_symlink(D() / "work/out/pre"));
    EXPECT_TRUE(fs::is_empty(D() / "outside"));
    EXPECT_FALSE(fs::exists("/xjq_unzip_abs.txt"));
    EXPECT_FALSE(fs::exists(D() / "escape.txt"));
}

// Into a disk that fills up: the task fails, every file under its entry's name holds the entry's whole bytes, the
// entry the disk had no room for stands under no name, and no partial file is left.
TEST_F(UnzipTaskTest, AFullDiskLeavesNoTornFileUnderAnEntrysName) {
    const xjqtest::SmallDisk small(D() / "small", "64k");
    if (!small.Mounted())
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here (it needs root)";
    EXPECT_EQ(
        TasksOnly(wfdoc::Run(D(), "start: {type: Unzip, path: '$D/plain.zip', outputDirectory: '$D/small/out'}\n")),
        "start!Unzip_Error_Extract\nrc=1\n");
    std::ofstream(D() / "whole.py") << kWhole;
    const std::string check = "python3 " + (D() / "whole.py").string() + " " + (D() / "plain.zip").string() + " " +
                              (D() / "small" / "out").string();
    const std::string found = xjqtest::CommandOutput(check);
    EXPECT_EQ(found.find("torn"), std::string::npos) << found;
    EXPECT_EQ(found.find("data.bin"), std::string::npos) << found;
    EXPECT_NE(found.find("stored.txt whole"), std::string::npos) << found;
}

// ---- On a loose task -----------------------------------------------------------------------------------------------

class UnzipProgressTest : public tasktest::TaskFixture {
protected:
    Task *Start(const fs::path &archive, const fs::path &out) {
        const std::string args =
            "{\"path\": \"" + archive.string() + "\", \"outputDirectory\": \"" + out.string() + "\"}";
        Task *task = MakeLoose(args.c_str());
        Watch(task);
        Task_SetType(task, TaskTypeDef_FindBuiltin("Unzip"));
        Task_Start(task);
        return task;
    }
    // The "progress" values of the task's Status notifications, in order.
    std::vector<std::string> ProgressValues() const {
        std::vector<std::string> values;
        for (const tasktest::Fired &f : fired) {
            const size_t at = f.info.find("progress:");
            if (f.notification == "Status" && at != std::string::npos)
                values.push_back(f.info.substr(at, f.info.find(',', at) - at));
        }
        return values;
    }
    xjqtest::TempFolder folder_{"unzipprogress"};
};

// One large entry written into a named pipe that the test drains: the overall progress stays 0 until the entry is
// complete, and a cancel inside the entry stops it at the next progress report with the cancel as the only error.
TEST_F(UnzipProgressTest, OneLargeEntryShowsProgressWhenDoneAndStopsOnCancel) {
    const fs::path d = folder_.Path();
    ASSERT_EQ(xjqtest::RunPythonScript(d, kMakeArchives, d.string() + " large"), 0);
    constexpr int64_t kSize = 48 << 20;
    for (const bool cancel : {false, true}) {
        const fs::path out = d / (cancel ? "cancelled" : "whole");
        fs::create_directories(out);
        // The entry is written under its partial name, renamed once whole.
        const fs::path partial = out / ("large.bin" + std::string(kPartial));
        ASSERT_EQ(mkfifo(partial.c_str(), 0644), 0);
        const int pipe = open(partial.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(pipe, 0);
        fired.clear();
        Task *task = Start(d / "large.zip", out);
        int64_t drained = 0;
        bool cancelled = false;
        std::vector<char> buffer(1 << 16);
        ASSERT_TRUE(RunUntil(
            [&] {
                const ssize_t n = read(pipe, buffer.data(), buffer.size());
                if (n > 0)
                    drained += n;
                // Half a megabyte in, slowly: the entry takes longer than a progress interval.
                if (drained > (1 << 19))
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (cancel && !cancelled && drained > (1 << 20)) {
                    cancelled = true;
                    EXPECT_TRUE(Task_Cancel(task));
                }
                return Task_IsCompleted(task);
            },
            600000));
        close(pipe);
        const std::vector<std::string> progress = ProgressValues();
        ASSERT_FALSE(progress.empty());
        // -1 (unknown) until the work starts, then 0 until the entry is complete, and only then 1: never a fraction
        // of the entry.
        for (const std::string &value : progress)
            EXPECT_TRUE(value == "progress:F0" || value == "progress:F-1" || (!cancel && value == "progress:F1"))
                << value;
        if (cancel) {
            EXPECT_EQ(Task_GetErrorCount(task), 1);
            EXPECT_TRUE(Task_HasError(task, Task_Error_Cancelled));
            EXPECT_LT(drained, kSize);
            EXPECT_FALSE(fs::exists(out / "large.bin"));
            EXPECT_FALSE(fs::exists(partial));
        } else {
            EXPECT_EQ(Task_GetErrorCount(task), 0);
            EXPECT_EQ(drained, kSize);
            EXPECT_EQ(progress.back(), "progress:F1");
        }
    }
}

} // namespace
