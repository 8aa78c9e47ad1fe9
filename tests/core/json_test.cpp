// JSON reader and writer: the lenient grammar and its limits, errors with their positions (documents cut off
// included), escapes that survive a round trip, node handlers on large documents, and python3's json module as peer.
#include "core/json.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/memstream.h"
#include "core/streamview.h"
#include "support/testutil.h"

// Bytes held through operator new, to show that a handler-only parse does not grow with the document.
namespace {
// Signed, and constant-initialised to zero, so allocations made while other globals are still
// being constructed are counted too. It is atomic because the replaced operators below serve every
// thread of the program. Memory taken with plain malloc does not pass through here and is not
// counted.
std::atomic<int64_t> g_liveBytes{0};
}

// Replaces the global operator for the whole test program; the default array form calls this one
// as well. A request for 0 bytes becomes 1, since malloc(0) may return null and would then be
// mistaken for a lack of memory.
void *operator new(size_t size) {
    void *p = malloc(size != 0 ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    // The usable size of the block is added, not the size asked for: operator delete is given a
    // pointer and can ask only for that same figure, so both sides of the count agree.
    g_liveBytes += (int64_t)malloc_usable_size(p);
    return p;
}
void operator delete(void *p) noexcept {
    if (p != nullptr) {
        // The size must be read before free, because the pointer may not be queried afterwards.
        g_liveBytes -= (int64_t)malloc_usable_size(p);
        free(p);
    }
}
// The compiler may choose the sized form for a delete. It goes through the plain one and ignores
// the size, so such a block is also subtracted by its usable size.
void operator delete(void *p, size_t) noexcept {
    operator delete(p);
}

namespace {

// A compact, typed picture of a Dictionary: key:TypeLetter value, containers as L[...] and D{...}.
std::string Describe(Dictionary *dict) {
    // Works by recursion, one call for each level. The document's own value is an item without a
    // key in the root Dictionary, so {"a":[1,null]} gives D{a:L[F1,N]}: the outer D{} comes from
    // that root item, and a, F1 and N from the nested calls. Texts go in unescaped, so a String
    // holding x and a quote reads S"x"".
    std::string out;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        if (!out.empty())
            out += ',';
        const char *key = nullptr;
        // An item without a key, such as a list element, gets no colon, while an empty key still
        // leaves one: {"":1} reads D{:F1}. The # is put back from the attribute flag, because the
        // stored key no longer has its prefix.
        if (Dictionary_GetItemKey(dict, item, &key))
            out += std::string(Dictionary_IsItemAttribute(dict, item) ? "#" : "") + key + ":";
        const char *text = nullptr;
        size_t length = 0;
        Dictionary *child = nullptr;
        switch (Dictionary_GetItemType(dict, item)) {
        case DictionaryType_Null:
            out += "N";
            break;
        case DictionaryType_Boolean:
            Dictionary_GetItemValue(dict, item, &text, &length);
            // Built from pointer and length, so that a NUL byte inside a value is kept and does
            // not end the text.
            out += "B" + std::string(text, length);
            break;
        case DictionaryType_Float64:
            Dictionary_GetItemValue(dict, item, &text, &length);
            out += "F" + std::string(text, length);
            break;
        case DictionaryType_String:
            Dictionary_GetItemValue(dict, item, &text, &length);
            out += "S\"" + std::string(text, length) + "\"";
            break;
        case DictionaryType_List:
            Dictionary_GetItemChild(dict, item, &child);
            out += "L[" + Describe(child) + "]";
            break;
        case DictionaryType_Dictionary:
            Dictionary_GetItemChild(dict, item, &child);
            out += "D{" + Describe(child) + "}";
            break;
        default:
            // An item whose type is none of those above still leaves a mark, so it cannot vanish
            // from a comparison.
            out += "?";
        }
    }
    return out;
}

// A Json bound to a Dictionary of its own.
struct Parsed {
    // The Json works on the Dictionary but the Dictionary belongs to this struct, which releases
    // it in its destructor. The last argument of Json_Init is the compact flag, which Write sets
    // again on each call.
    Parsed() {
        dict = Dictionary_Create();
        Json_Init(&json, dict, false);
    }
    ~Parsed() { Dictionary_Release(&dict); }
    // Bytes in memory are read where they lie; a stream's are read block by block.
    bool Parse(std::string_view text) { return Json_ParseBuffer(&json, text.data(), (int64_t)text.size()); }
    // Puts the text into a memory stream first and reads it from there, so one case can go through
    // both ways of reading. The result is kept in a variable because the stream has to be released
    // after the parse and before the return.
    bool ParseStream(std::string_view text) {
        MemoryStream *ms = MemoryStream_Create();
        MemoryStream_SetGrowable(ms, true);
        int32_t count = 0;
        MemoryStream_Append(ms, text.data(), (int32_t)text.size(), &count);
        const bool parsed = Json_ParseStream(&json, MemoryStream_GetStream(ms));
        MemoryStream_Release(&ms);
        return parsed;
    }
    // The flag stays set on the Json after the call, so a later direct write from the same Parsed
    // uses the form last asked for.
    std::string Write(bool compact) {
        json.compact = compact;
        std::ostringstream out;
        Json_WriteToOutputStream(out, &json);
        return out.str();
    }
    Dictionary *dict;
    Json json;
};

// Log lines written while a test runs, read back from a log file of the test's own folder.
class JsonLogTest : public ::testing::Test {
protected:
    // Each call makes a new folder and overwrites folder_, so a test that needs another command
    // line must call TearDown first or the earlier folder is left behind. The pattern is an array
    // and not a pointer to a literal because mkdtemp writes the final name into it.
    void StartLog(const char *commandLine) {
        char pattern[] = "/tmp/json_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/json.log";
        Debug_SetFlags(DEBUG_FLAG_FILE);
        Log_Init(Log_Get(), commandLine, path_.c_str(), LOG_LEVEL_DEBUG);
    }
    void SetUp() override { StartLog("test"); }
    // The log file is closed before its folder goes. A test may call this itself ahead of a second
    // StartLog; the fixture then runs it again for the second folder.
    void TearDown() override {
        Log_CloseFile(Log_Get());
        Debug_SetFlags(0);
        std::filesystem::remove_all(folder_);
    }
    // The log text written so far; the log starts over.
    std::string TakeLog() {
        // Closing first puts all lines written so far into the file before it is read. Removing
        // the file afterwards means that the next call sees only lines logged since this one,
        // which the tests that check several documents in a row rely on.
        Log_CloseFile(Log_Get());
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        in.close();
        std::filesystem::remove(path_);
        return text.str();
    }
    std::string folder_;
    std::string path_;
};

TEST(JsonReader, ValuesAndShapes) {
    struct Case {
        std::string text;
        std::string shape;
    };
    const Case cases[] = {
        {"{\"a\":1}", "D{a:F1}"},
        {"[1,\"x\",true,null]", "L[F1,S\"x\",Btrue,N]"},
        {" {\"a\" : {\"b\": [false, {}, []]}, \"c\": \"\"} ", "D{a:D{b:L[Bfalse,D{},L[]]},c:S\"\"}"},
        {"\"top\"", "S\"top\""},
        {"123 456", "F123"},
        {"-0", "F-0"},
        {"+1", "F+1"},
        {".5", "F.5"},
        {"1E+5", "F1E+5"},
        {"1e0", "F1e0"},
        {"-12.5e-07", "F-12.5e-07"},
        {"123456789012345678901234567890", "F123456789012345678901234567890"},
        {"{\"a\" 1}", "D{a:F1}"},
        {"{\"\":1}", "D{:F1}"},
        {"{\"#x\":1,\".y\":2}", "D{#x:F1,#y:F2}"},
        {"\xEF\xBB\xBF[1]", "L[F1]"},
        {"[\"\\u00e9\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", "L[S\"\xC3\xA9\"\\/\b\f\n\r\t\"]"},
        {"[\"\\ud83d\\ude00\"]", "L[S\"\xF0\x9F\x98\x80\"]"},
        // Plain bytes before and after an escape and a raw line break.
        {"[\"ab\ncd\\tef\",\"x\\\"\"]", "L[S\"ab\ncd\tef\",S\"x\"\"]"},
        {"[\"\\ud800x\"]", "L[S\"\xED\xA0\x80x\"]"},
        {"[\"\\x00\\xff\\x41\"]", std::string("L[S\"\0\xFF"
                                              "A\"]",
                                              9)},
        {"{\"a\":,\"b\":1}", "D{b:F1}"},
        // A name without a value is dropped at the comma; a comma after a finished member has nothing to drop.
        {"{\"a\",\"b\":1}", "D{b:F1}"},
        {"{\"a\":[1],\"b\",\"c\":{},\"d\":\"\"}", "D{a:L[F1],c:D{},d:S\"\"}"},
        // Names on both sides of the length the reader keeps apart from its name texts.
        {"{\"" + std::string(63, 'k') + "\":1,\"" + std::string(64, 'l') + "\":{\"" + std::string(70, 'm') + "\":2}}",
         "D{" + std::string(63, 'k') + ":F1," + std::string(64, 'l') + ":D{" + std::string(70, 'm') + ":F2}}"},
    };
    for (const Case &c : cases) {
        // A new Parsed for each case, so neither an error nor items of an earlier text can reach
        // the next.
        Parsed p;
        EXPECT_TRUE(p.Parse(c.text)) << c.text;
        EXPECT_EQ(p.json.error, 0) << c.text;
        EXPECT_EQ(Describe(p.dict), c.shape) << c.text;
    }
}

TEST(JsonReader, KeysAndValuesOfEveryLengthKeepTheirBytes) {
    // Keys and values are copied in steps of several bytes whose edges move with the length, and a NUL written as an
    // escape is a value byte like any other; each length up to past the longest text an item holds in itself, and a
    // NUL at the start, middle and end, must come back exactly.
    for (size_t length = 0; length <= 130; length++) {
        std::string key, escaped, expected;
        for (size_t k = 0; k < length; k++) {
            key += static_cast<char>('a' + k % 26);
            // For length 130 the NULs stand at 0, 65 and 129. For length 1 the three places are
            // the same one, and for length 2 every byte is a NUL. At length 0 the loop does not
            // run and both key and value are empty.
            const bool nul = k == 0 || k == length / 2 || k == length - 1;
            // One value byte takes six characters of text when it is a NUL. The step of 7 has no
            // common factor with 26, so the letters repeat only after 26 places and a shifted copy
            // would show.
            escaped += nul ? std::string("\\u0000") : std::string(1, static_cast<char>('A' + (k * 7) % 26));
            expected += nul ? '\0' : static_cast<char>('A' + (k * 7) % 26);
        }
        // The member's key goes in with and without an attribute prefix.
        Parsed p;
        // Two members share the name and differ only in the attribute prefix. The first holds the
        // String and the second the length as a number, so each can be told from the other below.
        const std::string text =
            "{\"" + key + "\":\"" + escaped + "\",\"#" + key + "\":" + std::to_string(length) + "}";
        ASSERT_TRUE(p.Parse(text)) << length;
        // Steps from the root Dictionary to the object it holds, where the two members are.
        Dictionary *object = Dictionary_Unwrap(p.dict);
        const char *stored = nullptr;
        size_t storedLength = 0;
        // Must find the first member: its String is compared here, while the attribute of the same
        // name is reached as the last item.
        ASSERT_TRUE(Dictionary_GetValueByKey(object, key.c_str(), &stored, &storedLength)) << length;
        EXPECT_EQ(std::string(stored, storedLength), expected) << length;
        DictionaryItem *item = nullptr;
        ASSERT_TRUE(Dictionary_GetLastItem(object, &item));
        ASSERT_TRUE(Dictionary_GetItemKey(object, item, &stored));
        EXPECT_EQ(std::string(stored), key) << length;
        EXPECT_TRUE(Dictionary_IsItemAttribute(object, item)) << length;
    }
}

TEST(JsonReader, KeyWithANulAnywhereIsRefused) {
    // Names are searched for a NUL as they are copied, word by word for the most part; every place in names of the
    // lengths where those steps change must be seen, and a long name's too.
    for (size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 62, 63, 64, 65, 100}) {
        for (size_t at = 0; at < length; at++) {
            std::string name(length, 'n');
            const std::string escaped = "\"" + name.replace(at, 1, "\\u0000") + "\"";
            // The same name is tried as the first member of the top object and again inside an
            // object in a list, three containers further in.
            for (const std::string &text : {"{" + escaped + ":1}", "{\"a\":{\"b\":[{" + escaped + ":true}]}}"}) {
                Parsed p;
                EXPECT_FALSE(p.Parse(text)) << text;
                EXPECT_EQ(p.json.error, JsonError_String) << text;
            }
        }
    }
}

TEST_F(JsonLogTest, CommasAreOnlyLogged) {
    // The comma is missed at the next quote. Line and column both count from 0, and in this text
    // the quote before b is the eighth character, which gives 0:7.
    Parsed missing;
    EXPECT_TRUE(missing.Parse("{\"a\":1 \"b\":2}"));
    EXPECT_EQ(Describe(missing.dict), "D{a:F1,b:F2}");
    std::string log = TakeLog();
    EXPECT_NE(log.find("ERROR - JSON."), std::string::npos) << log;
    EXPECT_NE(log.find("Comma expected [\" @ 0:7]"), std::string::npos) << log;

    // The surplus comma stands at column 4 and the report gives 5, where the reader has reached
    // the closing bracket. No empty element is added to the list.
    Parsed extra;
    EXPECT_TRUE(extra.Parse("[1,2,]"));
    EXPECT_EQ(Describe(extra.dict), "L[F1,F2]");
    EXPECT_NE(TakeLog().find("Comma not expected [, @ 0:5]"), std::string::npos);

    // Closing brackets followed by commas, and an empty list as the last member, must not set off
    // either message.
    Parsed fine;
    EXPECT_TRUE(fine.Parse("[[1],{\"a\":[]},2]"));
    EXPECT_EQ(TakeLog().find("Comma"), std::string::npos);
}

TEST_F(JsonLogTest, ErrorsCarryCodeAndPosition) {
    struct Case {
        std::string text;
        int32_t error;
        const char *message;
    };
    const Case cases[] = {
        {"[trux,1]", JsonError_Boolean, "Unexpected characters parsing boolean [trux, @ 0:6]"},
        {"[nulx,1]", JsonError_Null, "Unexpected characters parsing null [nul @ 0:5]"},
        {"{\"a\":1x}", JsonError_FieldType, "Unknown field type [x @ 0:6]"},
        {"[1,\n\x01]", JsonError_FieldType, "Unknown field type [\\x01 @ 1:0]"},
        {"{\n" + std::string(20, ' ') + "\"a\":1,\n" + std::string(9, ' ') + "x}", JsonError_FieldType,
         "Unknown field type [x @ 2:9]"},
        {"]", JsonError_FieldType, "Unknown field type [] @ 0:0]"},
        {"[\"a\\q\"]", JsonError_String, "Unexpected escape character in string [q @ 0:4]"},
        {"[\"\\u00zz\"]", JsonError_String, "Unexpected unicode hex characters [00zz @ 0:7]"},
        {"[\"\\xg0\"]", JsonError_String, "Unexpected hex escape characters [g0 @ 0:5]"},
        {"01", JsonError_Integer, "Unexpected character parsing integer [1 @ 0:1]"},
        {"[1.]", JsonError_Integer, "Unexpected character parsing integer [] @ 0:3]"},
        {"[-]", JsonError_Integer, "Unexpected character parsing integer [] @ 0:2]"},
        {"[1e5e]", JsonError_Integer, "Unexpected character parsing integer [e @ 0:4]"},
        {"{\"foo\\u0000bar\":42}", JsonError_String, "Key holds a NUL character [\"foo\\x00bar\" @ 0:15]"},
        {std::string("{\"a\":{\"x\0\":1}}", 15), JsonError_String, "Key holds a NUL character"},
        {"", JsonError_ZeroLength, "Document has no length"},
        {std::string("\xFF\xFE[\0]\0", 6), JsonError_FieldType, "Document is not UTF-8"},
    };
    for (const Case &c : cases) {
        Parsed p;
        // The stream is built here and not through ParseStream because its own error code is
        // checked after the parse, before it is released.
        MemoryStream *ms = MemoryStream_Create();
        MemoryStream_SetGrowable(ms, true);
        int32_t count = 0;
        MemoryStream_Append(ms, c.text.data(), (int32_t)c.text.size(), &count);
        EXPECT_FALSE(Json_ParseStream(&p.json, MemoryStream_GetStream(ms))) << c.text;
        EXPECT_EQ(p.json.error, c.error) << c.text;
        EXPECT_EQ(Stream_GetError(MemoryStream_GetStream(ms)), c.error) << c.text;
        MemoryStream_Release(&ms);
        // Taken once for each parse, so a message can come only from the parse just made.
        std::string log = TakeLog();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.text << "\n" << log;
        // The same bytes in memory fail alike.
        Parsed inPlace;
        EXPECT_FALSE(inPlace.Parse(c.text)) << c.text;
        EXPECT_EQ(inPlace.json.error, c.error) << c.text;
        EXPECT_NE(TakeLog().find(c.message), std::string::npos) << c.text;
    }
}

// A document that ends before its value is complete is an error at the place where it ended; the items read before
// stay in the Dictionary.
TEST_F(JsonLogTest, CutOffDocumentsFail) {
    struct Case {
        const char *text;
        int32_t error;
        const char *position;
        const char *stored;
    };
    const Case cases[] = {
        {"{\"a\":1", JsonError_FieldType, "[@ 0:6]", "D{a:F1}"},
        {"tru", JsonError_Boolean, "[@ 0:3]", ""},
        {"{\"a\":tru", JsonError_Boolean, "[@ 0:8]", "D{}"},
        {"nul", JsonError_Null, "[@ 0:3]", ""},
        {"\"abc", JsonError_String, "[@ 0:4]", ""},
        {"[\"a\\u00", JsonError_String, "[@ 0:7]", "L[]"},
        {"-", JsonError_Integer, "[@ 0:1]", ""},
        {"[1e", JsonError_Integer, "[@ 0:3]", "L[]"},
        {"[1,\n 2,", JsonError_FieldType, "[@ 1:3]", "L[F1,F2]"},
        {"{\"a\"", JsonError_FieldType, "[@ 0:4]", "D{}"},
        {"  \n ", JsonError_FieldType, "[@ 1:1]", ""},
        {"\xEF\xBB\xBF", JsonError_FieldType, "[@ 0:0]", ""},
    };
    for (const Case &c : cases) {
        for (const bool stream : {false, true}) {
            Parsed p;
            EXPECT_FALSE(stream ? p.ParseStream(c.text) : p.Parse(c.text)) << c.text;
            EXPECT_EQ(p.json.error, c.error) << c.text;
            EXPECT_EQ(Describe(p.dict), c.stored) << c.text;
            std::string log = TakeLog();
            EXPECT_NE(log.find(std::string("Unexpected end of data ") + c.position), std::string::npos)
                << c.text << "\n"
                << log;
        }
    }
    // A top-level number has no closing character, so the end of the data is what completes 12,
    // unlike the lone minus above. The second parse replaces the first one's result.
    Parsed complete;
    EXPECT_TRUE(complete.Parse("12"));
    EXPECT_TRUE(complete.Parse("true"));
    EXPECT_EQ(Describe(complete.dict), "Btrue");
}

TEST(JsonReader, NestingLimit) {
    Parsed deep;
    // 31 containers inside one another are accepted. The 32nd opening bracket is refused at its
    // own position, which is column 31 when counting from 0, and not at the end of the text.
    std::string ok = std::string(31, '[') + std::string(31, ']');
    EXPECT_TRUE(deep.Parse(ok));
    Parsed tooDeep;
    EXPECT_FALSE(tooDeep.Parse(std::string(32, '[') + std::string(32, ']')));
    EXPECT_EQ(tooDeep.json.error, JsonError_FieldType);
    EXPECT_EQ(tooDeep.json.column, 31);
}

TEST(JsonReader, ParsesAgainIntoAnEmptiedDictionary) {
    Parsed p;
    EXPECT_TRUE(p.Parse("[1]"));
    // The caller does not clear the Dictionary between the two parses: the list of the first must
    // be gone, not followed by the new object.
    EXPECT_TRUE(Json_ParseText(&p.json, "{\"b\":true}"));
    EXPECT_EQ(Describe(p.dict), "D{b:Btrue}");
}

// Json_ParseFormatV takes a va_list, so this wrapper turns the arguments of a call into one. The
// result is held until va_end has run, which must happen in the function that called va_start.
bool ParseFormat(Json *json, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool result = Json_ParseFormatV(json, format, args);
    va_end(args);
    return result;
}

TEST(JsonReader, FormattedTextAndNullBuffer) {
    Parsed p;
    // %js writes the argument with JSON escapes: a"b goes into the text as a\"b, and the parse
    // turns it back. With a plain %s the quote would end the string early.
    EXPECT_TRUE(ParseFormat(&p.json, "{\"%s\":%d,\"q\":\"%js\"}", "n", 42, "a\"b"));
    EXPECT_EQ(Describe(p.dict), "D{n:F42,q:S\"a\"b\"}");
    // The call ends the process, so gtest runs it in a child and compares the exit code and the
    // text on its error output.
    EXPECT_EXIT(Json_ParseBuffer(&p.json, nullptr, 1), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

TEST(JsonReader, LeavesTheRestOfTheStream) {
    Parsed p;
    std::string text = "{\"a\":[1,2]}   tail";
    MemoryStream *ms = MemoryStream_Create();
    MemoryStream_SetGrowable(ms, true);
    int32_t count = 0;
    MemoryStream_Append(ms, text.data(), (int32_t)text.size(), &count);
    Stream *stream = MemoryStream_GetStream(ms);
    EXPECT_TRUE(Json_ParseStream(&p.json, stream));
    int64_t position = 0;
    Stream_Tell(stream, &position);
    // The object is 11 bytes long, offsets 0 to 10, so the stream must stand right behind the
    // closing brace. Neither the three spaces nor the tail may be taken, even though streams are
    // read in larger blocks.
    EXPECT_EQ(position, 11);
    MemoryStream_Release(&ms);
}

// A stream is read 16 KiB at a time: runs of spaces, string bytes and digits that cross from one read into the next
// read as short ones do, and as they do from memory.
TEST(JsonReader, LongRunsAcrossReads) {
    // A block ends at 16384, 32768 and 49152. The spaces run from offset 2 to 16392 and cross the
    // first edge, the letters from 16420 to 32820 and cross the second, and the digits from 32837
    // to 49228 and cross the third. Changing one length moves all the runs behind it.
    const std::string letters(16400, 'b');
    const std::string digits = "1" + std::string(16390, '0');
    const std::string text = "{\n" + std::string(16390, ' ') + "\"s\": \"" + std::string(20, 'a') + "\\n" + letters +
                             "\",\n" + std::string(9, ' ') + "\"n\": " + digits + "\n}";
    for (const bool stream : {false, true}) {
        Parsed p;
        ASSERT_TRUE(stream ? p.ParseStream(text) : p.Parse(text));
        EXPECT_EQ(Describe(p.dict), "D{s:S\"" + std::string(20, 'a') + "\n" + letters + "\",n:F" + digits + "}");
    }
}

TEST(JsonReader, FedInPieces) {
    Parsed p;
    MemoryStream *ms = MemoryStream_Create();
    MemoryStream_SetGrowable(ms, true);
    Stream *stream = MemoryStream_GetStream(ms);
    // Done once, before the first piece. Json_ParseNext carries on from the state kept in the
    // Json, so a reset between pieces would lose the open containers.
    Json_Reset(&p.json);
    const char *pieces[] = {"{\"a\":[1", "2,3],\"na", "me\":\"x\\u00", "e9\"", ",\"t\":tr", "ue}"};
    bool more = true;
    for (const char *piece : pieces) {
        // Checked before a piece is fed: true means that the document is not complete yet, so an
        // end or an error in an earlier piece is caught here.
        ASSERT_TRUE(more) << piece;
        int32_t count = 0;
        MemoryStream_Append(ms, piece, (int32_t)strlen(piece), &count);
        int64_t consumed = 0;
        more = Json_ParseNext(&p.json, stream, &consumed);
        // Drops just the bytes the parse has used. What it left unused stays at the front of the
        // stream, and the next piece is appended behind it.
        MemoryStream_Consume(ms, (int32_t)consumed);
    }
    EXPECT_FALSE(more);
    // Json_ParseNext also returns false on an error, so the code has to be checked to know that
    // the document came to its proper end.
    EXPECT_EQ(p.json.error, 0);
    EXPECT_EQ(Describe(p.dict), "D{a:L[F12,F3],name:S\"x\xC3\xA9\",t:Btrue}");
    MemoryStream_Release(&ms);
}

// Collects the nodes of a parse; optionally refuses one.
class Collector : public JsonNodeHandler {
public:
    bool OnNode(Json *, std::string_view path, uint8_t mode, std::string_view token, int64_t position, int64_t size,
                int32_t *errorCode) override {
        // Each node becomes path=mode:token@position+size, for example files\1\size=2:12@42+2. It
        // is recorded before the refusal is decided, so a refused node is in the list too.
        nodes.push_back(std::string(path) + "=" + std::to_string(mode) + ":" + std::string(token) + "@" +
                        std::to_string(position) + "+" + std::to_string(size));
        if (token == refuse) {
            *errorCode = refuseCode;
            return false;
        }
        return true;
    }
    std::vector<std::string> nodes;
    // A token that none of the documents here contains, so nothing is refused by default. An empty
    // string would not do, because objects and lists are reported with an empty token.
    std::string refuse = "\x01";
    // Passed on as the parse error when a node is refused. Left at 0, a refusal ends the process,
    // as HandlerStopsTheParse shows.
    int32_t refuseCode = 0;
};

TEST(JsonReader, NodeHandlerSeesEveryNode) {
    Parsed p;
    Collector collector;
    Json_SetNodeHandler(&p.json, &collector);
    EXPECT_TRUE(p.Parse("{\"files\":[{\"name\":\"a\"},{\"name\":\"b\",\"size\":12}]}"));
    // The root has an empty path, and list elements are named by their index. A container is
    // reported when it opens, before its contents, with the offset of its bracket and size 0; a
    // number has the offset of its first digit. Modes 1 to 4 are here a String, a number, an
    // object and a list.
    const std::vector<std::string> expected = {
        "=3:@0+0",
        "files=4:@9+0",
        "files\\0=3:@10+0",
        "files\\0\\name=1:a@20+1",
        "files\\1=3:@23+0",
        "files\\1\\name=1:b@33+1",
        "files\\1\\size=2:12@42+2",
    };
    EXPECT_EQ(collector.nodes, expected);

    EXPECT_EQ(Json_GetPathComponent("files\\12\\name", 0), "files");
    EXPECT_EQ(Json_GetPathComponent("files\\12\\name", 1), "12");
    EXPECT_EQ(Json_GetPathComponent("files\\12\\name", 2), "name");
    // An index past the last component gives an empty text and is not an error.
    EXPECT_EQ(Json_GetPathComponent("files\\12\\name", 3), "");
}

TEST(JsonReader, HandlerStopsTheParse) {
    Parsed p;
    Collector collector;
    collector.refuse = "stop";
    collector.refuseCode = JsonError_Build;
    Json_SetNodeHandler(&p.json, &collector);
    EXPECT_FALSE(p.Parse("[1,\"stop\",3]"));
    EXPECT_EQ(p.json.error, JsonError_Build);
    // The handler is asked before the value is stored: the 1 it let through is in the list, the
    // refused "stop" is not, and 3 was not reached.
    EXPECT_EQ(Describe(p.dict), "L[F1]");

    // A handler that returns false has to set an error code as well. Without one the assertion
    // ends the process, so this is checked in a child.
    collector.refuseCode = 0;
    EXPECT_EXIT(p.Parse("[\"stop\"]"), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(error_code != 0\\) Error code not set during json parsing");
}

// A handler-only parse stores nothing: what it holds does not grow with the document.
TEST(JsonReader, HandlerParseKeepsMemoryFlat) {
    struct Counter : JsonNodeHandler {
        bool OnNode(Json *, std::string_view path, uint8_t, std::string_view, int64_t, int64_t, int32_t *) override {
            ++nodes;
            if (Json_GetPathComponent(path, 2) == "name")
                ++names;
            // Sampled during the parse, at each node, since memory that is held and freed again
            // would not show afterwards. The handler itself must not allocate, or it would measure
            // its own bytes.
            peak = std::max(peak, g_liveBytes.load() - base);
            return true;
        }
        int64_t nodes = 0, names = 0, peak = 0, base = 0;
    };
    auto measure = [](int entries) {
        std::string text = "{\"files\":[";
        for (int i = 0; i < entries; ++i)
            text += (i ? "," : "") + std::string("{\"name\":\"data/file") + std::to_string(i) +
                    ".bin\",\"size\":" + std::to_string(i * 31) + ",\"digest\":\"0123456789abcdef\"}";
        text += "]}";
        Counter counter;
        Json json;
        // Without a Dictionary there is nowhere to store items, so the handler is the only
        // receiver of the nodes.
        Json_Init(&json, nullptr, false);
        Json_SetNodeHandler(&json, &counter);
        // Taken after the text is built, so the document's own bytes, about 7 MB for 100000
        // entries, are not part of the peak.
        counter.base = g_liveBytes.load();
        EXPECT_TRUE(Json_ParseText(&json, text));
        EXPECT_EQ(counter.names, entries);
        // The root object and the files list make 2, and each entry adds its object, name, size
        // and digest. For 1000 entries that is 4002.
        EXPECT_EQ(counter.nodes, 2 + entries * 4);
        return counter.peak;
    };
    int64_t small = measure(1000);
    int64_t large = measure(100000);
    // Two bounds: the first is on the total held for the large document, the second on how much a
    // hundredfold larger document may add.
    EXPECT_LT(large, 64 * 1024);
    EXPECT_LT(large, small + 4096);
}

TEST_F(JsonLogTest, NodeLinesAtVerboseNine) {
    // SetUp has already started a log with a command line that has no verbose option, so it is
    // closed and its folder removed before the log is started again with one.
    TearDown();
    StartLog("test --verbose=9JSON");
    Parsed p;
    EXPECT_TRUE(p.Parse("{\"a\":7}"));
    std::string log = TakeLog();
    // In {"a":7} the digit is at offset 5 with length 1, and the stream stands behind it at 6.
    EXPECT_NE(log.find("Path a Type 2 Buf 7 BufSize 1 StreamPos 6 NodePos 5 NodeSize 1"), std::string::npos) << log;
}

// The trace names each element of a list by its index: the element after a secret option in a list inside a body is
// masked all the same, and the elements after it are shown.
TEST_F(JsonLogTest, NodeLinesMaskTheValueAfterASecretOptionInAList) {
    TearDown();
    StartLog("test --verbose=99*");
    Parsed p;
    EXPECT_TRUE(p.Parse(R"({"body":{"args":["--user","me","--password","Tr4ceP4ssw0rd","--verbose"]}})"));
    std::string log = TakeLog();
    // The whole log is searched, not just the line of that node, since the value must not appear
    // in any other line either.
    EXPECT_EQ(log.find("Tr4ceP4ssw0rd"), std::string::npos) << log;
    // The list counts from 0: --password is element 2 and its value element 3. Element 4 is looked
    // for below in clear, which shows that the masking ends after one value.
    EXPECT_NE(log.find("Path body\\args\\3 Type 1 Buf *** "), std::string::npos) << log;
    EXPECT_NE(log.find("Buf --verbose "), std::string::npos) << log;
}

TEST(JsonWriter, PrettyAndCompactForms) {
    Parsed p;
    ASSERT_TRUE(p.Parse("{\"a\":1,\"b\":[1,2],\"c\":{},\"d\":[]}"));
    // Empty containers still take two lines in the indented form, with the closing bracket at the
    // level of the name. That form ends with a line break and the compact one does not.
    EXPECT_EQ(p.Write(false), "{\n"
                              "    \"a\": 1,\n"
                              "    \"b\": [\n"
                              "        1,\n"
                              "        2\n"
                              "    ],\n"
                              "    \"c\": {\n"
                              "    },\n"
                              "    \"d\": [\n"
                              "    ]\n"
                              "}\n");
    EXPECT_EQ(p.Write(true), "{\"a\":1,\"b\":[1,2],\"c\":{},\"d\":[]}");

    // A root of several keyed items is written as its members alone.
    Dictionary *root = Dictionary_Create();
    Dictionary_SetInt64ByKey(root, "x", 1);
    Dictionary_SetBooleanByKey(root, "y", false);
    Json json;
    Json_Init(&json, root, true);
    std::ostringstream out;
    Json_WriteToOutputStream(out, &json);
    EXPECT_EQ(out.str(), "\"x\":1,\"y\":false");
    Dictionary_Release(&root);
}

TEST(JsonWriter, ValuesAndKeys) {
    Dictionary *root = Dictionary_Create();
    Dictionary *obj = nullptr;
    Dictionary_AddDictionary(root, nullptr, &obj, nullptr);
    // The # makes the item an attribute, and the writer puts a dot in front of such names, so #id
    // is written as .id.
    Dictionary_SetStringByKey(obj, "#id", "7");
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // d is one. Of the control characters here, U+0085 is written as its own bytes while 7F and
    // U+009F are escaped.
    Dictionary_SetStringByKey(obj, "text",
                              "q\"b\\n\nt\tc\x01"
                              "d\x7f\xC3\xA9\xC2\x85\xC2\x9F\xF0\x9F\x98\x80/");
    Dictionary_SetStringByKey(obj, "bytes", "\x80\xC3(\xED\xA0\x80\xEF\xBF\xBF");
    Dictionary_SetFloat64ByKey(obj, "half", 0.5);
    // JSON has no text for a NaN, so it is written as null, like the Null item after it.
    Dictionary_SetFloat64ByKey(obj, "nan", std::numeric_limits<double>::quiet_NaN());
    Dictionary_AddNull(obj, "none", nullptr);
    Json json;
    Json_Init(&json, root, true);
    std::ostringstream out;
    Json_WriteToOutputStream(out, &json);
    EXPECT_EQ(out.str(), "{\".id\":\"7\","
                         "\"text\":\"q\\\"b\\\\n\\nt\\tc\\u0001d\\u007F\xC3\xA9\xC2\x85\\u009F\xF0\x9F\x98\x80/\","
                         "\"bytes\":\"\\x80\\xC3(\\uD800\\uFFFF\","
                         "\"half\":0.5,\"nan\":null,\"none\":null}");
    // The same Dictionary is written again without the dot. The first ten characters hold the
    // whole first member, enough to see the difference.
    json.attributePrefix = false;
    std::ostringstream plain;
    Json_WriteToOutputStream(plain, &json);
    EXPECT_EQ(plain.str().substr(0, 10), "{\"id\":\"7\",");
    Dictionary_Release(&root);
}

TEST(JsonWriter, EveryByteSurvivesARoundTrip) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back((char)b);
    all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xED\xA0\x80\xED\xBF\xBF\xEF\xBF\xBE";
    Dictionary *root = Dictionary_Create();
    Dictionary *obj = nullptr;
    Dictionary_AddDictionary(root, nullptr, &obj, nullptr);
    Dictionary_AddStringN(obj, "all", all.data(), all.size(), nullptr);
    // Keys are passed as C strings, so this one starts behind the leading NUL and runs to the end,
    // there being no other NUL in the text.
    Dictionary_AddStringN(obj, all.c_str() + 1, "key", 3, nullptr);
    Dictionary *list = nullptr;
    Dictionary_AddList(obj, "list", &list, nullptr);
    Dictionary_AddStringN(list, nullptr, all.data(), all.size(), nullptr);
    for (bool compact : {false, true}) {
        Json json;
        Json_Init(&json, root, compact);
        std::ostringstream out;
        Json_WriteToOutputStream(out, &json);
        Parsed back;
        ASSERT_TRUE(back.Parse(out.str())) << out.str();
        // Compared through Describe, which shows every byte and the item types, so a difference in
        // key, value or nesting is seen.
        EXPECT_EQ(Describe(back.dict), Describe(root));
    }
    Dictionary_Release(&root);
}

// Number items keep their text where it is a JSON number; other number texts (from YAML, or read leniently) are
// written as the JSON number of their value, or as a String when they have none. python3 loads the result.
TEST(JsonWriter, NumberTextsAreWrittenAsJson) {
    // Signs, leading zeros and bare points are repaired in the text itself, so exponents stay:
    // +.5e-3 gives 0.5e-3. Hex and octal are converted: 0xFFFFFFFFFFFFFFFF still fits 64 bits, one
    // more is written in full as 18446744073709551616, and 16 to the power of 21 takes the form of
    // a double. The last case would close the surrounding list if its text were copied out as it
    // is, so it becomes a String.
    const struct {
        const char *text;
        const char *written;
    } cases[] = {
        {"1.50", "1.50"},
        {"-0", "-0"},
        {"1E+5", "1E+5"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"0x1F", "31"},
        {"-0x1f", "-31"},
        {"0o17", "15"},
        {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
        {"0x10000000000000000", "18446744073709551616"},
        {"0x1000000000000000000000", "1.9342813113834067e+25"},
        {".5", "0.5"},
        {"5.", "5"},
        {"+1", "1"},
        {"007", "7"},
        {"0000000000000000000000000000000000000000", "0"},
        {".123", "0.123"},
        {"+.5e-3", "0.5e-3"},
        {"-00.10E+01", "-0.10E+01"},
        {".", "\".\""},
        {"-", "\"-\""},
        {"1e5.5", "\"1e5.5\""},
        {"1e", "\"1e\""},
        {"0x", "\"0x\""},
        {"0o8", "\"0o8\""},
        {"inf", "\"inf\""},
        {"null", "null"},
        {"1\n]", "\"1\\n]\""},
    };
    const xjqtest::TempFolder folder("json_numbers.");
    std::string all = "[";
    for (const auto &c : cases) {
        Dictionary *root = Dictionary_Create();
        DictionaryItem *item = nullptr;
        Dictionary_AddItem(root, nullptr, &item);
        // Type and text are set by hand so that the text reaches the writer exactly as it stands
        // in the table.
        Dictionary_SetItemType(root, item, DictionaryType_Float64);
        Dictionary_SetItemValue(root, item, c.text, strlen(c.text));
        Json json;
        Json_Init(&json, root, true);
        std::ostringstream out;
        Json_WriteToOutputStream(out, &json);
        EXPECT_EQ(out.str(), c.written) << c.text;
        // The results are gathered in one list, so a single run of python3 checks them all. It
        // fails if even one of them is not valid JSON.
        all += (all.size() > 1 ? "," : "") + out.str();
        Dictionary_Release(&root);
    }
    all += "]";
    xjqtest::WriteText(folder.Path() / "numbers.json", all);
    EXPECT_EQ(xjqtest::RunPythonScript(folder.Path(), "import json, sys\njson.load(open(sys.argv[1]))\n",
                                       (folder.Path() / "numbers.json").string()),
              0)
        << all;

    // What a YAML or lenient JSON reading leaves is written as valid JSON too.
    Parsed lenient;
    // The first two elements are numbers the reader accepts but JSON does not. The surrogates are
    // in the wrong order for a pair, low before high, so each must stay an escape of its own.
    ASSERT_TRUE(lenient.Parse("[+1,.123,\"\\ud800\",\"\\udc00\\ud800x\"]"));
    EXPECT_EQ(lenient.Write(true), "[1,0.123,\"\\uD800\",\"\\uDC00\\uD800x\"]");
}

TEST_F(JsonLogTest, UnknownItemStopsTheWriting) {
    Dictionary *root = Dictionary_Create();
    Dictionary *list = nullptr;
    Dictionary_AddList(root, nullptr, &list, nullptr);
    Dictionary_AddInt64(list, nullptr, 1, nullptr);
    DictionaryItem *unknown = nullptr;
    // Added without a type, between two ordinary numbers, so the writer meets it in the middle of
    // a list.
    Dictionary_AddItem(list, nullptr, &unknown);
    Dictionary_AddInt64(list, nullptr, 3, nullptr);
    Json json;
    Json_Init(&json, root, true);
    std::ostringstream out;
    Json_WriteToOutputStream(out, &json);
    EXPECT_TRUE(out.fail());
    // The 1 and the comma were already out when the unknown item was met. The 3 behind it and the
    // closing bracket must not follow, and the failed state of the stream tells the caller that
    // the text is incomplete.
    EXPECT_EQ(out.str(), "[1,");
    EXPECT_NE(TakeLog().find("Unknown dictionary item type"), std::string::npos);
    Dictionary_Release(&root);
}

TEST(JsonWriter, BuffersAndStreams) {
    Parsed p;
    ASSERT_TRUE(p.Parse("{\"abc\":[1,2,3,4]}"));
    p.json.compact = true;
    char buffer[32];
    EXPECT_EQ(Json_WriteBuffer(&p.json, buffer, sizeof(buffer)), 17);
    EXPECT_EQ(std::string(buffer, 17), "{\"abc\":[1,2,3,4]}");
    // Filled with dashes so that a write past the given size would show: with room for 5 bytes the
    // sixth must still be a dash, which also shows that no NUL is added. The return value counts
    // the bytes written, 5 here and not the 17 of the full text.
    memset(buffer, '-', sizeof(buffer));
    EXPECT_EQ(Json_WriteBuffer(&p.json, buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 6), "{\"abc-");

    char room[8];
    StreamView *view = StreamView_Create();
    // The view has a fixed room of 8 bytes for a text of 17, so the write must report failure. The
    // growable stream below takes the same text whole.
    StreamView_SetBuffer(view, room, 0, sizeof(room));
    EXPECT_FALSE(Json_WriteStream(&p.json, StreamView_GetStream(view)));
    StreamView_Release(&view);

    MemoryStream *ms = MemoryStream_Create();
    MemoryStream_SetGrowable(ms, true);
    EXPECT_TRUE(Json_WriteStream(&p.json, MemoryStream_GetStream(ms)));
    EXPECT_EQ(MemoryStream_GetLength(ms), 17);
    MemoryStream_Release(&ms);

    EXPECT_STREQ(Json_GetErrorName(JsonError_Boolean), "Boolean");
    EXPECT_STREQ(Json_GetErrorName(JsonError_Build), "Build");
    // Codes outside the known range, above it or negative, must give a name and not read beyond a
    // table.
    EXPECT_STREQ(Json_GetErrorName(12), "Unknown");
    EXPECT_STREQ(Json_GetErrorName(-1), "Unknown");
}

// Files: a save and load round trip through the buffered reader, the measured size, and a failed save that keeps
// the old file whole.
TEST(JsonFile, SaveLoadMeasureAndKeepTheOldFileOnFailure) {
    xjqtest::TempFolder folder("json_file.");
    std::string text = "[";
    for (int i = 0; i < 2000; ++i)
        text += (i ? "," : "") + std::string("{\"name\":\"file-") + std::to_string(i) +
                "\",\"size\":" + std::to_string(i * 4099) + "}";
    text += "]";
    Parsed source;
    ASSERT_TRUE(source.Parse(text));
    // The source text has no spaces, so the compact form can be compared with it byte for byte. It
    // is some 70 KB long.
    source.json.compact = true;
    const std::string path = (folder / "doc.json").string();
    ASSERT_TRUE(Json_SaveFile(&source.json, path.c_str()));
    const std::string saved = xjqtest::ReadText(path);
    EXPECT_EQ(saved, text);
    // The measure must match what the save really wrote, so it is compared with the file's own
    // length.
    EXPECT_EQ(Json_GetWriteSize(&source.json), (int64_t)saved.size());

    Parsed loaded;
    ASSERT_TRUE(Json_LoadFile(&loaded.json, path.c_str()));
    EXPECT_EQ(loaded.Write(true), text);
    EXPECT_FALSE(Json_LoadFile(&loaded.json, (folder / "missing.json").string().c_str()));

    // An item that cannot be written fails the save after the file was opened: the old text stays, no temporary
    // file is left beside it, and the size measure answers 0.
    DictionaryItem *unknown = nullptr;
    // The untyped item goes into the root behind the list, so the writer gets through all 2000
    // entries before it fails.
    Dictionary_AddItem(source.dict, nullptr, &unknown);
    EXPECT_FALSE(Json_SaveFile(&source.json, path.c_str()));
    EXPECT_EQ(xjqtest::ReadText(path), text);
    // Counts the folder's entries: doc.json must be the only one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1);
    EXPECT_EQ(Json_GetWriteSize(&source.json), 0);
}

// python3's json module is the peer: it writes a document in two forms, both load here to the same Dictionary, and
// what this writer makes of it (indented and compact) loads in python3 equal to its original.
TEST(JsonPeer, Python) {
    char pattern[] = "/tmp/json_peer.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    // A raw string, so the backslashes reach python3 as typed. The document stays within the
    // reader's limits: 29 nested containers inside the outer object make 30 levels, and 31 are
    // accepted. Values such as -9007199254740993, which a double cannot hold, come back equal only
    // because number texts are kept.
    const std::string script = R"PY(
import json, sys, os
folder, step = sys.argv[1], sys.argv[2]
deep = "bottom"
for i in range(29):
    deep = [deep] if i % 2 else {"level%d" % i: deep}
doc = {
    "text": "plain", "unicode": "\u00e9\u20ac\U0001F600 \u4e2d\u6587", "controls": "\x00\x01\x1f\x7f\t\n\r\"\\/",
    "c1": "\u0080\u0085\u009f\ufffe\uffff", "keys": {"\u00e9t\u00e9": 1, "": 2, "a\"b": 3, "tab\tkey": 4},
    "big": 123456789012345678901234567890, "neg": -9007199254740993, "float": 0.1, "exp": 1e300,
    "small": -2.5e-300, "zero": -0.0, "bools": [True, False, None], "empty": [{}, [], ""],
    "deep": deep,
    "files": [{"name": "dir/file%d.bin" % i, "size": i * 4099, "digest": "%040x" % (i * 7919)} for i in range(200)],
}
if step == "write":
    with open(os.path.join(folder, "ascii.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=True)
    with open(os.path.join(folder, "utf8.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=2)
else:
    for name in ("ours-pretty.json", "ours-compact.json"):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            back = json.load(f)
        if back != doc:
            print("differs:", name, [k for k in doc if back.get(k) != doc[k]])
            sys.exit(1)
)PY";
    std::ofstream(folder / "peer.py") << script;
    const std::string run = "python3 " + (folder / "peer.py").string() + " " + folder.string() + " ";
    // The script writes the two documents for the step "write" and compares for any other word, so
    // it is run once before and once after this program's own part.
    ASSERT_EQ(std::system((run + "write").c_str()), 0);

    // A failed ASSERT in here leaves just the lambda, and the test goes on to the comparison
    // below.
    auto load = [&](const char *name, Parsed &p) {
        std::ifstream in(folder / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        ASSERT_TRUE(p.Parse(text.str())) << name;
    };
    Parsed ascii, utf8;
    load("ascii.json", ascii);
    load("utf8.json", utf8);
    EXPECT_EQ(Describe(ascii.dict), Describe(utf8.dict));

    // Each stream is a temporary that is closed at the end of its statement, so the files are
    // complete before python3 opens them. The indented file is made from the UTF-8 document and
    // the compact one from the ASCII document, so both readings are checked.
    std::ofstream(folder / "ours-pretty.json", std::ios::binary) << utf8.Write(false);
    std::ofstream(folder / "ours-compact.json", std::ios::binary) << ascii.Write(true);
    EXPECT_EQ(std::system((run + "check").c_str()), 0);
    std::filesystem::remove_all(folder);
}

} // namespace
