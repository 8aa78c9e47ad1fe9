// XML reader and writer: the Dictionary shapes of elements, attributes, text, comments, CDATA and declarations, the
// depth limit and read failures, blocks cut anywhere, a writer that escapes and refuses what XML cannot carry, and
// python3's xml.etree as the peer that parses what the writer makes.
#include "core/xml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/core.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/memstream.h"
#include "core/streamview.h"
#include "tests/support/testutil.h"

namespace {

// A compact, typed picture of a Dictionary; attribute items show a leading '#'.
std::string Describe(Dictionary *dict) {
    return xjqtest::DescribeDictionary(dict);
}

// Pairs a Dictionary with the Xml object bound to it, so a test can build the tree by hand or by
// parsing and then write it. It owns both; the item pointers that tests fetch from the tree go
// away with it.
struct Doc {
    Doc() {
        dict = Dictionary_Create();
        Xml_Init(&xml, dict);
    }
    // The Xml object was set up on the Dictionary, so it is taken down before the Dictionary is
    // released.
    ~Doc() {
        Xml_Destroy(&xml);
        Dictionary_Release(&dict);
    }
    // Passes pointer and length. An empty literal still gives a valid pointer with size 0, which
    // is an ordinary read error and not the fatal null pointer case.
    bool Parse(std::string_view text) { return Xml_ParseBuffer(&xml, text.data(), (int64_t)text.size()); }
    // Asks for the size, fills a buffer of that size and expects the two counts to agree. A
    // refused tree has size 0 and gives an empty string. The compact setting stays on the object,
    // so a later save or write uses it too.
    std::string Write(bool compact = true) {
        xml.compact = compact;
        int64_t size = Xml_GetWriteSize(&xml);
        std::string out((size_t)size, '\0');
        int64_t written = Xml_WriteBuffer(&xml, out.data(), size);
        // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
        // function that returns a string.
        EXPECT_EQ(written, size);
        out.resize((size_t)written);
        return out;
    }
    Dictionary *dict;
    Xml xml;
};

// A stream that hands over its bytes a few at a time and can fail after a number of bytes.
struct Trickle : xjqtest::ChunkStream {
    explicit Trickle(std::string text, size_t stepSize = 1)
        : ChunkStream(std::move(text), stepSize, ChunkStream::ReadSizeAndTell) {}
};

// Adds to the plain tests the log file at path_ and TakeLog(), which gives back the logged text.
class XmlLogTest : public xjqtest::LogFileTest {};

TEST(XmlReader, Shapes) {
    // One input and the picture of the tree it must give. S is a String with its text, D a
    // Dictionary and N a null; the keys show '-' before attribute names and '#text' for text that
    // shares its element with something else.
    struct Case {
        const char *text;
        const char *shape;
    };
    // An element that holds only text becomes a String: "<a>x</a>" gives a:S"x". An attribute
    // turns it into a Dictionary with the text under #text. Blanks and line breaks at the ends of
    // text go, while the same characters written as references stay: "&#32;x&#10;" keeps both.
    // Unclosed elements, mismatched end tags and input without tags still count as a successful
    // read.
    const Case cases[] = {
        {"<a>x</a>", "a:S\"x\""},
        {"<a id=\"1\">x</a>", "a:D{-id:S\"1\",#text:S\"x\"}"},
        {"<a/>", "a:D{}"},
        {"<a />", "a:D{}"},
        {"<a></a>", "a:D{}"},
        {"<?xml version=\"1.0\"?><r/>", "?xml:D{-version:S\"1.0\",-?:N},r:D{}"},
        {"<?xml version=\"1.0\" encoding='UTF-8' ?>\n<r/>",
         "?xml:D{-version:S\"1.0\",-encoding:S\"UTF-8\",-?:N},r:D{}"},
        {"<a>&amp;&lt;&#65;&#x42;</a>", "a:S\"&<AB\""},
        {"<a x='1' y=\"it's\" z='say \"hi\"'/>", "a:D{-x:S\"1\",-y:S\"it's\",-z:S\"say \"hi\"\"}"},
        {"<a b c=\"d\" e/>", "a:D{-b:N,-c:S\"d\",-e:N}"},
        {"<a b = \"d\" c= 'e' f =g>t</a>", "a:D{-b:S\"d\",-c:S\"e\",-f:S\"g\",#text:S\"t\"}"},
        {"<a x=\"&quot;&amp;\"/>", "a:D{-x:S\"\"&\"}"},
        {"<!-- c --><a/>", "!--:S\"c \",a:D{}"},
        {"<!--c-->", "!--:S\"c\""},
        {"<!--<a>x</a> -- -->", "!--:S\"<a>x</a> -- \""},
        {"<r><a>x</a><!-- note --></r>", "r:D{a:S\"x\",!--:S\"note \"}"},
        {"<a>x<b/>y</a>", "a:D{#text:S\"x\",b:D{},#text:S\"y\"}"},
        {"<a>x</b>", "S\"x\""},
        {"<r><a><c/></b></r>", "r:D{a:D{c:D{}}}"},
        {"<a><![CDATA[1 < 2 & 3]]></a>", "a:S\"1 < 2 & 3\""},
        {"<a>x <![CDATA[ ]]> y</a>", "a:S\"x   y\""},
        {"<a><![CDATA[]]]]></a>", "a:S\"]]\""},
        {"<!DOCTYPE plist PUBLIC \"-//A//EN\" \"x.dtd\"><plist/>",
         "!DOCTYPE:D{-plist:N,-PUBLIC:N,-\"-//A//EN\":N,-\"x.dtd\":N},plist:D{}"},
        {"junk<a>x</a>tail", "a:S\"x\""},
        {"<a>  x  y  </a>", "a:S\"x  y\""},
        {"<a>&#32;x&#10;</a>", "a:S\" x\n\""},
        {"<a>line1\r\nline2</a>", "a:S\"line1line2\""},
        {"no tags at all", ""},
        {"<r><i>1</i><i>2</i></r>", "r:D{i:S\"1\",i:S\"2\"}"},
        {"<r>\n  <i>1</i>\n  <j/>\n</r>", "r:D{i:S\"1\",j:D{}}"},
        {"<a\nb=\"1\"\t/>", "a:D{-b:S\"1\"}"},
        {"<a>x</a  >", "a:S\"x\""},
        {"<a><?pi data?>x</a>", "a:D{?pi:D{-data:N,-?:N},#text:S\"x\"}"},
        {"<?pi?><r/>", "?pi:D{-?:N},r:D{}"},
        {"<?pi ?\?>", "?pi:D{-?:N,-?:N}"},
        // A processing instruction ends only at "?>": neither an unquoted value nor a lone '>' ends it.
        {"<?pi x=1?><r/>", "?pi:D{-x:S\"1\",-?:N},r:D{}"},
        {"<?pi a>b?><r/>", "?pi:D{-a>b:N,-?:N},r:D{}"},
        {"<r><?pi x=a>b c ?></r>", "r:D{?pi:D{-x:S\"a>b\",-c:N,-?:N}}"},
        {"<?pi>x? >y?><r/>", "?pi:D{->x?:N,->y:N,-?:N},r:D{}"},
        {"<a><b>unclosed", "a:D{b:D{}}"},
    };
    // A fresh Doc for every row keeps one row's tree and error out of the next.
    for (const Case &c : cases) {
        Doc doc;
        EXPECT_TRUE(doc.Parse(c.text)) << c.text;
        EXPECT_EQ(Describe(doc.dict), c.shape) << c.text;
    }
}

TEST(XmlReader, PreservedText) {
    Doc doc;
    doc.xml.preserveText = true;
    // Blank text between elements goes; blank text that is all an element holds stays.
    ASSERT_TRUE(doc.Parse("<r>\n  <s>  a\r\n b &#10;</s>\n  <e>   </e><t>\r\r</t><u> <v/> </u></r>"));
    // With preserveText, "\r\n" becomes one line feed and each lone '\r' becomes one as well, so
    // "\r\r" gives two. The three blanks in e stay because e holds nothing else; the blanks around
    // <v/> in u go.
    EXPECT_EQ(Describe(doc.dict), "r:D{s:S\"  a\n b \n\",e:S\"   \",t:S\"\n\n\",u:D{v:D{}}}");
}

TEST(XmlReader, EmptyStreamAndDepth) {
    Doc empty;
    // Zero bytes fail, unlike "no tags at all" in the table above, which reads successfully into
    // an empty Dictionary.
    EXPECT_FALSE(empty.Parse(""));
    EXPECT_EQ(empty.xml.error, XmlError_ZeroLength);

    std::string fits, tooDeep;
    // XML_MAX_DEPTH - 1 open elements are the most that parse; the one added for tooDeep crosses
    // the limit. The elements are left unclosed on purpose, since that alone is no error.
    for (int i = 0; i < XML_MAX_DEPTH - 1; ++i)
        fits += "<e>";
    tooDeep = fits + "<e>";
    Doc ok;
    EXPECT_TRUE(ok.Parse(fits));
    Doc deep;
    EXPECT_FALSE(deep.Parse(tooDeep));
    EXPECT_EQ(deep.xml.error, XmlError_TooDeep);
    // Closing frees the level for siblings.
    Doc wide;
    // After the first "</e>" one level is free and both <x/> use it in turn. The second "</e>"
    // frees another, which <e> takes, so <y/> sits at the deepest allowed level again. If closing
    // did not lower the count, the first <x/> would already fail.
    EXPECT_TRUE(wide.Parse(fits + "</e><x/><x/></e><e><y/></e>"));

    // Names become keys, terminated texts: a NUL written as a reference fails the read instead of cutting one.
    const struct {
        const char *text;
        // What was read before the fault stays in the tree. A bad element name adds no item, while
        // a bad attribute name leaves its element behind, empty.
        const char *kept;
    } nulNames[] = {
        {"<r><a&#0;b>x</a&#0;b></r>", "r:D{}"},
        {"<r a&#0;b=\"1\"/>", "r:D{}"},
        {"<r><s/><t a&#x0;/></r>", "r:D{s:D{},t:D{}}"},
    };
    for (const auto &c : nulNames) {
        Doc nul;
        EXPECT_FALSE(nul.Parse(c.text)) << c.text;
        EXPECT_EQ(nul.xml.error, XmlError_Name) << c.text;
        EXPECT_EQ(Describe(nul.dict), c.kept) << c.text;
    }
}

TEST(XmlReader, BlocksCutAnywhere) {
    std::string text = "<?xml version='1.0'?><!DOCTYPE r SYSTEM \"r.dtd\"><r a=\"1 &amp; 2\" b='x'>";
    for (int i = 0; i < 3000; ++i) {
        // Every item holds sequences that a block edge can split: a reference, a "--" inside a
        // comment that does not end it, "]]]>" where the first ']' still belongs to the data, and
        // "\r\n" between elements. For 5 the data reads as "<5]".
        text += "<item id=\"" + std::to_string(i) + "\" flag><name>n&lt;" + std::to_string(i) + "</name><!-- c -- " +
                std::to_string(i) + " --><data><![CDATA[<" + std::to_string(i) + "]]]></data>text" + std::to_string(i) +
                "</item>\r\n";
    }
    text += "</r>";
    Doc whole;
    ASSERT_TRUE(whole.Parse(text));
    const std::string expected = Describe(whole.dict);
    // The whole read is the yardstick for the pieces below, so its last item is checked against a
    // literal first; otherwise a fault common to both ways would go unseen.
    EXPECT_NE(expected.find("item:D{-id:S\"2999\",-flag:N,name:S\"n<2999\",!--:S\"c -- 2999 \","
                            "data:S\"<2999]\",#text:S\"text2999\"}"),
              std::string::npos);
    // Steps of 1 cut inside every longer token, 2 and 7 move the cuts to other places, and 4096
    // gives large blocks that still split the text many times.
    for (size_t step : {1u, 2u, 7u, 4096u}) {
        Doc pieces;
        Trickle source(text, step);
        ASSERT_TRUE(Xml_ParseStream(&pieces.xml, &source.stream)) << step;
        EXPECT_EQ(Describe(pieces.dict), expected) << step;
    }
}

TEST(XmlReader, ReadFailureFails) {
    Doc doc;
    Trickle source("<r><a>1</a><b>2</b></r>", 4);
    // The first 8 bytes are "<r><a>1<", so the failure comes in the middle of a tag with two
    // elements open.
    source.failAt = 8;
    EXPECT_FALSE(Xml_ParseStream(&doc.xml, &source.stream));
    EXPECT_EQ(doc.xml.error, XmlError_Read);
    // The stream keeps its own code while the Xml object reports XmlError_Read, so a caller can
    // look up the cause in the stream.
    EXPECT_EQ(Stream_GetError(&source.stream), 5);
}

TEST(XmlReader, ParsesAgainIntoAnEmptiedDictionary) {
    Doc doc;
    // Leaves <a> open. The next parse must start from a clean state: a kept tree would show a
    // beside c, and a kept open element would put c inside a.
    ASSERT_TRUE(doc.Parse("<a><b>1</b>"));
    ASSERT_TRUE(doc.Parse("<c>2</c>"));
    EXPECT_EQ(Describe(doc.dict), "c:S\"2\"");
}

TEST_F(XmlLogTest, NodeLinesAtVerboseNine) {
    Log_Init(Log_Get(), "test --verbose=9XML", path_.c_str(), LOG_LEVEL_DEBUG);
    Doc doc;
    ASSERT_TRUE(doc.Parse("<r><a x=\"1\">t</a></r>"));
    std::string log = TakeLog();
    // The depth count starts above the root element, so a inside r is at 3. The match stops before
    // the stream position's value and so does not depend on it.
    EXPECT_NE(log.find("Path r\\a Depth 3 Type  Buf BufSize 1 StreamPos"), std::string::npos) << log;
    // Log_Get() is shared by the tests of this program; without this the ones that follow would be
    // traced as well.
    Log_Init(Log_Get(), "test", path_.c_str(), LOG_LEVEL_DEBUG);
}

TEST(XmlReader, NullBufferIsFatal) {
    Doc doc;
    // The call ends the process, so EXPECT_EXIT runs it in a child and checks exit code 1 and the
    // message there.
    EXPECT_EXIT(Xml_ParseBuffer(&doc.xml, nullptr, 0), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

TEST(XmlWriter, ScalarsTextAndEscapes) {
    Doc doc;
    Dictionary *r = nullptr;
    // r points into doc.dict and is not released on its own; the same goes for the list and row
    // pointers below.
    Xml_AddElement(doc.dict, "r", nullptr, &r);
    // Line feed and tab go out as references because an XML parser turns raw ones in an attribute
    // value into blanks.
    Xml_SetAttribute(r, "q", "a\"b<&\n\t");
    Dictionary_AddInt64(r, "n", 5, nullptr);
    Dictionary_AddBoolean(r, "b", true, nullptr);
    Dictionary_AddFloat64(r, "f", 1.5, nullptr);
    Dictionary_AddNull(r, "z", nullptr);
    Dictionary_AddString(r, "s", "a<b>&\"c'", nullptr);
    // Blanks at either end are written as references, as the reader trims raw ones; the single
    // blank between x and y can stay as it is.
    Dictionary_AddString(r, "blank", "  x y\t", nullptr);
    // Raw line breaks would be dropped on reading and give "12", so both characters are written as
    // references.
    Dictionary_AddString(r, "lines", "1\r\n2", nullptr);
    // XML allows no "--" inside a comment, so a blank is put between the hyphens. This is the one
    // text here that does not come back unchanged: "a--b-" reads as "a- -b- ".
    Dictionary_AddString(r, "!--", "a--b-", nullptr);
    Dictionary *list = nullptr;
    // A List is written as one element per entry, each under the List's key, so the entries
    // themselves carry no key.
    Dictionary_AddList(r, "row", &list, nullptr);
    Dictionary *row = nullptr;
    Dictionary_AddDictionary(list, nullptr, &row, nullptr);
    Dictionary_AddString(row, "#text", "one", nullptr);
    Dictionary_AddDictionary(list, nullptr, &row, nullptr);
    Dictionary_AddString(list, nullptr, "two", nullptr);
    DictionaryItem *unknown = nullptr;
    // An item that was never given a type or value: the expected text has no trace of u, and the
    // write still succeeds.
    Dictionary_AddItem(r, "u", &unknown);
    EXPECT_EQ(doc.Write(), "<r q=\"a&quot;b&lt;&amp;&#10;&#9;\"><n>5</n><b>true</b><f>1.5</f><z>null</z>"
                           "<s>a&lt;b&gt;&amp;\"c'</s><blank>&#32;&#32;x y&#9;</blank><lines>1&#13;&#10;2</lines>"
                           "<!-- a- -b- --><row>one</row><row></row><row>two</row></r>");

    // What the writer escaped reads back as it was.
    Doc back;
    ASSERT_TRUE(back.Parse(doc.Write()));
    // XML text carries no types, so numbers, booleans and the null come back as Strings, and the
    // List comes back as three items named row.
    EXPECT_EQ(Describe(back.dict), "r:D{-q:S\"a\"b<&\n\t\",n:S\"5\",b:S\"true\",f:S\"1.5\",z:S\"null\","
                                   "s:S\"a<b>&\"c'\",blank:S\"  x y\t\",lines:S\"1\r\n2\",!--:S\"a- -b- \","
                                   "row:S\"one\",row:D{},row:S\"two\"}");
}

TEST(XmlWriter, RefusedTreesWriteNothing) {
    // One tree to refuse: with an attribute name the text becomes its value, without one it
    // becomes the element's #text.
    struct Case {
        const char *element;
        const char *attribute;
        const char *text;
    };
    // Every row spoils a single thing, the element name, the attribute name or the text, so a
    // refusal can only come from that.
    const Case cases[] = {
        {"1a", nullptr, "x"},
        {"a b", nullptr, "x"},
        {"a>", nullptr, "x"},
        {"", nullptr, "x"},
        {"a", "x y", "v"},
        {"a", "=", "v"},
        {"a", "ok", "\x01"},
        {"a", nullptr, "bell\x07"},
        // Text that is no well-formed XML: non-characters, an encoded surrogate, bytes that are no UTF-8.
        {"a", nullptr, "x\xEF\xBF\xBE"},
        {"a", "ok", "\xEF\xBF\xBF"},
        {"a", nullptr, "\xED\xA0\x80"},
        {"a", nullptr, "\xFF"},
        {"a", "ok", "\xC3("},
        {"a\xC3", nullptr, "x"},
        {"a", "b\xEF\xBF\xBE", "v"},
    };
    for (const Case &c : cases) {
        Doc doc;
        Dictionary *element = nullptr;
        Dictionary_AddDictionary(doc.dict, c.element, &element, nullptr);
        // A valid child that could be written by itself: the refusal must cover the whole tree,
        // not just the bad item.
        Dictionary_AddString(element, "child", "x", nullptr);
        if (c.attribute != nullptr)
            Xml_SetAttribute(element, c.attribute, c.text);
        else
            Dictionary_AddString(element, "#text", c.text, nullptr);
        EXPECT_EQ(Xml_GetWriteSize(&doc.xml), 0) << c.element;
        char buffer[256];
        EXPECT_EQ(Xml_WriteBuffer(&doc.xml, buffer, sizeof(buffer)), 0) << c.element;
        MemoryStream *ms = MemoryStream_Create();
        // Growable, so that a failed write can not be put down to missing room.
        MemoryStream_SetGrowable(ms, true);
        EXPECT_FALSE(Xml_WriteStream(&doc.xml, MemoryStream_GetStream(ms))) << c.element;
        // The length shows that the tree is refused before the first byte goes out, not halfway
        // through.
        EXPECT_EQ(MemoryStream_GetLength(ms), 0);
        MemoryStream_Release(&ms);
    }
    // A declaration word holding '&' (read from "&amp;") would come back as a reference: refused, not written raw.
    Doc declared;
    ASSERT_TRUE(declared.Parse("<?xml version=\"1.0\" a&amp;b?><r/>"));
    EXPECT_EQ(Xml_GetWriteSize(&declared.xml), 0);
    // A keyless container has no element name either.
    Doc keyless;
    Dictionary_AddDictionary(keyless.dict, nullptr, nullptr, nullptr);
    EXPECT_EQ(Xml_GetWriteSize(&keyless.xml), 0);
}

TEST(XmlWriter, IndentedForm) {
    Doc doc;
    ASSERT_TRUE(doc.Parse("<?xml version=\"1.0\"?><r><a>x</a><b/><c k=\"v\"><d>1</d></c></r>"));
    // Four blanks per level. Elements with only text stay on one line, since added blanks would
    // sit beside their text; an empty element gets its end tag on a line of its own.
    EXPECT_EQ(doc.Write(false), "<?xml version=\"1.0\"?>\n"
                                "<r>\n"
                                "    <a>x</a>\n"
                                "    <b>\n"
                                "    </b>\n"
                                "    <c k=\"v\">\n"
                                "        <d>1</d>\n"
                                "    </c>\n"
                                "</r>\n");
    EXPECT_EQ(doc.Write(true), "<?xml version=\"1.0\"?><r><a>x</a><b></b><c k=\"v\"><d>1</d></c></r>");
}

TEST(XmlWriter, RoundTripKeepsTheShape) {
    // Mixes the forms where layout could leak into content: text around a child (z), an empty
    // element (e), a bare attribute word (b), references and bytes beyond ASCII.
    const char *text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE r PUBLIC \"-//X//EN\" \"r.dtd\">"
                       "<!-- top --><r a=\"1\" b><x>&amp;&lt;</x><y t=\"2\">text</y><z>a<w/>b</z>"
                       "<e></e><u>\xC3\xA9\xE2\x82\xAC</u></r>";
    Doc first;
    ASSERT_TRUE(first.Parse(text));
    for (bool compact : {true, false}) {
        Doc second;
        ASSERT_TRUE(second.Parse(first.Write(compact)));
        // The indented form must give the same tree too, which holds only because the reader drops
        // the blanks and line breaks the layout adds.
        EXPECT_EQ(Describe(second.dict), Describe(first.dict)) << compact;
    }
}

TEST(XmlWriter, DeclarationAndDoctypeHelpers) {
    Doc doc;
    // The root is added first, yet the expected text starts with the declaration and the doctype:
    // the helpers place their items ahead of it, declaration first.
    Xml_AddElement(doc.dict, "root", nullptr, nullptr);
    // The words are written as given, so literals bring their own quotes; the null ends the list.
    Xml_SetDoctype(doc.dict, "root", "SYSTEM", "\"a\"", "\"b.dtd\"", nullptr);
    Xml_SetDeclaration(doc.dict, "1.0", nullptr, nullptr);
    // A second call replaces the declaration made by the first and does not add another: only
    // version 1.1 is written.
    Xml_SetDeclaration(doc.dict, "1.1", "UTF-8", nullptr);
    EXPECT_EQ(doc.Write(), "<?xml version=\"1.1\" encoding=\"UTF-8\"?><!DOCTYPE root SYSTEM \"a\" \"b.dtd\">"
                           "<root></root>");
    // Null arguments remove what was set before, leaving the bare "<?xml?>".
    Xml_SetDeclaration(doc.dict, nullptr, nullptr, nullptr);
    EXPECT_EQ(doc.Write().substr(0, 7), "<?xml?>");
    // A '?' word that is not the last is written apart, so the text reads back the same.
    Doc marks;
    ASSERT_TRUE(marks.Parse("<?pi ?\?>"));
    EXPECT_EQ(marks.Write(), "<?pi ?\?>");
    // Processing instructions are written closed, also one built without its closing '?'.
    Doc instructions;
    ASSERT_TRUE(instructions.Parse("<?pi x=1?><?pi a>b?><r/>"));
    Dictionary *open = nullptr;
    Xml_AddElement(instructions.dict, "?made", nullptr, &open);
    // A null item under a '-' key is a bare word; the '-' only marks it as an attribute and is not
    // written.
    Dictionary_AddNull(open, "-word", nullptr);
    EXPECT_EQ(instructions.Write(), "<?pi x=\"1\"?><?pi a>b?><r></r><?made word?>");
    // A word holding "?>" would end the instruction early.
    Dictionary_AddNull(open, "-a?>b", nullptr);
    EXPECT_EQ(Xml_GetWriteSize(&instructions.xml), 0);
}

TEST(XmlFile, SaveReplacesAndLoadReads) {
    const xjqtest::TempFolder temp("xml_file.");
    const std::filesystem::path &folder = temp.Path();
    // Nothing here creates "sub", so the save has to make the folder itself.
    const std::string path = (folder / "sub" / "doc.xml").string();
    Doc doc;
    ASSERT_TRUE(doc.Parse("<r a=\"1\"><b>x &amp; y</b></r>"));
    doc.xml.compact = false;
    ASSERT_TRUE(Xml_SaveFile(&doc.xml, path.c_str()));
    EXPECT_EQ(xjqtest::ReadText(path), doc.Write(false));
    Doc loaded;
    ASSERT_TRUE(Xml_LoadFile(&loaded.xml, path.c_str()));
    EXPECT_EQ(Describe(loaded.dict), Describe(doc.dict));

    // A refused tree leaves the old file as it was and no temporary file behind.
    Dictionary_AddString(doc.dict, "bad name", "x", nullptr);
    EXPECT_FALSE(Xml_SaveFile(&doc.xml, path.c_str()));
    // Compared with the loaded copy, because doc now holds the bad name and would write an empty
    // string.
    EXPECT_EQ(xjqtest::ReadText(path), loaded.Write(false));
    // The single entry is doc.xml; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "sub"), {}), 1);

    Doc missing;
    EXPECT_FALSE(Xml_LoadFile(&missing.xml, (folder / "none.xml").c_str()));
    Doc empty;
    std::ofstream(folder / "empty.xml").close();
    EXPECT_FALSE(Xml_LoadFile(&empty.xml, (folder / "empty.xml").c_str()));
    EXPECT_EQ(empty.xml.error, XmlError_ZeroLength);
}

// python3's xml.etree is the peer: it parses what the writer makes and reports every element, attribute and text.
// python3's xml.dom.minidom keeps processing instructions: what the writer makes of them parses as the same
// closed instructions.
TEST(XmlPeer, PythonReadsTheInstructions) {
    const xjqtest::TempFolder temp("xml_pi.");
    Doc doc;
    ASSERT_TRUE(doc.Parse("<?pi x=1?><r><?go a>b c?>t</r>"));
    xjqtest::WriteText(temp / "out.xml", doc.Write());
    // minidom gives an instruction's data without its name and closing '?'. The value read from
    // x=1 is expected in quotes because the writer adds them.
    const std::string script = R"PY(
import sys, xml.dom.minidom as md
d = md.parse(sys.argv[1])
pis = [(n.target, n.data) for n in d.childNodes if n.nodeType == n.PROCESSING_INSTRUCTION_NODE]
assert pis == [("pi", 'x="1"')], pis
r = d.documentElement
inner = [(n.target, n.data) for n in r.childNodes if n.nodeType == n.PROCESSING_INSTRUCTION_NODE]
assert inner == [("go", "a>b c")], inner
)PY";
    // A failed assert ends Python with a non-zero exit code, which is all this side checks.
    EXPECT_EQ(xjqtest::RunPythonScript(temp.Path(), script, (temp / "out.xml").string()), 0) << doc.Write();
}

TEST(XmlPeer, PythonParsesTheOutput) {
    const xjqtest::TempFolder temp("xml_peer.");
    const std::filesystem::path &folder = temp.Path();
    Doc doc;
    Xml_SetDeclaration(doc.dict, "1.0", "UTF-8", nullptr);
    Dictionary *r = nullptr;
    Xml_AddElement(doc.dict, "r", nullptr, &r);
    Xml_SetAttribute(r, "q", "\"quoted\" & <tagged>\nnext\tline");
    // Written unchanged, this would be no well-formed comment and the parse would fail.
    // ElementTree's default parser skips comments, so the script does not list it among the
    // children.
    Dictionary_AddString(r, "!--", "a -- b -", nullptr);
    // "]]>" may not stand raw in XML text, and a parser would turn a raw "\r\n" into a single line
    // feed; the script expects both to arrive unchanged, together with the blanks at the ends.
    Dictionary_AddString(r, "t", "  <x> & ]]> \xC3\xA9\xF0\x9F\x98\x80\r\n  ", nullptr);
    Dictionary_AddInt64(r, "n", -42, nullptr);
    Dictionary_AddBoolean(r, "b", false, nullptr);
    Dictionary *list = nullptr;
    Dictionary_AddList(r, "row", &list, nullptr);
    Dictionary_AddString(list, nullptr, "1", nullptr);
    Dictionary_AddString(list, nullptr, "2", nullptr);
    // Both layouts must give Python the same names and texts, so indentation may not reach inside
    // an element that holds text.
    for (bool compact : {true, false}) {
        doc.xml.compact = compact;
        MemoryStream *ms = MemoryStream_Create();
        MemoryStream_SetGrowable(ms, true);
        ASSERT_TRUE(Xml_WriteStream(&doc.xml, MemoryStream_GetStream(ms)));
        xjqtest::WriteText(folder / "out.xml", xjqtest::MemoryStreamText(ms));
        MemoryStream_Release(&ms);
        const std::string script = R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "r", root.tag
assert root.attrib == {"q": "\"quoted\" & <tagged>\nnext\tline"}, root.attrib
kids = [(c.tag, c.text) for c in root]
expect = [("t", "  <x> & ]]> \u00e9\U0001F600\r\n  "), ("n", "-42"), ("b", "false"), ("row", "1"), ("row", "2")]
assert kids == expect, kids
)PY";
        EXPECT_EQ(xjqtest::RunPythonScript(folder, script, (folder / "out.xml").string()), 0) << compact;
    }
}

} // namespace
