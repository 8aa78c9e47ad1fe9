// INI reader and writer: sections, keys and escapes as read, malformed and overlong lines with their messages, read
// failures, every encoding written back byte for byte as it was read, and names and values the writer refuses.
#include "core/ini.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/core.h"
#include "core/log.h"
#include "core/memstream.h"
#include "core/streamview.h"
#include "tests/support/testutil.h"

namespace {

// key:S"value" per item, sections as key:D{...}; attribute items are marked with '@'.
std::string Describe(Dictionary *dict) {
    return xjqtest::DescribeDictionary(dict, {.attributeMark = '@'});
}

// Holds one dictionary and the Ini bound to it, so a test can parse, change the dictionary and
// write with the same Ini. What a parse learns about the encoding stays in the Ini for the next
// write. The destructor releases the one reference taken in the constructor, so a Doc is used in
// place and not copied.
struct Doc {
    explicit Doc(bool escape = true) {
        dict = Dictionary_Create();
        Ini_Init(&ini, dict, escape);
    }
    ~Doc() { Dictionary_Release(&dict); }
    // The view points straight at the bytes of `text`, which outlive it because the view is
    // released before the return. The size comes from the string and not from a terminator, so
    // texts with a NUL inside reach the reader whole. Repeated calls add to the same dictionary.
    bool Parse(const std::string &text) {
        StreamView *view = StreamView_Create();
        StreamView_SetBuffer(view, const_cast<char *>(text.data()), (int64_t)text.size(), (int64_t)text.size());
        bool ok = Ini_ParseStream(&ini, StreamView_GetStream(view));
        StreamView_Release(&view);
        return ok;
    }
    // The written bytes; `ok` receives the writer's result.
    std::string Write(bool *ok = nullptr) {
        // The length of the output is not known beforehand, so the stream has to be growable.
        MemoryStream *ms = MemoryStream_Create();
        MemoryStream_SetGrowable(ms, true);
        bool result = Ini_WriteStream(&ini, MemoryStream_GetStream(ms));
        if (ok != nullptr)
            *ok = result;
        // The text is copied out before the stream that holds it is released. This happens on
        // failure too, which lets a test check that a refused write left nothing behind.
        std::string out = xjqtest::MemoryStreamText(ms);
        MemoryStream_Release(&ms);
        return out;
    }
    Dictionary *dict;
    Ini ini;
};

class IniLogTest : public xjqtest::LogFileTest {};

// Expects well-formed UTF-8 and adds no byte-order mark; callers put the mark in front where a
// case needs one.
std::string Utf16(const std::string &utf8, bool bigEndian) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        uint32_t cp = (uint8_t)utf8[i];
        // The lead byte alone gives the length of the sequence: below 0x80 one byte, below 0xE0
        // two, below 0xF0 three, otherwise four.
        size_t n = cp < 0x80 ? 1 : cp < 0xE0 ? 2 : cp < 0xF0 ? 3 : 4;
        if (n > 1) {
            // Strips the length bits from the lead byte, after which each continuation byte adds
            // six bits. For C3 A9, n is 2 and the mask 0x1F: 0xC3 becomes 3, and (3 << 6) | 0x29
            // gives 0xE9.
            cp &= 0xFF >> (n + 1);
            for (size_t k = 1; k < n; ++k)
                cp = (cp << 6) | ((uint8_t)utf8[i + k] & 0x3F);
        }
        i += n;
        auto unit = [&](uint32_t u) {
            out += (char)(bigEndian ? u >> 8 : u & 0xFF);
            out += (char)(bigEndian ? u & 0xFF : u >> 8);
        };
        // Code points past 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
        // upper ten bits are 0x3D and its lower ten 0x200, which gives D83D DE00.
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

TEST(IniReader, Shapes) {
    struct Case {
        const char *text;
        const char *shape;
    };
    // The rows fix the reader's lenient side. Spaces around '=' belong to the key and the value,
    // the first '=' splits the line, and a line with an empty key is skipped. Text after ']' is
    // ignored, a section named again continues the first one, and a repeated key adds a second
    // item. An unknown escape such as \x keeps its backslash. '#' starts an ordinary name, not a
    // comment.
    const Case cases[] = {
        {"a=1\r\n[s]\r\nb=2\r\n", "a:S\"1\",s:D{b:S\"2\"}"},
        {"k = v", "k :S\" v\""},
        {"=v\nk=\nj=x", "k:S\"\",j:S\"x\""},
        {"[s]\na=1\n[t]\nb=2\n[s]\nc=3", "s:D{a:S\"1\",c:S\"3\"},t:D{b:S\"2\"}"},
        {";comment\nk=;v", "k:S\";v\""},
        {"[s] trailing words\nk=v", "s:D{k:S\"v\"}"},
        {"[]\nk=v", ":D{k:S\"v\"}"},
        {"k=a\\nb\\tc\\\\d\\:e\\;f\\x\\r", "k:S\"a\nb\tc\\d:e;f\\x\r\""},
        {"k=1\nk=2", "k:S\"1\",k:S\"2\""},
        {"  \n\t\nk=v\n\n\n", "k:S\"v\""},
        {"#k=v\n.d=w\n[#s]\nx=y", "#k:S\"v\",.d:S\"w\",#s:D{x:S\"y\"}"},
        {"k=a=b", "k:S\"a=b\""},
        {"\xEF\xBB\xBFk=\xC3\xA9", "k:S\"\xC3\xA9\""},
        {"", ""},
    };
    for (const Case &c : cases) {
        Doc doc;
        EXPECT_TRUE(doc.Parse(c.text)) << c.text;
        EXPECT_EQ(Describe(doc.dict), c.shape) << c.text;
    }
    // With escapes off, a backslash and the letter after it stay two separate characters.
    Doc plain(false);
    ASSERT_TRUE(plain.Parse("k=a\\nb"));
    EXPECT_EQ(Describe(plain.dict), "k:S\"a\\nb\"");
}

// Each parse starts at the root again: c=3 lands beside "a" although the first text ended inside
// [s]. The second [s] then continues the section that is already in the dictionary.
TEST(IniReader, AddsToTheDictionary) {
    Doc doc;
    ASSERT_TRUE(doc.Parse("a=1\n[s]\nb=2"));
    ASSERT_TRUE(doc.Parse("c=3\n[s]\nd=4"));
    EXPECT_EQ(Describe(doc.dict), "a:S\"1\",s:D{b:S\"2\",d:S\"4\"},c:S\"3\"");
}

TEST_F(IniLogTest, MalformedLinesStopTheRead) {
    struct Case {
        std::string text;
        const char *message;
        const char *kept;
    };
    const Case cases[] = {
        {"a=1\nname\nb=2", "Malformed key/value pair format [name @ Line 2]", "a:S\"1\""},
        {"\n\na=1\n\n\n[sec\nb=2", "Malformed section header [[sec @ Line 2]", "a:S\"1\""},
        {"#comment", "Malformed key/value pair format [#comment @ Line 1]", ""},
        // Names are terminated texts: a NUL fails the read instead of cutting the name.
        {std::string("a=1\nb\0c=2", 9), "Name holds a NUL character [\"b\\x00c\" @ Line 2]", "a:S\"1\""},
        {std::string("a=1\n[s\0t]\nk=v", 14), "Name holds a NUL character [\"s\\x00t\" @ Line 2]", "a:S\"1\""},
        // A section named like a key would take the key's place.
        {"a=1\n[a]\nb=2", "Section name is also a key [a @ Line 2]", "a:S\"1\""},
        {"a=1\na=2\n[a]\nb=2", "Section name is also a key [a @ Line 3]", "a:S\"1\",a:S\"2\""},
    };
    for (const Case &c : cases) {
        Doc doc;
        EXPECT_FALSE(doc.Parse(c.text)) << c.text;
        EXPECT_EQ(Describe(doc.dict), c.kept);
        std::string log = TakeLog();
        EXPECT_NE(log.find(std::string("ERROR - Ini.")), std::string::npos) << log;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

TEST_F(IniLogTest, LineLengthLimit) {
    Doc fits;
    // Two characters for "k=" and INI_MAX_LINE - 2 for the value make a line of exactly the limit.
    // It passes both before CRLF and at the end of the text, so the line ending does not count;
    // one more 'v' fails.
    std::string line = "k=" + std::string(INI_MAX_LINE - 2, 'v');
    EXPECT_TRUE(fits.Parse(line + "\r\n" + line));
    Doc tooLong;
    EXPECT_FALSE(tooLong.Parse("a=1\n" + line + "v\n"));
    EXPECT_NE(TakeLog().find("@ Line 2]"), std::string::npos);
}

// A read that breaks off must not pass for the end of the text. The parse returns false, and the
// source's code 23 can still be read from the stream afterwards.
TEST(IniReader, ReadErrorFailsTheLoad) {
    Doc doc;
    xjqtest::ChunkStream source("a=1\nb=2\nc=3\n", SIZE_MAX, xjqtest::ChunkStream::ReadAndSize);
    source.failAt = 6;
    source.failCode = 23;
    EXPECT_FALSE(Ini_ParseStream(&doc.ini, &source.stream));
    EXPECT_EQ(Stream_GetError(&source.stream), 23);
}

// Every encoding and byte-order mark the reader meets is what the writer gives back, characters beyond the
// Basic Multilingual Plane included.
TEST(IniWriter, EncodingsComeBackAsTheyWere) {
    // This is the writer's own layout, which is what makes a byte comparison possible: CRLF line
    // ends, the root's keys first, and a blank line after the root and after each section. The
    // value of b has characters of two, three and four UTF-8 bytes.
    const std::string canonical =
        "top=1\r\n\r\n[s\xC3\xA9]\r\nb=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\nempty=\r\n\r\n";
    const std::string bomless = canonical;
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"utf8", bomless},
        {"utf8 bom", "\xEF\xBB\xBF" + canonical},
        {"utf16le bom", "\xFF\xFE" + Utf16(canonical, false)},
        {"utf16be bom", "\xFE\xFF" + Utf16(canonical, true)},
        {"utf16le", Utf16(canonical, false)},
        {"utf16be", Utf16(canonical, true)},
    };
    // The last two cases carry no mark, so the reader has to tell UTF-16 and its byte order from
    // the text itself, and the writer must not add a mark of its own.
    for (const auto &c : cases) {
        Doc doc;
        ASSERT_TRUE(doc.Parse(c.bytes)) << c.name;
        EXPECT_EQ(Describe(doc.dict), "top:S\"1\",s\xC3\xA9:D{b:S\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",empty:S\"\"}")
            << c.name;
        EXPECT_EQ(doc.Write(), c.bytes) << c.name;
    }
    // An Ini that has parsed nothing writes UTF-8 without a mark.
    Doc fresh;
    Dictionary_SetStringByKey(fresh.dict, "k", "v");
    EXPECT_EQ(fresh.Write(), "k=v\r\n\r\n");

    // A first key that begins with U+FEFF keeps it: the text gets a mark of its own, which the reader takes.
    for (const auto &c : cases) {
        Doc marked;
        ASSERT_TRUE(marked.Parse(c.bytes)) << c.name;
        // The parse only serves to put the Ini into the encoding of the case. Emptying the
        // dictionary then makes the U+FEFF key the first thing written, where it could be taken
        // for a mark.
        Dictionary_Clear(marked.dict);
        Dictionary_SetStringByKey(marked.dict, "\xEF\xBB\xBFkey", "v");
        Dictionary_SetStringByKey(marked.dict, "second", "w");
        Doc back;
        ASSERT_TRUE(back.Parse(marked.Write())) << c.name;
        EXPECT_EQ(Describe(back.dict), "\xEF\xBB\xBFkey:S\"v\",second:S\"w\"") << c.name;
    }
    Dictionary_RemoveKey(fresh.dict, "k");
    Dictionary_SetStringByKey(fresh.dict, "\xEF\xBB\xBF", "v");
    // The first three bytes are the added mark and the next three are the key itself.
    EXPECT_EQ(fresh.Write(), "\xEF\xBB\xBF\xEF\xBB\xBF=v\r\n\r\n");
}

TEST(IniWriter, ValuesRoundTrip) {
    Doc doc;
    Dictionary_SetStringByKey(doc.dict, "path", "c:\\dir\\");
    Dictionary_SetStringByKey(doc.dict, "lines", "a\nb\r\n\tc");
    Dictionary_SetStringByKey(doc.dict, "empty", "");
    Dictionary_SetStringByKey(doc.dict, "semi", ";not a comment");
    Dictionary_SetStringByKey(doc.dict, "new\nkey", "x");
    // Numbers and booleans are written as plain text, so they read back as strings: 5 returns as
    // "5" and true as "true".
    Dictionary_SetInt64ByKey(doc.dict, "n", 5);
    Dictionary_SetBooleanByKey(doc.dict, "b", true);
    Dictionary *section = nullptr;
    Dictionary_EnsureDictionaryByKey(doc.dict, "sec", nullptr, &section);
    Dictionary_SetStringByKey(section, "k", "v");
    // The format has one level of sections. A dictionary inside a section is left out of the text,
    // and the write still succeeds.
    Dictionary_EnsureDictionaryByKey(section, "nested", nullptr, nullptr);
    bool ok = false;
    std::string text = doc.Write(&ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(text, "path=c:\\\\dir\\\\\r\nlines=a\\nb\\r\\n\\tc\r\nempty=\r\nsemi=;not a comment\r\n"
                    "new\\nkey=x\r\nn=5\r\nb=true\r\n\r\n[sec]\r\nk=v\r\n\r\n");
    Doc back;
    ASSERT_TRUE(back.Parse(text));
    EXPECT_EQ(Describe(back.dict), "path:S\"c:\\dir\\\",lines:S\"a\nb\r\n\tc\",empty:S\"\",semi:S\";not a comment\","
                                   "new\nkey:S\"x\",n:S\"5\",b:S\"true\",sec:D{k:S\"v\"}");
}

TEST(IniFile, SaveAndLoadKeepTheEncoding) {
    const xjqtest::TempFolder temp("ini_file.");
    const std::filesystem::path &folder = temp.Path();
    const std::string source = "\xFE\xFF" + Utf16("a=1\r\n\r\n[s]\r\nb=\xC3\xA9\r\n\r\n", true);
    xjqtest::WriteText(folder / "in.ini", source);
    Doc doc;
    ASSERT_TRUE(Ini_LoadFile(&doc.ini, (folder / "in.ini").c_str()));
    const std::string out = (folder / "out.ini").string();
    ASSERT_TRUE(Ini_SaveFile(&doc.ini, out.c_str()));
    EXPECT_EQ(xjqtest::ReadText(out), source);

    // A refused save keeps the old file; a missing file does not load.
    Dictionary_SetStringByKey(doc.dict, "[bad", "x");
    EXPECT_FALSE(Ini_SaveFile(&doc.ini, out.c_str()));
    EXPECT_EQ(xjqtest::ReadText(out), source);
    // The two entries are in.ini and out.ini; a temporary file left over from the refused save
    // would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
    EXPECT_FALSE(Ini_LoadFile(&doc.ini, (folder / "none.ini").c_str()));
}

TEST(IniWriter, RefusesWhatWouldReadBackDifferently) {
    struct Case {
        bool escape;
        const char *section;
        const char *key;
        const char *value;
    };
    // Each row would change its meaning when read back. Without escapes a line break splits the
    // line; an empty key is skipped, '[' opens a section, ';' a comment, '=' ends the key early
    // and ']' ends the section name. In the last row the reader itself would refuse the section.
    const Case cases[] = {
        {false, nullptr, "k", "line\nbreak"},
        {false, nullptr, "k\r", "v"},
        {true, nullptr, "", "v"},
        {true, nullptr, "[k", "v"},
        {true, nullptr, ";k", "v"},
        {true, nullptr, "a=b", "v"},
        {true, nullptr, " ", ""},
        {true, "a]b", "k", "v"},
        {false, "a\nb", "k", "v"},
        {false, "first", "k", "v"}, // a section named like the root's key
    };
    for (const Case &c : cases) {
        Doc doc(c.escape);
        Dictionary *target = doc.dict;
        // This entry is valid and stands before the refused one, so the empty output expected
        // below shows that no part of a refused text is written.
        Dictionary_SetStringByKey(doc.dict, "first", "ok");
        if (c.section != nullptr)
            Dictionary_AddDictionary(doc.dict, c.section, &target, nullptr);
        DictionaryItem *item = nullptr;
        Dictionary_AddItem(target, c.key, &item);
        Dictionary_SetItemType(target, item, DictionaryType_String);
        Dictionary_SetItemString(target, item, c.value);
        bool ok = true;
        EXPECT_EQ(doc.Write(&ok), "") << c.key;
        EXPECT_FALSE(ok) << c.key;
    }
    Doc longLine;
    // With "k=" in front, the line is two characters over the limit.
    Dictionary_SetStringByKey(longLine.dict, "k", std::string(INI_MAX_LINE, 'v').c_str());
    bool ok = true;
    longLine.Write(&ok);
    EXPECT_FALSE(ok);
}

} // namespace
