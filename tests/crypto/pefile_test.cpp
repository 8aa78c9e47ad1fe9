// The PE reader on the tiny PE32 and PE32+ images of tools/genpefixtures.py: headers, sections, the version resource
// and the manifest, the certificate table walk, and Authenticode signatures made by osslsigncode at test time, which
// also checks every verdict and digest of ours.
#include "crypto/pefile.h"

#include "core/file.h"
#include "crypto/certstorei.h"
#include "crypto/hash.h"
#include "crypto/versioninfo.h"
#include "crypto/x509.h"
#include "support/cryptofixtures.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

std::string PeFixture(const char *name) {
    return std::string(XJQ_TEST_DATA_DIR) + "/pe/" + name;
}

uint32_t GetU32(const std::string &bytes, size_t at) {
    return (uint32_t)(uint8_t)bytes[at] | (uint32_t)(uint8_t)bytes[at + 1] << 8 |
           (uint32_t)(uint8_t)bytes[at + 2] << 16 | (uint32_t)(uint8_t)bytes[at + 3] << 24;
}

void PutU32(std::string &bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        bytes[at + i] = (char)(value >> (8 * i));
}

void PutU16(std::string &bytes, size_t at, uint16_t value) {
    bytes[at] = (char)value;
    bytes[at + 1] = (char)(value >> 8);
}

// Where the certificate table's directory entry lies in the image.
size_t CertificateEntryAt(const std::string &image) {
    const uint32_t e = GetU32(image, 0x3C);
    const bool plus = (uint8_t)image[e + 24] == 0x0B && (uint8_t)image[e + 25] == 0x02;
    return e + (plus ? 168 : 152);
}

// Runs the operation on the file opened for reading, its stream positioned at `skip`.
template <typename Operation> auto OnStream(const std::string &path, Operation operation, int64_t skip = 0) {
    File *file = File_Create();
    EXPECT_TRUE(File_Open(file, path.c_str(), FileMode_Read | FileMode_ShareRead)) << path;
    EXPECT_TRUE(File_Seek(file, skip, SEEK_SET));
    auto result = operation(File_GetStream(file));
    File_Release(&file);
    return result;
}

// Our SHA-256 Authenticode digest in lower-case hex; nullopt when it fails.
std::optional<std::string> OurDigest(const std::string &path, int64_t skip = 0) {
    return OnStream(
        path,
        [](Stream *stream) -> std::optional<std::string> {
            Hash *hash = Hash_Create();
            Hash_SetInterface(hash, Hash_GetInterfaceByName("SHA256"));
            std::optional<std::string> hex;
            if (PeFile_ComputeAuthenticodeDigest(stream, hash))
                hex = Hash_FinalHex(hash);
            Hash_Release(&hash);
            return hex;
        },
        skip);
}

class PeFileTest : public ::testing::Test {
protected:
    xjqtest::TempFolder dir_{"pefile"};

    std::string Write(const std::string &name, const std::string &bytes) {
        xjqtest::WriteText(dir_ / name, bytes);
        return (dir_ / name).string();
    }
};

TEST_F(PeFileTest, HeadersAndSectionsOfBothKinds) {
    struct Row {
        const char *file;
        int kind;
        uint64_t imageBase;
        uint64_t sectionsEnd;
    } rows[] = {{"tiny32.exe", PEFILE_KIND_PE32, 0x400000, 0xE00},
                {"tiny64.exe", PEFILE_KIND_PE32PLUS, 0x140000000, 0xC00}};
    for (const Row &row : rows) {
        const std::string path = PeFixture(row.file);
        SCOPED_TRACE(row.file);
        EXPECT_TRUE(PeFile_IsPe(path.c_str()));
        PeHeaders headers;
        EXPECT_EQ(OnStream(path, [&](Stream *s) { return PeFile_ReadNtHeaders(s, &headers); }), row.kind);
        EXPECT_EQ(headers.sectionCount, 4);
        EXPECT_EQ(headers.fileAlignment, 0x200u);
        uint64_t entry = 0;
        EXPECT_TRUE(PeFile_GetEntryPointOfFile(path.c_str(), true, &entry));
        EXPECT_EQ(entry, 0x1000u);
        EXPECT_TRUE(PeFile_GetEntryPointOfFile(path.c_str(), false, &entry));
        EXPECT_EQ(entry, row.imageBase + 0x1000);

        uint32_t offset = 0;
        uint32_t size = 0;
        EXPECT_TRUE(OnStream(path, [&](Stream *s) { return PeFile_FindSection(s, ".TEXT", &offset, &size); }));
        EXPECT_EQ(offset, 0x400u); // after the headers, which fill two alignment units
        EXPECT_EQ(size, 0x200u);
        EXPECT_FALSE(OnStream(path, [&](Stream *s) { return PeFile_FindSection(s, ".reloc", &offset, &size); }));
        uint64_t end = 0;
        EXPECT_TRUE(OnStream(path, [&](Stream *s) { return PeFile_ReadSections(s, &end); }));
        EXPECT_EQ(end, row.sectionsEnd); // where .rsrc, the section that starts last, ends
        EXPECT_FALSE(PeFile_HasSignature(path.c_str()));

        // Offsets count from where the stream stood: the same image behind 100 other bytes reads alike.
        const std::string shifted = Write("shifted", std::string(100, 'x') + xjqtest::ReadText(path));
        EXPECT_TRUE(OnStream(
            shifted, [](Stream *s) { return PeFile_IsPeStream(s); }, 100));
        EXPECT_FALSE(OnStream(
            shifted, [](Stream *s) { return PeFile_IsPeStream(s); }, 0));
        EXPECT_EQ(OurDigest(shifted, 100), OurDigest(path));
    }

    const std::string image = xjqtest::ReadText(PeFixture("tiny32.exe"));
    std::string badMagic = image;
    PutU16(badMagic, GetU32(image, 0x3C) + 24, 0x107);
    EXPECT_FALSE(PeFile_IsPe(Write("badmagic", badMagic).c_str()));
    EXPECT_FALSE(PeFile_IsPe(Write("truncated", image.substr(0, 0x100)).c_str()));
    EXPECT_FALSE(PeFile_IsPe(Write("text", "MZ but nothing else").c_str()));
    EXPECT_FALSE(PeFile_IsPe(dir_.Path().c_str()));
    EXPECT_FALSE(PeFile_IsPe((dir_ / "missing").c_str()));
}

TEST_F(PeFileTest, VersionStringsFromBothTablesAndTheFixedBlock) {
    VersionInfoValues values;
    ASSERT_TRUE(PeFile_ReadVersionInfo(PeFixture("tiny32.exe").c_str(), &values));
    const VersionInfoValues expected32 = {
        {"CompanyName", "Example Company"}, {"ProductName", "Winzig"}, {"ProductVersion", "1.0 beta"},
        {"LegalCopyright", "(c) Example"},  {"CommandLine", "--tiny"}, {"Comments", "zweite Tabelle"},
        {"FileVersion", "1.2.3.4"}, // no string: from the fixed block
    };
    EXPECT_EQ(values, expected32);

    values.clear();
    ASSERT_TRUE(PeFile_ReadVersionInfo(PeFixture("tiny64.exe").c_str(), &values));
    EXPECT_EQ(values["PRODUCTNAME"], "Winzig64"); // the later table wins whatever the spelling
    EXPECT_EQ(values["FileVersion"], "5.6.7.8 text");
    EXPECT_EQ(values["ProductVersion"], "5.6.0.0");

    std::string manifest;
    ASSERT_TRUE(PeFile_ReadManifest(PeFixture("tiny32.exe").c_str(), &manifest));
    EXPECT_NE(manifest.find("asInvoker"), std::string::npos);
    EXPECT_FALSE(VersionInfo_RequiresAdministrator(PeFixture("tiny32.exe").c_str()));
    EXPECT_TRUE(VersionInfo_RequiresAdministrator(PeFixture("tiny64.exe").c_str()));

    // A StringFileInfo that claims more than the section holds ends the walk; the fixed block still answers.
    std::string image = xjqtest::ReadText(PeFixture("tiny32.exe"));
    const std::string key = std::string("S\0t\0r\0i\0n\0g\0F\0i\0l\0e\0I\0n\0f\0o\0", 28);
    const size_t at = image.find(key);
    ASSERT_NE(at, std::string::npos);
    PutU16(image, at - 6, 0xFFFF);
    values.clear();
    EXPECT_TRUE(PeFile_ReadVersionInfo(Write("long", image).c_str(), &values));
    EXPECT_EQ(values, (VersionInfoValues{{"FileVersion", "1.2.3.4"}, {"ProductVersion", "1.0.0.0"}}));
    EXPECT_FALSE(PeFile_ReadVersionInfo(Write("text", "not a PE").c_str(), &values));
}

TEST_F(PeFileTest, CertificateTableEntries) {
    // tiny32 with a table of three entries appended: 13 bytes (padded to 16), 10 bytes, then one claiming too much.
    std::string image = xjqtest::ReadText(PeFixture("tiny32.exe"));
    const uint32_t table = (uint32_t)image.size();
    std::string entries;
    entries += std::string("\x0d\0\0\0\x00\x02\x02\x00", 8) + "abcde" + std::string(3, '\0');
    entries += std::string("\x0a\0\0\0\x00\x02\x02\x00", 8) + "xy" + std::string(6, '\0');
    entries += std::string("\x40\0\0\0\x00\x02\x02\x00", 8);
    image += entries;
    const size_t entryAt = CertificateEntryAt(image);
    PutU32(image, entryAt, table);
    PutU32(image, entryAt + 4, (uint32_t)entries.size());
    const std::string path = Write("table", image);

    EXPECT_TRUE(PeFile_HasSignature(path.c_str()));
    uint64_t offset = 0;
    uint32_t length = 0;
    EXPECT_TRUE(OnStream(path, [&](Stream *s) { return PeFile_GetCertificateOffset(s, 1, &offset, &length); }));
    EXPECT_EQ(offset, table + 16u);
    EXPECT_EQ(length, 10u);
    EXPECT_FALSE(OnStream(path, [&](Stream *s) { return PeFile_GetCertificateOffset(s, 2, &offset, &length); }));
    EXPECT_FALSE(OnStream(path, [&](Stream *s) { return PeFile_GetCertificateLength(s, 1, &length); }));
    EXPECT_TRUE(OnStream(path, [&](Stream *s) { return PeFile_GetCertificateLength(s, 0, &length); }));
    EXPECT_EQ(length, 13u);

    uint8_t buffer[16] = {};
    EXPECT_FALSE(OnStream(path, [&](Stream *s) { return PeFile_ReadCertificateContent(s, 0, buffer, 12); }));
    EXPECT_TRUE(OnStream(path, [&](Stream *s) { return PeFile_ReadCertificateContent(s, 0, buffer, 16); }));
    EXPECT_EQ(std::string((char *)buffer, 13), std::string("\x05\0\0\0\x00\x02\x02\x00", 8) + "abcde");
    EXPECT_TRUE(OnStream(path, [&](Stream *s) { return PeFile_ReadCertificate(s, 1, buffer, 16, &length); }));
    EXPECT_EQ(std::string((char *)buffer + 8, 2), "xy");

    // A table that reaches past the file is no table.
    PutU32(image, entryAt + 4, (uint32_t)entries.size() + 1);
    const std::string past = Write("past", image);
    EXPECT_FALSE(PeFile_HasSignature(past.c_str()));
    uint32_t tableOffset = 0;
    uint32_t tableSize = 0;
    EXPECT_FALSE(OnStream(past, [&](Stream *s) { return PeFile_GetCertificateTable(s, &tableOffset, &tableSize); }));
}

TEST_F(PeFileTest, MalformedImagesFailTheDigestWithoutHarm) {
    const std::string image = xjqtest::ReadText(PeFixture("tiny32.exe"));
    const uint32_t e = GetU32(image, 0x3C);
    ASSERT_TRUE(OurDigest(PeFixture("tiny32.exe")));
    struct Row {
        const char *what;
        size_t at;
        uint32_t value;
        int width;
    } rows[] = {
        {"FileAlignment 0", e + 60, 0, 4},
        {"four directory entries", e + 116, 4, 4},
        {"65535 sections", e + 6, 0xFFFF, 2},
        {"section past the file", e + 24 + 224 + 40 + 20, 0x7FFFF000, 4},
        {"section size past the file", e + 24 + 224 + 40 + 16, 0xFFFFFE00, 4},
        {"optional header beyond the headers", e + 20, 0xF000, 2},
        {"optional header shorter than the directory", e + 20, 96, 2},
        {"headers past the file", e + 60, 0x10000, 4},
    };
    for (const Row &row : rows) {
        std::string bad = image;
        if (row.width == 4)
            PutU32(bad, row.at, row.value);
        else
            PutU16(bad, row.at, (uint16_t)row.value);
        EXPECT_FALSE(OurDigest(Write("bad", bad))) << row.what;
    }
}

// Signatures made by osslsigncode with the test PKI, checked by ours against a store that trusts its root by name
// and by osslsigncode against the root's certificate.
class PeSignatureTest : public PeFileTest {
protected:
    CertStoreInterface store_;

    void SetUp() override {
        xjqtest::InitTestRootStore(&store_);
        xjqtest::WriteText(dir_ / "chain.pem", xjqtest::ReadText(xjqtest::X509FixturePath("leaf.pem")) +
                                                   xjqtest::ReadText(xjqtest::X509FixturePath("inter.pem")) +
                                                   xjqtest::ReadText(xjqtest::X509FixturePath("root.pem")));
        xjqtest::WriteText(dir_ / "otherchain.pem", xjqtest::ReadText(xjqtest::X509FixturePath("otherleaf.pem")) +
                                                        xjqtest::ReadText(xjqtest::X509FixturePath("other.pem")));
    }

    // The input signed by osslsigncode with the leaf (or another signer's chain); its path.
    std::string Sign(const std::string &input, const std::string &name, const std::string &signer = "leaf",
                     const std::string &chain = "chain.pem") {
        const std::string out = (dir_ / name).string();
        const std::string command = "osslsigncode sign -h sha256 -certs " + (dir_ / chain).string() + " -key " +
                                    xjqtest::X509FixturePath(signer + ".key") + " -in " + input + " -out " + out +
                                    " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    }

    // osslsigncode's verdict on the file with the test root as its only trusted certificate.
    static bool PeerVerifies(const std::string &path) {
        return std::system(("osslsigncode verify -CAfile " + xjqtest::X509FixturePath("root.pem") + " -in " + path +
                            " >/dev/null 2>&1")
                               .c_str()) == 0;
    }

    // The digest osslsigncode calculates for the image, in lower-case hex.
    static std::string PeerDigest(const std::string &path) {
        const std::string out = xjqtest::CommandOutput("osslsigncode verify -CAfile " +
                                                       xjqtest::X509FixturePath("root.pem") + " -in " + path + " 2>&1");
        const std::string label = "Calculated message digest : ";
        const size_t at = out.find(label);
        if (at == std::string::npos)
            return "<none>";
        std::string hex = out.substr(at + label.size(), 64);
        for (char &c : hex)
            c = (char)(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        return hex;
    }

    bool Verifies(const std::string &path) { return PeFile_VerifySignature(&store_, path.c_str()); }
};

TEST_F(PeSignatureTest, SignedImagesVerifyAndAgreeWithThePeer) {
    for (const char *name : {"tiny32.exe", "tiny64.exe"}) {
        SCOPED_TRACE(name);
        const std::string unsigned_ = PeFixture(name);
        EXPECT_FALSE(Verifies(unsigned_));
        const std::string signed_ = Sign(unsigned_, std::string("signed-") + name);
        EXPECT_TRUE(PeFile_HasSignature(signed_.c_str()));
        EXPECT_TRUE(PeerVerifies(signed_));
        EXPECT_TRUE(Verifies(signed_));
        EXPECT_EQ(OurDigest(signed_).value_or("<failed>"), PeerDigest(signed_));
        // The version resource reads the same from the signed file.
        VersionInfoValues values;
        EXPECT_TRUE(PeFile_ReadVersionInfo(signed_.c_str(), &values));
        EXPECT_EQ(values["CompanyName"], "Example Company");
    }
    // The checksum and the certificate table are left out: the unsigned image (already 8-byte aligned, so the signer
    // pads nothing) has the signed one's digest.
    const std::string signed32 = (dir_ / "signed-tiny32.exe").string();
    EXPECT_EQ(OurDigest(PeFixture("tiny32.exe")), OurDigest(signed32));
}

TEST_F(PeSignatureTest, DamagedOrForeignSignaturesFailInBoth) {
    const std::string signed32 = xjqtest::ReadText(Sign(PeFixture("tiny32.exe"), "s32"));
    const std::string signed64 = xjqtest::ReadText(Sign(PeFixture("tiny64.exe"), "s64"));
    const std::string untrusted = Sign(PeFixture("tiny32.exe"), "untrusted", "otherleaf", "otherchain.pem");
    const uint32_t table32 = GetU32(signed32, CertificateEntryAt(signed32));
    const uint32_t table64 = GetU32(signed64, CertificateEntryAt(signed64));

    std::string transplanted = signed32.substr(0, table32) + signed64.substr(table64);
    PutU32(transplanted, CertificateEntryAt(transplanted) + 4, (uint32_t)(signed64.size() - table64));
    std::string codeFlipped = signed32;
    codeFlipped[0x401] ^= 0x01;
    std::string overlayFlipped = signed64;
    overlayFlipped[0xC04] ^= 0x01; // appended after the last section
    std::string headerFlipped = signed32;
    headerFlipped[0x40] ^= 0x01; // the DOS stub, hashed like every header byte
    std::string signatureFlipped = signed32;
    signatureFlipped[signed32.size() - 300] ^= 0x01;

    const struct {
        const char *what;
        std::string path;
    } rows[] = {
        {"untrusted signer", untrusted},
        {"transplanted signature", Write("transplanted", transplanted)},
        {"flipped code byte", Write("code", codeFlipped)},
        {"flipped appended byte", Write("overlay", overlayFlipped)},
        {"flipped header byte", Write("header", headerFlipped)},
        {"flipped signature byte", Write("signature", signatureFlipped)},
        {"bytes after the certificate table", Write("after", signed32 + std::string(8, '\0'))},
        {"certificate table cut short", Write("cut", signed32.substr(0, signed32.size() - 8))},
    };
    for (const auto &row : rows) {
        EXPECT_FALSE(Verifies(row.path)) << row.what;
        EXPECT_FALSE(PeerVerifies(row.path)) << row.what;
    }
    // The checksum is no part of the digest.
    std::string checksum = signed32;
    checksum[GetU32(signed32, 0x3C) + 88] ^= 0x01;
    EXPECT_TRUE(Verifies(Write("checksum", checksum)));
}

TEST_F(PeSignatureTest, CutsOfASignedImageFailCleanly) {
    // Under the address checker: no cut (one every 23 bytes) reads outside what it holds, and none verifies.
    const std::string whole = xjqtest::ReadText(Sign(PeFixture("tiny64.exe"), "s64"));
    const std::string path = (dir_ / "cut").string();
    for (size_t cut = 0; cut < whole.size(); cut += 23) {
        xjqtest::WriteText(path, whole.substr(0, cut));
        EXPECT_FALSE(Verifies(path)) << cut;
        VersionInfoValues values;
        PeFile_ReadVersionInfo(path.c_str(), &values);
        OurDigest(path);
    }
}

TEST_F(PeSignatureTest, IndirectDataEditedToAnotherImageFails) {
    // The signed image's indirect data is edited to hold the digest of a changed image; the signed attributes, and
    // so the signature, stay as they were. Only their messageDigest of the indirect data reveals the edit.
    const std::string signed32 = xjqtest::ReadText(Sign(PeFixture("tiny32.exe"), "s32"));
    std::string changed = xjqtest::ReadText(PeFixture("tiny32.exe"));
    changed[0x401] ^= 0x01;
    const std::optional<std::string> signedDigest = OurDigest(PeFixture("tiny32.exe"));
    const std::optional<std::string> changedDigest = OurDigest(Write("changed", changed));
    ASSERT_TRUE(signedDigest && changedDigest);
    const auto raw = [](const std::string &hex) {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
        return bytes;
    };
    std::string forged = signed32;
    forged[0x401] ^= 0x01;
    const size_t at = forged.find(raw(*signedDigest));
    ASSERT_NE(at, std::string::npos);
    forged.replace(at, 32, raw(*changedDigest));
    const std::string path = Write("forged", forged);
    EXPECT_EQ(OurDigest(path), changedDigest);
    EXPECT_FALSE(Verifies(path));
    EXPECT_FALSE(PeerVerifies(path));
}

} // namespace
