// The version-information macros through Str_Expand and the coredriver, PE version strings and manifests, and the
// executable kind and signature checks.
#include "core/version.h"
#include "crypto/versioninfo.h"

#include "core/platform.h"
#include "core/strexpand.h"
#include "crypto/auth.h"
#include "support/signedfiles.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class ExecutableTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture object for each test, so every test works in a
    // folder of its own and file names cannot clash.
    xjqtest::TempFolder dir_{"versioninfo"};

    // A copy of a real executable with the sections added by objcopy; its path.
    std::string Executable(const std::string &name, const std::vector<std::pair<std::string, std::string>> &sections) {
        return xjqtest::CopyWithSections(dir_.Path(), name, sections).string();
    }
};

TEST_F(ExecutableTest, MacrosReadTheNamedExecutable) {
    // The values come from two added sections. The JSON keys differ in case from the macro names,
    // and the data store starts with a marker, XJQDATASTORE, which is not part of the value: the
    // macro gives just "stored".
    const std::string path =
        Executable("other", {{".version.json", R"({"ProductVersion": "2.3.0.0", "companyname": "Otherco",
                                       "LegalCopyright": "(c) Otherco", "FileVersion": "2.3.0.7"})"},
                             {".datastore", "XJQDATASTOREstored"}});
    const char *p = path.c_str();
    // A row holds the macro name, its argument, whether the provider handles it, and the text
    // expected. Unhandled and handled with empty text are different results, as the rows with a
    // missing value and with an empty argument show.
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
    // The rows above call the provider directly; this goes through the text expansion, so it also
    // covers the {name:argument} form and two macros in one text.
    EXPECT_EQ(Str_Expand("{productVersion:" + path + "}/{companyName:" + path + "}", nullptr, nullptr),
              "2.3.0.0/Otherco");
}

// ---- PE fixtures, written here: headers, one ".rsrc" section, a version resource and a manifest ----

void PutLe(std::string &out, uint32_t value, int count) {
    // The low byte goes first: 0x0409 with a count of 2 appends 09 04. The count must not exceed
    // 4, as a shift by 32 or more is undefined for a 32-bit value.
    for (int i = 0; i < count; i++)
        out.push_back(static_cast<char>((value >> (i * 8)) & 0xFF));
}

void Pad4(std::string &out) {
    // A length that is already a multiple of 4 stays as it is; 5 bytes grow to 8.
    while (out.size() % 4 != 0)
        out.push_back('\0');
}

std::string Utf16(const std::string &ascii) {
    std::string out;
    // A zero after each character is right for ASCII only. The two closing zero bytes are part of
    // the result, so "Peco" takes 10 bytes.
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
    // The body is built before the 6-byte header because the header holds the length of the whole.
    // All padding below therefore counts those 6 bytes in, though they are not there yet.
    std::string body;
    body += Utf16(key);
    // The value must start at a multiple of 4 from the start of the block. The key "CompanyName"
    // takes 24 bytes, with the header 30, so two zero bytes bring it to 32.
    while ((body.size() + 6) % 4 != 0)
        body.push_back('\0');
    body += value;
    while ((body.size() + 6) % 4 != 0)
        body.push_back('\0');
    // Each child starts at a multiple of 4 within its parent. That keeps the child's own padding,
    // which was counted from its own start, right in the finished resource too.
    for (const std::string &child : children) {
        body += child;
        while ((body.size() + 6) % 4 != 0)
            body.push_back('\0');
    }
    std::string block;
    // The block length covers the header and the padding after the last child.
    PutLe(block, static_cast<uint32_t>(body.size() + 6), 2);
    // Text is counted in 16-bit units with the closing zero: the 10 bytes of "Peco" give 5. The
    // fixed block is binary and keeps its 52 bytes.
    PutLe(block, static_cast<uint32_t>(text ? value.size() / 2 : value.size()), 2);
    PutLe(block, text ? 1 : 0, 2);
    return block + body;
}

std::string VersionResource(const std::vector<std::pair<std::string, std::string>> &strings) {
    std::string fixed;
    for (uint32_t v : {0xFEEF04BDu, 0x10000u, 0x00020003u, 0x00000007u, 0x00020003u, 0x00000000u})
        PutLe(fixed, v, 4);
    // The six values fill 24 bytes, so 28 zero bytes complete the block.
    fixed.append(52 - fixed.size(), '\0');
    // The tree is built from the inside out, since a block needs its finished children to know its
    // length: the strings, their table, the StringFileInfo block, and last the root with the fixed
    // block as its value.
    std::vector<std::string> entries;
    for (const auto &[name, value] : strings)
        entries.push_back(VersionBlock(name, Utf16(value), true, {}));
    std::string table = VersionBlock("040904B0", "", true, entries);
    std::string info = VersionBlock("StringFileInfo", "", true, {table});
    return VersionBlock("VS_VERSION_INFO", fixed, false, {info});
}

// A PE image whose resources are the given (type, bytes) pairs, each with the name id 1 and language 0x409.
std::string BuildPe(const std::vector<std::pair<uint32_t, std::string>> &resources) {
    // The address the section would have in memory. Directory offsets count from the start of the
    // section, but a data entry holds an address in the image, so this is added there and only
    // there.
    constexpr uint32_t kVirtualAddress = 0x1000;
    const size_t count = resources.size();
    // Layout: root directory, one name and one language directory per type, data entries, then the data.
    const size_t rootSize = 16 + 8 * count;
    // A directory with a single entry: a 16-byte header and 8 bytes for the entry.
    const size_t dirSize = 16 + 8;
    // With two resources the root takes 32 bytes, the four directories below it end at 128, and
    // two data entries of 16 bytes put the first data at 160.
    const size_t dataEntries = rootSize + 2 * dirSize * count;
    std::string rsrc;
    PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 2),
        PutLe(rsrc, static_cast<uint32_t>(count), 2);
    for (size_t i = 0; i < count; i++) {
        PutLe(rsrc, resources[i].first, 4);
        // The top bit says that the offset leads to another directory and not to a data entry. For
        // two resources the offsets are 32 and 80.
        PutLe(rsrc, 0x80000000u | static_cast<uint32_t>(rootSize + 2 * dirSize * i), 4);
    }
    size_t dataAt = dataEntries + 16 * count;
    std::vector<size_t> dataOffsets;
    for (size_t i = 0; i < count; i++) {
        // Level 0 is the name directory, whose entry leads to the language directory straight
        // after it. Level 1 is the language directory, whose entry has the top bit clear and so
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
        PutLe(rsrc, kVirtualAddress + static_cast<uint32_t>(dataAt), 4);
        // The entry states the true size without padding, so a reader does not take the filling
        // zeros for content.
        PutLe(rsrc, static_cast<uint32_t>(resources[i].second.size()), 4);
        PutLe(rsrc, 0, 4), PutLe(rsrc, 0, 4);
        // The next data starts at the rounded-up offset: 43 bytes move it by 44. This must match
        // what Pad4 does in the loop that writes the data, and both loops must keep the same
        // order.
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
    // The field at 0x3C holds the offset of the PE signature, which follows directly after these
    // 64 bytes.
    pe[0x3C] = 64;
    // The explicit length keeps the zero bytes; without it the string would end after "PE". The
    // section name below needs the same.
    pe += std::string("PE\0\0", 4);
    PutLe(pe, 0x8664, 2), PutLe(pe, 1, 2), PutLe(pe, 0, 4), PutLe(pe, 0, 4), PutLe(pe, 0, 4), PutLe(pe, 240, 2),
        PutLe(pe, 0x22, 2);
    // The directory entries themselves stay zero, so the section header is all that leads a reader
    // to the resources.
    std::string optional(240, '\0');
    optional[0] = 0x0B, optional[1] = 0x02;
    optional[37] = 0x02; // FileAlignment 0x200
    optional[108] = 16;  // NumberOfRvaAndSizes
    pe += optional;
    pe += std::string(".rsrc\0\0\0", 8);
    PutLe(pe, static_cast<uint32_t>(rsrc.size()), 4), PutLe(pe, kVirtualAddress, 4);
    PutLe(pe, static_cast<uint32_t>(rsrc.size()), 4), PutLe(pe, 512, 4);
    PutLe(pe, 0, 4), PutLe(pe, 0, 4), PutLe(pe, 0, 4), PutLe(pe, 0x40000040u, 4);
    // The headers take 64 + 4 + 20 + 240 + 40 = 368 bytes, and 144 zeros fill them up to the 512
    // given as the file offset of the section. Headers longer than 512 would make the subtraction
    // wrap around.
    pe.append(512 - pe.size(), '\0');
    return pe + rsrc;
}

TEST_F(ExecutableTest, PeVersionStringsAndManifest) {
    const std::string manifest = "<assembly><!-- level=\"requireAdministrator\" --><requestedExecutionLevel "
                                 "level=\"asInvoker\"/></assembly>";
    const fs::path full = dir_ / "full.exe";
    // Type 16 is the version resource and type 24 the manifest. The strings hold no FileVersion,
    // so that value can come from the fixed block only.
    xjqtest::WriteText(full, BuildPe({{16, VersionResource({{"CompanyName", "Peco"},
                                                            {"ProductVersion", "5.6.7"},
                                                            {"PRODUCTVERSION", "ignored"},
                                                            {"CommandLine", "--flag"}})},
                                      {24, manifest}}));
    // Values are looked up without regard to case: "companyName" finds the string stored as
    // "CompanyName".
    VersionInfoValues values = VersionInfo_Load(full.c_str());
    EXPECT_EQ(values["companyName"], "Peco");
    EXPECT_EQ(values["productVersion"], "5.6.7") << "the first of two names in different case wins";
    EXPECT_EQ(values["FileVersion"], "2.3.0.7") << "made from the fixed block";
    EXPECT_EQ(VersionInfo_GetCommandLine(full.c_str()), "--flag");
    EXPECT_TRUE(VersionInfo_RequiresAdministrator(full.c_str())) << "the text counts even inside a comment";

    const fs::path bare = dir_ / "bare.exe";
    // The length of 43 takes in the text behind the NUL: 22 bytes of markup, the NUL, and 20 for
    // the word after it. There is no ProductVersion string here, so the fixed block has to supply
    // it.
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
    // A folder in place of a file gives an empty set of values.
    EXPECT_TRUE(VersionInfo_Load(dir_.Path().c_str()).empty());
    EXPECT_FALSE(VersionInfo_RequiresAdministrator(xjqtest::ToolPath("coredriver").c_str()));
}

// The coredriver carries its own ".version.json"; its data store is added here by objcopy.
TEST_F(ExecutableTest, CoredriverExpandsItsOwnValues) {
    const fs::path driver = dir_ / "coredriver";
    // The section is added to a copy, as objcopy with a single file name rewrites that file in
    // place and the built tool must stay as it is.
    fs::copy_file(xjqtest::ToolPath("coredriver"), driver);
    xjqtest::WriteText(dir_ / "store", "XJQDATASTOREdriver data");
    // An ASSERT, because without the added section the comparison at the end would say nothing
    // about the macros.
    ASSERT_EQ(
        std::system(("objcopy --add-section .datastore=" + (dir_ / "store").string() + " " + driver.string()).c_str()),
        0);
    // The assignments stand right before the driver in the pipe, so they apply to it and not to
    // printf. They point the home and XDG folders into the temporary folder, away from those of
    // the user running the tests.
    const std::string env = "HOME=" + dir_.Path().string() + " XDG_DATA_HOME=" + (dir_ / "data").string() +
                            " XDG_CONFIG_HOME=" + (dir_ / "config").string() +
                            " XDG_CACHE_HOME=" + (dir_ / "cache").string() +
                            " XDG_STATE_HOME=" + (dir_ / "state").string() + " ";
    // The doubled backslash leaves \n for printf to turn into a line break. The first two macros
    // name no file and so give the driver's own values; the third names the driver by its path.
    const std::string input = "{productVersion}|{companyName}\\n{dataStore:" + driver.string() + "}\\n";
    std::string out = xjqtest::CommandOutput("printf '" + input + "' | " + env + driver.string() + " --expand");
    EXPECT_EQ(out, "1.2.3|Driverco\ndriver data\n");
}

// Every kind the checks know, signed and unsigned, judged by the "app" store (the system trust store holding the
// test root); our own unsigned build counts as unsigned.
TEST_F(ExecutableTest, KindAndSignatureOfEachExecutable) {
    // This comes before the store is fetched, since the verdicts below depend on the test root
    // being trusted.
    xjqtest::UseTestRoot();
    const fs::path signedElf = xjqtest::MakeElfProgram(dir_.Path(), "signed-elf");
    ASSERT_EQ(xjqtest::SignElf(signedElf), 0);
    const fs::path foreignElf = xjqtest::MakeElfProgram(dir_.Path(), "foreign-elf");
    // Signing with false gives a program that carries a signature which the "app" store does not
    // accept.
    ASSERT_EQ(xjqtest::SignElf(foreignElf, false), 0);
    ASSERT_EQ(xjqtest::SignPe(xjqtest::PeFixturePath("tiny64.exe"), dir_ / "signed.exe"), 0);
    std::string flippedPe = xjqtest::ReadText(dir_ / "signed.exe");
    // One bit of the content changes while the attached signature stays in place, so the file
    // still counts as signed but no longer verifies.
    flippedPe[0x200] ^= 1;
    xjqtest::WriteText(dir_ / "flipped.exe", flippedPe);
    // A bare header of 32 bytes is enough to be taken for an executable. The explicit length is
    // needed because the literal contains zero bytes; the same goes for the package below.
    std::string machO("\xcf\xfa\xed\xfe\x07\x00\x00\x01\x03\x00\x00\x00\x02\x00\x00\x00", 16);
    machO.append(16, '\0');
    xjqtest::WriteText(dir_ / "macho", machO);
    std::string pkg("xar!\x00\x1c\x00\x01", 8);
    pkg.append(20, '\0');
    xjqtest::WriteText(dir_ / "package.pkg", pkg);
    xjqtest::WriteText(dir_ / "text", "plain text");
    // The three answers build on each other: in these rows nothing verifies without a signature,
    // and nothing has a signature without being an executable. A plain text and a missing file
    // give false to all three.
    struct Row {
        std::string path;
        bool executable;
        bool hasSignature;
        bool verifies;
    } rows[] = {
        {signedElf.string(), true, true, true},
        {foreignElf.string(), true, true, false},
        {xjqtest::MakeElfProgram(dir_.Path(), "unsigned-elf").string(), true, false, false},
        {xjqtest::ToolPath("coredriver").string(), true, false, false},
        {(dir_ / "signed.exe").string(), true, true, true},
        {(dir_ / "flipped.exe").string(), true, true, false},
        {xjqtest::PeFixturePath("tiny32.exe"), true, false, false},
        {(dir_ / "macho").string(), true, false, false},
        {(dir_ / "package.pkg").string(), true, false, false},
        {(dir_ / "text").string(), false, false, false},
        {(dir_ / "missing").string(), false, false, false},
    };
    // One store serves all rows and is released after the loop. The checks inside are EXPECTs, so
    // a failing row does not skip the release.
    CertStoreInterface *app = Auth_GetCertStore("app");
    for (const Row &row : rows) {
        EXPECT_EQ(VersionInfo_IsExecutable(row.path.c_str()), row.executable) << row.path;
        EXPECT_EQ(VersionInfo_HasSignature(row.path.c_str()), row.hasSignature) << row.path;
        EXPECT_EQ(VersionInfo_VerifySignature(app, row.path.c_str()), row.verifies) << row.path;
    }
    Auth_ReleaseCertStore(app);
}

} // namespace
