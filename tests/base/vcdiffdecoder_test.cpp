// The delta decoder and its code table, address cache and instruction map: hand-made windows for the edge cases and
// the refusals, and deltas made by xdelta3 (converted by tools/mkrepo.py at build time) or by the generator's own
// encoder, decoded to what xdelta3 itself decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/vcdiffaddrcache.h"
#include "base/vcdiffcodetable.h"
#include "base/vcdiffdecoder.h"
#include "base/vcdiffinstrmap.h"
#include "core/core-class.h"
#include "support/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A window of the delta format with the given fields and sections.
struct Window {
    // Only bit 0x08 changes what Encode writes; the byte itself goes out as given.
    uint8_t indicator = 0;
    // Addresses below this size name source bytes; higher ones name target bytes this window has
    // written. With segment 10, address 10 is the window's first target byte.
    uint64_t segment = 0;
    uint32_t deltaIndicator = 0;
    // Encode drops both values unless indicator has bit 0x08, so setting them alone has no effect
    // on the delta.
    uint32_t sourceIndex = 0, sourceCount = 0;
    Bytes data, instructions, addresses;

    // The section lengths are taken from the vectors, so the result is always consistent; the
    // tests that need a broken window cut this output or spell the bytes by hand. An empty Window
    // becomes eight zero bytes: the indicator and seven one-byte integers.
    Bytes Encode() const {
        Bytes out{indicator};
        for (uint64_t value : {segment, (uint64_t)0, (uint64_t)0, (uint64_t)deltaIndicator, (uint64_t)data.size(),
                               (uint64_t)instructions.size(), (uint64_t)addresses.size()})
            VCDiff_AppendVarint(&out, value);
        // The source piece fields sit between the lengths and the sections. Writing them elsewhere
        // would shift every section the decoder finds by its length.
        if (indicator & 0x08) {
            VCDiff_AppendVarint(&out, sourceIndex);
            VCDiff_AppendVarint(&out, sourceCount);
        }
        out.insert(out.end(), data.begin(), data.end());
        out.insert(out.end(), instructions.begin(), instructions.end());
        out.insert(out.end(), addresses.begin(), addresses.end());
        return out;
    }
};

// Owns one decoder for the length of a test and releases it on every way out, including a failed
// ASSERT. State set through get() lasts from one Run to the next, which the source piece test
// relies on.
class Decoder {
public:
    Decoder() : decoder_(VCDiffDecoder_Create()) {}
    ~Decoder() { Class_Release(reinterpret_cast<void **>(&decoder_)); }
    VCDiffDecoder *operator->() const { return decoder_; }
    VCDiffDecoder *get() const { return decoder_; }

    // Reads and decodes the delta against the source into a buffer of capacity bytes; false when either step refuses.
    bool Run(const Bytes &delta, const Bytes &source, uint64_t capacity, std::string *out) {
        // Input and source are both set again on every run, and before ReadWindow, so nothing of
        // an earlier delta is decoded by mistake.
        VCDiffDecoder_SetInput(decoder_, delta.data(), (uint32_t)delta.size());
        VCDiffDecoder_SetSource(decoder_, source.data(), (uint32_t)source.size());
        if (!VCDiffDecoder_ReadWindow(decoder_))
            return false;
        // The spare byte gives the decoder a real buffer even when the capacity is zero, as for an
        // empty expected output. The decoder is still told the plain capacity.
        std::vector<uint8_t> target(capacity + 1);
        uint64_t position = 0;
        if (!VCDiffDecoder_Decode(decoder_, target.data(), capacity, &position))
            return false;
        // Decode has moved position past the last byte written, so it is the output length. After
        // a refusal out keeps its old content, so callers compare it only on success.
        out->assign(reinterpret_cast<const char *>(target.data()), position);
        return true;
    }

private:
    VCDiffDecoder *decoder_;
};

Bytes Of(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// The rows sit on the edges of the table's ranges, where an off-by-one in building it would show.
// For example, single COPYs start at 19 with 16 sizes a mode, so mode 8 with the last size, 18, is
// 19 + 8 * 16 + 15 = 162.
TEST(VCDiffCodeTable, DefaultTableEntries) {
    CodeTable *table = CodeTable_Create();
    struct Row {
        int opcode;
        // A Size of 0 means the size follows the opcode in the instructions section; a second half
        // of VCDIFF_NOOP marks an opcode with one instruction.
        VCDiffInstruction first, second;
    } rows[] = {
        {0, {VCDIFF_RUN, 0, 0}, {VCDIFF_NOOP, 0, 0}},   {1, {VCDIFF_ADD, 0, 0}, {VCDIFF_NOOP, 0, 0}},
        {18, {VCDIFF_ADD, 17, 0}, {VCDIFF_NOOP, 0, 0}}, {19, {VCDIFF_COPY, 0, 0}, {VCDIFF_NOOP, 0, 0}},
        {20, {VCDIFF_COPY, 4, 0}, {VCDIFF_NOOP, 0, 0}}, {162, {VCDIFF_COPY, 18, 8}, {VCDIFF_NOOP, 0, 0}},
        {163, {VCDIFF_ADD, 1, 0}, {VCDIFF_COPY, 4, 0}}, {234, {VCDIFF_ADD, 4, 0}, {VCDIFF_COPY, 6, 5}},
        {235, {VCDIFF_ADD, 1, 0}, {VCDIFF_COPY, 4, 6}}, {247, {VCDIFF_COPY, 4, 0}, {VCDIFF_ADD, 1, 0}},
        {255, {VCDIFF_COPY, 4, 8}, {VCDIFF_ADD, 1, 0}},
    };
    for (const Row &row : rows) {
        VCDiffInstruction halves[2];
        ASSERT_TRUE(CodeTable_GetEntry(table, row.opcode, 0, &halves[0]));
        ASSERT_TRUE(CodeTable_GetEntry(table, row.opcode, 1, &halves[1]));
        const VCDiffInstruction *want[2] = {&row.first, &row.second};
        for (int half = 0; half < 2; half++) {
            EXPECT_EQ(halves[half].Type, want[half]->Type) << "opcode " << row.opcode << " half " << half;
            EXPECT_EQ(halves[half].Size, want[half]->Size) << "opcode " << row.opcode << " half " << half;
            EXPECT_EQ(halves[half].Mode, want[half]->Mode) << "opcode " << row.opcode << " half " << half;
        }
    }
    VCDiffInstruction ignored;
    // Opcodes outside 0 to 255 and halves other than 0 and 1 must be refused, not used as an
    // index.
    EXPECT_FALSE(CodeTable_GetEntry(table, 256, 0, &ignored));
    EXPECT_FALSE(CodeTable_GetEntry(table, -1, 0, &ignored));
    EXPECT_FALSE(CodeTable_GetEntry(table, 0, 2, &ignored));
    Class_Release(reinterpret_cast<void **>(&table));
}

TEST(VCDiffCodeTable, InstructionMapInvertsTheTable) {
    CodeTable *table = CodeTable_Create();
    InstructionMap *map = InstructionMap_Create();
    // The 8 is the highest address mode, the same one a cache with 4 near and 3 same entries
    // reports.
    InstructionMap_Build(map, table, 8);
    EXPECT_EQ(InstructionMap_LookupFirst(map, VCDIFF_ADD, 1, 0), 2);
    EXPECT_EQ(InstructionMap_LookupFirst(map, VCDIFF_COPY, 0, 0), 19);
    EXPECT_EQ(InstructionMap_LookupFirst(map, VCDIFF_RUN, 0, 0), 0);
    // RUN exists only with size 0, single ADDs stop at 17 and modes at 8, so these three lookups
    // find no opcode.
    EXPECT_EQ(InstructionMap_LookupFirst(map, VCDIFF_RUN, 1, 0), -1);
    EXPECT_EQ(InstructionMap_LookupFirst(map, VCDIFF_ADD, 19, 0), -1);
    EXPECT_EQ(InstructionMap_LookupFirst(map, VCDIFF_COPY, 4, 9), -1);
    // The second lookup starts from the opcode of the first instruction alone: 2 is ADD 1, and
    // joined with COPY 4 in mode 0 it becomes 163.
    EXPECT_EQ(InstructionMap_LookupSecond(map, 2, VCDIFF_COPY, 4, 0), 163);
    EXPECT_EQ(InstructionMap_LookupSecond(map, 20, VCDIFF_ADD, 1, 0), 247);
    // In modes 6 to 8 an ADD pairs only with a COPY of size 4, so size 5 has no joint opcode.
    EXPECT_EQ(InstructionMap_LookupSecond(map, 2, VCDIFF_COPY, 5, 6), -1);
    // Every single instruction found in the map is the one its opcode holds.
    for (int opcode = 0; opcode < 256; opcode++) {
        VCDiffInstruction first, second;
        CodeTable_GetEntry(table, opcode, 0, &first);
        CodeTable_GetEntry(table, opcode, 1, &second);
        // Pair opcodes are skipped because their first half also has an opcode of its own: 163
        // begins with ADD 1, for which the map gives 2.
        if (second.Type == VCDIFF_NOOP) {
            EXPECT_EQ(InstructionMap_LookupFirst(map, first.Type, first.Size, first.Mode), opcode);
        }
    }
    Class_Release(reinterpret_cast<void **>(&map));
    Class_Release(reinterpret_cast<void **>(&table));
}

TEST(VCDiffCodeTable, VarintLimits) {
    struct Row {
        Bytes bytes;
        // The most bytes the integer may take, not a bound on its value. Leading 0x80 bytes add
        // nothing to the value but count, so the same six bytes fail at 5 and read as 1 at 10.
        int32_t limit;
        bool ok;
        uint64_t value;
    } rows[] = {
        {{0x00}, 5, true, 0},
        {{0x81, 0x00}, 5, true, 128},
        {{0x8f, 0xff, 0xff, 0xff, 0x7f}, 5, true, 0xffffffffu},
        {{0x9f, 0xff, 0xff, 0xff, 0x7f}, 5, true, 0x1ffffffffull}, // five bytes pass; callers keep the low 32 bits
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 5, false, 0},       // six bytes in a 32-bit field
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 10, true, 1},
        {{0x81}, 5, false, 0}, // the section ends inside the integer
        {{}, 5, false, 0},
    };
    for (const Row &row : rows) {
        uint32_t cursor = 0;
        uint64_t value = 0;
        EXPECT_EQ(VCDiff_ReadVarint(row.bytes.data(), (uint32_t)row.bytes.size(), &cursor, row.limit, &value), row.ok);
        if (row.ok) {
            EXPECT_EQ(value, row.value);
            EXPECT_EQ(cursor, row.bytes.size());
        } else {
            // A failed read must leave the cursor where it was, even after it has looked at some
            // bytes.
            EXPECT_EQ(cursor, 0u);
        }
    }
}

TEST(VCDiffAddressCache, ModesAndUpdates) {
    AddressCache *cache = AddressCache_Create(4, 3);
    // Modes 0 and 1 are self and here, 2 to 5 the four near slots and 6 to 8 the three same
    // blocks.
    EXPECT_EQ(AddressCache_GetHighestMode(cache), 8);
    uint64_t address = 99;
    const uint8_t zero[] = {0};
    AddressCache_Begin(cache, zero, 1);
    ASSERT_TRUE(AddressCache_Decode(cache, 0, 6, &address));
    EXPECT_EQ(address, 0u);

    // Self 1000, near slot 0 + 5, same block 0 at 1000 % 768 = 232, here 2000 - 7; then beyond the highest mode.
    Bytes section;
    VCDiff_AppendVarint(&section, 1000);
    section.push_back(5);
    // Same modes read one plain byte. As a varint, 232 would have its high bit set and draw in the
    // next byte; 5 and 7 are below 128, so there the raw byte and the varint are equal.
    section.push_back(232);
    section.push_back(7);
    AddressCache_Begin(cache, section.data(), (uint32_t)section.size());
    ASSERT_TRUE(AddressCache_Decode(cache, 0, 0, &address));
    EXPECT_EQ(address, 1000u);
    // 1005 needs the 1000 just decoded to be in near slot 0, whatever the decode before this Begin
    // left in the cache.
    ASSERT_TRUE(AddressCache_Decode(cache, 0, 2, &address));
    EXPECT_EQ(address, 1005u);
    ASSERT_TRUE(AddressCache_Decode(cache, 0, 6, &address));
    EXPECT_EQ(address, 1000u);
    ASSERT_TRUE(AddressCache_Decode(cache, 2000, 1, &address));
    EXPECT_EQ(address, 1993u);
    EXPECT_FALSE(AddressCache_Decode(cache, 0, 9, &address));
    EXPECT_FALSE(AddressCache_Decode(cache, 0, -1, &address));
    // The section is used up.
    EXPECT_FALSE(AddressCache_Decode(cache, 0, 0, &address));
    // Here minus more than here names nothing.
    const uint8_t ten[] = {10};
    AddressCache_Begin(cache, ten, 1);
    // 5 - 10 would wrap round to a huge unsigned address, so the decoder has to refuse it.
    EXPECT_FALSE(AddressCache_Decode(cache, 5, 1, &address));
    Class_Release(reinterpret_cast<void **>(&cache));
}

TEST(VCDiffDecoder, WindowFieldsAndSourcePieces) {
    Decoder decoder;
    std::string out;
    // Empty instructions decode to nothing.
    EXPECT_TRUE(decoder.Run(Window{}.Encode(), {}, 16, &out));
    EXPECT_EQ(out, "");

    // Without bit 0x08 the values the piece header set stay; with it the window's replace them.
    VCDiffDecoder_SetSourceIndex(decoder.get(), 7);
    VCDiffDecoder_SetSourceCount(decoder.get(), 2);
    EXPECT_TRUE(decoder.Run(Window{}.Encode(), {}, 16, &out));
    EXPECT_EQ(VCDiffDecoder_GetSourceIndex(decoder.get()), 7u);
    EXPECT_EQ(VCDiffDecoder_GetSourceCount(decoder.get()), 2u);
    Window pieces;
    pieces.indicator = 0x08;
    pieces.sourceIndex = 3;
    pieces.sourceCount = 4;
    EXPECT_TRUE(decoder.Run(pieces.Encode(), {}, 16, &out));
    EXPECT_EQ(VCDiffDecoder_GetSourceIndex(decoder.get()), 3u);
    EXPECT_EQ(VCDiffDecoder_GetSourceCount(decoder.get()), 4u);

    // Bytes after the addresses section are ignored.
    Bytes trailing = Window{}.Encode();
    // The section lengths, all zero here, decide where the window ends, not the size of the input.
    trailing.push_back(0xff);
    EXPECT_TRUE(decoder.Run(trailing, {}, 16, &out));
}

TEST(VCDiffDecoder, RefusedWindows) {
    // One decoder takes all the rows, so the two accepted windows at the end also show that
    // refusals leave it usable.
    Decoder decoder;
    std::string out;
    Window compressed;
    compressed.deltaIndicator = 1;
    Bytes full;
    {
        Window w;
        w.data = Of("abc");
        w.instructions = {4}; // ADD 3
        // Twelve bytes: eight of fields, then "abc" and the opcode. Dropping the last byte loses
        // the opcode, so the lengths promise four section bytes and three remain.
        full = w.Encode();
    }
    Bytes longField = {0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
    // Indicator, segment size, two zero fields and delta indicator; the data length appended next
    // is one above the limit.
    Bytes hugeData = {0, 0, 0, 0, 0};
    VCDiff_AppendVarint(&hugeData, 2147483648ull);
    hugeData.insert(hugeData.end(), {0, 0});
    // Both windows are complete and their delta indicator is zero, so only the sixth byte of the
    // field separates refusal from acceptance.
    Bytes sixByteDeltaIndicator = {0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0, 0, 0};
    Bytes fiveByteDeltaIndicator = {0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x00, 0, 0, 0};
    struct Row {
        const char *name;
        Bytes delta;
        bool readOk;
    } rows[] = {
        {"empty input", {}, false},
        {"delta indicator 1", compressed.Encode(), false},
        {"cut in the fields", {0, 0, 0}, false},
        {"11-byte segment size", longField, false},
        {"data length above 2^31-1", hugeData, false},
        {"sections longer than the input", Bytes(full.begin(), full.end() - 1), false},
        {"6-byte delta indicator", sixByteDeltaIndicator, false},
        {"5-byte zero delta indicator", fiveByteDeltaIndicator, true},
        {"whole window", full, true},
    };
    for (const Row &row : rows) {
        VCDiffDecoder_SetInput(decoder.get(), row.delta.data(), (uint32_t)row.delta.size());
        // Only reading is tested: these faults must be found before Decode runs.
        EXPECT_EQ(VCDiffDecoder_ReadWindow(decoder.get()), row.readOk) << row.name;
    }
}

// Instructions run on source "0123456789" with segment size 10.
TEST(VCDiffDecoder, Instructions) {
    const Bytes source = Of("0123456789");
    struct Row {
        const char *name;
        // Opcodes 3 and 20 are ADD 2 and COPY 4, so data "ab" and address 2 give "ab2345". Opcode
        // 35 is a COPY in here mode: with two bytes written here is 12, and 12 - 2 = 10 names the
        // target's start. In the zero-size row RUN must still consume its 'x', or that byte would
        // run as opcode 120, a COPY of 8 bytes.
        Bytes data, instructions, addresses;
        uint64_t capacity;
        // Refusal covers a COPY that starts in the source and runs past its end: address 7 with
        // size 4 needs byte 10, and must not carry on into the target.
        bool ok;
        std::string want;
    } rows[] = {
        {"ADD then source COPY", Of("ab"), {3, 20}, {2}, 64, true, "ab2345"},
        {"ADD with explicit size", Of("hello"), {1, 5}, {}, 64, true, "hello"},
        {"RUN byte from the instructions", Of("Z"), {0, 4, 'x'}, {}, 64, true, "xxxx"},
        {"overlapping target COPY repeats", Of("a"), {2, 19, 10}, {10}, 64, true, "aaaaaaaaaaa"},
        {"target COPY via here mode", Of("ab"), {3, 19 + 16, 4}, {2}, 64, true, "ababab"},
        {"pair ADD 1 + COPY 4", Of("q"), {163}, {6}, 64, true, "q6789"},
        {"COPY 4 + ADD 1", Of("!"), {247}, {0}, 64, true, "0123!"},
        {"zero-size ADD, RUN and COPY on empty sections", {}, {1, 0, 0, 0, 'x', 19, 0}, {3}, 64, true, ""},
        {"ADD past the data section", Of("ab"), {4}, {}, 64, false, ""},
        {"size missing", {}, {1}, {}, 64, false, ""},
        {"RUN byte missing", {}, {0, 3}, {}, 64, false, ""},
        {"address missing", {}, {20}, {}, 64, false, ""},
        {"source COPY past the source", {}, {20}, {7}, 64, false, ""},
        {"write past capacity", Of("abc"), {4}, {}, 2, false, ""},
        {"RUN past capacity", {}, {0, 9, 'x'}, {}, 8, false, ""},
        {"target COPY at the write position", Of("a"), {2, 20}, {11}, 64, false, ""},
        {"target COPY on nothing written", {}, {20}, {10}, 64, false, ""},
        {"size above 2^31-1", {}, {0, 0x88, 0x80, 0x80, 0x80, 0x00, 'x'}, {}, 64, false, ""},
    };
    for (const Row &row : rows) {
        Window w;
        // Equal to the source length, so addresses 0 to 9 are source bytes and 10 is the first
        // target byte.
        w.segment = 10;
        w.data = row.data;
        w.instructions = row.instructions;
        w.addresses = row.addresses;
        Decoder decoder;
        std::string out;
        bool ok = decoder.Run(w.Encode(), source, row.capacity, &out);
        EXPECT_EQ(ok, row.ok) << row.name;
        if (row.ok) {
            EXPECT_EQ(out, row.want) << row.name;
        }
    }
}

TEST(VCDiffDecoder, DecodesFromAGivenPosition) {
    // A target copy is relative to where this window started writing.
    Window w;
    w.data = Of("ab");
    w.instructions = {3, 20};
    w.addresses = {0};
    Bytes delta = w.Encode();
    Decoder decoder;
    VCDiffDecoder_SetInput(decoder.get(), delta.data(), (uint32_t)delta.size());
    ASSERT_TRUE(VCDiffDecoder_ReadWindow(decoder.get()));
    uint8_t target[16] = {'-', '-', '-'};
    // Run always starts at 0, so this test drives the decoder itself. With segment 0, address 0
    // must mean target[3]; counted from the start of the buffer, the COPY would repeat the dashes.
    uint64_t position = 3;
    ASSERT_TRUE(VCDiffDecoder_Decode(decoder.get(), target, sizeof target, &position));
    EXPECT_EQ(position, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(target), 9), "---ababab");
}

// The fixture cases made at build time: deltas xdelta3 made for generated sources and targets, converted, and deltas
// of the generator's own encoder (every address mode, 0 to 4 source pieces); each path without its extension.
std::vector<std::filesystem::path> FixtureCases() {
    const std::filesystem::path folder = std::filesystem::path(XJQ_BINARY_DIR) / "fixtures" / "vcdiff";
    std::vector<std::filesystem::path> cases;
    // The iterator does not descend into subfolders, so "own" is listed separately.
    for (const std::filesystem::path &dir : {folder, folder / "own"})
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".delta")
                cases.push_back(std::filesystem::path(entry.path()).replace_extension());
    // Directory order is unspecified; sorting keeps the picks by position below the same on every
    // run.
    std::sort(cases.begin(), cases.end());
    return cases;
}

// Each delta decodes to what `xdelta3 -d` made of its RFC form.
TEST(VCDiffDecoder, MatchesXdelta3) {
    const std::vector<std::filesystem::path> cases = FixtureCases();
    // Missing fixtures must fail the test instead of leaving a loop with nothing to check.
    ASSERT_GE(cases.size(), 400u);
    Decoder decoder;
    for (const std::filesystem::path &base : cases) {
        std::string deltaText = xjqtest::ReadText(base.string() + ".delta");
        std::string sourceText = xjqtest::ReadText(base.string() + ".source");
        std::string expected = xjqtest::ReadText(base.string() + ".expected");
        std::string out;
        // The capacity is exactly the expected size, so a decoder that asks for even one byte more
        // is refused.
        ASSERT_TRUE(decoder.Run(Of(deltaText), Of(sourceText), expected.size(), &out)) << base;
        EXPECT_EQ(out, expected) << base;
    }
}

} // namespace

namespace {

// One run of the command-line decoder writes what xdelta3 made of each own-encoder case and of every other converted
// one (the in-process test above reads them all).
TEST(VCDiffDecoder, RepodriverMatchesXdelta3) {
    xjqtest::TempFolder temp("vcdiff_");
    std::vector<std::filesystem::path> cases;
    for (const std::filesystem::path &base : FixtureCases()) {
        const bool own = base.parent_path().filename() == "own";
        // The character code of a decimal digit is even exactly when the digit is, so this keeps
        // names ending in an even digit.
        if (own || base.filename().string().back() % 2 == 0)
            cases.push_back(base);
    }
    ASSERT_GE(cases.size(), 300u);
    std::string list;
    for (size_t i = 0; i < cases.size(); i++)
        list += cases[i].string() + ".delta\t" + cases[i].string() + ".source\t" + (temp / std::to_string(i)).string() +
                "\n";
    // One job a line: delta, source and output path, split by tabs. Outputs are named by position
    // in cases, which is how the loop below finds them.
    xjqtest::WriteText(temp / "jobs", list);
    const std::string tool = xjqtest::ToolPath("repodriver").string();
    ASSERT_EQ(system((tool + " vcdiff --list " + (temp / "jobs").string()).c_str()), 0);
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(xjqtest::ReadText(temp / std::to_string(i)), xjqtest::ReadText(cases[i].string() + ".expected"))
            << cases[i];

    // One delta by itself, then refused with exit status 1 for a capacity one byte short.
    const std::string base = cases[75].string(); // converted case-150
    const std::string expected = xjqtest::ReadText(base + ".expected");
    // Keeps the shortened capacity below above zero, so the refusal is for a buffer that is too
    // small, not an empty one.
    ASSERT_GT(expected.size(), 1u);
    const std::string single = tool + " vcdiff " + base + ".delta " + base + ".source " + (temp / "single").string();
    ASSERT_EQ(system(single.c_str()), 0);
    EXPECT_EQ(xjqtest::ReadText(temp / "single"), expected);
    const std::string refused = single + " --capacity " + std::to_string(expected.size() - 1) + " 2>/dev/null";
    int status = system(refused.c_str());
    // system returns a wait status, not the exit code. Asking for a normal exit with exactly 1
    // keeps a crash from passing as a refusal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << refused;
}

} // namespace
