// Fixtures of the skin tests: zip archives written by python3's zipfile (a peer, with the compression of each entry
// chosen), sealed into stored skins, and the skin tree under tests/data/skin.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "skin/skinstore.h"
#include "support/testutil.h"

namespace skintest {

struct ZipEntry {
    std::string name;    // a name ending in '/' is a folder entry
    std::string content; // written from the hex text when hex is set
    bool stored = false; // method 0 instead of deflate
    bool hex = false;
};

inline std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Writes the entries into a zip archive at the path with python3's zipfile; entries dated 2024-05-06 07:08:10.
inline void MakeZip(const std::filesystem::path &folder, const std::filesystem::path &zip,
                    const std::vector<ZipEntry> &entries) {
    std::string rows;
    for (const ZipEntry &e : entries)
        rows += "(" + std::string("bytes.fromhex('") + Hex(e.name) + "').decode(), bytes.fromhex('" + Hex(e.content) +
                "'), " + (e.stored ? "True" : "False") + "),\n";
    const std::string script = "import sys, zipfile\n"
                               "rows = [\n" +
                               rows +
                               "]\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                               "    for name, data, stored in rows:\n"
                               "        info = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))\n"
                               "        info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED\n"
                               "        if name.endswith('/'):\n"
                               "            info.external_attr = 0o40755 << 16 | 0x10\n"
                               "        z.writestr(info, data)\n";
    ASSERT_EQ(xjqtest::RunPythonScript(folder, script, zip.string()), 0);
}

// The entries of every file of a folder, named relative to it.
inline std::vector<ZipEntry> TreeEntries(const std::filesystem::path &tree) {
    std::vector<ZipEntry> entries;
    for (const auto &item : std::filesystem::recursive_directory_iterator(tree))
        if (item.is_regular_file())
            entries.push_back({item.path().lexically_relative(tree).generic_string(), xjqtest::ReadText(item.path())});
    return entries;
}

// The stored form (magic and envelope) of the zip file's bytes under the default key material.
inline std::string Seal(const std::string &zipBytes) {
    std::vector<uint8_t> sealed;
    EXPECT_TRUE(SkinStore_SealEnvelope(reinterpret_cast<const uint8_t *>(zipBytes.data()), zipBytes.size(),
                                       SkinStore_DefaultKeyMaterial(), &sealed));
    return std::string(sealed.begin(), sealed.end());
}

inline std::filesystem::path SkinTree() {
    return std::filesystem::path(XJQ_TEST_DATA_DIR) / "skin" / "tree";
}

} // namespace skintest
