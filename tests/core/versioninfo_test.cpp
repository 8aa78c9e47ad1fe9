// Data-store blocks and the version-information macros: block parsing from a table of built blocks, the region of an
// executable given a section by objcopy, and the macros through Str_Expand and the coredriver.
#include "core/version.h"
#include "core/versioninfo.h"

#include "core/datastore.h"
#include "core/platform.h"
#include "core/strexpand.h"
#include "crypto/crc.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// Appends the low count bytes of value, highest first: value 4 with count 2 gives 00 04.
void PutBig(std::string &out, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; i--)
        out.push_back(static_cast<char>((value >> (i * 8)) & 0xFF));
}

// The test tables fill this by position, so the order of the fields matters. A lengthOverride of
// -1 writes the payload's real size; any value from 0 up is written instead, which lets a row
// claim a length it does not have.
struct Block {
    char version = '2';
    uint16_t capacityKiB = 4;
    std::string payload;
    uint32_t uncompressed = 0; // version 3 only
    int32_t lengthOverride = -1;
    bool breakFiller = false;
};

// Lays out marker (5 bytes), version (1), capacity in KiB (2), length (4), for version 3 the
// uncompressed size (4), CRC (4), then the payload area. The header is thus 16 bytes, or 20 for
// version 3, and a 4 KiB version 2 block is 16 + 4096 = 4112 bytes.
std::string BuildBlock(const Block &b) {
    std::string block = "XJQDS";
    block.push_back(b.version);
    PutBig(block, b.capacityKiB, 2);
    PutBig(block,
           b.lengthOverride >= 0 ? static_cast<uint32_t>(b.lengthOverride) : static_cast<uint32_t>(b.payload.size()),
           4);
    if (b.version == '3')
        PutBig(block, b.uncompressed, 4);
    std::string area(size_t{b.capacityKiB} * 1024, '\x5A');
    // Overwrites the start of the filler, so the area keeps its full size as long as the payload
    // fits the capacity.
    area.replace(0, b.payload.size(), b.payload);
    // The CRC runs on through three pieces: the header so far, four zero bytes in place of the CRC
    // field itself, and the whole area. Because filler is included, a change behind the payload
    // also breaks it.
    uint32_t crc = CRC_Compute(0, block.data(), block.size());
    crc = CRC_Compute(crc, "\0\0\0\0", 4);
    crc = CRC_Compute(crc, area.data(), area.size());
    PutBig(block, crc, 4);
    if (b.breakFiller)
        area.back() ^= 1;
    return block + area;
}

// windowBits chooses the wrapper as zlib defines it: 15 writes a zlib stream, 31 (15 + 16) a gzip
// one.
std::string Compress(const std::string &text, int windowBits) {
    z_stream stream = {};
    deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // The spare 128 bytes leave room for the wrapper and for short text that does not shrink, so a
    // single deflate call with Z_FINISH can complete; the string is then cut to the bytes written.
    std::string out(text.size() + 128, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A refused block comes back as an empty string, the same as a block with nothing in it, so the
// table needs the log text to tell some failures apart.
std::string Parse(const std::string &block) {
    std::vector<uint8_t> bytes = DataStore_Parse(reinterpret_cast<const uint8_t *>(block.data()), block.size());
    return std::string(bytes.begin(), bytes.end());
}

TEST(DataStoreTest, ParsesBlocks) {
    const std::string text = "eyJhbGciOiJub25lIn0.payload.";
    // A null logged means that the log is not checked, not that it must be empty. In the version 3
    // rows an uncompressed size of 0 marks a payload stored as it is; otherwise it is the size
    // after inflating. The length 5000 is over the 4 KiB (4096 bytes) of its block, and the
    // message gives the capacity in KiB.
    struct Row {
        const char *what;
        Block block;
        std::string expected;
        const char *logged;
    } rows[] = {
        {"version 2", {'2', 4, "0123456789"}, "0123456789", nullptr},
        {"filler covered by the CRC", {'2', 4, "0123456789", 0, -1, true}, "", "Data store crc hash invalid"},
        {"version 4", {'4', 4, "0123456789"}, "", nullptr},
        {"version 0", {'0', 4, "0123456789"}, "", nullptr},
        {"over capacity", {'2', 4, "x", 0, 5000}, "", "Data store size greater than allowed (5000 > 4)"},
        {"version 3 stored", {'3', 1, text, 0}, text, nullptr},
        {"version 3 zlib", {'3', 1, Compress(text, 15), static_cast<uint32_t>(text.size())}, text, nullptr},
        {"version 3 gzip", {'3', 1, Compress(text, 31), static_cast<uint32_t>(text.size())}, text, nullptr},
        {"version 3 bad stream", {'3', 1, "not deflate", 10}, "", "Data store uncompress error"},
        {"reserved empty block", {'3', 1, "", 0}, "", nullptr},
    };
    for (Row &row : rows) {
        std::string block = BuildBlock(row.block);
        if (std::string_view(row.what) == "reserved empty block")
            block.replace(block.size() - 1024 - 4, 4, 4, '\0'); // CRC field 0, as an unfilled executable has it
        std::string parsed;
        // The parse runs inside the callback so that its messages land in the captured log; the
        // result leaves through the reference.
        std::string log = xjqtest::ConsoleLog([&] { parsed = Parse(block); });
        EXPECT_EQ(parsed, row.expected) << row.what;
        if (row.logged != nullptr) {
            EXPECT_NE(log.find(row.logged), std::string::npos) << row.what << ": " << log;
        }
        // Any cut of the block is refused without reading past it.
        EXPECT_EQ(Parse(block.substr(0, block.size() - 1)), "") << row.what;
    }
}

class ExecutableTest : public ::testing::Test {
protected:
    xjqtest::TempFolder dir_{"versioninfo"};

    // A copy of a real executable with the sections added by objcopy; its path.
    std::string Executable(const std::string &name, const std::vector<std::pair<std::string, std::string>> &sections) {
        const fs::path copy = dir_ / name;
        // Without an overwrite option this throws if the target exists, so each name may be used
        // once per test.
        fs::copy_file("/bin/true", copy);
        std::string command = "objcopy";
        for (const auto &[section, content] : sections) {
            // The section name is part of the file name, as in "prog0.datastore", so several
            // sections of one executable do not overwrite each other's content before the single
            // objcopy run reads them.
            const fs::path file = dir_ / (name + section);
            xjqtest::WriteText(file, content);
            command += " --add-section " + section + "=" + file.string();
        }
        // An EXPECT rather than an ASSERT, because the fatal form returns without a value and
        // cannot be used in a function that returns a string.
        EXPECT_EQ(std::system((command + " " + copy.string()).c_str()), 0);
        return copy.string();
    }
};

TEST_F(ExecutableTest, ReadsTheDataStoreRegion) {
    const std::string block = BuildBlock({'2', 1, "block payload"});
    // The "pad" prefix puts the block at offset 3, so it must be found within the section and not
    // just at its start. The legacy rows show both ends of the text: the first NUL, or 4096 bytes
    // when no NUL comes earlier.
    struct Row {
        const char *what;
        std::string section;
        std::string expected;
    } rows[] = {
        {"block", "pad" + block, "block payload"},
        {"legacy text to its NUL", "XJQDATASTOREhello" + std::string(1, '\0') + "rest", "hello"},
        {"legacy text wins over a block", block + "XJQDATASTOREold", "old"},
        {"legacy text at most 4096 bytes", "XJQDATASTORE" + std::string(5000, 'a'), std::string(4096, 'a')},
        {"nothing", "no marker here", ""},
    };
    int n = 0;
    for (const Row &row : rows) {
        std::string path = Executable("prog" + std::to_string(n++), {{".datastore", row.section}});
        std::vector<uint8_t> bytes = DataStore_Read(path.c_str());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.expected) << row.what;
    }
    // No section, a directory and a missing file all give an empty result instead of an error.
    EXPECT_TRUE(DataStore_Read("/bin/true").empty());
    EXPECT_TRUE(DataStore_Read(dir_.Path().c_str()).empty());
    EXPECT_TRUE(DataStore_Read((dir_ / "missing").c_str()).empty());
    std::string legacy = Executable("legacy", {{".datastore", "XJQDATASTOREabc"}});
    EXPECT_EQ(Platform_ReadDataStoreBase64(legacy.c_str()), "YWJj");
}

TEST_F(ExecutableTest, MacrosReadTheNamedExecutable) {
    // The JSON spells one key "companyname" while the macro asks for companyName, so the lookup
    // has to ignore case.
    const std::string path =
        Executable("other", {{".version.json", R"({"ProductVersion": "2.3.0.0", "companyname": "Otherco",
                                       "LegalCopyright": "(c) Otherco", "FileVersion": "2.3.0.7"})"},
                             {".datastore", "XJQDATASTOREstored"}});
    // Points into path, which must stay unchanged while the rows are in use.
    const char *p = path.c_str();
    // Each row holds the macro name, its argument, whether the provider handles it, and the text.
    // Handled and empty differ: dataStore with an empty argument is handled and gives "", while
    // productName without a value is not handled. "copyrigh" has 8 characters, one short of the 9
    // that are compared.
    const xjqtest::MacroRow rows[] = {
        {"productVersion", p, true, "2.3.0.0"},
        {"PRODUCTVERSION", p, true, "2.3.0.0"},
        {"companyName", p, true, "Otherco"},
        {"fileVersion", p, true, "2.3.0.7"},
        {"copyright", p, true, "(c) Otherco"},
        {"copyrightNotice", p, true, "(c) Otherco"}, // matched on its first 9 bytes
        {"copyrigh", p, false, ""},
        {"productName", p, false, ""}, // a missing value leaves the macro unhandled
        {"dataStore", p, true, "stored"},
        {"fileDataStore", p, true, "stored"},
        {"dataStore", "", true, ""}, // an empty argument names no file
        {"version", p, false, ""},
    };
    xjqtest::ExpectMacroRows(VersionInfo_MacroProvider, rows);
    EXPECT_EQ(Str_Expand("{productVersion:" + path + "}/{companyName:" + path + "}", nullptr, nullptr),
              "2.3.0.0/Otherco");
}

// ---- PE fixtures, written here: headers, one ".rsrc" section, a version resource and a manifest ----

void PutLe(std::string &out, uint32_t value, int count) {
    // The lowest byte goes first, so 0x8664 with count 2 gives 64 86; bits beyond count bytes are
    // dropped.
    for (int i = 0; i < count; i++)
        out.push_back(static_cast<char>((value >> (i * 8)) & 0xFF));
}

// Aligns relative to the start of the string, which is enough for the resource section because
// that starts at the aligned file offset 512.
void Pad4(std::string &out) {
    while (out.size() % 4 != 0)
        out.push_back('\0');
}

// Works for ASCII only, as each character just gets a zero high byte. The two-byte terminator is
// included, so "Peco" takes 10 bytes.
std::string Utf16(const std::string &ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    out.append(2, '\0');
    return out;
}

// A version block: length, value length (UTF-16 units for text), type, key, value, children.
std::string VersionBlock(const std::string &key, const std::string &value, bool text,
                         const std::vector<std::string> &children) {
    std::string body;
    body += Utf16(key);
    // The 6-byte header is put in front later, so alignment counts it already. The key
    // "VS_VERSION_INFO" takes 32 bytes; 32 + 6 = 38 needs two zero bytes to bring the value to
    // offset 40.
    while ((body.size() + 6) % 4 != 0)
        body.push_back('\0');
    body += value;
    while ((body.size() + 6) % 4 != 0)
        body.push_back('\0');
    // Padding after each child puts the next one on a 4-byte boundary, and it counts in the length
    // of the parent but not in that of the child.
    for (const std::string &child : children) {
        body += child;
        while ((body.size() + 6) % 4 != 0)
            body.push_back('\0');
    }
    std::string block;
    PutLe(block, static_cast<uint32_t>(body.size() + 6), 2);
    // The terminator counts: the text "Peco" is 10 bytes and is recorded as 5 units, while the
    // binary fixed block is recorded as 52 bytes.
    PutLe(block, static_cast<uint32_t>(text ? value.size() / 2 : value.size()), 2);
    PutLe(block, text ? 1 : 0, 2);
    return block + body;
}

std::string VersionResource(const std::vector<std::pair<std::string, std::string>> &strings) {
    std::string fixed;
    // The third and fourth words hold the file version, two 16-bit parts each: 0x00020003 and
    // 0x00000007 read as 2.3.0.7. The last two give the product version 2.3.0.0. The other fields
    // are zero up to the 52 bytes of the structure.
    for (uint32_t v : {0xFEEF04BDu, 0x10000u, 0x00020003u, 0x00000007u, 0x00020003u, 0x00000000u})
        PutLe(fixed, v, 4);
    fixed.append(52 - fixed.size(), '\0');
    std::vector<std::string> entries;
    // Keeps the order given, which the test on duplicate names relies on.
    for (const auto &[name, value] : strings)
        entries.push_back(VersionBlock(name, Utf16(value), true, {}));
    std::string table = VersionBlock("040904B0", "", true, entries);
    std::string info = VersionBlock("StringFileInfo", "", true, {table});
    return VersionBlock("VS_VERSION_INFO", fixed, false, {info});
}

// A PE image whose resources are the given (type, bytes) pairs, each with the name id 1 and language 0x409.
std::string BuildPe(const std::vector<std::pair<uint32_t, std::string>> &resources) {
    constexpr uint32_t kVirtualAddress = 0x1000;
    const size_t count = resources.size();
    // Layout: root directory, one name and one language directory per type, data entries, then the data.
    const size_t rootSize = 16 + 8 * count;
    const size_t dirSize = 16 + 8;
    // With two resources the root takes 16 + 16 = 32 bytes and the four lower directories 96, so
    // the data entries start at 128 and the data at 160.
    const size_t dataEntries = rootSize + 2 * dirSize * count;
    std::string rsrc;
    PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 2),
        PutLe(rsrc, static_cast<uint32_t>(count), 2);
    for (size_t i = 0; i < count; i++) {
        PutLe(rsrc, resources[i].first, 4);
        // The high bit says that the offset leads to another directory. Offsets between
        // directories count from the start of the section.
        PutLe(rsrc, 0x80000000u | static_cast<uint32_t>(rootSize + 2 * dirSize * i), 4);
    }
    size_t dataAt = dataEntries + 16 * count;
    std::vector<size_t> dataOffsets;
    for (size_t i = 0; i < count; i++) {
        // Level 0 is the name directory, whose one entry leads to the language directory right
        // behind it. Level 1 is that language directory; its entry has the high bit clear and
        // leads to the data entry.
        for (int level = 0; level < 2; level++) {
            PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 2), PutLe(rsrc, 1, 2);
            PutLe(rsrc, level == 0 ? 1 : 0x409, 4);
            PutLe(rsrc,
                  level == 0 ? 0x80000000u | static_cast<uint32_t>(rootSize + 2 * dirSize * i + dirSize)
                             : static_cast<uint32_t>(dataEntries + 16 * i),
                  4);
        }
    }
    for (size_t i = 0; i < count; i++) {
        dataOffsets.push_back(dataAt);
        // Unlike the directory offsets, a data entry holds an address in the loaded image, so the
        // section's virtual address is added.
        PutLe(rsrc, kVirtualAddress + static_cast<uint32_t>(dataAt), 4);
        PutLe(rsrc, static_cast<uint32_t>(resources[i].second.size()), 4);
        PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 4);
        // Rounds up to a multiple of four, 5 to 8 for example, and must match the Pad4 call below,
        // or later entries would point beside their data. The size recorded above stays unpadded.
        dataAt += (resources[i].second.size() + 3) & ~size_t{3};
    }
    for (const auto &resource : resources) {
        rsrc += resource.second;
        Pad4(rsrc);
    }
    // PE32+ headers: the file header, an optional header of the standard 240 bytes (magic, FileAlignment and 16
    // directory entries set, the rest zero) and one section header; the section data starts at 512.
    std::string pe(64, '\0');
    pe[0] = 'M', pe[1] = 'Z';
    // The field at 0x3C gives the offset of the PE signature, which follows directly after this
    // 64-byte stub.
    pe[0x3C] = 64;
    pe += std::string("PE\0\0", 4);
    PutLe(pe, 0x8664, 2), PutLe(pe, 1, 2), PutLe(pe, 0, 4), PutLe(pe, 0, 4), PutLe(pe, 0, 4), PutLe(pe, 240, 2),
        PutLe(pe, 0x22, 2);
    std::string optional(240, '\0');
    optional[0] = 0x0B, optional[1] = 0x02;
    optional[37] = 0x02; // FileAlignment 0x200
    optional[108] = 16;  // NumberOfRvaAndSizes
    // The resource entry of the data directory stays zero, so a reader can reach these resources
    // only through the section header.
    pe += optional;
    pe += std::string(".rsrc\0\0\0", 8);
    PutLe(pe, static_cast<uint32_t>(rsrc.size()), 4), PutLe(pe, kVirtualAddress, 4);
    PutLe(pe, static_cast<uint32_t>(rsrc.size()), 4), PutLe(pe, 512, 4);
    PutLe(pe, 0, 4), PutLe(pe, 0, 4), PutLe(pe, 0, 4), PutLe(pe, 0x40000040u, 4);
    // The headers come to 64 + 4 + 20 + 240 + 40 = 368 bytes; 144 zero bytes bring the section
    // data to the offset its header names.
    pe.append(512 - pe.size(), '\0');
    return pe + rsrc;
}

TEST_F(ExecutableTest, PeVersionStringsAndManifest) {
    const std::string manifest = "<assembly><!-- level=\"requireAdministrator\" --><requestedExecutionLevel "
                                 "level=\"asInvoker\"/></assembly>";
    const fs::path full = dir_ / "full.exe";
    // Types 16 and 24 are the standard Windows resource types for version information and
    // manifests.
    xjqtest::WriteText(full, BuildPe({{16, VersionResource({{"CompanyName", "Peco"},
                                                            {"ProductVersion", "5.6.7"},
                                                            {"PRODUCTVERSION", "ignored"},
                                                            {"CommandLine", "--flag"}})},
                                      {24, manifest}}));
    VersionInfoValues values = VersionInfo_Load(full.c_str());
    EXPECT_EQ(values["companyName"], "Peco");
    EXPECT_EQ(values["productVersion"], "5.6.7") << "the first of two names in different case wins";
    // The resource has no FileVersion string, so the number comes from the fixed block.
    // ProductVersion has both, and there the string wins over 2.3.0.0.
    EXPECT_EQ(values["FileVersion"], "2.3.0.7") << "made from the fixed block";
    EXPECT_EQ(VersionInfo_GetCommandLine(full.c_str()), "--flag");
    EXPECT_TRUE(VersionInfo_RequiresAdministrator(full.c_str())) << "the text counts even inside a comment";

    const fs::path bare = dir_ / "bare.exe";
    // The explicit length of 43 keeps the text behind the embedded NUL: 22 characters, the NUL and
    // 20 more. Without it the string would end at the NUL and the search limit would go untested.
    xjqtest::WriteText(bare, BuildPe({{16, VersionResource({{"CompanyName", "Bare"}})},
                                      {24, std::string("<a level=\"asInvoker\"/>\0requireAdministrator", 43)}}));
    EXPECT_EQ(VersionInfo_GetProductVersion(bare.c_str()), "2.3.0.0");
    EXPECT_FALSE(VersionInfo_RequiresAdministrator(bare.c_str())) << "the search ends at the first NUL";

    const std::string image = BuildPe({{16, VersionResource({{"CompanyName", "Peco"}})}});
    // Every cut of the image reads as much as it holds and never past its end.
    for (size_t cut = 0; cut < image.size(); cut += 7) {
        xjqtest::WriteText(dir_ / "cut.exe", image.substr(0, cut));
        VersionInfo_Load((dir_ / "cut.exe").c_str());
        VersionInfo_RequiresAdministrator((dir_ / "cut.exe").c_str());
    }
    EXPECT_TRUE(VersionInfo_Load(dir_.Path().c_str()).empty());
    EXPECT_FALSE(VersionInfo_RequiresAdministrator(xjqtest::ToolPath("coredriver").c_str()));
}

// The coredriver carries its own ".version.json"; its data store is added here by objcopy.
TEST_F(ExecutableTest, CoredriverExpandsItsOwnValues) {
    const fs::path driver = dir_ / "coredriver";
    // Works on a copy, so objcopy leaves the built tool unchanged.
    fs::copy_file(xjqtest::ToolPath("coredriver"), driver);
    xjqtest::WriteText(dir_ / "store", "XJQDATASTOREdriver data");
    // Fatal on failure, since the expected output needs the added section.
    ASSERT_EQ(
        std::system(("objcopy --add-section .datastore=" + (dir_ / "store").string() + " " + driver.string()).c_str()),
        0);
    // Points the home and XDG folders into the temporary folder, so that lookups through these
    // variables do not reach the user's own files.
    const std::string env = "HOME=" + dir_.Path().string() + " XDG_DATA_HOME=" + (dir_ / "data").string() +
                            " XDG_CONFIG_HOME=" + (dir_ / "config").string() +
                            " XDG_CACHE_HOME=" + (dir_ / "cache").string() +
                            " XDG_STATE_HOME=" + (dir_ / "state").string() + " ";
    // The doubled backslash leaves \n for the shell's printf to turn into a line break. The text
    // is its format string in single quotes, so the path must hold neither a percent sign nor a
    // single quote. The first two macros name no file and so read the driver's own values.
    const std::string input = "{productVersion}|{companyName}\\n{dataStore:" + driver.string() + "}\\n";
    // The variables stand after the pipe, so they apply to the driver and not to printf.
    std::string out = xjqtest::CommandOutput("printf '" + input + "' | " + env + driver.string() + " --expand");
    EXPECT_EQ(out, "1.2.3|Driverco\ndriver data\n");
}

} // namespace
