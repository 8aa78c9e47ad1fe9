// The data store: block parsing from a table of built blocks, and the region of each file kind that holds one: an
// ELF section added by objcopy, a PE certificate table, and the place a disk image's trailer names.
#include "crypto/datastore.h"

#include "crypto/auth.h"
#include "crypto/crc.h"
#include "crypto/pefile.h"
#include "crypto/versioninfo.h"
#include "support/signedfiles.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// Writes the low count bytes of value, highest first: 5000 in four bytes becomes 00 00 13 88.
void PutBig(std::string &out, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; i--)
        out.push_back(static_cast<char>((value >> (i * 8)) & 0xFF));
}

// Describes one block for BuildBlock, including the ways it can be made inconsistent. The defaults
// give a consistent block whose length field matches its payload.
struct Block {
    char version;
    // Goes into the header as it is and also sets the size of the area after it, in units of 1024
    // bytes.
    uint16_t capacityKiB;
    std::string payload;
    uint32_t uncompressed = 0; // version 3 only
    // A negative value writes the payload's real size. The over-capacity row claims 5000 bytes for
    // a one-byte payload, more than the 4096 that 4 KiB can hold.
    int32_t lengthOverride = -1;
    bool breakFiller = false;

    // A constructor, not an aggregate: g++ 12 at -O3 reads the table of aggregates below as using unset strings.
    Block(char v, uint16_t kib, std::string bytes, uint32_t size = 0, int32_t length = -1, bool broken = false)
        : version(v), capacityKiB(kib), payload(std::move(bytes)), uncompressed(size), lengthOverride(length),
          breakFiller(broken) {}
};

// The layout is a 5-byte marker, the version character, 2 bytes of capacity, 4 of length, 4 of
// uncompressed size for version 3 only, 4 of CRC, then the area. The area therefore starts at byte
// 16, or at byte 20 in version 3.
std::string BuildBlock(const Block &b) {
    std::string block = "XJQDS";
    block.push_back(b.version);
    PutBig(block, b.capacityKiB, 2);
    PutBig(block,
           b.lengthOverride >= 0 ? static_cast<uint32_t>(b.lengthOverride) : static_cast<uint32_t>(b.payload.size()),
           4);
    if (b.version == '3')
        PutBig(block, b.uncompressed, 4);
    // The area has its full capacity whatever the payload's size, with 0x5A as filler. The payload
    // must fit, since a longer one would make the area larger than the header says.
    std::string area(size_t{b.capacityKiB} * 1024, '\x5A');
    area.replace(0, b.payload.size(), b.payload);
    // The CRC runs over header, CRC field and area in file order. Its own field counts as four
    // zero bytes, because the value is not known until the sum is done.
    uint32_t crc = CRC_Compute(0, block.data(), block.size());
    crc = CRC_Compute(crc, "\0\0\0\0", 4);
    crc = CRC_Compute(crc, area.data(), area.size());
    PutBig(block, crc, 4);
    // The flip comes after the CRC is computed and hits the last filler byte, so the payload is
    // intact and only the checksum can reveal the change.
    if (b.breakFiller)
        area.back() ^= 1;
    return block + area;
}

// A windowBits of 15 yields a zlib wrapper, and 31, which is 15 + 16, a gzip one. The spare 128
// bytes let a single deflate call finish even when a short text grows, and total_out then trims
// the result.
std::string Compress(const std::string &text, int windowBits) {
    z_stream stream = {};
    deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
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

// An empty string stands for a refused block as well as for an empty payload; the log text in the
// table tells some of these cases apart.
std::string Parse(const std::string &block) {
    std::vector<uint8_t> bytes = DataStore_Parse(reinterpret_cast<const uint8_t *>(block.data()), block.size());
    return std::string(bytes.begin(), bytes.end());
}

TEST(DataStoreTest, ParsesBlocks) {
    const std::string text = "eyJhbGciOiJub25lIn0.payload.";
    struct Row {
        const char *what;
        Block block;
        // For version 3 the result has the declared uncompressed size, not the inflated length.
        // The row that declares 1024 bytes therefore expects its text followed by zero bytes.
        std::string expected;
        // Null means that the row makes no claim about the log, not that the log must be empty.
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
        // The uncompressed size is allocated before inflating: no more than the block holds.
        {"version 3 as large as the block",
         {'3', 1, Compress(text, 15), 1024},
         text + std::string(1024 - text.size(), '\0'),
         nullptr},
        {"version 3 larger than the block",
         {'3', 1, Compress(text, 15), 1025},
         "",
         "Data store size greater than allowed (1025 > 1)"},
        {"version 3 of 4 GiB", {'3', 1, Compress(text, 15), 0xFFFFFFFF}, "", "Data store size greater than allowed"},
        {"reserved empty block", {'3', 1, "", 0}, "", nullptr},
    };
    for (Row &row : rows) {
        std::string block = BuildBlock(row.block);
        // This block has a 20-byte header and a 1024-byte area, 1044 bytes in all, so the
        // replacement starts at 1044 - 1024 - 4 = 16, the CRC field.
        if (std::string_view(row.what) == "reserved empty block")
            block.replace(block.size() - 1024 - 4, 4, 4, '\0'); // CRC field 0, as an unfilled executable has it
        std::string parsed;
        // The parse runs inside the capture, so the result and the messages checked below come
        // from the same call.
        std::string log = xjqtest::ConsoleLog([&] { parsed = Parse(block); });
        EXPECT_EQ(parsed, row.expected) << row.what;
        if (row.logged != nullptr) {
            EXPECT_NE(log.find(row.logged), std::string::npos) << row.what << ": " << log;
        }
        // Any cut of the block is refused without reading past it.
        EXPECT_EQ(Parse(block.substr(0, block.size() - 1)), "") << row.what;
    }
}

class DataStoreFileTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so file names need to be unique only
    // within one test.
    xjqtest::TempFolder dir_{"datastore"};

    // A copy of a real executable with the sections added by objcopy; its path.
    std::string Executable(const std::string &name, const std::vector<std::pair<std::string, std::string>> &sections) {
        return xjqtest::CopyWithSections(dir_.Path(), name, sections).string();
    }
    // Returns the path as a string so that table rows can create their file and name it in one
    // expression.
    std::string Write(const std::string &name, const std::string &bytes) {
        xjqtest::WriteText(dir_ / name, bytes);
        return (dir_ / name).string();
    }
    static std::string Read(const std::string &path) {
        std::vector<uint8_t> bytes = DataStore_Read(path.c_str());
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(DataStoreFileTest, ReadsTheElfSection) {
    const std::string block = BuildBlock({'2', 1, "block payload"});
    // The rows fix the search rules: a marker may follow other bytes, and legacy text is taken
    // even when a complete block stands before it. Legacy text runs to a NUL, to the end of the
    // section or to 4096 bytes, whichever comes first.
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
        // The counter gives each row its own executable, prog0 to prog4.
        std::string path = Executable("prog" + std::to_string(n++), {{".datastore", row.section}});
        std::vector<uint8_t> bytes = DataStore_Read(path.c_str());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.expected) << row.what;
    }
    // An executable without the section, a folder and a missing file all give an empty result
    // rather than an error.
    EXPECT_TRUE(DataStore_Read("/bin/true").empty());
    EXPECT_TRUE(DataStore_Read(dir_.Path().c_str()).empty());
    EXPECT_TRUE(DataStore_Read((dir_ / "missing").c_str()).empty());
    std::string legacy = Executable("legacy", {{".datastore", "XJQDATASTOREabc"}});
    // The three bytes of "abc" fill exactly four base64 characters, so no padding appears.
    EXPECT_EQ(Platform_ReadDataStoreBase64(legacy.c_str()), "YWJj");
}

// A disk image: its data, then the region, then the 512-byte "koly" trailer naming the region's offset and size.
std::string DiskImage(const std::string &regionBytes, uint64_t offsetOverride = 0, uint64_t sizeOverride = 0) {
    std::string image = "image data " + std::string(100, '\x01');
    // An override of 0 means the true value. The offset has to be taken before the region is
    // appended: 11 + 100 bytes of data put it at 111.
    const uint64_t offset = offsetOverride != 0 ? offsetOverride : image.size();
    const uint64_t size = sizeOverride != 0 ? sizeOverride : regionBytes.size();
    image += regionBytes;
    std::string trailer(512, '\0');
    trailer.replace(0, 4, "koly");
    // Both fields are 8 bytes wide, highest byte first, at 296 and 304 in the trailer. An offset
    // of 111 leaves seven zero bytes and then 0x6F at 303.
    for (int i = 0; i < 8; i++) {
        trailer[296 + i] = static_cast<char>((offset >> (56 - 8 * i)) & 0xFF);
        trailer[304 + i] = static_cast<char>((size >> (56 - 8 * i)) & 0xFF);
    }
    return image + trailer;
}

TEST_F(DataStoreFileTest, FindsTheBlockInEachKindOfFile) {
    // An uncompressed size of 0 marks a version 3 payload that is stored as it is, so no deflate
    // stream is needed here.
    const std::string block = BuildBlock({'3', 2, "signed document"});
    // The explicit length keeps the NUL bytes, at which a plain string literal would be cut. The
    // 24 zeros added next fill the 32 bytes of a 64-bit Mach-O header.
    std::string machO("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8);
    machO.append(24, '\0');
    // The last two rows hold an intact block and still expect nothing: a block counts only where
    // the file's format points to it. The two bad disk images each spoil one trailer field and
    // leave the other correct.
    struct Row {
        const char *what;
        std::string path;
        std::string expected;
    } rows[] = {
        {"ELF section", Executable("prog", {{".datastore", "pad" + block}}), "signed document"},
        {"disk image", Write("image.dmg", DiskImage("pad" + block)), "signed document"},
        {"disk image, legacy text", Write("legacy.dmg", DiskImage("XJQDATASTOREtext")), "text"},
        {"disk image, region past the end", Write("past.dmg", DiskImage(block, 1u << 30)), ""},
        {"disk image, region larger than the file", Write("large.dmg", DiskImage(block, 0, 0xFFFFFFF0u)), ""},
        {"Mach-O executable", Write("macho", machO + block), ""},
        {"plain file", Write("plain", block), ""},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Read(row.path), row.expected) << row.what;
}

// Overwrites four bytes that must already exist, lowest byte first as PE files store them, unlike
// the big-endian fields of the block.
void PutLe32(std::string &bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads from the highest byte down. The cast to uint8_t stops bytes of 0x80 and above from being
// sign-extended into the upper bits.
uint32_t GetLe32(const std::string &bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--)
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// The image with one more WIN_CERTIFICATE entry holding `content` at the end of its certificate table (a new table
// at the end of the file when it has none), the table's directory entry grown to match.
std::string AddCertificateEntry(std::string image, const std::string &content) {
    // The DOS header stores the offset of the PE signature at 0x3C. The optional header follows 24
    // bytes later, after the 4-byte signature and the 20-byte file header, and its magic 0x020B
    // marks PE32+.
    const uint32_t nt = GetLe32(image, 0x3C);
    const bool plus = static_cast<uint8_t>(image[nt + 24]) == 0x0B && static_cast<uint8_t>(image[nt + 25]) == 0x02;
    // The certificate table is the fifth data directory, 32 bytes into the list. The list starts
    // 112 bytes into a PE32+ optional header and 96 into a PE32 one: 24 + 112 + 32 = 168 and 24 +
    // 96 + 32 = 152.
    const size_t directory = nt + (plus ? 168 : 152);
    uint32_t tableOffset = GetLe32(image, directory);
    uint32_t tableSize = GetLe32(image, directory + 4);
    // Without a table, the file is padded to a multiple of 8 and the new table starts at its end,
    // so the check below holds with a size of 0.
    if (tableSize == 0) {
        image.resize((image.size() + 7) & ~size_t{7}, '\0');
        tableOffset = static_cast<uint32_t>(image.size());
    }
    EXPECT_EQ(tableOffset + tableSize, image.size()); // the table ends the file
    image.resize(tableOffset + ((tableSize + 7) & ~uint32_t{7}), '\0');
    std::string entry(8, '\0');
    // The entry's length counts its 8-byte header and the content but not the padding. Content of
    // 11 bytes gives a length of 19, while the entry takes up 24 bytes in the file.
    PutLe32(entry, 0, static_cast<uint32_t>(8 + content.size()));
    entry[4] = 0x00, entry[5] = 0x02, entry[6] = 0x02; // revision 2.0, PKCS#7 signed data
    entry += content;
    entry.resize((entry.size() + 7) & ~size_t{7}, '\0');
    image += entry;
    PutLe32(image, directory, tableOffset);
    // The directory size is worked out last, from the finished image, so it covers the old
    // entries, the new one and the padding of both.
    PutLe32(image, directory + 4, static_cast<uint32_t>(image.size() - tableOffset));
    return image;
}

// The block placed in a PE image's certificate table: beside the Authenticode signature it leaves the signature
// valid, since the table is no part of the signed image.
TEST_F(DataStoreFileTest, FindsTheBlockInAPeCertificateTable) {
    xjqtest::UseTestRoot();
    const std::string block = BuildBlock({'2', 1, "pe document"});
    const std::string tiny32 = xjqtest::ReadText(xjqtest::PeFixturePath("tiny32.exe"));
    ASSERT_EQ(xjqtest::SignPe(xjqtest::PeFixturePath("tiny64.exe"), dir_ / "signed.exe"), 0);
    const std::string signedImage = xjqtest::ReadText(dir_ / "signed.exe");
    // A valid table is built first and then only its directory size is spoiled, so the refusal is
    // due to the size and not to the block.
    std::string outside = AddCertificateEntry(tiny32, block);
    PutLe32(outside, GetLe32(outside, 0x3C) + 152 + 4, 0x7FFFFFF0); // a table size beyond the file
    struct Row {
        const char *what;
        std::string image;
        std::string expected;
    } rows[] = {
        {"unsigned image", AddCertificateEntry(tiny32, "pad" + block), "pe document"},
        {"beside the signature", AddCertificateEntry(signedImage, block), "pe document"},
        {"legacy text", AddCertificateEntry(tiny32, "XJQDATASTOREpe text"), "pe text"},
        {"signature only", signedImage, ""},
        {"no table", tiny32, ""},
        {"table past the file's end", outside, ""},
    };
    // One certificate store serves all rows and is released after the loop.
    CertStoreInterface *platform = Auth_GetCertStore("platform");
    for (const Row &row : rows) {
        const std::string path = Write("image.exe", row.image);
        EXPECT_EQ(Read(path), row.expected) << row.what;
        // Only this row has a signature to check. The Authenticode digest leaves out the table's
        // directory entry as well as the table, so rewriting that entry does not disturb it
        // either.
        if (std::string_view(row.what) == "beside the signature") {
            EXPECT_TRUE(PeFile_VerifySignature(platform, path.c_str()));
        }
    }
    Auth_ReleaseCertStore(platform);
}

} // namespace
