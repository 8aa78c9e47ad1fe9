// Mach-O code signatures, installer packages and disk images made by tools/genmacfixtures.py with openssl and the
// test PKI (tests/data/macho/; one Mach-O object compiled by clang for macOS among them), and bundles whose Info.plist
// python3 writes: what verifies, what must fail and why, and that damaged or cut files give false without a crash.
#include "crypto/machofile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "crypto/certstorei.h"
#include "crypto/datastore.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "support/cryptofixtures.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

using xjqtest::NameStore;

// Googletest builds a new object of this class for each test, so the folder, the trust store and
// the copy counter start fresh, while the offsets map is static and shared by the tests.
class MachOFileTest : public ::testing::Test {
protected:
    // The places offsets.txt names, read once for the program; each test writes changed copies into its own folder.
    static void SetUpTestSuite() {
        // Each entry is three words, fixture, name and a decimal number, stored under
        // "fixture.name". Reading stops at the first entry that doesn't parse, and a file that
        // can't be opened leaves the map empty, which the assertion below turns into a failure of
        // the suite.
        std::ifstream in(Fixture("offsets.txt"));
        std::string fixture, name;
        uint64_t value = 0;
        while (in >> fixture >> name >> value)
            offsets_[fixture + "." + name] = value;
        ASSERT_FALSE(offsets_.empty());
    }

    static std::string Fixture(const std::string &name) {
        return (fs::path(XJQ_TEST_DATA_DIR) / "macho" / name).string();
    }
    // A missing key records a failure but doesn't stop the test: operator[] then adds the key with
    // 0, and the caller goes on with offset 0.
    static uint64_t Offset(const std::string &key) {
        EXPECT_EQ(offsets_.count(key), 1u) << key;
        return offsets_[key];
    }
    static std::string Bytes(const std::string &name) { return xjqtest::ReadText(Fixture(name)); }

    // A copy of the fixture with the bytes changed by `change`, in this test's folder.
    std::string Changed(const std::string &name, const std::function<void(std::string &)> &change) {
        // The change works on a copy in memory, so the fixture on disk stays as it was for the
        // other tests.
        std::string bytes = Bytes(name);
        change(bytes);
        // The counter keeps several copies of one fixture apart within a test: the first is
        // macho-sha256.changed0, the next macho-sha256.changed1.
        const std::string path = (folder / (name + ".changed" + std::to_string(copies++))).string();
        xjqtest::WriteText(path, bytes);
        return path;
    }
    // XOR with a non-zero value changes the byte whatever it was, so the copy is sure to differ
    // from the fixture; writing a fixed value could leave it the same. The offset must lie inside
    // the file, as nothing checks it here.
    std::string Flipped(const std::string &name, uint64_t at) {
        return Changed(name, [at](std::string &bytes) { bytes[at] = static_cast<char>(bytes[at] ^ 0x5A); });
    }

    xjqtest::TempFolder folder{"macho"};
    // Trust comes from this one root name. Tests that need the other root trusted build a second
    // store, which leaves this one unchanged.
    NameStore store{{"Example Test Root"}};
    int copies = 0;

    static std::map<std::string, uint64_t> offsets_;
};

// The static member needs this definition outside the class. It has to be static because
// SetUpTestSuite fills it before the first test object exists.
std::map<std::string, uint64_t> MachOFileTest::offsets_;

// The big-endian u32 at the offset of the bytes.
uint32_t Big32At(const std::string &bytes, uint64_t at) {
    // Each step shifts the earlier bytes up by eight bits, so 00 00 01 2C gives 0x12C, or 300. The
    // cast to uint8_t matters: a plain char of 0x80 or more may be negative, and its sign bits
    // would overwrite the higher bytes. Four bytes must be there from the offset on.
    uint32_t value = 0;
    for (int i = 0; i < 4; i++)
        value = value << 8 | (uint8_t)bytes[at + i];
    return value;
}

// The header MachOFile_ReadHeader gives for the file, with the slice it came from.
struct HeaderRead {
    uint32_t kind = MACHO_KIND_NONE;
    uint64_t slice = 0;
    MachOHeader header = {};
};
// Opening is checked with EXPECT because the ASSERT macros return without a value and can't be
// used in a function that returns one. The file is released before the result goes back, so the
// caller holds plain values and no open file.
HeaderRead ReadHeaderOf(const std::string &path) {
    HeaderRead read;
    File *file = File_Create();
    EXPECT_TRUE(File_Open(file, path.c_str(), FileMode_Read | FileMode_ShareRead));
    read.kind = MachOFile_ReadHeader(file, &read.slice, &read.header);
    File_Release(&file);
    return read;
}

// Finding a signature and accepting it are tested apart. A row with true and false has a signature
// that is found but doesn't hold; a row with false and false already gives none at the lookup.
// Type detection must say Mach-O for each row, however broken its signature is.
TEST_F(MachOFileTest, CodeSignaturesVerifyOnlyWhenPagesDirectoryAndSignerHold) {
    struct Row {
        const char *name;
        bool hasSignature;
        bool verifies;
    } rows[] = {
        {"macho-sha256", true, true},
        {"macho-32", true, true},
        {"macho-page-1k", true, true}, // a last page shorter than the page size
        // The SHA-1 directory is tried first and, its pages matching, is all the signature covers.
        {"macho-sha1-alternate", true, true},
        // The first directory's pages fail: its bytes stay hashed and the second directory verifies after them.
        {"macho-second-directory", true, true},
        {"macho-first-directory-broken", true, false},
        {"macho-untrusted", true, false},
        {"macho-hashtype3", true, false},
        // A trusted signer, but page hashes of 0 bytes bind no code: refused.
        {"macho-hash-size-0", true, false},
        {"macho-count-top-bit", false, false},
        {"macho-unsigned", false, false},
        {"macho-universal", true, true},
        {"macho-universal-no-x86-64", true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = Fixture(row.name);
        EXPECT_TRUE(MachOFile_IsMachO(path.c_str()));
        EXPECT_FALSE(MachOFile_IsPkg(path.c_str()));
        EXPECT_EQ(MachOFile_HasSignature(path.c_str()), row.hasSignature);
        EXPECT_EQ(MachOFile_VerifySignature(&store.store, path.c_str()), row.verifies);
    }
    // The signer of macho-untrusted verifies once the store trusts its root: only trust was missing.
    NameStore other{{"Unknown Root"}};
    EXPECT_TRUE(MachOFile_VerifySignature(&other.store, Fixture("macho-untrusted").c_str()));
}

// Shows which slice of a universal file is read: the x86-64 one even when it comes second, and
// otherwise the one at 4096 here. The 64-bit CPU types are the base type plus 0x01000000, so
// x86-64 is 0x01000007 where the thin 32-bit file has 7.
TEST_F(MachOFileTest, HeadersOfThinUniversalAndClangFiles) {
    HeaderRead universal = ReadHeaderOf(Fixture("macho-universal"));
    EXPECT_EQ(universal.kind, MACHO_KIND_64);
    EXPECT_EQ(universal.slice, 12288u); // the x86-64 slice, second in the file
    EXPECT_EQ(universal.header.cputype, 0x01000007u);

    HeaderRead first = ReadHeaderOf(Fixture("macho-universal-no-x86-64"));
    EXPECT_EQ(first.kind, MACHO_KIND_64);
    EXPECT_EQ(first.slice, 4096u);
    EXPECT_EQ(first.header.cputype, 0x0100000Cu);

    HeaderRead thin32 = ReadHeaderOf(Fixture("macho-32"));
    EXPECT_EQ(thin32.kind, MACHO_KIND_32);
    EXPECT_EQ(thin32.slice, 0u);
    EXPECT_EQ(thin32.header.cputype, 7u);

    // The object clang wrote, untouched, and the copy with a code signature added.
    HeaderRead object = ReadHeaderOf(Fixture("tiny.o"));
    EXPECT_EQ(object.kind, MACHO_KIND_64);
    EXPECT_EQ(object.header.cputype, 0x01000007u);
    EXPECT_EQ(object.header.filetype, 1u);
    EXPECT_FALSE(MachOFile_HasSignature(Fixture("tiny.o").c_str()));
    HeaderRead signedObject = ReadHeaderOf(Fixture("clang-signed.o"));
    // Signing adds one load command, LC_CODE_SIGNATURE, and must keep the others, so the count
    // grows by exactly one.
    EXPECT_EQ(signedObject.header.ncmds, object.header.ncmds + 1);
    EXPECT_TRUE(MachOFile_HasSignature(Fixture("clang-signed.o").c_str()));
    EXPECT_TRUE(MachOFile_VerifySignature(&store.store, Fixture("clang-signed.o").c_str()));
    // A 64-bit Mach-O header takes 32 bytes, so byte 40 lies in the first load command, inside the
    // first page the signature hashes.
    EXPECT_FALSE(MachOFile_VerifySignature(&store.store, Flipped("clang-signed.o", 40).c_str()));
}

// Compares the reader with llvm-objdump, which parses the same files independently, so a mistake
// shared by the fixtures and the reader would show up here.
TEST_F(MachOFileTest, LlvmObjdumpSeesTheSameHeadersAndSignatureCommands) {
    const std::string objdump = "/usr/lib/llvm-14/bin/llvm-objdump";
    // Without this tool the test is skipped, not failed, so machines that lack it can still run
    // the suite.
    if (!fs::exists(objdump))
        GTEST_SKIP() << "llvm-14 is not installed";
    struct Row {
        const char *name;
        const char *arch; // the slice objdump is asked for: the one the reader must pick
    } rows[] = {
        {"macho-sha256", ""},
        {"macho-32", ""},
        {"macho-unsigned", ""},
        {"macho-universal", "x86_64"},
        {"macho-universal-no-x86-64", "arm64"},
        {"clang-signed.o", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = Fixture(row.name);
        // Thin files get no --arch option. Universal ones name the slice, so that objdump prints
        // the same one the reader picks.
        const std::string arch = *row.arch != 0 ? std::string(" --arch ") + row.arch : std::string();
        std::istringstream lines(
            xjqtest::CommandOutput(objdump + " --macho --private-headers" + arch + " " + path + " 2>&1"));
        // The values after the "magic cputype ..." title line, and those of the LC_CODE_SIGNATURE command.
        std::map<std::string, uint64_t> peer;
        std::string line;
        bool header = false;
        bool signature = false;
        // The order of the steps matters. The header flag is tested before it is set again, so it
        // holds for just the line after the title, where the sixth word is ncmds; set first, it
        // would make the title line itself be parsed as numbers.
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
            if (header && w.size() > 5)
                peer["ncmds"] = std::stoull(w[5]);
            header = !w.empty() && w[0] == "magic";
            // A two-word "cmd" line opens each load command and sets or clears the flag. Other
            // commands print dataoff and datasize too, and without the flag their values could
            // replace those of the signature.
            if (w.size() == 2 && w[0] == "cmd")
                signature = w[1] == "LC_CODE_SIGNATURE";
            if (signature && w.size() == 2 && (w[0] == "dataoff" || w[0] == "datasize"))
                peer[w[0]] = std::stoull(w[1]);
        }
        // Stops here when the output had no header, because peer["ncmds"] below would otherwise
        // add a 0 and compare against that.
        ASSERT_EQ(peer.count("ncmds"), 1u) << "objdump gave no header";
        const HeaderRead ours = ReadHeaderOf(path);
        EXPECT_EQ(ours.header.ncmds, peer["ncmds"]);

        File *file = File_Create();
        ASSERT_TRUE(File_Open(file, path.c_str(), FileMode_Read | FileMode_ShareRead));
        uint64_t slice = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        const bool found = MachOFile_FindCodeSignatureCommand(file, &slice, &offset, &size);
        File_Release(&file);
        // Both readers must agree on whether there is a signature command, so the unsigned file
        // passes when neither finds one.
        ASSERT_EQ(found, peer.count("dataoff") == 1);
        if (found) {
            EXPECT_EQ(slice, ours.slice);
            // The reader gives the offset from the start of the file, while the load command
            // counts from the start of its slice. In the universal file, whose slice starts at
            // 12288, a dataoff of 4096 would be found at 16384.
            EXPECT_EQ(offset - slice, peer["dataoff"]);
            EXPECT_EQ(size, peer["datasize"]);
        }
    }
}

// Each row flips one byte in a different part of the signed file and names the log line expected
// for it. This proves that the change is caught by the intended check, not by some earlier one.
TEST_F(MachOFileTest, AChangedByteAnywhereSignedFailsTheCodeSignature) {
    const uint64_t code = Offset("macho-sha256.code");
    const uint64_t signature = Offset("macho-sha256.signature");
    // Super blob header (12 bytes) and two index entries (16) come before the code directory, whose 48-byte header
    // is followed by its identifier (17 bytes) and the page hashes; the CMS blob comes after it.
    const uint64_t directory = signature + 12 + 16;
    const std::string bytes = Bytes("macho-sha256");
    // The second index entry starts 12 + 8 = 20 bytes into the super blob, and its offset field
    // follows the 4-byte type, hence 24. That offset counts from the super blob, and the extra 8
    // skips the magic and length of the CMS blob.
    const uint64_t cms = signature + Big32At(bytes, signature + 24) + 8;
    // The signer's signature value ends the DER encoding (30 82 followed by its length).
    const uint64_t cmsEnd = cms + 4 + ((uint8_t)bytes[cms + 2] << 8 | (uint8_t)bytes[cms + 3]);
    // A flipped identifier leaves the page hashes intact, so the pages still match and the
    // signature over the directory is what fails. A flipped page hash is noticed earlier, when
    // page 0 is compared with it. Page numbers are file offsets divided by 4096, which is why the
    // byte shortly before the signature belongs to page 1.
    struct Row {
        const char *what;
        uint64_t at;
        const char *line; // a line the failure logs, or empty
    } rows[] = {
        {"header page", 20, "code page hash does not match 0"},
        {"second page", code + 4096 + 7, "code page hash does not match 1"},
        {"short last page", signature - 20, "code page hash does not match 1"},
        {"code directory identifier", directory + 50, "Verification failed"},
        {"code directory page hash", directory + 48 + 17 + 3, "code page hash does not match 0"},
        {"signature value", cmsEnd - 10, "Failed to verify signature"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = Flipped("macho-sha256", row.at);
        // Starts as true, so the test can't pass unless the call really ran and returned false.
        bool verified = true;
        const std::string log =
            xjqtest::ConsoleLog([&] { verified = MachOFile_VerifySignature(&store.store, path.c_str()); });
        EXPECT_FALSE(verified);
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
    }
}

TEST_F(MachOFileTest, CutAndInflatedFilesFailWithoutACrashOrAHugeAllocation) {
    for (const char *name : {"macho-sha256", "macho-universal", "pkg-cms", "pkg-plain", "dmg-data-store"}) {
        const std::string whole = Bytes(name);
        // About forty cuts a file; zero bytes after the last signed or checked byte may go without harm.
        const size_t end = whole.find_last_not_of('\0');
        // The last length tried is at most the index of the last non-zero byte, so each cut
        // removes at least that byte. For an index of 10000 the step is 10000 / 37 + 1 = 271,
        // which gives 37 cuts from 0 to 9756. The + 1 keeps the step above 0 for tiny files.
        for (size_t length = 0; length <= end; length += end / 37 + 1) {
            SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(length));
            const std::string path = (folder / "cut").string();
            xjqtest::WriteText(path, std::string_view(whole).substr(0, length));
            // Both verifiers see each file, so each one also meets damaged input of a type it
            // doesn't handle and must still return false.
            EXPECT_FALSE(MachOFile_VerifySignature(&store.store, path.c_str()));
            EXPECT_FALSE(MachOFile_VerifyPkg(&store.store, path.c_str()));
        }
    }
    const uint64_t signature = Offset("macho-sha256.signature");
    const uint64_t directory = signature + 12 + 16;
    const uint64_t cmsBlob = signature + Big32At(Bytes("macho-sha256"), signature + 24);
    // Thin Mach-O headers in these fixtures are little-endian, while the universal header, the
    // signature blobs and the package header are big-endian. So 0xFFFFFF00 is written as 00 FF FF
    // FF in the first case and FF FF FF 00 in the second.
    auto put32 = [](std::string &bytes, uint64_t at, uint32_t value, bool big) {
        for (int i = 0; i < 4; i++)
            bytes[at + i] = static_cast<char>(value >> (big ? 24 - 8 * i : 8 * i));
    };
    // A universal header has 8 bytes and each slice entry 20, so 8 + 20 + 8 is the offset field of
    // the second slice, the one the reader picks. In the thin file the commands start at 32: the
    // first takes 72 bytes, and the signature command's data offset is 8 bytes into the next. A
    // command size of 0 would keep a walk over the commands in place forever.
    struct Row {
        const char *what;
        const char *name;
        // The directory stores its page size as a power of two, so 31 claims pages of 2 GiB. The
        // package header holds its two TOC lengths as 64-bit big-endian numbers at 8 and 16, and
        // the + 4 reaches their low halves. Byte 5 is the low byte of the header size, which drops
        // from 28 to 8.
        std::function<void(std::string &)> change;
    } rows[] = {
        {"universal slice count", "macho-universal", [&](std::string &b) { put32(b, 4, 0xFFFFFFFF, true); }},
        {"universal slice offset", "macho-universal", [&](std::string &b) { put32(b, 8 + 20 + 8, 0x7FFFFFF0, true); }},
        {"load command count", "macho-sha256", [&](std::string &b) { put32(b, 16, 0xFFFFFFFF, false); }},
        {"load command size 0", "macho-sha256", [&](std::string &b) { put32(b, 32 + 4, 0, false); }},
        {"signature offset", "macho-sha256", [&](std::string &b) { put32(b, 32 + 72 + 8, 0xFFFFFF00, false); }},
        {"super blob count 0", "macho-sha256", [&](std::string &b) { put32(b, signature + 8, 0, true); }},
        {"blob offset", "macho-sha256", [&](std::string &b) { put32(b, signature + 16, 0xFFFFFFF0, true); }},
        {"CMS blob length", "macho-sha256", [&](std::string &b) { put32(b, cmsBlob + 4, 0xFFFFFFF0, true); }},
        {"directory length", "macho-sha256", [&](std::string &b) { put32(b, directory + 4, 0xFFFFFFF0, true); }},
        {"directory slot count", "macho-sha256", [&](std::string &b) { put32(b, directory + 28, 0xFFFFFFFF, true); }},
        {"directory hash size 0", "macho-sha256", [&](std::string &b) { b[directory + 36] = 0; }},
        {"directory page size", "macho-sha256", [&](std::string &b) { b[directory + 39] = 31; }},
        {"TOC length", "pkg-cms", [&](std::string &b) { put32(b, 8 + 4, 0x7FFFFFFF, true); }},
        {"TOC expanded length", "pkg-cms", [&](std::string &b) { put32(b, 16 + 4, 0x7FFFFFFF, true); }},
        {"TOC header size", "pkg-cms", [&](std::string &b) { b[5] = 8; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = Changed(row.name, row.change);
        EXPECT_FALSE(MachOFile_VerifySignature(&store.store, path.c_str()));
        EXPECT_FALSE(MachOFile_VerifyPkg(&store.store, path.c_str()));
    }
    // A CMS blob claiming more bytes than the file has is no signature at all.
    const std::string huge = Changed("macho-sha256", [&](std::string &b) { put32(b, cmsBlob + 4, 0xFFFFFFF0, true); });
    EXPECT_FALSE(MachOFile_HasSignature(huge.c_str()));
}

// Covers the whole chain a package needs: a checksum over the table of contents, a signature over
// that checksum by a trusted signer, and archived files that match the hashes in the table. The
// log line shows which link broke.
TEST_F(MachOFileTest, PackagesVerifyTheirChecksumSignatureAndFiles) {
    struct Row {
        const char *name;
        bool verifies;
        const char *line; // a line the failure logs, or empty
    } rows[] = {
        // The CMS signs the TOC checksum; one file's archived checksum is upper case.
        {"pkg-cms", true, ""},
        {"pkg-plain", true, ""},
        {"pkg-cms-untrusted", false, "Unable to verify certificate chain"},
        // A sound plain signature whose KeyInfo certificate chains to nothing the store trusts.
        {"pkg-plain-untrusted", false, "PKG file signer is not trusted"},
        {"pkg-plain-wrong-key", false, "PKG file signature verification failed"},
        {"pkg-style-mismatch", false, "PKG file checksum type mismatch"},
        // A one-byte checksum, soundly signed: refused, as it would vouch for almost nothing.
        {"pkg-short-checksum", false, "PKG file checksum verification failed"},
        {"pkg-wrong-file", false, "PKG file does not match expected hash [./Contents/Payload]"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = Fixture(row.name);
        EXPECT_TRUE(MachOFile_IsPkg(path.c_str()));
        EXPECT_FALSE(MachOFile_IsMachO(path.c_str()));
        EXPECT_FALSE(MachOFile_HasSignature(path.c_str()));
        // Starts as the opposite of the expected result, so a call that never ran would fail the
        // row.
        bool verified = !row.verifies;
        const std::string log =
            xjqtest::ConsoleLog([&] { verified = MachOFile_VerifyPkg(&store.store, path.c_str()); });
        EXPECT_EQ(verified, row.verifies);
        // An empty line is found at position 0 of any text, so rows without one accept whatever
        // was logged.
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
    }
    // Both untrusted packages verify once the store trusts their root.
    NameStore other{{"Unknown Root"}};
    EXPECT_TRUE(MachOFile_VerifyPkg(&other.store, Fixture("pkg-plain-untrusted").c_str()));
    EXPECT_TRUE(MachOFile_VerifyPkg(&other.store, Fixture("pkg-cms-untrusted").c_str()));
}

TEST_F(MachOFileTest, AChangedByteOfAPackageFailsIt) {
    for (const char *name : {"pkg-cms", "pkg-plain"}) {
        const std::string prefix = name;
        // The heap follows the package header and the compressed table of contents. Offsets of
        // archived files are relative to it, which is why the rows below add it to them.
        const uint64_t heap = Offset(prefix + ".heap");
        // The package header is 28 bytes, so 28 + 40 falls inside the compressed table. The heap
        // starts with the 20-byte checksum and the signature comes right after it, so heap + 3
        // hits the first and heap + 20 + 200 the second. Rows with an empty line check only that
        // verification fails, not which step reports it.
        struct Row {
            const char *what;
            uint64_t at;
            const char *line;
        } rows[] = {
            {"table of contents", 28 + 40, ""},
            {"checksum", heap + 3, "PKG file checksum verification failed"},
            {"signature", heap + 20 + 200, ""},
            {"archived file", Offset(prefix + ".Distribution") + heap + 5, "PKG file does not match expected hash"},
            {"file in a folder", Offset(prefix + ".Payload") + heap + 5000, "[./Contents/Payload]"},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(prefix + " " + row.what);
            const std::string path = Flipped(name, row.at);
            bool verified = true;
            const std::string log =
                xjqtest::ConsoleLog([&] { verified = MachOFile_VerifyPkg(&store.store, path.c_str()); });
            EXPECT_FALSE(verified);
            EXPECT_NE(log.find(row.line), std::string::npos) << log;
        }
    }
}

TEST_F(MachOFileTest, DiskImageTrailerNamesTheDataStoreBlock) {
    // Returns whether the file is a disk image and checks on the way that the search for the data
    // store gives the same answer. The file is released before returning, so the block is later
    // read through other means.
    auto find = [](const std::string &path, uint64_t *offset, uint64_t *size) {
        File *file = File_Create();
        EXPECT_TRUE(File_Open(file, path.c_str(), FileMode_Read | FileMode_ShareRead));
        const bool image = MachOFile_IsDiskImage(file);
        EXPECT_EQ(MachOFile_FindDiskImageDataStore(file, offset, size), image);
        File_Release(&file);
        return image;
    };
    // Both values start at 1 so that a call which leaves them untouched can't be mistaken for one
    // that sets them.
    uint64_t offset = 1;
    uint64_t size = 1;
    ASSERT_TRUE(find(Fixture("dmg-data-store"), &offset, &size));
    EXPECT_EQ(offset, Offset("dmg-data-store.block"));
    EXPECT_EQ(size, Offset("dmg-data-store.size"));
    const std::string bytes = Bytes("dmg-data-store");
    // The payload is taken twice: here from the block at the offset and size just found, and below
    // by DataStore_Read, which gets just the path. Equal results show that both ways lead to the
    // same block.
    const std::vector<uint8_t> payload =
        DataStore_Parse(reinterpret_cast<const uint8_t *>(bytes.data()) + offset, size);
    EXPECT_EQ(std::string(payload.begin(), payload.end()), "data store payload");
    const std::vector<uint8_t> read = DataStore_Read(Fixture("dmg-data-store").c_str());
    EXPECT_EQ(std::string(read.begin(), read.end()), "data store payload");

    for (const char *name : {"dmg-no-trailer", "macho-sha256", "pkg-cms"}) {
        SCOPED_TRACE(name);
        // Reset for each file, because the failing search must itself write 0 to both; leftovers
        // of an earlier round would hide that it didn't.
        offset = size = 1;
        EXPECT_FALSE(find(Fixture(name), &offset, &size));
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(size, 0u);
    }
}

TEST_F(MachOFileTest, BundlesGiveTheirVersionValuesFromInfoPlist) {
    // python3 writes the property lists: XML for the application, binary for the framework.
    const std::string script =
        "import plistlib, sys, os\n"
        "root = sys.argv[1]\n"
        "def put(path, values, fmt):\n"
        "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
        "    with open(path, 'wb') as f: plistlib.dump(values, f, fmt=fmt)\n"
        "put(root + '/Tiny.app/Contents/Info.plist', {'CFBundleVersion': '1.2.3.4', 'CFBundleShortVersionString':"
        " '1.2', 'CFBundleName': 'Tiny', 'NSHumanReadableCopyright': '(c) Example', 'CFBundleCompanyName':"
        " 'Example Co', 'LSMinimumSystemVersion': '11.0'}, plistlib.FMT_XML)\n"
        "put(root + '/Kit.FRAMEWORK/Resources/Info.plist', {'CFBundleVersion': '7.0', 'CFBundleExecutable': 'Kit',"
        " 'CFBundleGetInfoString': 'Kit 7, (c) Example'}, plistlib.FMT_BINARY)\n"
        "os.makedirs(root + '/Empty.app/Contents/MacOS')\n";
    // The later checks depend on these folders, so a failed script ends the test here.
    ASSERT_EQ(xjqtest::RunPythonScript(folder.Path(), script, folder.Path().string()), 0);
    const std::string app = (folder / "Tiny.app").string();
    const std::string framework = (folder / "Kit.FRAMEWORK").string();
    const std::string empty = (folder / "Empty.app").string();

    EXPECT_TRUE(MachOFile_IsBundle(app.c_str()));
    EXPECT_TRUE(MachOFile_IsBundle((app + "/").c_str()));
    EXPECT_TRUE(MachOFile_IsBundle(framework.c_str()));
    // A folder named .app isn't enough: without an Info.plist it doesn't count as a bundle. The
    // Contents folder inside a real bundle doesn't count either.
    EXPECT_FALSE(MachOFile_IsBundle(empty.c_str()));
    EXPECT_FALSE(MachOFile_IsBundle((folder / "Tiny.app" / "Contents").string().c_str()));
    EXPECT_EQ(MachOFile_GetInfoPlistPath(framework.c_str()), framework + "/Resources/Info.plist");

    struct Row {
        std::string path;
        std::map<std::string, std::string> values;
    } rows[] = {
        {app,
         {{"FileVersion", "1.2.3.4"},
          {"ProductVersion", "1.2"},
          {"ProductName", "Tiny"},
          {"LegalCopyright", "(c) Example"},
          {"CompanyName", "Example Co"},
          {"LSMinimumSystemVersion", "11.0"}}},
        {framework,
         {{"FileVersion", "7.0"},
          {"ProductVersion", "7.0"},
          {"ProductName", "Kit"},
          {"LegalCopyright", "Kit 7, (c) Example"},
          {"CFBundleExecutable", "Kit"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        Dictionary *values = Dictionary_Create();
        ASSERT_TRUE(MachOFile_ReadBundleInfo(row.path.c_str(), values));
        for (const auto &[key, expected] : row.values) {
            const char *text = nullptr;
            EXPECT_TRUE(Dictionary_GetStringByKey(values, key.c_str(), &text)) << key;
            // The pointer stays null when a key is missing, and building a std::string from null
            // is undefined, so an empty text stands in and the comparison fails normally.
            EXPECT_EQ(std::string(text != nullptr ? text : ""), expected) << key;
        }
        Dictionary_Release(&values);
    }
    Dictionary *values = Dictionary_Create();
    // A failed read must leave the dictionary empty, so callers never see half of the values.
    EXPECT_FALSE(MachOFile_ReadBundleInfo(empty.c_str(), values));
    EXPECT_EQ(Dictionary_GetCount(values), 0u);
    Dictionary_Release(&values);

    // No such file was created: the bundle is worked out for a path whose executable doesn't
    // exist, and even for a folder that IsBundle refuses. The path of a bundle itself isn't an
    // executable inside one, so it gives an empty string.
    const std::string executable = (folder / "Empty.app" / "Contents" / "MacOS" / "empty").string();
    EXPECT_EQ(MachOFile_GetBundleOfExecutable(executable.c_str()), empty);
    EXPECT_EQ(MachOFile_GetBundleOfExecutable(app.c_str()), "");
}

} // namespace
