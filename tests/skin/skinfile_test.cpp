// The skin store and SkinFile: which paths load as a store, entries of an archive store found without regard to case
// and framed as gzip that python3's gzip inflates, folder-store names that would leave the folder, and the store that
// the build embeds in this test program.
#include "skin/skinfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "skin/skinfixture.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file with reads of at most `step` bytes; the count of each read goes to *counts when given.
std::string ReadAll(SkinFile *file, int32_t step, std::vector<int32_t> *counts = nullptr) {
    std::string out;
    std::vector<char> buffer((size_t)step);
    int32_t count = 0;
    while (SkinFile_Read(file, buffer.data(), step, &count)) {
        out.append(buffer.data(), (size_t)count);
        if (counts != nullptr)
            counts->push_back(count);
    }
    EXPECT_EQ(count, 0);
    return out;
}

// The content of the named file of the loaded store; empty when it does not open.
std::string ReadNamed(const char *name, bool gzip = false) {
    SkinFile *file = SkinFile_Construct();
    SkinFile_SetGzipAllowed(file, gzip);
    std::string out = SkinFile_Open(file, name) ? ReadAll(file, 4096) : std::string();
    SkinFile_Release(&file);
    return out;
}

class SkinFileTest : public xjqtest::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        ASSERT_FALSE(dir_.Path().empty());
    }
    void TearDown() override {
        SkinFile_UnloadStore();
        LogFileTest::TearDown();
    }
    std::string P(const std::string &name) const { return (dir_ / name).string(); }

    // An archive store of the entries: the zip written by python3, sealed, in a file.
    std::string MakeArchiveStore(const std::vector<skintest::ZipEntry> &entries) {
        skintest::MakeZip(dir_.Path(), P("skin.zip"), entries);
        xjqtest::WriteText(P("skin.store"), skintest::Seal(xjqtest::ReadText(P("skin.zip"))));
        return P("skin.store");
    }

    xjqtest::TempFolder dir_{"xjq_skinfile."};
    const std::string page_ = [] {
        std::string text;
        for (int i = 0; i < 200; i++)
            text += "<p>line " + std::to_string(i) + " of the page</p>\n";
        return text;
    }();
};

TEST_F(SkinFileTest, OnlyAFolderOrAStoredSkinLoadsAndOnlyOnce) {
    const std::string stored = MakeArchiveStore({{"index.html", page_}});
    ASSERT_EQ(std::system(("objcopy --add-section .skinstore=" + stored + " /bin/true " + P("elf")).c_str()), 0);
    ASSERT_EQ(std::system(("cp /bin/true " + P("bare")).c_str()), 0);
    xjqtest::WriteText(P("nomagic"), std::string(4000, 'n'));
    fs::create_symlink(skintest::SkinTree(), dir_ / "tree-link");

    // Refused: nothing, a missing path, a plain zip archive, an ELF file without the section, a file without magic.
    for (const std::string &path : {std::string(), P("missing"), P("skin.zip"), P("bare"), P("nomagic")}) {
        EXPECT_FALSE(SkinFile_LoadStore(path.c_str())) << path;
        EXPECT_FALSE(SkinFile_IsLoaded()) << path;
    }
    EXPECT_FALSE(SkinFile_Exists("index.html"));

    // Stores of different content one after the other: what a store reads never comes from the one before.
    const std::string treePage = xjqtest::ReadText(skintest::SkinTree() / "index.html");
    const struct {
        std::string path, page;
    } stores[] = {{stored, page_}, {"/proc/self/exe", treePage}, {P("elf"), page_}, {P("tree-link"), treePage}};
    for (const auto &store : stores) {
        ASSERT_TRUE(SkinFile_LoadStore(store.path.c_str())) << store.path;
        EXPECT_TRUE(SkinFile_IsLoaded());
        EXPECT_FALSE(SkinFile_LoadStore(skintest::SkinTree().c_str())) << "a second load while " << store.path;
        EXPECT_TRUE(SkinFile_Exists("index.html")) << store.path;
        EXPECT_EQ(ReadNamed("index.html"), store.page) << store.path;
        EXPECT_EQ(ReadNamed("index.html"), store.page) << store.path;
        SkinFile_UnloadStore();
        EXPECT_FALSE(SkinFile_IsLoaded());
    }
}

TEST_F(SkinFileTest, ArchiveEntriesOpenWithoutRegardToCase) {
    ASSERT_TRUE(SkinFile_LoadStore(
        MakeArchiveStore({{"Web/Index.HTML", page_}, {"stored.txt", page_, true}, {"web/", ""}, {"empty.txt", ""}})
            .c_str()));
    EXPECT_TRUE(SkinFile_Exists("web/index.html"));
    EXPECT_EQ(ReadNamed("WEB/index.html"), page_);
    EXPECT_EQ(ReadNamed("empty.txt"), "");

    // A stored entry comes plain even when gzip is allowed.
    SkinFile *file = SkinFile_Construct();
    SkinFile_SetGzipAllowed(file, true);
    ASSERT_TRUE(SkinFile_Open(file, "STORED.TXT"));
    EXPECT_FALSE(SkinFile_IsGzip(file));
    EXPECT_EQ(SkinFile_GetSize(file), page_.size());
    EXPECT_DOUBLE_EQ(SkinFile_GetModifiedTime(file), 1714979290.0); // 2024-05-06 07:08:10, as the zip stores it
    uint64_t size = 0;
    EXPECT_TRUE(SkinFile_GetEntrySize(file, &size));
    EXPECT_EQ(size, page_.size());

    // Seeking in an entry: forward from the beginning only.
    TakeLog();
    EXPECT_TRUE(SkinFile_Seek(file, 100, STREAM_SEEK_SET));
    EXPECT_FALSE(SkinFile_Seek(file, 5, STREAM_SEEK_CUR));
    EXPECT_FALSE(SkinFile_Seek(file, 50, STREAM_SEEK_SET));
    EXPECT_NE(TakeLog().find("Cannot seek from origin (5:1)"), std::string::npos);
    EXPECT_EQ(ReadAll(file, 333), page_.substr(100));
    EXPECT_TRUE(SkinFile_Close(file));
    EXPECT_FALSE(SkinFile_IsOpen(file));

    // A folder entry and a missing name leave the file closed, each with its reason.
    EXPECT_FALSE(SkinFile_Open(file, "web/"));
    EXPECT_FALSE(SkinFile_Open(file, "nothing.txt"));
    EXPECT_FALSE(SkinFile_IsOpen(file));
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Cannot open entry (-115)"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot locate (nothing.txt"), std::string::npos) << log;
    SkinFile_Release(&file);
    EXPECT_EQ(file, nullptr);
}

TEST_F(SkinFileTest, DeflatedEntryIsFramedAsOneGzipMember) {
    // Packed by skinpack, which deflates every file.
    fs::create_directories(dir_ / "tree");
    xjqtest::WriteText(dir_ / "tree" / "index.html", page_);
    ASSERT_EQ(std::system((xjqtest::ToolPath("skinpack").string() + " " + P("tree") + " " + P("skin.store")).c_str()),
              0);
    ASSERT_TRUE(SkinFile_LoadStore(P("skin.store").c_str()));
    SkinFile *file = SkinFile_Construct();
    SkinFile_SetGzipAllowed(file, true);
    ASSERT_TRUE(SkinFile_Open(file, "index.html"));
    ASSERT_TRUE(SkinFile_IsGzip(file));
    uint64_t gzipSize = 0;
    ASSERT_TRUE(SkinFile_GetGzipSize(file, &gzipSize));
    EXPECT_EQ(SkinFile_GetSize(file), gzipSize);

    // Four-byte reads deliver the 10-byte header as 4, 4, 2, and the fourth read the first deflate bytes.
    std::vector<int32_t> counts;
    const std::string small = ReadAll(file, 4, &counts);
    ASSERT_GE(counts.size(), 4u);
    EXPECT_EQ(std::vector<int32_t>(counts.begin(), counts.begin() + 4), (std::vector<int32_t>{4, 4, 2, 4}));
    ASSERT_EQ(small.size(), gzipSize);
    EXPECT_EQ(small.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
    const uint32_t stamp =
        (uint8_t)small[4] | (uint8_t)small[5] << 8 | (uint8_t)small[6] << 16 | (uint32_t)(uint8_t)small[7] << 24;
    EXPECT_GT(SkinFile_GetModifiedTime(file), 0);
    EXPECT_EQ(stamp, (uint32_t)SkinFile_GetModifiedTime(file));

    // Any buffer size gives the same member, the framing split wherever it falls.
    for (int32_t step : {1, 5, 10, 11, 17, 65536}) {
        SkinFile_Close(file);
        ASSERT_TRUE(SkinFile_Open(file, "index.html"));
        EXPECT_EQ(ReadAll(file, step), small) << step;
    }
    SkinFile_Release(&file);

    xjqtest::WriteText(P("member.gz"), small);
    xjqtest::WriteText(P("page"), page_);
    EXPECT_EQ(xjqtest::RunPythonScript(dir_.Path(),
                                       "import gzip, sys\n"
                                       "sys.exit(gzip.decompress(open(sys.argv[1], 'rb').read()) != "
                                       "open(sys.argv[2], 'rb').read())\n",
                                       P("member.gz") + " " + P("page")),
              0);
}

TEST_F(SkinFileTest, FolderStoreNamesNeverLeaveTheFolder) {
    const fs::path store = dir_ / "store", outside = dir_ / "outside";
    fs::create_directories(store / "sub");
    fs::create_directories(outside);
    xjqtest::WriteText(store / "page.html", page_);
    xjqtest::WriteText(outside / "secret.txt", "secret");
    fs::create_directory_symlink(outside, store / "linkout");
    fs::create_symlink(outside / "secret.txt", store / "secretlink");
    fs::create_symlink("page.html", store / "pagelink");
    ASSERT_TRUE(SkinFile_LoadStore(store.c_str()));

    const struct {
        std::string name;
        bool exists;
        bool opens;
    } rows[] = {
        {"page.html", true, true},
        {"sub/../page.html", true, true},
        {"pagelink", true, true},
        {"sub", true, false},
        {"", false, false},
        {"../outside/secret.txt", false, false},
        {"sub/../../outside/secret.txt", false, false},
        {"..\\outside\\secret.txt", false, false},
        {(outside / "secret.txt").string(), false, false},
        {"/etc/passwd", false, false},
        {"linkout/secret.txt", false, false},
        {"secretlink", false, false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(SkinFile_Exists(row.name.c_str()), row.exists) << row.name;
        const std::string content = ReadNamed(row.name.c_str());
        EXPECT_EQ(content == page_, row.opens) << row.name;
        EXPECT_EQ(content.find("secret"), std::string::npos) << row.name;
    }

    // Folder mode seeks as the file does, from any origin.
    SkinFile *file = SkinFile_Construct();
    ASSERT_TRUE(SkinFile_Open(file, "page.html"));
    EXPECT_TRUE(SkinFile_Seek(file, -10, STREAM_SEEK_END));
    EXPECT_EQ(ReadAll(file, 4), page_.substr(page_.size() - 10));
    uint64_t size = 0;
    EXPECT_FALSE(SkinFile_GetGzipSize(file, &size));
    SkinFile_Release(&file);
}

TEST_F(SkinFileTest, StoreEmbeddedByTheBuildReadsAsTheTree) {
    ASSERT_TRUE(SkinFile_LoadStore("/proc/self/exe"));
    std::vector<std::string> names;
    ASSERT_TRUE(SkinFile_ListArchiveNames(&names));
    const std::vector<skintest::ZipEntry> tree = skintest::TreeEntries(skintest::SkinTree());
    EXPECT_EQ(names.size(), tree.size());
    for (const skintest::ZipEntry &entry : tree)
        EXPECT_EQ(ReadNamed(entry.name.c_str()), entry.content) << entry.name;
}

} // namespace
