// YAML reader and writer: typing of plain scalars, block and flow structure, folding and escapes, anchors with the
// alias bound, errors with their codes and positions, writer quoting that keeps every type, and PyYAML as peer.
#include "core/yaml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/memstream.h"
#include "core/streamview.h"
#include "tests/support/testutil.h"

namespace {

// A compact, typed picture of a Dictionary, attributes with '#'. With numeric, Float64 values are shown as the
// number they hold, so texts of one value in two forms agree.
std::string Describe(Dictionary *dict, bool numeric = false) {
    return xjqtest::DescribeDictionary(dict, {.numeric = numeric});
}

// A Dictionary with its YAML object.
struct Doc {
    Doc() {
        dict = Dictionary_Create();
        YAML_Init(&yaml, dict);
    }
    ~Doc() {
        YAML_Destroy(&yaml);
        Dictionary_Release(&dict);
    }
    bool Read(std::string_view text) {
        const char *data = text.data() != nullptr ? text.data() : "";
        return YAML_ParseBuffer(&yaml, data, (int64_t)text.size());
    }
    std::string Write() {
        std::string out((size_t)YAML_GetWriteSize(&yaml), '\0');
        out.resize((size_t)YAML_WriteBuffer(&yaml, out.data(), (int64_t)out.size()));
        return out;
    }
    std::string Describe() { return ::Describe(dict); }
    Dictionary *dict;
    YAML yaml;
};

struct ReadCase {
    const char *text;
    const char *expected;
};

// ---- Reading --------------------------------------------------------------------------------------------------------

TEST(YamlRead, PlainScalarsAreTypedByTheirText) {
    const ReadCase cases[] = {
        {"a: 1", "D{a:F1}"},
        {"a: '1'", "D{a:S\"1\"}"},
        {"a: TRUE\nb: False\nc: NULL\nd: ~\ne:\nf: ''\ng: \"\"",
         "D{a:Btrue,b:Bfalse,c:N,d:S\"~\",e:N,f:S\"\",g:S\"\"}"},
        {"- 0x1F\n- +0o17\n- 0o19\n- 1.5e-3\n- 1.2.3\n- 1e\n- .\n- 5.\n- .5\n- -0x1f\n- 1E+5\n- 0x",
         "L[F0x1F,F+0o17,S\"0o19\",F1.5e-3,S\"1.2.3\",S\"1e\",F.,F5.,F.5,F-0x1f,F1E+5,S\"0x\"]"},
        // Inside flow collections only the lower-case words and plain decimal numbers are typed.
        {"- [TRUE, true, null, Null, -5, +5, 0x1F, 2.5]",
         "L[L[S\"TRUE\",Btrue,N,S\"Null\",F-5,S\"+5\",S\"0x1F\",F2.5]]"},
        {"plain top-level text", "S\"plain top-level text\""},
        {"-5", "F-5"},
        {"a: !tag x\nb: |\nc: >\nd: %x\ne: ?q\nf: -x",
         "D{a:S\"!tag x\",b:S\"|\",c:S\">\",d:S\"%x\",e:S\"?q\",f:S\"-x\"}"},
        {"a: @x\nb: `y", "D{a:S\"x\",b:S\"y\"}"},
    };
    for (const ReadCase &c : cases) {
        Doc doc;
        EXPECT_TRUE(doc.Read(c.text)) << c.text;
        EXPECT_EQ(doc.Describe(), c.expected) << c.text;
    }
}

TEST(YamlRead, BlockAndFlowStructure) {
    const ReadCase cases[] = {
        // A key line followed by entries at the key's own indentation takes them as its List.
        {"a:\n- x\n- y\nb: 1", "D{a:L[S\"x\",S\"y\"],b:F1}"},
        {"a:\n  - x\n  - y\nb:\n  c: 2", "D{a:L[S\"x\",S\"y\"],b:D{c:F2}}"},
        {"- a: 1\n  b:\n  - c\n  d: 2\n- - e\n  - f\n-\n- {}\n- []",
         "L[D{a:F1,b:L[S\"c\"],d:F2},L[S\"e\",S\"f\"],N,D{},L[]]"},
        {"a:\n  b:\n    c:\n      - - deep\nz: end", "D{a:D{b:D{c:L[L[S\"deep\"]]}},z:S\"end\"}"},
        {"a: {b: [1, 'x', {c: d}], e: , f}", "D{a:D{b:L[F1,S\"x\",D{c:S\"d\"}],e:N,f:N}}"},
        {"a: {\"k\":1,'q':[]}", "D{a:D{k:F1,q:L[]}}"},
        {"a: [one,\n  two three,\n\n  four\n  five, [x, y] ]",
         "D{a:L[S\"one\",S\"two three\",S\"four five\",L[S\"x\",S\"y\"]]}"},
        {"a: [x: y, u]", "D{a:L[S\"x: y\",S\"u\"]}"},
        {"a: {url: http://x/y, n: 1}", "D{a:D{url:S\"http://x/y\",n:F1}}"},
        // Comments end lines; a '#' inside text without a blank before it is text.
        {"# head\na: 1 # one\nb: x#y\n  # indented comment\nc: 'q' # d\nd: [1, # in flow\n  2]",
         "D{a:F1,b:S\"x#y\",c:S\"q\",d:L[F1,F2]}"},
        {"a: 1\r\nb:\r\n  - x\r\nc: 'y'\r\n", "D{a:F1,b:L[S\"x\"],c:S\"y\"}"},
        {".x: 1\n'#y': 2\nz: 3", "D{#x:F1,#y:F2,z:F3}"},
        {"'a: b': 1\n\"c\\td\": 2\nit's: 3\na:b: 4\n-foo: 5\n: 6", "D{a: b:F1,c\td:F2,it's:F3,a:b:F4,-foo:F5,:F6}"},
        // A flow collection cut off by the end of the document keeps what it read.
        {"a: [1, {b: 2", "D{a:L[F1,D{b:F2}]}"},
    };
    for (const ReadCase &c : cases) {
        Doc doc;
        EXPECT_TRUE(doc.Read(c.text)) << c.text;
        EXPECT_EQ(doc.Describe(), c.expected) << c.text;
    }
}

TEST(YamlRead, FoldingAndEscapes) {
    const ReadCase cases[] = {
        // Plain scalars continue on any following line that is neither a key nor an entry.
        {"a: one\n  two\n\n  three\n# comment\n    four\nb: 2", "D{a:S\"one two\nthree four\",b:F2}"},
        {"a:\n  text on the next line\nb:\n- x\n  continued", "D{a:S\"text on the next line\",b:L[S\"x continued\"]}"},
        {"a: 'x\n\n  y'\nb: \"p  \n  q\\\n  r\"\nc: 'it''s'\nd: ' lead and trail '",
         "D{a:S\"x\ny\",b:S\"p qr\",c:S\"it's\",d:S\" lead and trail \"}"},
        {"r: 'x\n\n\n  y\n\n  '", "D{r:S\"x\n\ny\n\"}"},
        {"a: \"\\\\ \\\" \\/ \\a\\b\\t\\n\\v\\f\\r\\e\\ \\\t|\"", "D{a:S\"\\ \" / \a\b\t\n\v\f\r\x1b \t|\"}"},
        {"a: \"\\x41\\u00e9\\U0001F600\\uD83D\\uDE00 \\N\\_\\L\\P\"",
         "D{a:S\"A\xc3\xa9\xf0\x9f\x98\x80\xf0\x9f\x98\x80 \xc2\x85\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9\"}"},
        {"a: \"x\\\n\n   y \\ \n  z\"", "D{a:S\"x\ny   z\"}"},
    };
    for (const ReadCase &c : cases) {
        Doc doc;
        EXPECT_TRUE(doc.Read(c.text)) << c.text;
        EXPECT_EQ(doc.Describe(), c.expected) << c.text;
    }
    // "\0" is a NUL inside the text.
    Doc doc;
    ASSERT_TRUE(doc.Read("a: \"x\\0y\""));
    const char *text = nullptr;
    size_t length = 0;
    ASSERT_TRUE(Dictionary_GetValueByPath(Dictionary_Unwrap(doc.dict), "a", &text, &length));
    EXPECT_EQ(std::string(text, length), std::string("x\0y", 3));
}

TEST(YamlRead, DocumentMarkersAndLastLines) {
    const ReadCase cases[] = {
        {"--- # start\na: 1\n...\n# trailing\n\n", "D{a:F1}"},
        {"---\n- x\n...", "L[S\"x\"]"},
        {"\xEF\xBB\xBF"
         "a: 1",
         "D{a:F1}"},
        // Last lines without a line feed.
        {"a: 1\n# last comment", "D{a:F1}"},
        {"a: &x 1\nb: *x", "D{a:F1,b:F1}"},
        {"- a\n-", "L[S\"a\",N]"},
        {"a: 1\n..", "D{a:S\"1 ..\"}"},
        {"# only a comment", ""},
        {"\n\n   \n", ""},
    };
    for (const ReadCase &c : cases) {
        Doc doc;
        EXPECT_TRUE(doc.Read(c.text)) << c.text;
        EXPECT_EQ(doc.Describe(), c.expected) << c.text;
    }
}

TEST(YamlRead, AnchorsAndAliases) {
    const ReadCase cases[] = {
        {"a: &m {b: 1, c: [2]}\nd: *m\ne: &s text\nf: *s\ng: &l\n  - 1\nh: *l\ni: &n\nj: *n\nk: [*s, *m]",
         "D{a:D{b:F1,c:L[F2]},d:D{b:F1,c:L[F2]},e:S\"text\",f:S\"text\",g:L[F1],h:L[F1],i:N,j:N,"
         "k:L[S\"text\",D{b:F1,c:L[F2]}]}"},
        // The form PyYAML writes for shared objects; a later anchor of the same name replaces the first.
        {"a: &id001\n- 1\n- 2\nb: *id001\nc:\n- k: *id001\nd: &id001 x\ne: *id001",
         "D{a:L[F1,F2],b:L[F1,F2],c:L[D{k:L[F1,F2]}],d:S\"x\",e:S\"x\"}"},
        {"- &e\n  k: v\n- *e\n- &t true\n- *t", "L[D{k:S\"v\"},D{k:S\"v\"},Btrue,Btrue]"},
        {".a: &x {.b: 1}\nc: *x", "D{#a:D{#b:F1},c:D{#b:F1}}"},
        // An anchor before a key on its line names the key (an alias of it is the key's text); the key starts
        // where the anchor does. PyYAML reads each the same way.
        {"b:\n&anchor c: 3", "D{b:N,c:F3}"},
        {"&a a: b\nc: d\ne: *a", "D{a:S\"b\",c:S\"d\",e:S\"a\"}"},
        {"k: { &e e: f, g: *e }", "D{k:D{e:S\"f\",g:S\"e\"}}"},
        {"- &a x: 1\n  y: 2\n- *a", "L[D{x:F1,y:F2},S\"x\"]"},
        {"a: &b\n  &c d: 1\ne: *b\nf: *c", "D{a:D{d:F1},e:D{d:F1},f:S\"d\"}"},
        {"&m\n&k 1: x\ny: *k\nz: {&q 'True': 2, w: *q}", "D{1:S\"x\",y:F1,z:D{True:F2,w:S\"True\"}}"},
    };
    for (const ReadCase &c : cases) {
        Doc doc;
        EXPECT_TRUE(doc.Read(c.text)) << c.text;
        EXPECT_EQ(doc.Describe(), c.expected) << c.text;
    }
}

// Aliases can not make a document grow past a fixed multiple of its own size: nested aliases fail early, with the
// document's earlier items kept, while documents that stay under the bound read whole.
TEST(YamlRead, AliasExpansionIsBounded) {
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char level = 'b'; level <= 'j'; ++level) {
        std::string previous(1, (char)(level - 1));
        bomb += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 10; ++i)
            bomb += (i ? ", *" : "*") + previous;
        bomb += "]\n";
    }
    Doc doc;
    EXPECT_FALSE(doc.Read(bomb));
    EXPECT_EQ(doc.yaml.error, YamlError_AliasLimit);
    EXPECT_TRUE(Dictionary_HasPath(Dictionary_Unwrap(doc.dict), "a"));

    // A block anchored once and used a hundred times.
    std::string many = "base: &b {name: shared, size: 10, tags: [one, two]}\nitems:\n";
    for (int i = 0; i < 100; ++i)
        many += "  - *b\n";
    Doc fine;
    ASSERT_TRUE(fine.Read(many));
    Dictionary *items = nullptr;
    ASSERT_TRUE(Dictionary_GetListByPath(Dictionary_Unwrap(fine.dict), "items", &items));
    EXPECT_EQ(Dictionary_GetCount(items), 100u);
}

struct ErrorCase {
    std::string text;
    uint8_t code;
    const char *kept; // what stays in the Dictionary
};

TEST(YamlRead, ErrorsGiveTheirCodes) {
    const ErrorCase cases[] = {
        {"", YamlError_ZeroLength, ""},
        {std::string("\xFF\xFE"
                     "a\0:\0 \0"
                     "1\0",
                     10),
         YamlError_FieldType, ""},
        {"[1, 2]", YamlError_FlowLine, ""},
        {"a:\n  {b: 1}", YamlError_FlowLine, "D{}"},
        {"a: 1\n---\nb: 2", YamlError_DocumentEnd, "D{a:F1}"},
        {"a: 1\n...\nb: 2", YamlError_DocumentEnd, "D{a:F1}"},
        {"--- x\na: 1", YamlError_FieldType, ""},
        {"a: \"abc", YamlError_EndOfStream, "D{}"},
        {"a: 'abc\n", YamlError_EndOfStream, "D{}"},
        {"a: \"\\", YamlError_EndOfStream, "D{}"},
        {"a: \"\\u12", YamlError_EndOfStream, "D{}"},
        {"a: \"\\q\"", YamlError_String, "D{}"},
        {"a: \"\\x4g\"", YamlError_String, "D{}"},
        {"a: \"\\U00110000\"", YamlError_String, "D{}"},
        {"a: 1\nb: *nope", YamlError_Alias, "D{a:F1}"},
        {"a: &x\n  b: *x", YamlError_Alias, "D{a:D{}}"},
        {"a: &x[ 1", YamlError_AnchorName, "D{}"},
        {"a: *", YamlError_AnchorName, "D{}"},
        {"a: 1\n  b: 2", YamlError_Structure, "D{a:F1}"},
        {"- a\nb: 1", YamlError_Structure, "L[S\"a\"]"},
        {"a: 1\n- x", YamlError_Structure, "D{a:F1}"},
        {"a: \"x\" y", YamlError_FieldType, "D{a:S\"x\"}"},
        {"a: [1}", YamlError_FieldType, "D{a:L[F1]}"},
        {"a: [[1] 2]", YamlError_FieldType, "D{a:L[L[F1]]}"},
        {"a: ['x' 'y']", YamlError_FieldType, "D{a:L[S\"x\"]}"},
        {"a: {[x]: 2}", YamlError_FieldType, "D{a:D{}}"},
        // A key is a terminated text: a NUL in it fails the read instead of cutting the key.
        {"a: 1\n\"b\\0c\": 2", YamlError_String, "D{a:F1}"},
        {"a: {\"b\\x00\": 1}", YamlError_String, "D{a:D{}}"},
        {std::string("x: 1\nab\0c: 1", 13), YamlError_String, "D{x:F1}"},
    };
    for (const ErrorCase &c : cases) {
        Doc doc;
        EXPECT_FALSE(doc.Read(c.text)) << c.text;
        EXPECT_EQ(doc.yaml.error, c.code) << c.text;
        EXPECT_EQ(doc.Describe(), c.kept) << c.text;
    }
}

TEST(YamlRead, NestingIsLimited) {
    auto flow = [](int depth) { return "a: " + std::string(depth, '[') + "x" + std::string(depth, ']'); };
    auto block = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += std::string(2 * i, ' ') + "k" + std::to_string(i) + ":\n";
        return text + std::string(2 * depth, ' ') + "leaf";
    };
    Doc doc;
    // The block mapping takes one level, the flow sequences the remaining ones.
    EXPECT_TRUE(doc.Read(flow(YAML_MAX_LEVELS - 1)));
    EXPECT_FALSE(doc.Read(flow(YAML_MAX_LEVELS)));
    EXPECT_EQ(doc.yaml.error, YamlError_FieldType);
    EXPECT_TRUE(doc.Read(block(YAML_MAX_LEVELS)));
    EXPECT_FALSE(doc.Read(block(YAML_MAX_LEVELS + 1)));
    EXPECT_EQ(doc.yaml.error, YamlError_FieldType);
    std::string dashes;
    for (int i = 0; i < YAML_MAX_LEVELS + 8; ++i)
        dashes += "- ";
    EXPECT_FALSE(doc.Read(dashes + "x"));
    EXPECT_EQ(doc.yaml.error, YamlError_FieldType);
}

// With duplicate keys refused, a later key replaces the earlier item; anchors inside what it replaced are gone, and
// an alias onto the item that holds its own anchor copies nothing into itself.
TEST(YamlRead, DuplicateKeysRefused) {
    Doc doc;
    Dictionary_SetAllowDuplicates(doc.dict, false);
    Dictionary_SetCaseSensitive(doc.dict, false);
    EXPECT_TRUE(doc.Read("a:\n  b: &x 1\nA: 2\nc: 3"));
    EXPECT_EQ(doc.Describe(), "D{a:F2,c:F3}");
    EXPECT_FALSE(doc.Read("a:\n  b: &x [1]\na: 2\nc: *x"));
    EXPECT_EQ(doc.yaml.error, YamlError_Alias);
    EXPECT_TRUE(doc.Read("a: &x {b: [1, 2]}\na: *x\nd: *x"));
    EXPECT_EQ(doc.Describe(), "D{a:D{b:L[F1,F2]},d:D{b:L[F1,F2]}}");
    EXPECT_TRUE(doc.Read("a: {b: &y {c: 1}}\na: *y"));
    EXPECT_EQ(doc.Describe(), "D{a:D{c:F1}}");
}

// A stream that can only read, a few bytes at a time: no peeking, no seeking, no size.
struct TrickleSource : xjqtest::ChunkStream {
    explicit TrickleSource(std::string text = {}) : ChunkStream(std::move(text), 7, ChunkStream::ReadOnly) {}
};

TEST(YamlRead, Streams) {
    const std::string text = "\xEF\xBB\xBF"
                             "a: 1\nb: [x, 'y']\nc: \"long " +
                             std::string(70000, 'z') + "\"\n";
    Doc expected;
    ASSERT_TRUE(expected.Read(text));

    MemoryStream *ms = MemoryStream_Create();
    MemoryStream_SetGrowable(ms, true);
    int32_t count = 0;
    MemoryStream_Append(ms, text.data(), (int32_t)text.size(), &count);
    Doc fromMemory;
    EXPECT_TRUE(YAML_ParseStreamBuffered(&fromMemory.yaml, MemoryStream_GetStream(ms)));
    EXPECT_EQ(fromMemory.Describe(), expected.Describe());
    MemoryStream_Release(&ms);

    TrickleSource trickle(text.substr(3));
    Doc fromTrickle;
    EXPECT_TRUE(YAML_ParseStream(&fromTrickle.yaml, &trickle.stream));
    EXPECT_EQ(fromTrickle.Describe(), expected.Describe());

    // A failure is recorded in the stream; a code the stream holds already stays, and the read fails.
    TrickleSource bad("a: \"open");
    Doc failed;
    EXPECT_FALSE(YAML_ParseStream(&failed.yaml, &bad.stream));
    EXPECT_EQ(Stream_GetError(&bad.stream), YamlError_EndOfStream);
    TrickleSource marked("a: 1");
    Stream_SetError(&marked.stream, 995);
    Doc refused;
    EXPECT_FALSE(YAML_ParseStream(&refused.yaml, &marked.stream));
    EXPECT_EQ(refused.yaml.error, YamlError_None);
    EXPECT_EQ(Stream_GetError(&marked.stream), 995);

    TrickleSource empty;
    Doc none;
    EXPECT_FALSE(YAML_ParseStream(&none.yaml, &empty.stream));
    EXPECT_EQ(none.yaml.error, YamlError_ZeroLength);
}

// Log lines written while a test runs, read back from a log file of the test's own folder.
class YamlLogTest : public xjqtest::LogFileTest {};

TEST_F(YamlLogTest, ErrorsNameTheirPlace) {
    const struct {
        const char *text;
        const char *line;
    } cases[] = {
        {"a: 1\nb: \"abc", "Unexpected end of stream [2:8]"},
        {"a: \"x\\qy\"", "Unexpected escape ch in string [q @ 1:7]"},
        {"a: \"\\u12G4\"", "Unexpected Unicode hex characters [12G4 @ 1:7]"},
        {"a: \"\\UFFFFFFFF\"", "Unexpected Unicode ch value [\\uffffffff @ 1:5]"},
        {"a: &x]", "Unexpected char in anchor []]"},
        {"a: *x}", "Unexpected char in alias [}]"},
        {"--- x", "Unexpected ch in document directive ['x' @ 1:5]"},
        {"a: [1}", "Unknown field type [} @ 1:6]"},
        {"a: @x", "Invalid use of Reserved Indicator [@ @ 1:4]"},
    };
    for (const auto &c : cases) {
        Doc doc;
        doc.Read(c.text);
        std::string log = TakeLog();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.text << "\n" << log;
        EXPECT_NE(log.find("YAML"), std::string::npos) << log;
    }
}

// A document larger than the reading window is read through it and must read as the whole text does: quoted scalars
// and flow collections over several lines, comments, plain scalars over several lines and aliases megabytes after
// their anchors cross the window's edges. A scalar longer than the read-ahead, lines behind a document end and a fault
// have the text read whole, the fault told once with its place.
TEST_F(YamlLogTest, LargeDocumentsReadThroughTheWindowAsWhole) {
    auto records = [](int from, size_t bytes) {
        std::string text;
        for (int i = from; text.size() < bytes; i++) {
            const std::string n = std::to_string(i);
            text += "task" + n + ":\n  type: Download\n  title: \"Step " + n +
                    " of\n    the install\"\n  note: 'it''s " + n + "'\n  list: [a, {b: 1,\n     c: " + n +
                    "}, \"x y\"]\n  plain: first part\n    second part " + n + "\n  # comment " + n + "\n";
            if (i % 2000 == 0)
                text += "  anchored: &a" + n + " {v: " + n + "}\n";
            if (i % 2000 == 1000 && i >= from + 3000)
                text += "  alias: *a" + std::to_string(i - 3000) + "\n";
        }
        return text;
    };
    std::string longScalar = "long: \"";
    for (int line = 0; longScalar.size() < (3u << 19); line++)
        longScalar += "words of line " + std::to_string(line) + " of a scalar longer than the read-ahead\n  ";
    longScalar += "end\"\n";
    const struct {
        const char *what;
        std::string text;
        const char *logged; // the fault's message, or null
    } cases[] = {
        {"records", records(0, 5u << 20), nullptr},
        {"a scalar longer than the read-ahead", records(0, 1u << 20) + longScalar + records(100000, 4u << 20), nullptr},
        {"lines behind the document end", records(0, 5u << 20) + "...\n# after the end\n\n", nullptr},
        {"a fault in the first megabyte",
         records(0, 1u << 20) + "  - entry where a key belongs\n" + records(100000, 4u << 20), "Unexpected"},
        {"a fault in the last megabyte", records(0, 5u << 20) + "x: \"open\n", "Unexpected end of stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Doc whole;
        const bool wholeRead = whole.Read(c.text);
        EXPECT_EQ(wholeRead, c.logged == nullptr);
        TakeLog();
        MemoryStream *ms = MemoryStream_Create();
        MemoryStream_SetGrowable(ms, true);
        int32_t count = 0;
        MemoryStream_Append(ms, c.text.data(), (int32_t)c.text.size(), &count);
        Stream_Seek(MemoryStream_GetStream(ms), 0, STREAM_SEEK_SET);
        Doc windowed;
        EXPECT_EQ(YAML_ParseStream(&windowed.yaml, MemoryStream_GetStream(ms)), wholeRead);
        MemoryStream_Release(&ms);
        EXPECT_EQ(windowed.yaml.error, whole.yaml.error);
        EXPECT_EQ(windowed.yaml.line, whole.yaml.line);
        EXPECT_EQ(windowed.yaml.column, whole.yaml.column);
        EXPECT_TRUE(windowed.Describe() == whole.Describe());
        const std::string log = TakeLog();
        if (c.logged != nullptr) {
            const size_t at = log.find(c.logged);
            EXPECT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(c.logged, at + 1), std::string::npos) << log;
        }
    }
}

// From verbose level 9 of "YAML" every finished node is traced.
TEST_F(YamlLogTest, NodesAreTracedWhenVerbose) {
    Log_Init(Log_Get(), "test --verbose=9YAML", path_.c_str(), LOG_LEVEL_DEBUG);
    Doc doc;
    ASSERT_TRUE(doc.Read("a:\n  b: 'x y'\n"));
    const std::string log = TakeLog();
    EXPECT_NE(log.find("path a type 4 buffer  buffer_size 0 stream_position"), std::string::npos) << log;
    EXPECT_NE(log.find("path a\\b type 10 buffer x y buffer_size 3 stream_position 3"), std::string::npos) << log;
    Log_Init(Log_Get(), "test", path_.c_str(), LOG_LEVEL_DEBUG);
}

// ---- Writing --------------------------------------------------------------------------------------------------------

TEST(YamlWrite, BlockLayout) {
    Doc doc;
    Dictionary *list = nullptr;
    Dictionary_EnsureListByKey(doc.dict, "a", nullptr, &list);
    Dictionary_AddString(list, nullptr, "x", nullptr);
    Dictionary *entry = nullptr;
    Dictionary_AddDictionary(list, nullptr, &entry, nullptr);
    Dictionary_SetInt64ByKey(entry, "b", 1);
    EXPECT_EQ(doc.Write(), "a:\n  - x\n  - b: 1\n");

    // What reading makes (the document as one keyless item) writes back in the same layout.
    const std::string text = "a: 1\nb:\n  - x\n  - - w\n    - z\n  - c: true\n    d: null\n    e: {}\n"
                             "    f: []\n  - []\ng h: \"x\\ty\"\n";
    ASSERT_TRUE(doc.Read(text));
    EXPECT_EQ(doc.Write(), text);
    ASSERT_TRUE(doc.Read("- 1\n- k: v\n"));
    EXPECT_EQ(doc.Write(), "- 1\n- k: v\n");
    ASSERT_TRUE(doc.Read("top"));
    EXPECT_EQ(doc.Write(), "top\n");
}

TEST(YamlWrite, EmptyAndCutOutput) {
    Doc doc;
    MemoryStream *ms = MemoryStream_Create();
    MemoryStream_SetGrowable(ms, true);
    EXPECT_FALSE(YAML_WriteStream(&doc.yaml, MemoryStream_GetStream(ms)));
    EXPECT_EQ(MemoryStream_GetLength(ms), 0);
    EXPECT_EQ(YAML_GetWriteSize(&doc.yaml), 0);

    Dictionary_SetStringByKey(doc.dict, "key", std::string(40000, 'v').c_str());
    Dictionary_EnsureListByKey(doc.dict, "empty", nullptr, nullptr);
    const int64_t size = YAML_GetWriteSize(&doc.yaml);
    EXPECT_EQ(size, 5 + 40000 + 1 + 9 + 1);
    EXPECT_TRUE(YAML_WriteStream(&doc.yaml, MemoryStream_GetStream(ms)));
    EXPECT_EQ(MemoryStream_GetLength(ms), size);
    MemoryStream_Release(&ms);

    // A fixed buffer takes what fits, and a stream that refuses bytes fails the write.
    std::string small(100, '\0');
    EXPECT_EQ(YAML_WriteBuffer(&doc.yaml, small.data(), (int64_t)small.size()), 100);
    EXPECT_EQ(small, "key: " + std::string(95, 'v'));
    StreamView *view = StreamView_Create();
    StreamView_SetBuffer(view, small.data(), 0, (int64_t)small.size());
    EXPECT_FALSE(YAML_WriteStream(&doc.yaml, StreamView_GetStream(view)));
    StreamView_Release(&view);
}

// Texts that would read back as another type or another structure are quoted; every one reads back as the same
// String, as a value and as a key.
const char *const kTrickyTexts[] = {
    "true",
    "False",
    "NULL",
    "null",
    "~",
    "yes",
    "No",
    "on",
    "OFF",
    "y",
    "1",
    "-1",
    "+1",
    "1.5",
    ".5",
    "5.",
    ".",
    "1e5",
    "0x1F",
    "0o17",
    "1_000",
    "2001-12-14",
    "12:30:45",
    ".inf",
    "-.inf",
    ".NaN",
    "-",
    "- x",
    "-x",
    "--",
    "---",
    "...",
    "---x",
    "&a",
    "*a",
    "!tag",
    "%x",
    "@x",
    "`x",
    "|",
    ">",
    "?",
    "?x",
    ":",
    ":x",
    "a:",
    "a: b",
    "a:b",
    "#c",
    "a #b",
    "a#b",
    "'q'",
    "\"q\"",
    "it's",
    "say \"hi\"",
    "[x]",
    "{x}",
    "x]",
    "a, b",
    "line\nbreak",
    "\n",
    "cr\rlf",
    "tab\there",
    " lead",
    "trail ",
    " ",
    "back\\slash",
    "\x01\x1f\x7f",
    "\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf",
    "\xc2\x80\xc2\x9f",
    "\xc3\xa9t\xc3\xa9",
    "\xe4\xb8\xad\xf0\x9f\x98\x80",
    ".x",
    "=",
    "<<",
    "plain words",
    "/path/to",
    "_under",
    "x:",
    "a\t#b",
};

// Trees YAML cannot carry (a mapping item without a key, as the lenient JSON reader makes of {"a"1:[...]}, a
// sequence entry with one, several top-level items that are not one mapping) are refused whole: nothing is written
// and a saved file keeps its old text.
TEST(YamlWrite, TreesYamlCannotCarryAreRefused) {
    const xjqtest::TempFolder temp("yaml_refused.");
    const std::string path = (temp / "doc.yaml").string();
    xjqtest::WriteText(path, "old: text\n");
    const struct {
        const char *json;  // read leniently into the tree
        const char *extra; // a keyed (or keyless, for "-") top-level item added after reading
    } cases[] = {
        {"{\"a\"1:[{\"b\":0}]}", nullptr},
        {"{\"a\":{\"b\":{\"c\"1:[2]}}}", nullptr},
        {"[1,2]", "k"},
        {"{\"a\":1}", "-"},
    };
    for (const auto &c : cases) {
        Doc doc;
        Json json;
        Json_Init(&json, doc.dict, false);
        ASSERT_TRUE(Json_ParseText(&json, c.json)) << c.json;
        if (c.extra != nullptr)
            Dictionary_AddInt64(doc.dict, strcmp(c.extra, "-") == 0 ? nullptr : c.extra, 1, nullptr);
        EXPECT_EQ(YAML_GetWriteSize(&doc.yaml), 0) << c.json;
        MemoryStream *ms = MemoryStream_Create();
        MemoryStream_SetGrowable(ms, true);
        EXPECT_FALSE(YAML_WriteStream(&doc.yaml, MemoryStream_GetStream(ms))) << c.json;
        EXPECT_EQ(MemoryStream_GetLength(ms), 0) << c.json;
        MemoryStream_Release(&ms);
        EXPECT_FALSE(YAML_SaveFile(&doc.yaml, path.c_str())) << c.json;
        EXPECT_EQ(xjqtest::ReadText(path), "old: text\n");
    }
    // A keyed item in a sequence, made by hand.
    Doc keyedEntry;
    Dictionary *list = nullptr;
    Dictionary_EnsureListByKey(keyedEntry.dict, "l", nullptr, &list);
    Dictionary_AddInt64(list, "k", 1, nullptr);
    EXPECT_EQ(YAML_GetWriteSize(&keyedEntry.yaml), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.Path()), {}), 1);
}

TEST(YamlWrite, QuotingStyles) {
    const struct {
        const char *text;
        const char *written;
    } cases[] = {
        {"plain words", "plain words"},
        {" lead and 'q'", "' lead and ''q'''"},
        {"a: b", "'a: b'"},
        {"a #b", "'a #b'"},
        {"#c", "'#c'"},
        {"trail ", "\"trail \""},
        {"back\\slash \"q\"", "\"back\\\\slash \\\"q\\\"\""},
        {"line\nbreak\t\x01\x7f", "\"line\\nbreak\\t\\x01\\x7F\""},
        {"", "\"\""},
        {"true", "'true'"},
        {"12", "'12'"},
        {"-x", "'-x'"},
        {"&a", "'&a'"},
        {"*a", "'*a'"},
        {"it's", "it's"},
    };
    for (const auto &c : cases) {
        Doc doc;
        Dictionary_SetStringByKey(doc.dict, "k", c.text);
        EXPECT_EQ(doc.Write(), std::string("k: ") + c.written + "\n") << c.text;
    }
}

TEST(YamlWrite, StringsReadBackAsStrings) {
    Doc doc;
    Dictionary *list = nullptr;
    Dictionary_EnsureListByKey(doc.dict, "values", nullptr, &list);
    Dictionary *keys = nullptr;
    Dictionary_EnsureDictionaryByKey(doc.dict, "keys", nullptr, &keys);
    Dictionary_SetAttributeMode(keys, false);
    for (const char *text : kTrickyTexts) {
        Dictionary_AddString(list, nullptr, text, nullptr);
        Dictionary_AddString(keys, text, text, nullptr);
    }
    // Texts with a NUL or bytes that are no UTF-8.
    Dictionary_AddStringN(list, nullptr, "a\0b", 3, nullptr);
    Dictionary_AddString(list, nullptr, "\xff\xfe raw \xc3", nullptr);
    Dictionary_AddString(list, nullptr, "", nullptr);

    const std::string written = doc.Write();
    EXPECT_NE(written.find("  - 'true'\n"), std::string::npos) << written;
    EXPECT_NE(written.find("  - plain words\n"), std::string::npos) << written;
    EXPECT_NE(written.find("  - \"line\\nbreak\"\n"), std::string::npos) << written;

    Doc back;
    Dictionary_SetAttributeMode(back.dict, false);
    ASSERT_TRUE(back.Read(written)) << written;
    EXPECT_EQ("D{" + doc.Describe() + "}", back.Describe()) << written;
}

TEST(YamlWrite, ScalarTypesSurviveARoundTrip) {
    Doc doc;
    Dictionary_AddNull(doc.dict, "none", nullptr);
    Dictionary_AddBoolean(doc.dict, "t", true, nullptr);
    Dictionary_AddBoolean(doc.dict, "f", false, nullptr);
    Dictionary_AddFloat64(doc.dict, "x", 0.1, nullptr);
    Dictionary_AddFloat64(doc.dict, "big", 1e300, nullptr);
    Dictionary_AddInt64(doc.dict, "i", -9007199254740993LL, nullptr);
    // Number items whose text is no number are written as Strings: they can not change the structure.
    DictionaryItem *odd = nullptr;
    Dictionary_AddItem(doc.dict, "odd", &odd);
    Dictionary_SetItemType(doc.dict, odd, DictionaryType_Float64);
    Dictionary_SetItemValue(doc.dict, odd, "1\nz: 2", 6);
    Dictionary_AddString(doc.dict, ".attr", "v", nullptr);

    const std::string written = doc.Write();
    EXPECT_EQ(written, "none: null\nt: true\nf: false\nx: 0.1\nbig: 1e+300\ni: -9007199254740993\nodd: \"1\\nz: 2\"\n"
                       ".attr: v\n");
    Doc back;
    ASSERT_TRUE(back.Read(written));
    // Numbers read back as Float64 items with the same text.
    EXPECT_EQ(back.Describe(), "D{none:N,t:Btrue,f:Bfalse,x:F0.1,big:F1e+300,i:F-9007199254740993,odd:S\"1\nz: 2\","
                               "#attr:S\"v\"}");

    doc.yaml.attributePrefix = false;
    EXPECT_NE(doc.Write().find("\nattr: v\n"), std::string::npos);
}

// Saving replaces the file only with a complete text; loading a missing file fails and changes nothing.
TEST(YamlFile, SaveAndLoad) {
    const xjqtest::TempFolder temp("yaml_file.");
    const std::filesystem::path &folder = temp.Path();
    const std::string path = (folder / "sub" / "doc.yaml").string();

    Doc doc;
    ASSERT_TRUE(doc.Read("name: saved\nitems: [1, two, {three: 3}]\n"));
    ASSERT_TRUE(YAML_SaveFile(&doc.yaml, path.c_str()));
    EXPECT_EQ(xjqtest::ReadText(path), doc.Write());

    Doc back;
    ASSERT_TRUE(YAML_LoadFile(&back.yaml, path.c_str()));
    EXPECT_EQ(back.Describe(), doc.Describe());

    Doc empty;
    EXPECT_FALSE(YAML_SaveFile(&empty.yaml, path.c_str()));
    EXPECT_FALSE(YAML_LoadFile(&back.yaml, (folder / "missing.yaml").c_str()));
    EXPECT_EQ(back.Describe(), doc.Describe());
    ASSERT_TRUE(YAML_LoadFile(&back.yaml, path.c_str()));
    EXPECT_EQ(back.Describe(), doc.Describe());
    size_t entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder / "sub")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// ---- PyYAML as peer
// ---------------------------------------------------------------------------------------------------

class YamlPeer : public ::testing::Test {
protected:
    int RunPython(const std::string &script, const std::string &step) {
        return xjqtest::RunPythonScript(folder_.Path(), script, folder_.Path().string() + " " + step);
    }
    std::string Load(const char *name) { return xjqtest::ReadText(folder_ / name); }
    void Save(const char *name, const std::string &text) { xjqtest::WriteText(folder_ / name, text); }

    xjqtest::TempFolder folder_{"yaml_peer."};
};

// The texts as a JSON array of strings, written by this core's JSON writer, for a peer to read.
template <size_t N> std::string JsonStrings(const char *const (&texts)[N]) {
    std::string list = "[";
    for (const char *text : texts) {
        Dictionary *one = Dictionary_Create();
        Dictionary_AddString(one, nullptr, text, nullptr);
        Json writer;
        Json_Init(&writer, one, true);
        std::ostringstream out;
        Json_WriteToOutputStream(out, &writer);
        Dictionary_Release(&one);
        list += (list.size() > 1 ? "," : "") + out.str();
    }
    return list + "]";
}

// Where two long texts part, with some context.
std::string Difference(const std::string &a, const std::string &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    const size_t from = i > 60 ? i - 60 : 0;
    return "at " + std::to_string(i) + ": ..." + a.substr(from, 120) + "\n  vs ..." + b.substr(from, 120);
}

const char kPeerScript[] = R"PY(
import json, os, sys, yaml
folder, step = sys.argv[1], sys.argv[2]
tricky = json.load(open(os.path.join(folder, "tricky.json"), encoding="utf-8"))
if step == "write":
    # YAML 1.1 takes these for Strings and writes them plain; this reader types them as numbers.
    tricky = [t for t in tricky if t not in (".", "1e5", "0o17")]
deep = "bottom"
for i in range(12):
    deep = [deep, i] if i % 2 else {"level%d" % i: deep, "n": None}
shared = {"name": "shared", "list": [1, 2.5, "three"]}
doc = {
    "text": "plain", "unicode": "\u00e9\u20ac\U0001F600 \u4e2d\u6587", "controls": "\x00\x01\x1f\x7f\t\n\r\"\\/",
    "c1": "\u0080\u0085\u009f\u2028\u2029", "keys": {"\u00e9t\u00e9": 1, "": 2, "a\"b": 3, "tab\tkey": 4, "true": 5},
    "ints": [0, -7, 123456789012345678901234567890], "floats": [0.1, -2.5, 1.5e+300, -0.0, 2.0],
    "bools": [True, False, None], "empty": [{}, [], ""], "deep": deep, "shared": [shared, shared],
    "long": "word " * 60 + "end", "lines": "first\n\nthird\n  indented\ntrailing  \n",
    "tricky_values": tricky, "tricky_keys": {t: i for i, t in enumerate(tricky)},
    "files": [{"name": "dir/file%d.bin" % i, "size": i * 4099, "digest": "d%039x" % (i * 7919)} for i in range(50)],
}

def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool) or a is None or b is None:
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b

if step == "write":
    def save(name, text):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    save("expected.json", json.dumps(doc, sort_keys=True))
    save("default.yaml", yaml.safe_dump(doc))
    save("unicode.yaml", yaml.safe_dump(doc, allow_unicode=True, indent=4))
    save("flow.yaml", yaml.safe_dump(doc, default_flow_style=None, width=30))
    save("narrow.yaml", yaml.safe_dump(doc, width=10, allow_unicode=True))
else:
    ours = yaml.safe_load(open(os.path.join(folder, "ours.yaml"), encoding="utf-8"))
    expected = json.load(open(os.path.join(folder, "ours.json"), encoding="utf-8"))
    if not same(ours, expected):
        for k in expected:
            if not same(ours.get(k), expected[k]):
                print("differs:", k, repr(ours.get(k))[:300], repr(expected[k])[:300])
        sys.exit(1)
)PY";

// PyYAML writes a document in several styles; each reads here to what the JSON form of it reads to. What this writer
// makes of it loads in PyYAML equal to the JSON text this core writes of the same Dictionary.
TEST_F(YamlPeer, PyYamlReadsOursAndWeReadPyYaml) {
    Save("tricky.json", JsonStrings(kTrickyTexts));
    ASSERT_EQ(RunPython(kPeerScript, "write"), 0);

    Dictionary *expected = Dictionary_Create();
    Json json;
    Json_Init(&json, expected, false);
    ASSERT_TRUE(Json_ParseText(&json, Load("expected.json")));
    const std::string want = Describe(expected, true);
    for (const char *name : {"default.yaml", "unicode.yaml", "flow.yaml", "narrow.yaml"}) {
        Doc doc;
        ASSERT_TRUE(doc.Read(Load(name))) << name << " error " << (int)doc.yaml.error;
        const std::string got = Describe(doc.dict, true);
        EXPECT_TRUE(got == want) << name << ": " << Difference(got, want);
    }

    Doc ours;
    Dictionary_Merge(ours.dict, expected, 0);
    Save("ours.yaml", ours.Write());
    Json writer;
    Json_Init(&writer, ours.dict, false);
    std::ostringstream out;
    Json_WriteToOutputStream(out, &writer);
    Save("ours.json", out.str());
    EXPECT_EQ(RunPython(kPeerScript, "check"), 0);
    Dictionary_Release(&expected);
}

// Anchors before mapping keys, block and flow: each document reads here as PyYAML reads it.
TEST_F(YamlPeer, AnchorsOnKeysReadAsPyYamlReadsThem) {
    const char *const documents[] = {
        "b:\n&anchor c: 3\n",
        "&a a: b\nc: d\n",
        "k: { &e e: f }\n",
        "x: &v 1\n&k y: *v\nz: *k\n",
        "- &a x: 1\n  y: 2\n- *a\n",
        "a: &b\n  &c d: 1\ne: *b\nf: *c\n",
        "&m\na: 1\n",
        "k: {&e \"e\": f, g: *e}\n",
    };
    Save("documents.json", JsonStrings(documents));
    ASSERT_EQ(RunPython(R"PY(
import json, os, sys, yaml
folder = sys.argv[1]
docs = json.load(open(os.path.join(folder, "documents.json"), encoding="utf-8"))
for i, d in enumerate(docs):
    with open(os.path.join(folder, "peer%d.json" % i), "w", encoding="utf-8") as f:
        json.dump(yaml.safe_load(d), f)
)PY",
                        "read"),
              0);
    for (size_t i = 0; i < sizeof(documents) / sizeof(documents[0]); ++i) {
        Doc doc;
        ASSERT_TRUE(doc.Read(documents[i])) << documents[i];
        Dictionary *peer = Dictionary_Create();
        Json json;
        Json_Init(&json, peer, false);
        ASSERT_TRUE(Json_ParseText(&json, Load(("peer" + std::to_string(i) + ".json").c_str())));
        EXPECT_EQ(Describe(doc.dict, true), Describe(peer, true)) << documents[i];
        Dictionary_Release(&peer);
    }
}

} // namespace
