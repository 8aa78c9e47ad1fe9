// The ELF section look-up: both classes and byte orders from small hand-built files, names without regard to case,
// tables out of bounds, and a section added by objcopy to a real executable; signatures appended by elfsign.
#include "crypto/elffile.h"

#include "crypto/certstorei.h"
#include "crypto/x509.h"
#include "support/cryptofixtures.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Overwrites `count` bytes from `at` on and never grows the string, so the caller must have
// reserved the room. The value 64 as two bytes becomes 40 00 in little-endian order and 00 40 in
// big-endian order.
void Put(std::string &out, size_t at, uint64_t value, int count, bool bigEndian) {
    for (int i = 0; i < count; i++) {
        int shift = bigEndian ? (count - 1 - i) * 8 : i * 8;
        out[at + i] = static_cast<char>((value >> shift) & 0xFF);
    }
}

// One section to build, by name and raw content; BuildElf gives it no type, flags or alignment.
struct Section {
    std::string name;
    std::string data;
};

// A minimal ELF file: header, a null section, the name table, then the given sections. `namesIndex` overrides
// e_shstrndx when not negative.
std::string BuildElf(bool is64, bool bigEndian, const std::vector<Section> &sections, int namesIndex = -1) {
    const size_t headerSize = is64 ? 64 : 52;
    const size_t recordSize = is64 ? 64 : 40;
    // Offset 0 holds the empty name, which the null section uses. ".shstrtab" starts at 1 and
    // takes 10 bytes with its terminator, so the first given section's name starts at 11.
    std::string names(1, '\0');
    std::vector<uint32_t> nameOffsets;
    names += ".shstrtab";
    names.push_back('\0');
    for (const Section &s : sections) {
        nameOffsets.push_back(static_cast<uint32_t>(names.size()));
        names += s.name;
        names.push_back('\0');
    }
    std::string file(headerSize, '\0');
    file.replace(0, 4,
                 "\x7F"
                 "ELF");
    file[4] = is64 ? 2 : 1;
    file[5] = bigEndian ? 2 : 1;
    file[6] = 1;
    // The names follow the header, then come the data and, at the end, the section table. A 64-bit
    // file with ".datastore" holding "abc" has its names at 64, the data at 86, the table at 89
    // and its end at 281.
    const size_t namesOffset = file.size();
    file += names;
    std::vector<size_t> dataOffsets;
    for (const Section &s : sections) {
        dataOffsets.push_back(file.size());
        file += s.data;
    }
    const size_t tableOffset = file.size();
    // The two extra records are the null section at index 0 and the name table at index 1, so
    // given section i lands in record i + 2.
    const size_t count = sections.size() + 2;
    file.append(count * recordSize, '\0');
    // Fills in the name, file offset and size of one record. The other fields stay zero, the type
    // among them, so the look-up has to work from the name alone. Offset and size are 8 bytes wide
    // at 24 and 32 in a 64-bit record, 4 bytes wide at 16 and 20 in a 32-bit one.
    auto record = [&](size_t index, uint32_t name, uint64_t offset, uint64_t size) {
        size_t at = tableOffset + index * recordSize;
        Put(file, at, name, 4, bigEndian);
        Put(file, at + (is64 ? 24 : 16), offset, is64 ? 8 : 4, bigEndian);
        Put(file, at + (is64 ? 32 : 20), size, is64 ? 8 : 4, bigEndian);
    };
    record(1, 1, namesOffset, names.size());
    for (size_t i = 0; i < sections.size(); i++)
        record(i + 2, nameOffsets[i], dataOffsets[i], sections[i].data.size());
    const uint16_t index = namesIndex >= 0 ? static_cast<uint16_t>(namesIndex) : 1;
    // The header fields wait until here because the table's position is known only after names and
    // data are laid out. In both classes they are the table's offset, the record size, the record
    // count and the name table's index.
    if (is64) {
        Put(file, 40, tableOffset, 8, bigEndian);
        Put(file, 58, recordSize, 2, bigEndian);
        Put(file, 60, count, 2, bigEndian);
        Put(file, 62, index, 2, bigEndian);
    } else {
        Put(file, 32, tableOffset, 4, bigEndian);
        Put(file, 46, recordSize, 2, bigEndian);
        Put(file, 48, count, 2, bigEndian);
        Put(file, 50, index, 2, bigEndian);
    }
    return file;
}

class ElfFileTest : public ::testing::Test {
protected:
    xjqtest::TempFolder dir_{"elffile"};

    // Writing the same name again replaces the file, which the row loops below rely on.
    std::string Write(const std::string &name, const std::string &bytes) {
        xjqtest::WriteText(dir_ / name, bytes);
        return (dir_ / name).string();
    }

    // Finds the data store of the file; the section's content or "<none>".
    static std::string DataStoreOf(const std::string &path) {
        File *file = File_Create();
        std::string content = "<none>";
        if (File_Open(file, path.c_str(), FileMode_Read | FileMode_ShareRead)) {
            uint64_t offset = 0;
            uint64_t size = 0;
            // The look-up only reports a position, and the bytes are then read through the path.
            // Comparing the content therefore checks offset and size together: an offset one too
            // high would return shifted text.
            if (ElfFile_FindDataStore(file, &offset, &size)) {
                std::string bytes = xjqtest::ReadText(path);
                content = bytes.substr(offset, size);
            } else {
                // A failed look-up must not leave half a result behind: both outputs still have to
                // be zero.
                EXPECT_EQ(offset, 0u);
                EXPECT_EQ(size, 0u);
            }
        }
        // Needed on both paths, since the handle is created before the open is tried.
        File_Release(&file);
        return content;
    }
};

// Each row puts ".text" first, so a match has to come from a later record than the first given
// section. ".datastores" and ".data" are a longer and a shorter neighbour of the wanted name and
// show that whole names are compared.
TEST_F(ElfFileTest, FindsSectionsInBothClassesAndByteOrders) {
    struct Row {
        bool is64;
        bool bigEndian;
        const char *name;
        const char *expected;
    } rows[] = {
        {true, false, ".datastore", "store64le"},  {false, false, ".datastore", "store32le"},
        {false, true, ".datastore", "store32be"},  {true, true, ".datastore", "store64be"},
        {true, false, ".DataStore", "other-case"}, // names agree without regard to case
        {true, false, ".datastores", "<none>"},    {true, false, ".data", "<none>"},
    };
    for (const Row &row : rows) {
        std::string path =
            Write("f.elf", BuildElf(row.is64, row.bigEndian, {{".text", "xx"}, {row.name, row.expected}}));
        EXPECT_TRUE(ElfFile_IsElf(path.c_str()));
        EXPECT_EQ(DataStoreOf(path), row.expected) << row.name << " " << row.is64 << row.bigEndian;
    }
}

TEST_F(ElfFileTest, BrokenFilesFindNothing) {
    std::string good = BuildElf(true, false, {{".datastore", "abc"}});
    // Cuts 10 bytes off the last record, the one for ".datastore". Its name, offset and size lie
    // in the first 40 of its 64 bytes and survive, so the refusal has to come from the table
    // reaching past the end of the file.
    std::string truncated = good.substr(0, good.size() - 10);
    std::string badClass = good;
    // Byte 4 of the header is the class, 1 for 32-bit and 2 for 64-bit; with 3 neither record
    // layout applies.
    badClass[4] = 3;
    // The patched field is found from the end of the file: 281 bytes less three records of 64 is
    // the table at 89, plus 64 for record 1 and 32 for its size field gives 185.
    std::string hugeNames = good;
    // The name table's size beyond the file: refused before allocation.
    Put(hugeNames, good.size() - 3 * 64 + 64 + 32, uint64_t{1} << 40, 8, false);
    const std::pair<const char *, std::string> cases[] = {
        {"names index past the table", BuildElf(true, false, {{".datastore", "abc"}}, 9)},
        {"truncated", truncated},
        {"class 3", badClass},
        {"huge name table", hugeNames},
        {"empty section", BuildElf(true, false, {{".datastore", ""}})},
    };
    for (const auto &[what, bytes] : cases)
        EXPECT_EQ(DataStoreOf(Write("bad.elf", bytes)), "<none>") << what;
    // A file without the ELF magic, a folder and a path that does not exist are plain "no"
    // answers, not errors that stop the program.
    EXPECT_FALSE(ElfFile_IsElf(Write("text", "plain text file").c_str()));
    EXPECT_FALSE(ElfFile_IsElf(dir_.Path().c_str()));
    EXPECT_FALSE(ElfFile_IsElf((dir_ / "missing").c_str()));
}

TEST_F(ElfFileTest, ReadsASectionAddedByObjcopy) {
    const fs::path copy = dir_ / "prog";
    // Works on a copy because objcopy rewrites its input in place when no output is named.
    fs::copy_file("/bin/true", copy);
    xjqtest::WriteText(dir_ / "skin", "skin bytes");
    ASSERT_EQ(
        std::system(("objcopy --add-section .skinstore=" + (dir_ / "skin").string() + " " + copy.string()).c_str()), 0);
    std::string content;
    // The section holds 10 bytes, so a limit of 100 admits it and the limit of 5 below refuses it;
    // content over the limit is not cut to fit.
    EXPECT_TRUE(ElfFile_ReadSection(copy.c_str(), ".skinstore", 100, &content));
    EXPECT_EQ(content, "skin bytes");
    EXPECT_FALSE(ElfFile_ReadSection(copy.c_str(), ".skinstore", 5, &content)); // over the caller's limit
    EXPECT_FALSE(ElfFile_ReadSection(copy.c_str(), ".datastore", 100, &content));

    // The same section through an open File: this look-up has a fixed section name and returns the
    // position instead of the bytes.
    File *file = File_Create();
    ASSERT_TRUE(File_Open(file, copy.c_str(), FileMode_Read | FileMode_ShareRead));
    uint64_t offset = 0;
    uint64_t size = 0;
    EXPECT_TRUE(ElfFile_FindSkinStore(file, &offset, &size));
    EXPECT_EQ(size, 10u);
    File_Release(&file);
}

} // namespace

// Signatures appended by tools/elfsign, checked against a store that trusts the test PKI's root by name.
class ElfSignatureTest : public ::testing::Test {
protected:
    xjqtest::TempFolder dir_{"elfsig"};
    CertStoreInterface store_;

    void SetUp() override {
        xjqtest::InitTestRootStore(&store_);
        // The intermediate comes first and the root after it; together they are what elfsign is
        // given besides the leaf certificate.
        xjqtest::WriteText(dir_ / "chain.pem", xjqtest::ReadText(xjqtest::X509FixturePath("inter.pem")) +
                                                   xjqtest::ReadText(xjqtest::X509FixturePath("root.pem")));
    }

    // A copy of /bin/true with a reserved ".datastore" of 64 zero bytes.
    fs::path Program(const std::string &name) {
        const fs::path copy = dir_ / name;
        // Without an overwrite option copy_file throws when the target exists, so a test may use
        // each name only once.
        fs::copy_file("/bin/true", copy);
        // The room has to exist before signing. The signature leaves out this section's bytes
        // only, and adding or growing the section later would change bytes that are signed.
        xjqtest::WriteText(dir_ / "reserved", std::string(64, '\0'));
        EXPECT_EQ(
            std::system(
                ("objcopy --add-section .datastore=" + (dir_ / "reserved").string() + " " + copy.string()).c_str()),
            0);
        return copy;
    }

    // Returns the raw status of std::system, where 0 means success. `signer` names both the
    // certificate and the key fixture. The shell splits the command at spaces, so the paths must
    // not contain any.
    int Sign(const fs::path &file, const std::string &signer, const std::string &chain) {
        std::string command = xjqtest::ToolPath("elfsign").string() + " --certfile " + chain + " " +
                              xjqtest::X509FixturePath(signer + ".pem") + " " +
                              xjqtest::X509FixturePath(signer + ".key") + " " + file.string() + " 2>/dev/null";
        return std::system(command.c_str());
    }

    // Opening for reading and writing keeps the rest of the file, while output alone would
    // truncate it. The stream closes on return, so the next reader sees the new bytes.
    static void Patch(const fs::path &file, uint64_t offset, const std::string &bytes) {
        std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp((std::streamoff)offset);
        io.write(bytes.data(), (std::streamsize)bytes.size());
    }
};

// The order of the steps matters: the comparisons with openssl and sign-file come before the
// patches, because `whole` and `signatureStart` describe the file as elfsign left it.
TEST_F(ElfSignatureTest, SignedProgramVerifiesAndKeepsItsSignatureAcrossADataStoreWrite) {
    const fs::path program = Program("prog");
    EXPECT_FALSE(ElfFile_HasSignature(program.c_str()));
    EXPECT_FALSE(ElfFile_VerifySignature(&store_, program.c_str())); // unsigned
    ASSERT_EQ(Sign(program, "leaf", (dir_ / "chain.pem").string()), 0);
    EXPECT_TRUE(ElfFile_HasSignature(program.c_str()));
    EXPECT_TRUE(ElfFile_VerifySignature(&store_, program.c_str()));
    EXPECT_NE(Sign(program, "leaf", (dir_ / "chain.pem").string()), 0); // signed once only

    // The appended signature is the openssl CMS over the signed content, followed by the kernel's trailer.
    std::string signedContent;
    ASSERT_TRUE(ElfFile_ReadSignedContent(program.c_str(), &signedContent));
    std::string whole = xjqtest::ReadText(program);
    const std::string marker = ELFFILE_SIGNATURE_MARKER;
    // Guards the subtractions below, which are unsigned and would wrap on a shorter file. Read
    // backwards, the file holds the marker, a 12-byte trailer, the CMS and then the program.
    ASSERT_GT(whole.size(), signedContent.size() + 12 + marker.size());
    EXPECT_EQ(whole.substr(whole.size() - marker.size()), marker);
    const std::string trailer = whole.substr(whole.size() - marker.size() - 12, 12);
    // The explicit length of 8 is needed because the literal contains zero bytes and would
    // otherwise end at the first one.
    EXPECT_EQ(trailer.substr(0, 8), std::string("\0\0\x02\0\0\0\0\0", 8));
    xjqtest::WriteText(dir_ / "content", signedContent);
    // The last four trailer bytes are the CMS length, most significant first: 00 00 05 DC is 1500.
    // The casts to uint8_t keep a byte such as DC from being sign-extended where char is signed.
    const size_t length = ((size_t)(uint8_t)trailer[8] << 24) | ((size_t)(uint8_t)trailer[9] << 16) |
                          ((size_t)(uint8_t)trailer[10] << 8) | (uint8_t)trailer[11];
    const size_t signatureStart = whole.size() - marker.size() - 12 - length;
    EXPECT_EQ(signedContent.size(), signatureStart - 64); // all but the reserved data store
    xjqtest::WriteText(dir_ / "sig", whole.substr(signatureStart, length));
    // The CMS does not carry the signed bytes, so -content supplies them, and -binary keeps
    // openssl from translating line ends in them. Success shows that a second implementation
    // agrees on exactly which bytes are signed.
    EXPECT_EQ(std::system(("openssl cms -verify -binary -inform DER -in " + (dir_ / "sig").string() + " -content " +
                           (dir_ / "content").string() + " -CAfile " + xjqtest::X509FixturePath("root.pem") +
                           " -purpose any -out /dev/null 2>/dev/null")
                              .c_str()),
              0);

    // The kernel's own sign-file, given the same CMS, appends it identically.
    const fs::path kernelSigned = dir_ / "kernel";
    fs::copy_file(program, kernelSigned);
    // Cuts off signature, trailer and marker. With -s sign-file takes a finished signature instead
    // of a key, so both files carry the same CMS and only the framing around it is compared.
    fs::resize_file(kernelSigned, signatureStart);
    ASSERT_EQ(std::system(("/usr/lib/linux-kbuild-6.1/scripts/sign-file -s " + (dir_ / "sig").string() + " sha256 " +
                           xjqtest::X509FixturePath("leaf.pem") + " " + kernelSigned.string())
                              .c_str()),
              0);
    // Compared as a bool so that a failure does not print two whole programs.
    EXPECT_TRUE(xjqtest::ReadText(kernelSigned) == whole);

    // A data store written in place after signing keeps the signature valid.
    File *file = File_Create();
    ASSERT_TRUE(File_Open(file, program.c_str(), FileMode_Read | FileMode_ShareRead));
    uint64_t offset = 0;
    uint64_t size = 0;
    ASSERT_TRUE(ElfFile_FindDataStore(file, &offset, &size));
    File_Release(&file);
    // The text is 34 bytes long and fits the 64 reserved ones, so it stays inside the range the
    // signature leaves out.
    Patch(program, offset, "a data store written after signing");
    EXPECT_TRUE(ElfFile_VerifySignature(&store_, program.c_str()));

    // Any other byte changed breaks it.
    Patch(program, offset + size + 1, "\x5a");
    EXPECT_FALSE(ElfFile_VerifySignature(&store_, program.c_str()));
}

TEST_F(ElfSignatureTest, UntrustedOrDamagedSignaturesFail) {
    const fs::path untrusted = Program("untrusted");
    // Signing succeeds because it does not consult store_. ElfFile_HasSignature then reports mere
    // presence, while ElfFile_VerifySignature also wants a chain the store trusts.
    ASSERT_EQ(Sign(untrusted, "otherleaf", xjqtest::X509FixturePath("other.pem")), 0);
    EXPECT_TRUE(ElfFile_HasSignature(untrusted.c_str()));
    EXPECT_FALSE(ElfFile_VerifySignature(&store_, untrusted.c_str()));

    const fs::path program = Program("prog");
    ASSERT_EQ(Sign(program, "leaf", (dir_ / "chain.pem").string()), 0);
    const std::string whole = xjqtest::ReadText(program);
    // The distance from the end of the file to the start of the trailer. In the rows below,
    // whole.size() - tail + 2 is the trailer's signature type, + 8 its length field, and - 40
    // falls inside the CMS.
    const size_t tail = strlen(ELFFILE_SIGNATURE_MARKER) + 12;
    struct Row {
        const char *what;
        uint64_t offset;
        std::string bytes;
    } rows[] = {
        {"header byte", 20, "\x7f"},
        {"signature byte", whole.size() - tail - 40, "\x01\x02"},
        {"length past the file", whole.size() - tail + 8, "\x7f\xff\xff\xff"},
        {"zero length", whole.size() - tail + 8, std::string(4, '\0')},
        {"not PKCS#7", whole.size() - tail + 2, "\x01"},
        {"marker", whole.size() - 2, "?"},
    };
    for (const Row &row : rows) {
        const fs::path copy = dir_ / "damaged";
        // Each row starts again from the intact signed program, so a refusal comes from that row's
        // damage alone.
        fs::remove(copy);
        xjqtest::WriteText(copy, whole);
        Patch(copy, row.offset, row.bytes);
        EXPECT_FALSE(ElfFile_VerifySignature(&store_, copy.c_str())) << row.what;
    }
    EXPECT_FALSE(ElfFile_VerifySignature(&store_, (dir_ / "missing").c_str()));
}
