// Property lists: python3's plistlib writes XML and binary fixtures that read here to the same Dictionary and reads
// back what the writer makes; the encodings are told apart by their first bytes; hostile binary files (cycles,
// counts beyond the file, deep nesting, shared objects that expand without end) fail cleanly; key-path setters.
#include "core/plist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/memstream.h"
#include "core/plist_binary.h"
#include "core/plist_xml.h"
#include "core/streamview.h"
#include "tests/support/testutil.h"

namespace {

// key:TypeLetter value per item, containers as L[...] and D{...}; data items as X and their hex bytes.
std::string Describe(Dictionary *dict) {
    return xjqtest::DescribeDictionary(dict, {.attributeMark = '@'});
}

struct Doc {
    Doc() {
        dict = Dictionary_Create();
        Plist_Init(&plist, dict);
    }
    ~Doc() { Dictionary_Release(&dict); }
    bool Parse(const std::string &bytes) {
        StreamView *view = StreamView_Create();
        StreamView_SetBuffer(view, const_cast<char *>(bytes.data()), (int64_t)bytes.size(), (int64_t)bytes.size());
        bool ok = Plist_ParseStream(&plist, StreamView_GetStream(view));
        StreamView_Release(&view);
        return ok;
    }
    std::string Write(bool *ok = nullptr) {
        MemoryStream *ms = MemoryStream_Create();
        MemoryStream_SetGrowable(ms, true);
        bool result = Plist_WriteStream(&plist, MemoryStream_GetStream(ms));
        if (ok != nullptr)
            *ok = result;
        std::string out = xjqtest::MemoryStreamText(ms);
        MemoryStream_Release(&ms);
        return out;
    }
    Dictionary *dict;
    Plist plist;
};

class PlistLogTest : public xjqtest::LogFileTest {
protected:
    // Parses the bytes and expects failure with the message in the log.
    void ExpectRefused(const std::string &bytes, const std::string &message) {
        Doc doc;
        EXPECT_FALSE(doc.Parse(bytes)) << message;
        std::string log = TakeLog();
        EXPECT_NE(log.find(message), std::string::npos) << log;
    }
};

// Builds binary property lists object by object.
struct BinaryPlist {
    std::vector<std::string> objects;
    int referenceSize = 1;
    int offsetSize = 0; // 0: as small as the offsets allow
    uint64_t top = 0;
    int64_t objectCount = -1; // -1: the number of objects

    size_t Add(const std::string &bytes) {
        objects.push_back(bytes);
        return objects.size() - 1;
    }
    static std::string Marker(int kind, uint64_t count) {
        std::string out;
        if (count < 15) {
            out += (char)((kind << 4) | (int)count);
        } else {
            out += (char)((kind << 4) | 0x0F);
            out += (char)0x13;
            for (int shift = 56; shift >= 0; shift -= 8)
                out += (char)((count >> shift) & 0xFF);
        }
        return out;
    }
    std::string Ref(uint64_t index) const {
        std::string out;
        for (int shift = (referenceSize - 1) * 8; shift >= 0; shift -= 8)
            out += (char)((index >> shift) & 0xFF);
        return out;
    }
    std::string Array(const std::vector<uint64_t> &refs) const {
        std::string out = Marker(0xA, refs.size());
        for (uint64_t r : refs)
            out += Ref(r);
        return out;
    }
    static std::string Ascii(const std::string &text) { return Marker(0x5, text.size()) + text; }
    static std::string Int(int64_t value) {
        std::string out = "\x13";
        for (int shift = 56; shift >= 0; shift -= 8)
            out += (char)(((uint64_t)value >> shift) & 0xFF);
        return out;
    }
    std::string Bytes() const {
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        for (const std::string &object : objects) {
            offsets.push_back(out.size());
            out += object;
        }
        int size = offsetSize;
        if (size == 0) {
            size = 1;
            while (size < 8 && (out.size() >> (size * 8)) != 0)
                ++size;
        }
        const uint64_t table = out.size();
        for (uint64_t offset : offsets) {
            for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
                out += (char)((offset >> shift) & 0xFF);
        }
        std::string trailer(6, '\0');
        trailer += (char)size;
        trailer += (char)referenceSize;
        auto put64 = [&](uint64_t v) {
            for (int shift = 56; shift >= 0; shift -= 8)
                trailer += (char)((v >> shift) & 0xFF);
        };
        put64(objectCount < 0 ? objects.size() : (uint64_t)objectCount);
        put64(top);
        put64(table);
        return out + trailer;
    }
};

constexpr const char *kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// python3's plistlib writes the same document as XML and as a binary property list; both read here to one
// Dictionary, and what the writer makes of it plistlib reads back equal (dates as the text they read as).
TEST(PlistPeer, Python) {
    const xjqtest::TempFolder temp("plist_peer.");
    const std::filesystem::path &folder = temp.Path();
    const std::string script = R"PY(
import plistlib, sys, os, datetime
folder, step = sys.argv[1], sys.argv[2]
def doc(dates_as_text):
    d = lambda *a: datetime.datetime(*a)
    if dates_as_text:
        d = lambda *a: datetime.datetime(*a).strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (datetime.datetime(*a).microsecond // 1000)
    return {
        "b": "second key first", "a": "first",
        "text": "plain & <escaped> \"quoted\"", "unicode": "\u00e9\u20ac\u4e2d \U0001F600",
        "spaces": "  padded\tand\nmultiline\n  ", "empty": "", "blanks": [" ", "\t", "\n", {" ": 1, "  ": 2}],
        "#hash": "kept", ".dot": "kept too", "": "empty key",
        "ints": [0, 1, -1, 255, 256, 65535, 65536, 2**32, 2**63 - 1, -2**63],
        "reals": [0.1, 1.23456789, -2.5, 1e300, 5e-324, 0.0],
        "bools": [True, False],
        "dates": [d(2001, 1, 1), d(1969, 7, 20, 20, 17, 40), d(2024, 2, 29, 12, 34, 56)],
        "data": bytes(range(256)), "nodata": b"",
        "nested": {"list": [{"x": 1}, [], {}, [[["deep"]]]], "dict": {"k": {"k": {"k": "v"}}}},
    }
if step == "write":
    with open(os.path.join(folder, "doc.xml"), "wb") as f:
        plistlib.dump(doc(False), f, fmt=plistlib.FMT_XML)
    with open(os.path.join(folder, "doc.bin"), "wb") as f:
        plistlib.dump(doc(False), f, fmt=plistlib.FMT_BINARY)
else:
    with open(os.path.join(folder, "ours.xml"), "rb") as f:
        back = plistlib.load(f)
    want = doc(True)
    if back != want:
        print("differs:", [(k, back.get(k), want[k]) for k in want if back.get(k) != want[k]])
        sys.exit(1)
)PY";
    ASSERT_EQ(xjqtest::RunPythonScript(folder, script, folder.string() + " write"), 0);

    Doc fromXml, fromBinary;
    ASSERT_TRUE(Plist_LoadFile(&fromXml.plist, (folder / "doc.xml").c_str()));
    ASSERT_TRUE(Plist_LoadFile(&fromBinary.plist, (folder / "doc.bin").c_str()));
    const std::string shape = Describe(fromXml.dict);
    EXPECT_EQ(Describe(fromBinary.dict), shape);
    for (const char *part :
         {"D{:S\"empty key\",#hash:S\"kept\",.dot:S\"kept too\",a:S\"first\",b:S\"second key first\"",
          "ints:L[I0,I1,I-1,I255,I256,I65535,I65536,I4294967296,I9223372036854775807,I-9223372036854775808]",
          "reals:L[F0.1,F1.23456789,F-2.5,F1e+300,F5e-324,F0]", "bools:L[Btrue,Bfalse]",
          "dates:L[S\"2001-01-01T00:00:00.000Z\",S\"1969-07-20T20:17:40.000Z\",S\"2024-02-29T12:34:56.000Z\"]",
          "data:X000102030405", "nodata:X,", "spaces:S\"  padded\tand\nmultiline\n  \"",
          "blanks:L[S\" \",S\"\t\",S\"\n\",D{ :I1,  :I2}]",
          "unicode:S\"\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD \xF0\x9F\x98\x80\"",
          "nested:D{dict:D{k:D{k:D{k:S\"v\"}}},list:L[D{x:I1},L[],D{},L[L[L[S\"deep\"]]]]}"}) {
        EXPECT_NE(shape.find(part), std::string::npos) << part << "\n" << shape;
    }

    // Written back from the binary reading, plistlib reads it equal, and so does the reader here.
    ASSERT_TRUE(Plist_SaveFile(&fromBinary.plist, (folder / "ours.xml").c_str()));
    const std::string ours = xjqtest::ReadText(folder / "ours.xml");
    EXPECT_EQ(ours, fromBinary.Write());
    EXPECT_EQ(xjqtest::RunPythonScript(folder, script, folder.string() + " check"), 0) << ours;

    Doc again;
    ASSERT_TRUE(again.Parse(ours));
    EXPECT_EQ(Describe(again.dict), shape);
}

TEST(PlistXml, ReadsValues) {
    struct Case {
        std::string body;
        std::string shape;
    };
    const Case cases[] = {
        {"<integer>0x10</integer>", "I16"},
        {"<integer>010</integer>", "I8"},
        {"<integer> -42 </integer>", "I-42"},
        {"<integer>9223372036854775807</integer>", "I9223372036854775807"},
        {"<integer>-0x8000000000000000</integer>", "I-9223372036854775808"},
        {"<real>1e999</real>", "Finf"},
        // Below the smallest double a real reads as 0, as C's conversion gives, however it is written.
        {"<real>1e-400</real>", "F0"},
        {"<real>-1e-400</real>", "F-0"},
        {"<real>0." + std::string(400, '0') + "1</real>", "F0"},
        {"<real>123" + std::string(400, '0') + "e-800</real>", "F0"},
        {"<real>0.001e-320</real>", "F1e-323"},
        // Strings and keys keep their text exactly, blank-only ones too.
        {"<array><string> </string><string>\t</string><string>\n</string><string>\r\n</string></array>",
         "L[S\" \",S\"\t\",S\"\n\",S\"\n\"]"},
        {"<dict><key> </key><string>a</string><key>  </key><string> b </string></dict>", "D{ :S\"a\",  :S\" b \"}"},
        {"<real>+.5</real>", "F0.5"},
        {"<string></string>", "S\"\""},
        {"<string/>", "S\"\""},
        {"<TRUE/>", "Btrue"},
        {"<dict><key>k</key><!-- note --><false/></dict>", "D{k:Bfalse}"},
        {"<dict><key></key><string>v</string></dict>", "D{:S\"v\"}"},
        {"<array><integer>1</integer><string>a</string></array>", "L[I1,S\"a\"]"},
        {"<date>2001-01-01T00:00:01Z</date>", "S\"2001-01-01T00:00:01.000Z\""},
        {"<date>not a date</date>", "S\"not a date\""},
        {"<data>\n\tAAEC\n\t/w==\n</data>", "X000102ff"},
        {"<dict/>", "D{}"},
    };
    for (const Case &c : cases) {
        Doc doc;
        EXPECT_TRUE(doc.Parse(std::string(kHeader) + "<plist version=\"1.0\">" + c.body + "</plist>")) << c.body;
        EXPECT_EQ(Describe(doc.dict), c.shape) << c.body;
    }
    // A byte-order mark before the declaration still reads as XML; reading adds after what was there.
    Doc doc;
    Dictionary_SetStringByKey(doc.dict, "before", "x");
    ASSERT_TRUE(doc.Parse("\xEF\xBB\xBF" + std::string(kHeader) + "<plist><true/></plist>"));
    EXPECT_EQ(Describe(doc.dict), "before:S\"x\",Btrue");
}

TEST_F(PlistLogTest, RefusedXml) {
    ExpectRefused(std::string(kHeader) + "<notplist/>", "Failed to find plist doctype");
    ExpectRefused(std::string(kHeader) + "<plist><uid>1</uid></plist>", "Unsupported data type encountered [uid]");
    ExpectRefused(std::string(kHeader) + "<plist><dict><key>k</key></dict></plist>", "Key without value [k]");
    ExpectRefused(std::string(kHeader) + "<plist><dict><key><a/></key><true/></dict></plist>", "Key without text");
    // Integers beyond 64 bits are refused, as the binary form refuses them, not clamped.
    ExpectRefused(std::string(kHeader) + "<plist><integer>99999999999999999999</integer></plist>",
                  "Integer out of range [99999999999999999999]");
    ExpectRefused(std::string(kHeader) + "<plist><integer>-9223372036854775809</integer></plist>",
                  "Integer out of range [-9223372036854775809]");
    ExpectRefused(std::string(kHeader) + "<plist><integer>0x10000000000000000</integer></plist>",
                  "Integer out of range");
    ExpectRefused(std::string(kHeader) + "<plist><dict><key>a&#0;b</key><true/></dict></plist>",
                  "Key holds a NUL character [\"a\\x00b\"]");
    ExpectRefused("<?xml?><plist/>", "Invalid or unsupported binary plist");
    ExpectRefused("\xFF\xFE<\0?\0x\0m\0l\0 \0", "Unsupported text encoding");
}

TEST(PlistWriter, IndentedDocument) {
    Doc doc;
    Dictionary *root = nullptr;
    Dictionary_AddDictionary(doc.dict, nullptr, &root, nullptr);
    Dictionary *list = nullptr;
    Dictionary_AddList(root, "a", &list, nullptr);
    Dictionary_AddInt64(list, nullptr, 1, nullptr);
    Dictionary_AddString(list, nullptr, "a", nullptr);
    Dictionary_AddBoolean(root, "t", true, nullptr);
    Dictionary_AddFloat64(root, "r", 0.5, nullptr);
    Plist_SetFloat64ByPath(&doc.plist, "r", 1.23456789);
    DictionaryItem *data = nullptr;
    Dictionary_AddItem(root, "d", &data);
    Dictionary_SetItemValue(root, data, "\x00\xff", 2);
    EXPECT_EQ(doc.Write(), std::string(kHeader) + "<plist version=\"1.0\">\n"
                                                  "    <dict>\n"
                                                  "        <key>a</key>\n"
                                                  "        <array>\n"
                                                  "            <integer>1</integer>\n"
                                                  "            <string>a</string>\n"
                                                  "        </array>\n"
                                                  "        <key>t</key>\n"
                                                  "        <true>\n"
                                                  "        </true>\n"
                                                  "        <key>r</key>\n"
                                                  "        <real>1.23456789</real>\n"
                                                  "        <key>d</key>\n"
                                                  "        <data>AP8=</data>\n"
                                                  "    </dict>\n"
                                                  "</plist>\n");
}

TEST_F(PlistLogTest, WriterRefusals) {
    Doc null;
    Dictionary *root = nullptr;
    Dictionary_AddDictionary(null.dict, nullptr, &root, nullptr);
    Dictionary_AddNull(root, "n", nullptr);
    bool ok = true;
    EXPECT_EQ(null.Write(&ok), "");
    EXPECT_FALSE(ok);
    EXPECT_NE(TakeLog().find("Unsupported data type encountered [1]"), std::string::npos);

    Doc keyless;
    Dictionary_AddDictionary(keyless.dict, nullptr, &root, nullptr);
    Dictionary_AddString(root, nullptr, "v", nullptr);
    EXPECT_EQ(keyless.Write(&ok), "");
    EXPECT_FALSE(ok);

    Doc keyedEntry;
    Dictionary *list = nullptr;
    Dictionary_AddList(keyedEntry.dict, nullptr, &list, nullptr);
    Dictionary_AddString(list, "k", "v", nullptr);
    EXPECT_EQ(keyedEntry.Write(&ok), "");
    EXPECT_FALSE(ok);
    EXPECT_NE(TakeLog().find("Array item with a key [k]"), std::string::npos);

    Doc control;
    Dictionary_AddString(control.dict, nullptr, "bell\x07", nullptr);
    EXPECT_EQ(control.Write(&ok), "");
    EXPECT_FALSE(ok);
}

TEST_F(PlistLogTest, MissingFile) {
    Doc doc;
    EXPECT_FALSE(Plist_LoadFile(&doc.plist, (folder_ / "none.plist").c_str()));
    EXPECT_NE(TakeLog().find("Unable to open file ("), std::string::npos);
}

TEST_F(PlistLogTest, DumpAtTheHighestLevel) {
    Log_Init(Log_Get(), "test --verbose=99999999999Plist", path_.c_str(), LOG_LEVEL_DEBUG);
    Doc doc;
    ASSERT_TRUE(doc.Parse(std::string(kHeader) + "<plist><dict><key>name</key><string>value</string></dict></plist>"));
    Log_Init(Log_Get(), "test", path_.c_str(), LOG_LEVEL_DEBUG);
    std::string log = TakeLog();
    EXPECT_NE(log.find("DEBUG - Plist."), std::string::npos) << log;
    EXPECT_NE(log.find("value"), std::string::npos) << log;
}

TEST(PlistSetters, ByPath) {
    Doc doc;
    ASSERT_TRUE(
        doc.Parse(std::string(kHeader) +
                  "<plist><dict><key>s</key><string>x</string><key>n</key><integer>1</integer></dict></plist>"));
    EXPECT_TRUE(Plist_SetInt64ByPath(&doc.plist, "s", 5));
    EXPECT_TRUE(Plist_SetStringByPath(&doc.plist, "n", "text", 4));
    EXPECT_TRUE(Plist_SetBooleanByPath(&doc.plist, "new.flag", true));
    EXPECT_TRUE(Plist_SetFloat64ByPath(&doc.plist, "new.real", 0.1 + 0.2));
    EXPECT_FALSE(Plist_SetInt64ByPath(&doc.plist, "s.below", 1));
    EXPECT_EQ(Describe(doc.dict), "D{s:S\"5\",n:S\"text\",new:D{flag:Btrue,real:F0.30000000000000004}}");

    // A Dictionary filled by key paths alone is written as one dict.
    Doc fresh;
    Plist_SetStringByPath(&fresh.plist, "a.b", "x", 1);
    Doc back;
    ASSERT_TRUE(back.Parse(fresh.Write()));
    EXPECT_EQ(Describe(back.dict), "D{a:D{b:S\"x\"}}");
}

TEST(PlistBinaryReader, ObjectsAndOrder) {
    BinaryPlist b;
    b.top = b.Add("");
    const uint64_t keyB = b.Add(BinaryPlist::Ascii("b"));
    const uint64_t keyA = b.Add(BinaryPlist::Ascii("a"));
    const uint64_t date = b.Add(std::string("\x33\0\0\0\0\0\0\0\0", 9));
    const uint64_t other = b.Add(BinaryPlist::Ascii("first"));
    const uint64_t dup = b.Add(BinaryPlist::Ascii("second"));
    const uint64_t small = b.Add(std::string("\x10\xff", 2));
    const uint64_t wide = b.Add(std::string("\x63\x00\xe9\xd8\x3d\xde\x00", 7));
    const uint64_t keyW = b.Add(BinaryPlist::Ascii("w"));
    const uint64_t keyS = b.Add(BinaryPlist::Ascii("s"));
    const uint64_t nul = b.Add(std::string("\x00", 1));
    const uint64_t keyN = b.Add(BinaryPlist::Ascii("n"));
    const uint64_t list = b.Add(b.Array({small, nul}));
    b.objects[0] = BinaryPlist::Marker(0xD, 6) + b.Ref(keyB) + b.Ref(keyA) + b.Ref(keyA) + b.Ref(keyW) + b.Ref(keyS) +
                   b.Ref(keyN) + b.Ref(date) + b.Ref(other) + b.Ref(dup) + b.Ref(wide) + b.Ref(small) + b.Ref(list);
    Doc doc;
    Dictionary_SetStringByKey(doc.dict, "after", "x");
    ASSERT_TRUE(doc.Parse(b.Bytes()));
    EXPECT_EQ(Describe(doc.dict), "D{a:S\"first\",b:S\"2001-01-01T00:00:00.000Z\",n:L[I255,N],s:I255,"
                                  "w:S\"\xC3\xA9\xF0\x9F\x98\x80\"},after:S\"x\"");
}

TEST_F(PlistLogTest, HostileBinaryFilesFail) {
    {
        BinaryPlist b;
        b.Add(b.Array({0}));
        ExpectRefused(b.Bytes(), "Object reference cycle (0)");
    }
    {
        BinaryPlist b;
        b.Add(b.Array({1}));
        b.Add(BinaryPlist::Marker(0xD, 1) + b.Ref(2) + b.Ref(0));
        b.Add(BinaryPlist::Ascii("k"));
        ExpectRefused(b.Bytes(), "Object reference cycle (0)");
    }
    {
        BinaryPlist b;
        b.referenceSize = 2;
        for (uint64_t i = 0; i < 300; ++i)
            b.Add(b.Array({i + 1}));
        b.Add(BinaryPlist::Ascii("bottom"));
        ExpectRefused(b.Bytes(), "Objects nested too deeply");
    }
    {
        // Each level references the next one twice: 2^40 items from a few hundred bytes.
        BinaryPlist b;
        for (uint64_t i = 0; i < 40; ++i)
            b.Add(b.Array({i + 1, i + 1}));
        b.Add(BinaryPlist::Ascii("leaf"));
        ExpectRefused(b.Bytes(), "Plist expands beyond its size limit");
    }
    {
        BinaryPlist b;
        b.Add(BinaryPlist::Marker(0xA, uint64_t(1) << 40));
        ExpectRefused(b.Bytes(), "Value length is too huge");
    }
    {
        BinaryPlist b;
        b.Add(BinaryPlist::Marker(0x5, 1000) + "short");
        ExpectRefused(b.Bytes(), "Value length is beyond the end of the data (1000)");
    }
    {
        BinaryPlist b;
        b.Add(BinaryPlist::Marker(0x4, 0x7fffffff));
        ExpectRefused(b.Bytes(), "Value length is beyond the end of the data");
    }
    {
        BinaryPlist b;
        b.Add(b.Array({5}));
        ExpectRefused(b.Bytes(), "Invalid object reference (5 of 1)");
    }
    {
        BinaryPlist b;
        b.Add(BinaryPlist::Ascii("x"));
        b.objectCount = int64_t(1) << 60;
        ExpectRefused(b.Bytes(), "Invalid offset table");
    }
    {
        BinaryPlist b;
        b.Add(BinaryPlist::Ascii("x"));
        b.top = 1;
        ExpectRefused(b.Bytes(), "Invalid top object (1 of 1)");
    }
    {
        BinaryPlist b;
        b.Add(BinaryPlist::Ascii("x"));
        b.referenceSize = 9;
        ExpectRefused(b.Bytes(), "Invalid offset or reference size");
    }
    {
        BinaryPlist b;
        b.Add(BinaryPlist::Marker(0xD, 1) + b.Ref(1) + b.Ref(1));
        b.Add(BinaryPlist::Int(7));
        ExpectRefused(b.Bytes(), "Dictionary key is not a string");
    }
    // A key is a terminated text: one holding a NUL fails instead of being cut ("a\0b" would become "a").
    for (const std::string &key : {BinaryPlist::Ascii(std::string("a\0b", 3)), std::string("\x62\0a\0\0\0b", 7)}) {
        BinaryPlist b;
        b.Add(BinaryPlist::Marker(0xD, 1) + b.Ref(1) + b.Ref(2));
        b.Add(key);
        b.Add(BinaryPlist::Int(7));
        ExpectRefused(b.Bytes(), "Dictionary key holds a NUL character (object 1)");
    }
    const struct {
        std::string object;
        const char *message;
    } kinds[] = {
        {std::string("\x80\x01", 2), "Unsupported plist object type (0x80)"},
        {std::string("\x0f", 1), "Unknown plist static type (15)"},
        {std::string(17, '\x14'), "Invalid integer length (4)"},
        {std::string("\x22\0\0\0\0", 5), "Invalid float length (2)"},
        {std::string("\x32\0\0\0\0", 5), "Invalid date length (2)"},
        {std::string("\x33\x7f\xf8\0\0\0\0\0\0", 9), "Invalid date"},
        {std::string("\x5f\x10\x09hello", 8), "Value length is beyond the end of the data"},
        {std::string("\x5f\x23", 2), "Invalid integer length (3)"},
    };
    for (const auto &kind : kinds) {
        BinaryPlist b;
        b.Add(kind.object);
        ExpectRefused(b.Bytes(), kind.message);
    }
    ExpectRefused("bplist00short", "Invalid stream");
    ExpectRefused("bplist01" + std::string(40, '\0'), "Invalid or unsupported binary plist");
    {
        BinaryPlist b;
        b.Add(BinaryPlist::Ascii("x"));
        std::string good = b.Bytes();
        good[8 + 2 + 0] = 0x7f; // the only offset now points into the trailer
        ExpectRefused(good, "Invalid object offset");
    }
}

} // namespace
