// The ELF section look-up: both classes and byte orders from small hand-built files, names without regard to case,
// tables out of bounds, and a section added by objcopy to a real executable.
#include "core/elffile.h"

#include "support/testutil.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Builds small ELF images in memory, writes them to a temporary folder and checks what the section
// look-up finds in them. BuildElf lays out an image and uses Put to store integers of a given
// width, in either byte order, into space that must already exist. DataStoreOf turns the offset
// and size found into the section's text. The broken images each differ from a good one in a
// single point. The last test needs /bin/true and the objcopy tool on the machine.
void Put(std::string &out, size_t at, uint64_t value, int count, bool bigEndian) {
    for (int i = 0; i < count; i++) {
        int shift = bigEndian ? (count - 1 - i) * 8 : i * 8;
        out[at + i] = static_cast<char>((value >> shift) & 0xFF);
    }
}

struct Section {
    std::string name;
    std::string data;
};

// A minimal ELF file: header, a null section, the name table, then the given sections. `namesIndex` overrides
// e_shstrndx when not negative.
std::string BuildElf(bool is64, bool bigEndian, const std::vector<Section> &sections, int namesIndex = -1) {
    const size_t headerSize = is64 ? 64 : 52;
    const size_t recordSize = is64 ? 64 : 40;
    // The table opens with a NUL, so offset 0 is the empty name and ".shstrtab" starts at offset
    // 1, the value its record gets below.
    std::string names(1, '\0');
    std::vector<uint32_t> nameOffsets;
    names += ".shstrtab";
    names.push_back('\0');
    for (const Section &s : sections) {
        // The offset is taken before the name is appended. The first given section gets 11: one
        // NUL, nine characters and their NUL come before it.
        nameOffsets.push_back(static_cast<uint32_t>(names.size()));
        names += s.name;
        names.push_back('\0');
    }
    std::string file(headerSize, '\0');
    // The literal is split because "\x7FE" would read the E as a further hex digit.
    file.replace(0, 4,
                 "\x7F"
                 "ELF");
    // These bytes give the class (2 for 64-bit), the byte order (2 for big-endian) and the ELF
    // version.
    file[4] = is64 ? 2 : 1;
    file[5] = bigEndian ? 2 : 1;
    file[6] = 1;
    const size_t namesOffset = file.size();
    file += names;
    std::vector<size_t> dataOffsets;
    for (const Section &s : sections) {
        dataOffsets.push_back(file.size());
        file += s.data;
    }
    const size_t tableOffset = file.size();
    // Two more than the given sections, for the null section and the name table.
    const size_t count = sections.size() + 2;
    // Zero filling leaves record 0 as the null section and gives the fields not set below the
    // value 0.
    file.append(count * recordSize, '\0');
    // Sets only name, offset and size. The positions differ by class because the 64-bit record has
    // wider flags, address, offset and size fields.
    auto record = [&](size_t index, uint32_t name, uint64_t offset, uint64_t size) {
        size_t at = tableOffset + index * recordSize;
        Put(file, at, name, 4, bigEndian);
        Put(file, at + (is64 ? 24 : 16), offset, is64 ? 8 : 4, bigEndian);
        Put(file, at + (is64 ? 32 : 20), size, is64 ? 8 : 4, bigEndian);
    };
    record(1, 1, namesOffset, names.size());
    // Records 0 and 1 are taken, so section i becomes record i + 2.
    for (size_t i = 0; i < sections.size(); i++)
        record(i + 2, nameOffsets[i], dataOffsets[i], sections[i].data.size());
    const uint16_t index = namesIndex >= 0 ? static_cast<uint16_t>(namesIndex) : 1;
    // The header fields for the table's offset, record size, record count and name table index, at
    // the places each class gives them.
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

    std::string Write(const std::string &name, const std::string &bytes) {
        xjqtest::WriteText(dir_ / name, bytes);
        return (dir_ / name).string();
    }

    // Finds the data store of the file; the section's content or "<none>".
    static std::string DataStoreOf(const std::string &path) {
        File *file = File_Create();
        std::string content = "<none>";
        if (File_Open(file, path.c_str(), FileMode_Read)) {
            uint64_t offset = 0;
            uint64_t size = 0;
            if (ElfFile_FindDataStore(file, &offset, &size)) {
                // The bytes are read again through the path, so the offset and size are checked
                // against the file itself.
                std::string bytes = xjqtest::ReadText(path);
                content = bytes.substr(offset, size);
            } else {
                // A failed search must leave both outputs at zero.
                EXPECT_EQ(offset, 0u);
                EXPECT_EQ(size, 0u);
            }
        }
        File_Release(&file);
        return content;
    }
};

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
        // ".text" comes first, so the wanted section is record 3 and the search has to pass
        // another one.
        std::string path =
            Write("f.elf", BuildElf(row.is64, row.bigEndian, {{".text", "xx"}, {row.name, row.expected}}));
        EXPECT_TRUE(ElfFile_IsElf(path.c_str()));
        EXPECT_EQ(DataStoreOf(path), row.expected) << row.name << " " << row.is64 << row.bigEndian;
    }
}

TEST_F(ElfFileTest, BrokenFilesFindNothing) {
    std::string good = BuildElf(true, false, {{".datastore", "abc"}});
    // The section table ends the file, so the cut goes through the last record, that of
    // ".datastore".
    std::string truncated = good.substr(0, good.size() - 10);
    std::string badClass = good;
    badClass[4] = 3;
    // The three 64-byte records end the file, so the table starts 192 bytes before the end. Adding
    // 64 reaches the name table's record, and 32 more its size field.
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
    EXPECT_FALSE(ElfFile_IsElf(Write("text", "plain text file").c_str()));
    // A folder and a missing path must give false as well.
    EXPECT_FALSE(ElfFile_IsElf(dir_.Path().c_str()));
    EXPECT_FALSE(ElfFile_IsElf((dir_ / "missing").c_str()));
}

TEST_F(ElfFileTest, ReadsASectionAddedByObjcopy) {
    const fs::path copy = dir_ / "prog";
    // objcopy rewrites its input file, so it works on a copy.
    fs::copy_file("/bin/true", copy);
    xjqtest::WriteText(dir_ / "skin", "skin bytes");
    ASSERT_EQ(
        std::system(("objcopy --add-section .skinstore=" + (dir_ / "skin").string() + " " + copy.string()).c_str()), 0);
    std::string content;
    // The content is 10 bytes long, so a limit of 100 admits it and the limit of 5 below does not.
    EXPECT_TRUE(ElfFile_ReadSection(copy.c_str(), ".skinstore", 100, &content));
    EXPECT_EQ(content, "skin bytes");
    EXPECT_FALSE(ElfFile_ReadSection(copy.c_str(), ".skinstore", 5, &content)); // over the caller's limit
    EXPECT_FALSE(ElfFile_ReadSection(copy.c_str(), ".datastore", 100, &content));

    File *file = File_Create();
    ASSERT_TRUE(File_Open(file, copy.c_str(), FileMode_Read));
    uint64_t offset = 0;
    uint64_t size = 0;
    // The same section, now found through an open file, which yields its place and size instead of
    // its content.
    EXPECT_TRUE(ElfFile_FindSkinStore(file, &offset, &size));
    EXPECT_EQ(size, 10u);
    File_Release(&file);
}

} // namespace
