// The zip reader against archives made by python3's zipfile and by zip: extraction with names, folders, modes,
// times and links, hostile names and links that lead out of the destination, passwords, the entry walk and the
// xjqunzip tool.
#include "core/mz_zip_reader.h"

#include "core/file.h"
#include "support/smalldisk.h"
#include "support/testutil.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zip.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// Builds each archive kind named after the folder argument as <kind>.zip in that folder.
constexpr char kMakeArchives[] = R"PY(
import os, sys, warnings, zipfile
warnings.simplefilter('ignore')

def entry(name, mode, date=(2021, 6, 15, 10, 20, 30), method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, date_time=date)
    info.compress_type = method
    info.create_system = 3
    info.external_attr = mode << 16
    return info

for kind in sys.argv[2:]:
  with zipfile.ZipFile(os.path.join(sys.argv[1], kind + '.zip'), 'w') as z:
    if kind == 'plain':
        z.writestr(entry('stored.txt', 0o100644, method=zipfile.ZIP_STORED), b'stored text\n')
        z.writestr(entry('deep/er/deflated.txt', 0o100640), b'deflate me ' * 1000)
        z.writestr(entry('run.sh', 0o100755, date=(2019, 1, 2, 3, 4, 6)), b'#!/bin/sh\n')
        z.writestr(entry('caf\u00e9/na\u00efve.txt', 0o100644), 'UTF-8 name'.encode())
        folder = entry('empty/', 0o40755)
        folder.external_attr |= 0x10
        z.writestr(folder, b'')
        with z.open(entry('big64.bin', 0o100644), 'w', force_zip64=True) as f:
            f.write(b'z' * 100000)
        z.writestr(entry('ln', 0o120777), b'stored.txt')
    elif kind == 'hostile':
        for name in ['../x', '/abs', '~/x', 'a\\..\\..\\x', 'C:x', 'fine.txt']:
            z.writestr(entry(name, 0o100644), b'hostile ' + name.encode())
    elif kind == 'links':
        def link(name, target):
            z.writestr(entry(name, 0o120777), target.encode())
        link('out', '../outside')
        z.writestr(entry('out/evil.txt', 0o100644), b'evil')
        z.writestr(entry('sub/keep.txt', 0o100644), b'keep')
        link('in', 'sub')
        z.writestr(entry('in/ok.txt', 0o100644), b'ok')
        link('c1', 'c2')
        link('c2', '..')
        z.writestr(entry('c1/chained.txt', 0o100644), b'chained')
        link('victim', '../victim.txt')
        z.writestr(entry('victim', 0o100644), b'replaced')
)PY";

// Collects the names of refused entries in the order the reader reports them. Tell is static so
// that it fits the reader's plain callback type, and the object travels in the user pointer. Each
// name is kept as a std::string, so it stays readable after the reader has moved on. Nothing
// clears the list between extractions.
struct Refusals {
    std::vector<std::string> names;
    static void Tell(void *, void *user, mz_zip_file *info, int32_t) {
        static_cast<Refusals *>(user)->names.push_back(info->filename);
    }
};

// Gives each test a reader with its refusal callback set, in a test folder of its own. Tests make
// their archive with Make, open it through reader_, and then look at the files, the return code
// and refusals_.
class MzZipReaderTest : public xjqtest::FolderTest {
protected:
    MzZipReaderTest() : FolderTest("xjq_unzip.") {}
    void SetUp() override {
        FolderTest::SetUp();
        // The replacement returns at once, so waits that go through this hook cost the tests no
        // time.
        File_SetSleepFunction([](uint32_t) {});
        reader_ = mz_zip_reader_create();
        mz_zip_reader_set_refused_cb(reader_, &refusals_, Refusals::Tell);
    }
    void TearDown() override {
        // The reader goes before the folder, so it no longer holds an archive there when the base
        // class tears down. The sleep function belongs to no reader and would stay in force for
        // later tests if it were not reset here.
        mz_zip_reader_delete(&reader_);
        File_SetSleepFunction(nullptr);
        FolderTest::TearDown();
    }
    // Makes the archive kind with python3 and gives its path.
    std::string Make(const std::string &kind) {
        // The script takes the folder as its first argument and the archive kinds after it. EXPECT
        // is used because ASSERT needs a function returning void; after a failure the path is
        // still returned and the test's own open then fails.
        EXPECT_EQ(xjqtest::RunPythonScript(dir_, kMakeArchives, dir_.string() + " " + kind), 0);
        // The script file must go, because tests compare Tree() with an exact set of names that
        // leaves it out.
        fs::remove(dir_ / "peer.py");
        return P(kind + ".zip");
    }
    // Every path under the test folder, relative to it, links not followed.
    std::set<std::string> Tree() const {
        std::set<std::string> names;
        // The iterator does not descend into linked folders by default, so a link shows up as one
        // name. lexically_relative works on the text of the path alone; fs::relative would resolve
        // links and hide where an entry really lies. The set makes the comparison independent of
        // directory order.
        for (auto it = fs::recursive_directory_iterator(dir_); it != fs::recursive_directory_iterator(); ++it)
            names.insert(it->path().lexically_relative(dir_).string());
        return names;
    }
    // Turns calendar fields into seconds since 1970. struct tm counts years from 1900 and months
    // from 0, so June 2021 becomes 121 and 5. timegm reads the fields as UTC, which keeps the
    // expected times the same in whatever time zone the test runs.
    static time_t Utc(int year, int month, int day, int hour, int minute, int second) {
        struct tm fields = {};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_sec = second;
        return timegm(&fields);
    }

    void *reader_ = nullptr;
    // The reader holds this object's address from SetUp on. As a member it outlives the reader,
    // which TearDown deletes.
    Refusals refusals_;
};

TEST_F(MzZipReaderTest, ExtractsWhatZipfileWrote) {
    const std::string archive = Make("plain");
    ASSERT_EQ(mz_zip_reader_open_file(reader_, archive.c_str()), MZ_OK);
    ASSERT_EQ(mz_zip_reader_save_all(reader_, P("dest").c_str()), MZ_OK);
    EXPECT_TRUE(refusals_.names.empty());

    const fs::path dest = dir_ / "dest";
    EXPECT_EQ(xjqtest::ReadText(dest / "stored.txt"), "stored text\n");
    std::string deflated;
    for (int i = 0; i < 1000; i++)
        deflated += "deflate me ";
    EXPECT_EQ(xjqtest::ReadText(dest / "deep/er/deflated.txt"), deflated);
    EXPECT_EQ(xjqtest::ReadText(dest / "caf\u00e9/na\u00efve.txt"), "UTF-8 name");
    // The script forces zip64 size fields for this entry although 100000 would fit the ordinary
    // 32-bit ones, so this also covers reading sizes from the zip64 extra field.
    EXPECT_EQ(xjqtest::ReadText(dest / "big64.bin"), std::string(100000, 'z'));
    EXPECT_TRUE(fs::is_directory(dest / "empty"));
    EXPECT_TRUE(fs::is_empty(dest / "empty"));
    // An ASSERT, since read_symlink throws when the path is not a link.
    ASSERT_TRUE(fs::is_symlink(dest / "ln"));
    EXPECT_EQ(fs::read_symlink(dest / "ln"), "stored.txt");

    struct Row {
        const char *name;
        unsigned mode;
        time_t modified;
    } rows[] = {
        {"stored.txt", 0644, Utc(2021, 6, 15, 10, 20, 30)},
        {"deep/er/deflated.txt", 0640, Utc(2021, 6, 15, 10, 20, 30)},
        {"run.sh", 0755, Utc(2019, 1, 2, 3, 4, 6)},
    };
    for (const Row &row : rows) {
        struct stat status;
        ASSERT_EQ(stat((dest / row.name).c_str(), &status), 0) << row.name;
        // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644.
        EXPECT_EQ(status.st_mode & 07777, row.mode) << row.name;
        // Zip's basic time stamp counts in steps of two seconds, hence the tolerance.
        EXPECT_LE(std::llabs((long long)(status.st_mtime - row.modified)), 2) << row.name;
    }

    // A second extraction over the first replaces the files, a read-only one included.
    chmod((dest / "stored.txt").c_str(), 0444);
    // Different content makes sure the check below sees a real replacement and not the file left
    // by the first run. The folder and the link are in place already too, and the call must still
    // give MZ_OK.
    xjqtest::WriteText(dest / "run.sh", "changed");
    ASSERT_EQ(mz_zip_reader_save_all(reader_, P("dest").c_str()), MZ_OK);
    EXPECT_EQ(xjqtest::ReadText(dest / "run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(xjqtest::ReadText(dest / "stored.txt"), "stored text\n");
}

TEST_F(MzZipReaderTest, HostileNamesAreRefusedAndTildeIsAName) {
    const std::string archive = Make("hostile");
    const char *home = getenv("HOME");
    // Noted before the extraction, so a file named x that was in the home folder already does not
    // count as a failure below.
    const bool homeHadX = home != nullptr && fs::exists(fs::path(home) / "x");
    ASSERT_EQ(mz_zip_reader_open_file(reader_, archive.c_str()), MZ_OK);
    fs::create_directory(dir_ / "dest");
    // A refusal does not end the walk: fine.txt is the last entry and is still written. The error
    // code reports afterwards that something was left out.
    EXPECT_EQ(mz_zip_reader_save_all(reader_, P("dest").c_str()), MZ_EXIST_ERROR);

    // Names come in archive order. Backslashes count as separators here: a\..\..\x goes down one
    // folder and up two, ending beside the destination. "~/x" is missing from the list because the
    // tilde is an ordinary folder name.
    EXPECT_EQ(refusals_.names, (std::vector<std::string>{"../x", "/abs", "a\\..\\..\\x", "C:x"}));
    EXPECT_EQ(xjqtest::ReadText(dir_ / "dest/~/x"), "hostile ~/x");
    EXPECT_EQ(xjqtest::ReadText(dir_ / "dest/fine.txt"), "hostile fine.txt");
    // The exact listing proves that no refused entry left anything behind, neither an x beside
    // dest nor a folder named a inside it.
    EXPECT_EQ(Tree(), (std::set<std::string>{"hostile.zip", "dest", "dest/~", "dest/~/x", "dest/fine.txt"}));
    if (home != nullptr) {
        EXPECT_EQ(fs::exists(fs::path(home) / "x"), homeHadX);
    }
}

TEST_F(MzZipReaderTest, NoWriteFollowsALinkOutOfTheDestination) {
    const std::string archive = Make("links");
    // The link's target and the victim file really exist, so a write that followed a link would
    // succeed and be seen by the checks below.
    fs::create_directory(dir_ / "outside");
    xjqtest::WriteText(dir_ / "victim.txt", "original");
    ASSERT_EQ(mz_zip_reader_open_file(reader_, archive.c_str()), MZ_OK);
    EXPECT_EQ(mz_zip_reader_save_all(reader_, P("dest").c_str()), MZ_EXIST_ERROR);

    // Links that point outside are themselves created; what is refused is an entry whose path runs
    // through one. c1 leads to c2 and c2 to "..", so c1/chained.txt would land beside dest, which
    // only shows when the whole chain is followed.
    EXPECT_EQ(refusals_.names, (std::vector<std::string>{"out/evil.txt", "c1/chained.txt"}));
    const fs::path dest = dir_ / "dest";
    EXPECT_EQ(xjqtest::ReadText(dest / "sub/keep.txt"), "keep");
    EXPECT_EQ(xjqtest::ReadText(dest / "sub/ok.txt"), "ok"); // through a link that stays inside
    EXPECT_FALSE(fs::is_symlink(dest / "victim"));           // the link at the entry's own path was replaced
    EXPECT_EQ(xjqtest::ReadText(dest / "victim"), "replaced");
    EXPECT_EQ(xjqtest::ReadText(dir_ / "victim.txt"), "original");
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    // dest/in appears without an ok.txt below it, because Tree does not enter links.
    EXPECT_EQ(Tree(), (std::set<std::string>{"links.zip", "outside", "victim.txt", "dest", "dest/out", "dest/sub",
                                             "dest/sub/keep.txt", "dest/sub/ok.txt", "dest/in", "dest/c1", "dest/c2",
                                             "dest/victim"}));
}

TEST_F(MzZipReaderTest, WalksEntriesWithAPatternAndReadsThem) {
    const std::string archive = Make("plain");
    const std::string image = xjqtest::ReadText(archive);
    ASSERT_EQ(
        mz_zip_reader_open_buffer(reader_, reinterpret_cast<const uint8_t *>(image.data()), (int32_t)image.size(), 1),
        MZ_OK);
    // The star also matches slashes: in deep/er/deflated.txt it covers "er/deflated". The last
    // argument turns case off.
    mz_zip_reader_set_pattern(reader_, "DEEP/*.TXT", 1);
    // Moves to the first entry that matches the pattern, here the archive's second, since
    // stored.txt comes before it.
    ASSERT_EQ(mz_zip_reader_goto_first_entry(reader_), MZ_OK);
    mz_zip_file *info = nullptr;
    ASSERT_EQ(mz_zip_reader_entry_get_info(reader_, &info), MZ_OK);
    EXPECT_STREQ(info->filename, "deep/er/deflated.txt");
    EXPECT_EQ(info->compression_method, MZ_COMPRESS_METHOD_DEFLATE);
    EXPECT_EQ(info->uncompressed_size, 11000);
    EXPECT_LT(info->compressed_size, 11000);
    EXPECT_EQ(info->modified_date, Utc(2021, 6, 15, 10, 20, 30));
    // The answer is a status code, not a boolean: MZ_OK means yes and MZ_EXIST_ERROR means no.
    // MZ_OK is zero, so using the result as a condition would turn it round.
    EXPECT_EQ(mz_zip_reader_entry_is_dir(reader_), MZ_EXIST_ERROR);
    ASSERT_EQ(mz_zip_reader_entry_open(reader_), MZ_OK);
    std::string text(20000, '\0');
    const int32_t n = mz_zip_reader_entry_read(reader_, text.data(), (int32_t)text.size());
    ASSERT_EQ(n, 11000);
    // Zero marks the end of data whose check passed. DamagedDataFailsItsCheck shows the same extra
    // read giving MZ_CRC_ERROR.
    EXPECT_EQ(mz_zip_reader_entry_read(reader_, text.data(), (int32_t)text.size()), 0);
    text.resize((size_t)n);
    EXPECT_EQ(info->crc, (uint32_t)crc32(0, reinterpret_cast<const Bytef *>(text.data()), (uInt)text.size()));
    // No other name matches, and the walk moves on although the entry was not closed first.
    EXPECT_EQ(mz_zip_reader_goto_next_entry(reader_), MZ_END_OF_LIST);

    // Case counts without ignoreCase.
    mz_zip_reader_set_pattern(reader_, "DEEP/*.TXT", 0);
    EXPECT_EQ(mz_zip_reader_goto_first_entry(reader_), MZ_END_OF_LIST);
    // "empty/" is the one name that begins with e.
    mz_zip_reader_set_pattern(reader_, "e*", 0);
    ASSERT_EQ(mz_zip_reader_goto_first_entry(reader_), MZ_OK);
    EXPECT_EQ(mz_zip_reader_entry_is_dir(reader_), MZ_OK);

    // Located by name; raw data is the stored deflate stream.
    EXPECT_EQ(mz_zip_reader_locate_entry(reader_, "Deep\\Er\\Deflated.TXT", 0), MZ_END_OF_LIST);
    // Ignoring case, the search finds deep/er/deflated.txt though the name asked for has
    // backslashes. The pattern "e*" is still set, so locating by name does not depend on it.
    ASSERT_EQ(mz_zip_reader_locate_entry(reader_, "Deep\\Er\\Deflated.TXT", 1), MZ_OK);
    // Set before the entry is opened, so that the read gives the compressed bytes.
    mz_zip_reader_set_raw(reader_, 1);
    ASSERT_EQ(mz_zip_reader_entry_open(reader_), MZ_OK);
    // text was cut to 11000 bytes above, still more than the compressed size, so one read can take
    // everything. info is the pointer fetched earlier, and the test counts on it describing the
    // entry just located.
    EXPECT_EQ(mz_zip_reader_entry_read(reader_, text.data(), (int32_t)text.size()), info->compressed_size);
    mz_zip_reader_entry_close(reader_);
    ASSERT_EQ(mz_zip_reader_locate_entry(reader_, "ln", 0), MZ_OK);
    EXPECT_EQ(mz_zip_reader_entry_is_symlink(reader_), MZ_OK);
}

TEST_F(MzZipReaderTest, CallbacksSeeEveryEntryAndCanStop) {
    const std::string archive = Make("plain");
    // Shared by both callbacks through their user pointers. stopWith is read at every progress
    // call, so changing it later alters the answer without setting the callback again.
    struct Seen {
        std::vector<std::string> paths;
        std::vector<std::pair<std::string, int64_t>> progress;
        int32_t stopWith = MZ_OK;
    } seen;
    mz_zip_reader_set_entry_cb(reader_, &seen, [](void *, void *user, mz_zip_file *, const char *path) {
        static_cast<Seen *>(user)->paths.push_back(path);
        return MZ_OK;
    });
    mz_zip_reader_set_progress_cb(reader_, &seen, [](void *, void *user, mz_zip_file *info, int64_t position) {
        Seen *s = static_cast<Seen *>(user);
        s->progress.emplace_back(info->filename, position);
        return s->stopWith;
    });
    // Large enough that no report falls due in the middle of an entry, which leaves the start and
    // end calls compared below.
    mz_zip_reader_set_progress_interval(reader_, 1000000);
    mz_zip_reader_set_pattern(reader_, "*.txt", 1);
    ASSERT_EQ(mz_zip_reader_open_file(reader_, archive.c_str()), MZ_OK);
    ASSERT_EQ(mz_zip_reader_save_all(reader_, P("dest").c_str()), MZ_OK);
    EXPECT_EQ(seen.paths, (std::vector<std::string>{P("dest/stored.txt"), P("dest/deep/er/deflated.txt"),
                                                    P("dest/caf\u00e9/na\u00efve.txt")}));
    // At the start and at the end of each entry.
    EXPECT_EQ(seen.progress, (std::vector<std::pair<std::string, int64_t>>{{"stored.txt", 0},
                                                                           {"stored.txt", 12},
                                                                           {"deep/er/deflated.txt", 0},
                                                                           {"deep/er/deflated.txt", 11000},
                                                                           {"caf\u00e9/na\u00efve.txt", 0},
                                                                           {"caf\u00e9/na\u00efve.txt", 10}}));
    // The value the progress callback returns comes back unchanged from save_all.
    seen.stopWith = MZ_INTERNAL_ERROR;
    EXPECT_EQ(mz_zip_reader_save_all(reader_, P("again").c_str()), MZ_INTERNAL_ERROR);

    mz_zip_reader_set_pattern(reader_, "nothing*", 0);
    // A pattern that matches nothing is reported as the end of the list, not as success.
    EXPECT_EQ(mz_zip_reader_save_all(reader_, P("none").c_str()), MZ_END_OF_LIST);
}

TEST_F(MzZipReaderTest, PasswordsOfZip) {
    xjqtest::WriteText(dir_ / "secret.txt", "the secret text");
    // zip runs inside the folder so that the entry is named secret.txt, without a path.
    const std::string command = "cd " + dir_.string() + " && zip -q -P hunter2 locked.zip secret.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::remove(dir_ / "secret.txt");
    const std::string archive = P("locked.zip");

    ASSERT_EQ(mz_zip_reader_open_file(reader_, archive.c_str()), MZ_OK);
    EXPECT_EQ(mz_zip_reader_save_all(reader_, P("none").c_str()), MZ_PASSWORD_ERROR);
    // A wrong password fails at the check byte, or (one time in 256) at the CRC-32 of the deciphered bytes. The
    // failure is logged with the entry's name and never with the password.
    const std::string logged = xjqtest::ConsoleLog([&] {
        mz_zip_reader_set_password(reader_, "Guessed-Pass");
        EXPECT_NE(mz_zip_reader_save_all(reader_, P("bad").c_str()), MZ_OK);
    });
    EXPECT_NE(xjqtest::ReadText(dir_ / "bad/secret.txt"), "the secret text");
    EXPECT_NE(logged.find("secret.txt"), std::string::npos);
    EXPECT_EQ(logged.find("Guessed-Pass"), std::string::npos);
    // The password can be changed on an open reader; the next extraction uses it.
    mz_zip_reader_set_password(reader_, "hunter2");
    ASSERT_EQ(mz_zip_reader_save_all(reader_, P("right").c_str()), MZ_OK);
    EXPECT_EQ(xjqtest::ReadText(dir_ / "right/secret.txt"), "the secret text");
    mz_zip_file *info = nullptr;
    ASSERT_EQ(mz_zip_reader_locate_entry(reader_, "secret.txt", 0), MZ_OK);
    ASSERT_EQ(mz_zip_reader_entry_get_info(reader_, &info), MZ_OK);
    EXPECT_NE(info->flag & MZ_ZIP_FLAG_ENCRYPTED, 0);
}

TEST_F(MzZipReaderTest, AesPassword) {
    if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1))
        GTEST_SKIP() << "libzip without AES";
    const std::string archive = P("aes.zip");
    int error = 0;
    zip_t *writer = zip_open(archive.c_str(), ZIP_CREATE, &error);
    ASSERT_NE(writer, nullptr);
    static const char kText[] = "aes text";
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // it must live until then. sizeof counts the closing zero, so 9 - 1 gives the 8 bytes of text.
    zip_source_t *source = zip_source_buffer(writer, kText, sizeof kText - 1, 0);
    const zip_int64_t index = zip_file_add(writer, "aes.txt", source, 0);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_file_set_encryption(writer, (zip_uint64_t)index, ZIP_EM_AES_256, "opensesame"), 0);
    ASSERT_EQ(zip_close(writer), 0);

    ASSERT_EQ(mz_zip_reader_open_file(reader_, archive.c_str()), MZ_OK);
    mz_zip_reader_set_password(reader_, "wrong");
    EXPECT_EQ(mz_zip_reader_save_all(reader_, P("wrong").c_str()), MZ_PASSWORD_ERROR);
    mz_zip_reader_set_password(reader_, "opensesame");
    ASSERT_EQ(mz_zip_reader_save_all(reader_, P("right").c_str()), MZ_OK);
    EXPECT_EQ(xjqtest::ReadText(dir_ / "right/aes.txt"), "aes text");
}

TEST_F(MzZipReaderTest, ArchivesThatCannotBeOpened) {
    EXPECT_EQ(mz_zip_reader_open_file(reader_, P("missing.zip").c_str()), MZ_OPEN_ERROR);
    xjqtest::WriteText(dir_ / "text.zip", "this is no zip archive at all");
    EXPECT_EQ(mz_zip_reader_open_file(reader_, P("text.zip").c_str()), MZ_FORMAT_ERROR);
    // A failed open leaves the reader closed, and the calls that need an archive then give
    // MZ_PARAM_ERROR. save_all does so before it creates the destination.
    EXPECT_EQ(mz_zip_reader_is_open(reader_), MZ_PARAM_ERROR);
    EXPECT_EQ(mz_zip_reader_goto_first_entry(reader_), MZ_PARAM_ERROR);
    EXPECT_EQ(mz_zip_reader_save_all(reader_, P("dest").c_str()), MZ_PARAM_ERROR);
    EXPECT_FALSE(fs::exists(dir_ / "dest"));
}

TEST_F(MzZipReaderTest, DamagedDataFailsItsCheck) {
    std::string image = xjqtest::ReadText(Make("plain"));
    // The entry is stored without compression, so its text stands in the archive as written.
    // Changing one byte leaves headers and sizes intact: the archive opens, and only the CRC-32 no
    // longer fits.
    const size_t at = image.find("stored text");
    ASSERT_NE(at, std::string::npos);
    image[at] = 'S';
    ASSERT_EQ(
        mz_zip_reader_open_buffer(reader_, reinterpret_cast<const uint8_t *>(image.data()), (int32_t)image.size(), 0),
        MZ_OK);
    mz_zip_reader_set_pattern(reader_, "stored.txt", 0);
    EXPECT_EQ(mz_zip_reader_save_all(reader_, P("dest").c_str()), MZ_CRC_ERROR);
    ASSERT_EQ(mz_zip_reader_goto_first_entry(reader_), MZ_OK);
    ASSERT_EQ(mz_zip_reader_entry_open(reader_), MZ_OK);
    char text[12];
    EXPECT_EQ(mz_zip_reader_entry_read(reader_, text, sizeof text), 12);
    // All 12 bytes were handed out before the error appears. A caller learns that the data is good
    // only by reading on until it gets 0.
    EXPECT_EQ(mz_zip_reader_entry_read(reader_, text, 1), MZ_CRC_ERROR);
}

// Runs xjqunzip with the arguments, its standard error going to stderr.txt; the exit code.
int RunTool(const std::string &arguments, const std::string &errors) {
    const fs::path tool = fs::path(XJQ_BINARY_DIR) / "tools" / "xjqunzip";
    // std::system gives a wait status, not the exit code: on Linux an exit with 2 arrives as 512.
    // Each run overwrites the error file, so it holds the last run's messages only.
    const int status = std::system((tool.string() + " " + arguments + " 2>" + errors).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(MzZipReaderTest, ToolExtractsWithAPattern) {
    const std::string plain = Make("plain");
    EXPECT_EQ(RunTool(plain + " " + P("all"), P("stderr.txt")), 0);
    EXPECT_EQ(xjqtest::ReadText(dir_ / "all/stored.txt"), "stored text\n");
    // *.SH finds run.sh, so the tool's pattern ignores case.
    EXPECT_EQ(RunTool(plain + " " + P("some") + " --pattern=*.SH", P("stderr.txt")), 0);
    EXPECT_TRUE(fs::exists(dir_ / "some/run.sh"));
    EXPECT_FALSE(fs::exists(dir_ / "some/stored.txt"));
}

TEST_F(MzZipReaderTest, ToolNamesRefusedEntries) {
    const std::string hostile = Make("hostile");
    // The exit code is 1 when entries were refused and, below, 2 when the archive cannot be
    // opened.
    EXPECT_EQ(RunTool(hostile + " " + P("hostile"), P("stderr.txt")), 1);
    const std::string said = xjqtest::ReadText(dir_ / "stderr.txt");
    for (const char *name : {"../x", "/abs", "a\\..\\..\\x", "C:x"})
        EXPECT_NE(said.find(std::string("refused: ") + name), std::string::npos) << name;
    EXPECT_EQ(said.find("fine.txt"), std::string::npos);

    EXPECT_EQ(RunTool(P("missing.zip") + " " + P("nowhere"), P("stderr.txt")), 2);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// Into a disk that fills up: the tool fails, a file under an entry's name is whole, and no partial file is left.
TEST_F(MzZipReaderTest, ToolIntoAFullDiskLeavesNoTornFile) {
    const std::string plain = Make("plain");
    // The 64k hold the small entries, about 11 KB together, but not the 100000 bytes of big64.bin,
    // so the disk fills while that one is written.
    const xjqtest::SmallDisk small(dir_ / "small", "64k");
    if (!small.Mounted())
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here (it needs root)";
    EXPECT_EQ(RunTool(plain + " " + P("small/out"), P("stderr.txt")), 1);
    const std::map<std::string, uintmax_t> sizes = {
        {"stored.txt", 12}, {"deflated.txt", 11000}, {"run.sh", 10}, {"na\u00efve.txt", 10}, {"big64.bin", 100000}};
    for (const auto &entry : fs::recursive_directory_iterator(dir_ / "small/out")) {
        // is_regular_file follows links, so ln, the entry after big64.bin, would pass this test
        // and then be missing from the table. The check therefore also expects the extraction to
        // end before it.
        if (!entry.is_regular_file())
            continue;
        const std::string name = entry.path().filename().string();
        // Stops the test before at(), which throws for a name that is not in the table.
        ASSERT_EQ(sizes.count(name), 1u) << "a partial or unknown file: " << name;
        EXPECT_EQ(entry.file_size(), sizes.at(name)) << name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "small/out/big64.bin"));
}

} // namespace
