// The Dictionary value: items, types and value texts, attribute keys, number conversions, change callbacks up the
// tree, key paths, iteration, merge and sync, key=value texts, the dump and the plug-in operations table.
#include "core/dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary_internal.h"
#include "core/json.h"
#include "core/memory.h"
#include "core/strformat.h"

#if defined(__SANITIZE_ADDRESS__)
#define XJQ_DICTIONARY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces AddressSanitizer with a macro of its own, Clang through __has_feature. The feature
// query sits in an #if of its own because a preprocessor that lacks __has_feature could not parse
// the call, even behind a defined() test in the same condition.
#define XJQ_DICTIONARY_ASAN 1
#endif
#endif

#ifdef XJQ_DICTIONARY_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// ---- A compact notation for building and showing trees: {a:1, b:[1,'x'], c:true, d:null, e:1.5} ---------------

class Builder {
public:
    // The text is kept by pointer, not copied, so it must outlive the Builder. The helpers here
    // use a temporary Builder within one statement, which keeps that true even for the text of a
    // temporary string.
    explicit Builder(const char *text) : p_(text) {}

    // Fills the Dictionary with the items of an object or array text.
    void Fill(Dictionary *dict) {
        Skip();
        char open = *p_++;
        // An opening brace makes the items keyed and a bracket makes them keyless. The choice
        // affects how this group is read, not the Dictionary's own type, so a root filled from
        // "[1,2]" is still an ordinary root that happens to hold keyless items.
        char close = open == '{' ? '}' : ']';
        Skip();
        while (*p_ != close) {
            std::string key;
            bool keyed = open == '{';
            if (keyed) {
                key = Word();
                Skip();
                EXPECT_EQ(*p_, ':');
                p_++;
            }
            // The key is passed on as a C string of a local std::string, which lives until the end
            // of this round of the loop. A null pointer, and not an empty string, is what makes an
            // item keyless.
            Value(dict, keyed ? key.c_str() : nullptr);
            Skip();
            if (*p_ == ',')
                p_++;
            Skip();
        }
        // Stepping over the closing bracket here is what lets the caller's loop go on with the
        // comma or bracket behind a nested group.
        p_++;
    }

private:
    void Skip() {
        while (*p_ == ' ')
            p_++;
    }
    // Reads a key or a value. A quoted word runs to the next quote, with no escapes, so it may
    // hold blanks, dots, commas and brackets but no quote. A bare word ends at a blank or at one
    // of ":,]}", as in "{a:1}", where it gives "a" and then "1".
    std::string Word() {
        Skip();
        if (*p_ == '\'') {
            const char *end = strchr(p_ + 1, '\'');
            std::string word(p_ + 1, end);
            p_ = end + 1;
            return word;
        }
        const char *start = p_;
        // The end of the text is tested first because strchr also finds the terminator of the
        // string it searches, so the second test alone would not tell the end from a delimiter.
        while (*p_ != '\0' && strchr(":,]} ", *p_) == nullptr)
            p_++;
        return std::string(start, p_);
    }
    // Chooses the item's type from the look of the text. Containers recurse, quoted words become
    // Strings, true, false and null get their own types and what is left is taken as a number.
    void Value(Dictionary *dict, const char *key) {
        Skip();
        DictionaryItem *item = nullptr;
        if (*p_ == '{' || *p_ == '[') {
            Dictionary *child = nullptr;
            if (*p_ == '{')
                Dictionary_AddDictionary(dict, key, &child, &item);
            else
                Dictionary_AddList(dict, key, &child, &item);
            // The child is filled through the same cursor, so this call uses up the nested group
            // including its closing bracket.
            Fill(child);
            return;
        }
        // The quote has to be noted before Word, which strips it. Without this, 'true' and true
        // would both arrive as the word true, and a String could not be told from a Boolean.
        bool quoted = *p_ == '\'';
        std::string word = Word();
        if (quoted)
            Dictionary_AddString(dict, key, word.c_str(), &item);
        else if (word == "true" || word == "false")
            Dictionary_AddBoolean(dict, key, word == "true", &item);
        else if (word == "null")
            Dictionary_AddNull(dict, key, &item);
        else {
            // A dot or an exponent letter makes a Float64, so 2.7 and 1e5 are Float64 while
            // 99999999999 is Int64. The digits are stored as they were written, which lets Show
            // print them back unchanged.
            bool isFloat = word.find_first_of(".eE") != std::string::npos;
            Dictionary_AddItem(dict, key, &item);
            // The type comes before the text because the text is taken in the way the item's type
            // asks for, and an item without a type takes it without telling any change.
            Dictionary_SetItemType(dict, item, isFloat ? DictionaryType_Float64 : DictionaryType_Int64);
            Dictionary_SetItemValue(dict, item, word.data(), word.size());
        }
    }

    const char *p_;
};

// Writes a tree in the Builder's notation so that a whole tree can be compared as one string.
// Order, repeated keys, attribute marks and types all show. A root does not say whether it should
// read as a list, so the caller decides with asList, while nested containers are judged by their
// item's type.
std::string Show(Dictionary *dict, bool asList = false) {
    std::string text = asList ? "[" : "{";
    DictionaryItem *item = nullptr;
    bool first = true;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        if (!first)
            text += ",";
        first = false;
        const char *key = nullptr;
        // A key is printed wherever the item has one, inside a List too. An empty key prints as a
        // bare colon, as in ":null", which keeps it apart from a keyless item, which prints no
        // colon.
        if (Dictionary_GetItemKey(dict, item, &key))
            text += std::string(Dictionary_IsItemAttribute(dict, item) ? "#" : "") + key + ":";
        Dictionary *child = nullptr;
        uint32_t type = Dictionary_GetItemType(dict, item);
        const char *value = nullptr;
        size_t length = 0;
        // The child is asked for before the value, so a container that also carries a text of its
        // own still prints its items. The request also makes a child that did not exist yet, so
        // showing a tree is not without effect on it.
        if (Dictionary_GetItemChild(dict, item, &child))
            text += Show(child, type == DictionaryType_List);
        else if (type == DictionaryType_String)
            text += "'" + std::string(Dictionary_GetItemValue(dict, item, &value, &length) ? value : "") + "'";
        else if (Dictionary_GetItemValue(dict, item, &value, &length))
            text += std::string(value, length);
        else
            text += "?";
    }
    return text + (asList ? "]" : "}");
}

// Owns one root Dictionary for the length of a test. The member is created before the constructor
// body fills it, and copying is ruled out because two owners would each release the same
// reference. A test may release dict early: the release clears the pointer, and releasing a null
// one does nothing.
struct Tree {
    Dictionary *dict = Dictionary_Create();
    explicit Tree(const char *text = "{}") { Builder(text).Fill(dict); }
    ~Tree() { Dictionary_Release(&dict); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    // Lets a Tree be handed straight to the Dictionary functions. No reference is taken, so the
    // pointer is good only while the Tree holds its own.
    operator Dictionary *() const { return dict; }
};

// Returns the item a path leads to, or null when it does not resolve. The item may lie in a nested
// Dictionary rather than in the one searched, so a caller that needs the owner has to ask
// FindItemByPath for it.
DictionaryItem *At(Dictionary *dict, const char *path) {
    DictionaryItem *item = nullptr;
    Dictionary_FindItemByPath(dict, path, nullptr, &item);
    return item;
}

// Returns the child Dictionary at a path, or null when the path does not lead to a container. The
// child belongs to its parent and must not be released by the caller.
Dictionary *ChildAt(Dictionary *dict, const char *path) {
    Dictionary *child = nullptr;
    Dictionary_GetChildByPath(dict, path, &child);
    return child;
}

// Records every callback with the Dictionary told, its path and the old text.
struct Recorder {
    // The Dictionary pointer is kept for identity checks, to see which level of the tree was told.
    // The old text is "-" where the callback had none, so a real text "-" would look the same.
    struct Event {
        std::string kind;
        Dictionary *dict;
        std::string path;
        std::string old;
    };
    std::vector<Event> events;

    // Removal callbacks bring no old text, hence the fixed dash. The user pointer is the Recorder
    // itself, as handed over in Watch.
    static bool OnRemove(Dictionary *dict, DictionaryItem *, void *user, const char *path) {
        static_cast<Recorder *>(user)->events.push_back({"remove", dict, path, "-"});
        return true;
    }
    // An add callback also reports a renamed key. Then oldKey holds the former key, while a null
    // oldKey stands for an item that is new or has only moved to another position.
    static bool OnAdd(Dictionary *dict, DictionaryItem *, void *user, const char *path, const char *oldKey) {
        static_cast<Recorder *>(user)->events.push_back({"add", dict, path, oldKey != nullptr ? oldKey : "-"});
        return true;
    }
    // The old value comes with a length, and the string is built from both, so the record does not
    // depend on a terminator. A null pointer means that there was no earlier value, which differs
    // from an old value of length 0.
    static bool OnChange(Dictionary *dict, DictionaryItem *, void *user, const char *path, const char *oldValue,
                         int32_t oldLength) {
        std::string old = oldValue != nullptr ? std::string(oldValue, (size_t)oldLength) : "-";
        static_cast<Recorder *>(user)->events.push_back({"change", dict, path, old});
        return true;
    }
    // Registers this object's address as the user pointer of all three callbacks. The Recorder
    // must therefore stay where it is, and must not be copied or moved in place of the original,
    // for as long as callbacks can fire.
    void Watch(Dictionary *dict) {
        Dictionary_SetRemoveCallback(dict, this, OnRemove);
        Dictionary_SetAddCallback(dict, this, OnAdd);
        Dictionary_SetChangeCallback(dict, this, OnChange);
    }
    // Puts each event as "kind path old", in the order in which the callbacks came, so that a test
    // can compare a whole sequence at once. The Dictionary told is left out and is checked through
    // events where it matters.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const Event &e : events)
            lines.push_back(e.kind + " " + e.path + " " + e.old);
        return lines;
    }
};

using Lines = std::vector<std::string>;

// ---- Model, items and modes ---------------------------------------------------------------------------------------

TEST(Dictionary, NewDictionaryDefaults) {
    Dictionary *dict = Dictionary_Create();
    EXPECT_EQ(Dictionary_GetCount(dict), 0u);
    EXPECT_TRUE(Dictionary_GetCaseSensitive(dict));
    EXPECT_TRUE(Dictionary_GetAttributeMode(dict));
    EXPECT_TRUE(Dictionary_GetAllowDuplicates(dict));
    DictionaryItem *item = nullptr;
    EXPECT_FALSE(Dictionary_GetFirstItem(dict, &item));
    EXPECT_STREQ(Dictionary_GetTypeName(9), "Unknown");
    EXPECT_STREQ(Dictionary_GetTypeName(DictionaryType_Dictionary), "Dictionary");
    Dictionary *second = Dictionary_AddRef(dict);
    EXPECT_EQ(second, dict);
    // Both variables name the same object with two references. Release returns the references that
    // are left and clears the variable it was given, so dict becomes null while second stays
    // usable. The last call, on a pointer already cleared, answers 0 and changes nothing.
    EXPECT_EQ(Dictionary_Release(&dict), 1);
    EXPECT_EQ(dict, nullptr);
    EXPECT_EQ(Dictionary_Release(&second), 0);
    EXPECT_EQ(Dictionary_Release(&second), 0);
}

// Shows that refusing duplicates governs later additions and leaves those already present alone.
// With two items "a" in place, AddString then writes into the first one, which turns '1','2' into
// '3','2'.
TEST(Dictionary, DuplicateKeysAndRefusal) {
    Tree t;
    DictionaryItem *first = nullptr, *second = nullptr, *third = nullptr;
    Dictionary_AddString(t, "a", "1", &first);
    Dictionary_AddString(t, "a", "2", &second);
    EXPECT_NE(first, second);
    EXPECT_EQ(Show(t), "{a:'1',a:'2'}");

    Dictionary_SetAllowDuplicates(t, false);
    EXPECT_TRUE(Dictionary_AddString(t, "a", "3", &third));
    EXPECT_EQ(third, first);
    EXPECT_EQ(Show(t), "{a:'3',a:'2'}");
    DictionaryItem *item = nullptr;
    // The three ways of adding answer differently when the key is taken. AddItem succeeds and
    // hands back the existing item, InsertItem fails but still hands that item back, and
    // AppendItem simply fails.
    EXPECT_TRUE(Dictionary_AddItem(t, "a", &item));
    EXPECT_EQ(item, first);
    EXPECT_FALSE(Dictionary_InsertItem(t, nullptr, "a", &item));
    EXPECT_EQ(item, first);
    EXPECT_FALSE(Dictionary_AppendItem(t, "a", nullptr));
}

TEST(Dictionary, InsertPositionsAndIndexes) {
    Tree t("{a:1, b:2}");
    Tree other("{x:1}");
    DictionaryItem *a = At(t, "a"), *item = nullptr;
    // An item goes in behind the one named, and a null neighbour means the front. So a,b becomes
    // a,ab,b and then front,a,ab,b. A neighbour from another tree is refused, and "no" does not
    // show up in the result.
    EXPECT_TRUE(Dictionary_InsertItem(t, a, "ab", &item));
    EXPECT_TRUE(Dictionary_InsertItem(t, nullptr, "front", &item));
    EXPECT_FALSE(Dictionary_InsertItem(t, At(other, "x"), "no", &item));
    EXPECT_EQ(Show(t), "{front:?,a:1,ab:?,b:2}");

    int32_t index = -1;
    EXPECT_TRUE(Dictionary_GetItemIndex(t, At(t, "b"), &index));
    EXPECT_EQ(index, 3);
    EXPECT_FALSE(Dictionary_GetItemIndex(t, At(other, "x"), &index));

    const char *key = nullptr;
    // With no start, n counts from 0 at the front and from -1 at the back, so for four items both
    // 3 and -1 give "b", while 4 and -5 lie outside. With a start, n is a distance from that item:
    // -1 from "a" is "front", and -2 steps off the list.
    struct Row {
        int32_t n;
        const char *start;
        const char *expected; // null: no item
    } rows[] = {{0, nullptr, "front"}, {3, nullptr, "b"},      {4, nullptr, nullptr},
                {-1, nullptr, "b"},    {-4, nullptr, "front"}, {-5, nullptr, nullptr},
                {1, "a", "ab"},        {-1, "a", "front"},     {-2, "a", nullptr}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.n << " from " << (row.start ? row.start : "(none)"));
        bool found = Dictionary_GetItemByIndex(t, row.n, row.start ? At(t, row.start) : nullptr, &item);
        ASSERT_EQ(found, row.expected != nullptr);
        if (found) {
            Dictionary_GetItemKey(t, item, &key);
            EXPECT_STREQ(key, row.expected);
        }
    }

    // The missing positions are filled up to the one asked for. Four items and index 6 need three
    // more, for positions 4, 5 and 6, which makes 7, and the new ones have no key.
    EXPECT_TRUE(Dictionary_EnsureIndex(t, 6, &item));
    EXPECT_EQ(Dictionary_GetCount(t), 7u);
    EXPECT_FALSE(Dictionary_GetItemKey(t, item, &key));
}

// The leading "#" is a mark and not part of the key: "#id" is stored as "id" with the attribute
// flag set. In attribute mode the item is found by the plain name and by the name with "#" or "."
// in front.
TEST(Dictionary, AttributeKeys) {
    Tree t;
    DictionaryItem *item = nullptr;
    Dictionary_AddString(t, "#id", "7", &item);
    const char *key = nullptr;
    Dictionary_GetItemKey(t, item, &key);
    EXPECT_STREQ(key, "id");
    EXPECT_TRUE(Dictionary_IsItemAttribute(t, item));
    for (const char *name : {"id", "#id", ".id"})
        EXPECT_TRUE(Dictionary_HasKey(t, name)) << name;
    EXPECT_EQ(At(t, "#id"), item);
    EXPECT_EQ(At(t, ".id"), item);
    EXPECT_EQ(At(t, "id"), item);

    // With the mode off, the flag is hidden but not lost. The item stops counting as an attribute
    // and "#id" is looked up literally, and switching the mode on again brings the attribute back.
    Dictionary_SetAttributeMode(t, false);
    EXPECT_FALSE(Dictionary_IsItemAttribute(t, item));
    EXPECT_FALSE(Dictionary_HasKey(t, "#id"));
    Dictionary_SetAttributeMode(t, true);
    EXPECT_TRUE(Dictionary_IsItemAttribute(t, item));
    // Setting a key decides the mark anew: a key without "#" makes the attribute an ordinary item.
    Dictionary_SetItemKey(t, item, "x");
    EXPECT_FALSE(Dictionary_IsItemAttribute(t, item));

    // The key "#" is an attribute with an empty key, not a keyless item.
    Dictionary_SetItemKey(t, item, "#");
    EXPECT_TRUE(Dictionary_GetItemKey(t, item, &key));
    EXPECT_STREQ(key, "");
}

// The mode can be changed on a Dictionary that already has items, and look-ups follow at once:
// "HOST" fails to match "Host" before the switch and finds it afterwards.
TEST(Dictionary, CaseInsensitiveKeys) {
    Tree t("{Host:'a'}");
    EXPECT_FALSE(Dictionary_HasKey(t, "host"));
    Dictionary_SetCaseSensitive(t, false);
    EXPECT_FALSE(Dictionary_GetCaseSensitive(t));
    EXPECT_TRUE(Dictionary_HasKey(t, "HOST"));
    // Children made later copy the mode.
    Dictionary *child = nullptr;
    Dictionary_AddDictionary(t, "Sub", &child, nullptr);
    Dictionary_SetStringByKey(child, "Key", "v");
    EXPECT_TRUE(Dictionary_HasPath(t, "sub.KEY"));
}

// Traces one String through four settings. From "x" to "y" is told, "y" again is not, and the
// empty text is not told although the value does change. The old value reported for "z" is
// therefore none, rather than "y" or an empty text.
TEST(Dictionary, SettingValuesTellsChangesOnce) {
    Tree t("{s:'x'}");
    Recorder r;
    r.Watch(t);
    DictionaryItem *s = At(t, "s");
    Dictionary_SetItemValue(t, s, "y", 1);
    Dictionary_SetItemValue(t, s, "y", 1);
    Dictionary_SetItemValue(t, s, "", 0);
    EXPECT_EQ(r.Lines(), (Lines{"change s x"}));
    const char *text = nullptr;
    EXPECT_TRUE(Dictionary_GetItemString(t, s, &text));
    EXPECT_STREQ(text, "");
    // A String without a value has no value for the equality test either: setting "z" announces the old as none.
    Dictionary_SetItemValue(t, s, "z", 1);
    EXPECT_EQ(r.Lines().back(), "change s -");

    // Unknown items take text silently; Null items keep none.
    DictionaryItem *u = nullptr, *n = nullptr;
    Dictionary_AddItem(t, nullptr, &u);
    Dictionary_AddNull(t, nullptr, &n);
    // From here on the number of events is compared with this count, since the earlier settings
    // and the two additions have already been recorded.
    size_t before = r.events.size();
    Dictionary_SetItemValue(t, u, "raw", 3);
    Dictionary_SetItemString(t, n, "ignored");
    EXPECT_EQ(r.events.size(), before);
    size_t length = 0;
    EXPECT_TRUE(Dictionary_GetItemValue(t, u, &text, &length));
    EXPECT_EQ(std::string(text, length), "raw");
    // A Null reads as the text "null", whatever was set on it.
    EXPECT_TRUE(Dictionary_GetItemValue(t, n, &text, &length));
    EXPECT_EQ(std::string(text, length), "null");
    // Setting a String to null succeeds but keeps the item's type. A caller that wants an item of
    // type Null has to change the type as well.
    EXPECT_TRUE(Dictionary_SetItemNull(t, At(t, "s")));
    EXPECT_TRUE(Dictionary_IsItemType(t, At(t, "s"), DictionaryType_String));
}

// The whole text must match one of the accepted spellings. "1" is true but "10" is not, and "yes"
// is true but "yes!" and "y" are not. Whatever is not accepted counts as false instead of failing,
// and the stored text becomes plain "true" or "false".
TEST(Dictionary, BooleanFromText) {
    struct Row {
        const char *text;
        bool expected;
    } rows[] = {{"t", true},   {"True", true}, {"T", true},      {"1", true},   {"yes", true},
                {"YES", true}, {"Yes", true},  {"false", false}, {"no", false}, {"0", false},
                {"y", false},  {"10", false},  {"yes!", false}};
    Tree t;
    DictionaryItem *item = nullptr;
    Dictionary_AddBoolean(t, "b", false, &item);
    for (const Row &row : rows) {
        // Each row starts from false, so a setting that did nothing would show up in the rows that
        // expect true.
        Dictionary_SetItemValue(t, item, "false", 5);
        Dictionary_SetItemValue(t, item, row.text, strlen(row.text));
        // Starting from the opposite of the expected answer shows that the getter really wrote to
        // the variable.
        bool value = !row.expected;
        EXPECT_TRUE(Dictionary_GetItemBoolean(t, item, &value));
        EXPECT_EQ(value, row.expected) << row.text;
        const char *text = nullptr;
        size_t length = 0;
        Dictionary_GetItemValue(t, item, &text, &length);
        EXPECT_EQ(std::string(text, length), row.expected ? "true" : "false");
    }
    // A getter that fails still writes its result: the true put in beforehand must come back as
    // false.
    bool value = true;
    EXPECT_FALSE(Dictionary_GetBooleanByKey(t, "missing", &value));
    EXPECT_FALSE(value);
    EXPECT_EQ(Dictionary_GetOptionalBooleanByKey(t, "b"), std::optional<bool>(false));
}

TEST(Dictionary, IntegerConversion) {
    // Each row gives the stored type and text with the expected answer and value for 64 and for 32
    // bits. A refused conversion yields 0 along with false, so value columns of 0 occur both for a
    // number that is zero and for a failure.
    struct Row {
        uint32_t type;
        const char *text; // null: no value
        bool ok64;
        int64_t value64;
        bool ok32;
        int32_t value32;
    } rows[] = {
        {DictionaryType_Int64, "12abc", true, 12, true, 12},
        {DictionaryType_Float64, "-0.5", true, 0, true, 0},
        {DictionaryType_Float64, "12.9", true, 12, true, 12},
        {DictionaryType_Float64, "1e5", true, 100000, true, 100000},
        {DictionaryType_Float64, "1E+5", true, 100000, true, 100000},
        {DictionaryType_Float64, "1.5e1", true, 15, true, 15},
        {DictionaryType_Float64, "-1.25e1", true, -12, true, -12},
        {DictionaryType_Float64, "1e-5", true, 0, true, 0},
        {DictionaryType_Float64, "1e", true, 1, true, 1},
        {DictionaryType_Int64, "abc", true, 0, true, 0},
        {DictionaryType_Int64, "-", true, 0, true, 0},
        {DictionaryType_Int64, " 42", true, 0, true, 0},
        {DictionaryType_Int64, nullptr, true, 0, true, 0},
        {DictionaryType_Int64, "99999999999999999999", false, 0, false, 0},
        {DictionaryType_Float64, "1e19", false, 0, false, 0},
        {DictionaryType_Float64, "1e400", false, 0, false, 0},
        {DictionaryType_Int64, "9223372036854775807", true, INT64_MAX, false, 0},
        {DictionaryType_Int64, "-9223372036854775808", true, INT64_MIN, false, 0},
        {DictionaryType_Int64, "9223372036854775808", false, 0, false, 0},
        {DictionaryType_Int64, "4294967297", true, 4294967297, false, 0},
        {DictionaryType_Int64, "2147483647", true, 2147483647, true, 2147483647},
        {DictionaryType_Int64, "-2147483648", true, -2147483648LL, true, INT32_MIN},
        {DictionaryType_Int64, "2147483648", true, 2147483648LL, false, 0},
        {DictionaryType_Float64, "0.000001e6", true, 1, true, 1},
        {DictionaryType_String, "12", false, 0, false, 0},
        {DictionaryType_Boolean, "true", false, 0, false, 0},
    };
    for (const Row &row : rows) {
        // The outcomes fall into groups. Reading stops at the first character that does not fit,
        // so "12abc" gives 12 and "abc" gives 0. Exponents are applied before the fraction is cut
        // towards zero, so "-1.25e1" is -12.5 and gives -12. A number out of range is refused
        // rather than wrapped: 4294967297 would be 1 in 32 bits and is reported as a failure.
        SCOPED_TRACE(row.text ? row.text : "(no value)");
        Tree t;
        DictionaryItem *item = nullptr;
        Dictionary_AddItem(t, "n", &item);
        Dictionary_SetItemType(t, item, row.type);
        if (row.text)
            Dictionary_SetItemValue(t, item, row.text, strlen(row.text));
        // The starting value of -1 makes a getter that fails without writing its 0 visible.
        int64_t value64 = -1;
        EXPECT_EQ(Dictionary_GetItemInt64(t, item, &value64), row.ok64);
        EXPECT_EQ(value64, row.value64);
        int32_t value32 = -1, byKey = -1, byPath = -1;
        EXPECT_EQ(Dictionary_GetItemInt32(t, item, &value32), row.ok32);
        EXPECT_EQ(value32, row.value32);
        // The by-key and by-path forms agree with the item getter.
        EXPECT_EQ(Dictionary_GetInt32ByKey(t, "n", &byKey), row.ok32);
        EXPECT_EQ(byKey, row.value32);
        EXPECT_EQ(Dictionary_GetInt32ByPath(t, "n", &byPath), row.ok32);
        EXPECT_EQ(byPath, row.value32);
    }
}

// The Float64 getter is more lenient than the integer one. It skips leading blanks, so " 42" gives
// 42 where the integer getter gives 0, and it reports numbers that are too large as infinity and
// too small as 0, each with success. It still refuses a String, even one that holds a number.
TEST(Dictionary, FloatConversion) {
    struct Row {
        uint32_t type;
        const char *text;
        bool ok;
        double value;
    } rows[] = {
        {DictionaryType_Int64, " 42", true, 42.0},         {DictionaryType_Float64, "1.5e3x", true, 1500.0},
        {DictionaryType_Float64, "+2.5", true, 2.5},       {DictionaryType_Float64, "abc", true, 0.0},
        {DictionaryType_Float64, "1e400", true, HUGE_VAL}, {DictionaryType_Float64, "-1e400", true, -HUGE_VAL},
        {DictionaryType_Float64, "1e-400", true, 0.0},     {DictionaryType_Float64, "-.5", true, -0.5},
        {DictionaryType_String, "1", false, 0.0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        Tree t;
        DictionaryItem *item = nullptr;
        Dictionary_AddItem(t, "f", &item);
        Dictionary_SetItemType(t, item, row.type);
        Dictionary_SetItemValue(t, item, row.text, strlen(row.text));
        double value = -1;
        EXPECT_EQ(Dictionary_GetItemFloat64(t, item, &value), row.ok);
        // An exact comparison is enough here, because the expected numbers are either infinite or
        // exactly representable, such as 1500 and -0.5.
        EXPECT_EQ(value, row.value);
    }
}

// Numbers are kept as text, so what is written decides what can be read back. The sum 0.1 + 0.2 is
// 0.30000000000000004 as a double and is stored as 0.3, which loses the last digits. A NaN has no
// number text and is stored as null.
TEST(Dictionary, NumbersWrittenAsText) {
    Tree t;
    Dictionary_SetInt64ByKey(t, "i", INT64_MIN);
    Dictionary_SetFloat64ByKey(t, "f", 0.1 + 0.2);
    Dictionary_SetFloat64ByKey(t, "nan", NAN);
    Dictionary_SetBooleanByKey(t, "b", true);
    EXPECT_EQ(Show(t), "{i:-9223372036854775808,f:0.3,nan:null,b:true}");
    DictionaryItem *item = nullptr;
    Dictionary_AddItem(t, "fmt", &item);
    Dictionary_SetItemType(t, item, DictionaryType_String);
    EXPECT_TRUE(Dictionary_SetItemStringFormat(t, item, "%s-%d", "x", 5));
    // The conversion %hd is not accepted, so the call fails, but the text in front of it has
    // already been stored. That is why "bad" reads as "a" two lines below.
    EXPECT_FALSE(Dictionary_SetStringFormatByKey(t, "bad", "a%hd", 1));
    EXPECT_EQ(Dictionary_GetOptionalStringByKey(t, "fmt"), std::optional<std::string>("x-5"));
    EXPECT_EQ(Dictionary_GetOptionalStringByKey(t, "bad"), std::optional<std::string>("a"));
    // The optional String getter does not convert: an Int64 item gives no value although it has a
    // text.
    EXPECT_EQ(Dictionary_GetOptionalStringByKey(t, "i"), std::nullopt);
}

TEST(Dictionary, TypeChangesAndChildren) {
    Tree t("{l:[1,2]}");
    DictionaryItem *l = At(t, "l");
    Dictionary *child = nullptr, *again = nullptr;
    Dictionary_GetItemChild(t, l, &child);
    // Setting the type an item already has must leave its child alone, and so must asking for a
    // List that is already there. The same pointer and both elements prove that the child was not
    // made again.
    Dictionary_SetItemType(t, l, DictionaryType_List);
    Dictionary_GetItemChild(t, l, &again);
    EXPECT_EQ(child, again);
    EXPECT_EQ(Dictionary_GetCount(again), 2u);
    EXPECT_TRUE(Dictionary_EnsureListByKey(t, "l", nullptr, &again));
    EXPECT_EQ(Dictionary_GetCount(again), 2u);

    // A change between the two container types replaces the child by an empty one, whose parent
    // links lead back to the same Dictionary and item. From here on the earlier child pointer must
    // not be used.
    Dictionary_SetItemType(t, l, DictionaryType_Dictionary);
    EXPECT_TRUE(Dictionary_GetItemChild(t, l, &again));
    EXPECT_EQ(Dictionary_GetCount(again), 0u);
    Dictionary *parent = nullptr;
    DictionaryItem *parentItem = nullptr;
    EXPECT_TRUE(Dictionary_GetParent(again, &parent, &parentItem));
    EXPECT_EQ(parent, t.dict);
    EXPECT_EQ(parentItem, l);
    // A root has no parent, so the question fails for it.
    EXPECT_FALSE(Dictionary_GetParent(t, &parent, nullptr));

    // Leaving the container types removes the child, and the getter clears the caller's pointer
    // instead of leaving the old one in it.
    Dictionary_SetItemType(t, l, DictionaryType_String);
    EXPECT_FALSE(Dictionary_GetItemChild(t, l, &again));
    EXPECT_EQ(again, nullptr);
}

// ---- Callbacks ----------------------------------------------------------------------------------------------------

TEST(DictionaryCallbacks, DeepChangeReachesEveryLevel) {
    Tree t("{config:{proxy:{host:'a'}}}");
    Recorder root, middle;
    root.Watch(t);
    Dictionary *config = ChildAt(t, "config");
    middle.Watch(config);
    Dictionary_SetStringByPath(t, "config.proxy.host", "b");
    EXPECT_EQ(root.Lines(), (Lines{"change config.proxy.host a"}));
    EXPECT_EQ(middle.Lines(), (Lines{"change proxy.host a"}));
    EXPECT_EQ(root.events[0].dict, t.dict);
    EXPECT_EQ(middle.events[0].dict, config);

    // Setting a path whose last key is missing takes two steps, each told on its own: the item is
    // added first and its value is set next, with no old value to report.
    Dictionary_SetInt64ByPath(t, "config.proxy.port", 8080);
    EXPECT_EQ(root.Lines().back(), "change config.proxy.port -");
    EXPECT_EQ(root.Lines()[root.events.size() - 2], "add config.proxy.port -");
}

// List elements are known by position, so whatever shifts a position is announced as an add of the
// elements that moved. An append shifts nothing and tells nothing. An insert at the front of four
// elements announces positions 1 to 4, but not the new element at 0.
TEST(DictionaryCallbacks, ListPositionsAnnouncedAgain) {
    Tree t("{list:[{name:'a'},'b','c']}");
    Recorder r;
    r.Watch(t);
    Dictionary *list = ChildAt(t, "list");
    DictionaryItem *item = nullptr;
    Dictionary_AppendItem(list, nullptr, &item);
    EXPECT_TRUE(r.events.empty());

    Dictionary_InsertItem(list, nullptr, nullptr, &item);
    EXPECT_EQ(r.Lines(), (Lines{"add list[1] -", "add list[2] -", "add list[3] -", "add list[4] -"}));
    r.events.clear();

    // Of the five elements the one at position 2 goes, so those from 3 and 4 are announced again
    // at 2 and 3. The removal is told first, under the position the element had.
    DictionaryItem *second = nullptr;
    Dictionary_GetItemByIndex(list, 2, nullptr, &second);
    Dictionary_RemoveItem(list, &second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(r.Lines(), (Lines{"remove list[2] -", "add list[2] -", "add list[3] -"}));
    r.events.clear();

    // Nested items keep their keyed tail in the path.
    Dictionary_SetStringByPath(t, "list[1].name", "z");
    EXPECT_EQ(r.Lines(), (Lines{"change list[1].name a"}));

    // Without an add callback at the root nothing is announced again.
    r.events.clear();
    // The root keeps its remove and change callbacks, so the silence of the insertion that follows
    // comes from the missing add callback alone.
    Dictionary_SetAddCallback(t, nullptr, nullptr);
    Dictionary_InsertItem(list, nullptr, nullptr, &item);
    EXPECT_TRUE(r.events.empty());
}

TEST(DictionaryCallbacks, RemoveTellsAndClearDoesNot) {
    Tree t("{a:'1', b:'2'}");
    struct Seen {
        std::string key;
        int count = 0;
    } seen;
    // The lambda captures nothing because the callback is a plain function pointer, and its state
    // travels through the user pointer. It reads the key from the item, which relies on removal
    // telling the callback while the item is still intact.
    Dictionary_SetRemoveCallback(t, &seen, [](Dictionary *d, DictionaryItem *item, void *user, const char *) {
        auto *s = static_cast<Seen *>(user);
        const char *key = nullptr;
        Dictionary_GetItemKey(d, item, &key);
        s->key = key;
        s->count++;
        return true;
    });
    EXPECT_TRUE(Dictionary_RemoveKey(t, "a"));
    EXPECT_FALSE(Dictionary_RemoveKey(t, "a"));
    EXPECT_EQ(seen.key, "a");
    // Clear drops the remaining item without calling back, so the count stays at the one removal
    // made by key.
    Dictionary_Clear(t);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(Dictionary_GetCount(t), 0u);

    void *user = nullptr;
    DictionaryRemoveCallback function = nullptr;
    EXPECT_TRUE(Dictionary_GetRemoveCallback(t, &user, &function));
    EXPECT_EQ(user, &seen);
    Dictionary_SetRemoveCallback(t, nullptr, nullptr);
    EXPECT_FALSE(Dictionary_GetRemoveCallback(t, &user, &function));
    EXPECT_EQ(function, nullptr);
}

// Creating the Boolean with its value is told as a single add, with no change after it. Setting
// true twice tells one change, and renaming is told as an add of the new key with the old key
// beside it.
TEST(DictionaryCallbacks, KeysAndBooleansAnnounce) {
    Tree t;
    Recorder r;
    r.Watch(t);
    DictionaryItem *item = nullptr;
    Dictionary_AddBoolean(t, "flag", false, &item);
    Dictionary_SetItemBoolean(t, item, true);
    Dictionary_SetItemBoolean(t, item, true);
    Dictionary_SetItemKey(t, item, "renamed");
    EXPECT_EQ(r.Lines(), (Lines{"add flag -", "change flag false", "add renamed flag"}));
}

// ---- Key paths ----------------------------------------------------------------------------------------------------

TEST(DictionaryPaths, Resolution) {
    Tree t("{a:{b:1}, l:[{c:'x'},{c:'y'}], 'a.b':{c:2}, add:{y:1}, add:{x:3}, str:'s', 'k]':1,"
           " servers:{server:{name:'alpha', port:1}, server:{name:'beta', port:2}}}");
    // The first "add" has no x, so "add.x" has to go on to the second one and find 3. Positions
    // need brackets, so "l.1" fails, and negative ones count from the end. The doubled backslashes
    // are C++ escapes: the path itself holds one, which makes the dot or bracket behind it part of
    // the key.
    struct Row {
        const char *path;
        const char *expected; // value text of the item found; null: does not resolve
    } rows[] = {
        {"a.b", "1"},
        {"l[1].c", "y"},
        {"l.[1].c", "y"},
        {"l.1", nullptr},
        {"l[-1].c", "y"},
        {"l[-3]", nullptr},
        {"l[2]", nullptr},
        {"a\\.b.c", "2"},
        {"add.x", "3"},
        {"l.[last-child].c", "y"},
        {"l.[LAST-CHILD].c", "y"},
        {"l[0].[next].c", "y"},
        {"[next]", nullptr},
        {"[abc]", nullptr},
        {"str.x", nullptr},
        {"k\\]", "1"},
        {"servers.server.[name=beta].port", "2"},
        {"servers.server.[name=alpha].port", "1"},
        {"servers.server.[name=gamma].port", nullptr},
        {"servers.[name=beta]", nullptr},
        {"", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        DictionaryItem *item = At(t, row.path);
        ASSERT_EQ(item != nullptr, row.expected != nullptr);
        if (item == nullptr)
            continue;
        const char *text = nullptr;
        size_t length = 0;
        Dictionary *owner = nullptr;
        // The path is resolved a second time for the Dictionary that owns the item, because
        // reading a value needs the owner and not the root.
        Dictionary_FindItemByPath(t, row.path, &owner, &item);
        ASSERT_TRUE(Dictionary_GetItemValue(owner, item, &text, &length));
        EXPECT_EQ(std::string(text, length), row.expected);
    }

    // A key=value selector selects the Dictionary's own item, in its parent.
    Dictionary *owner = nullptr;
    DictionaryItem *item = nullptr;
    ASSERT_TRUE(Dictionary_FindItemByPath(t, "servers.server.[name=beta]", &owner, &item));
    EXPECT_EQ(owner, ChildAt(t, "servers"));
    int32_t index = -1;
    Dictionary_GetItemIndex(owner, item, &index);
    EXPECT_EQ(index, 1);
}

TEST(DictionaryPaths, DottedKeysAndIndexSelectors) {
    // A dotted key is found without escapes too, both as the whole path and as its beginning. The
    // look-up compares whole keys, so "a.bc" does not match by its first characters.
    Tree t("{'a.b':{c:1}, x:5}");
    EXPECT_TRUE(Dictionary_HasPath(t, "a.b"));
    EXPECT_TRUE(Dictionary_HasPath(t, "a.b.c"));
    EXPECT_FALSE(Dictionary_HasPath(t, "a.bc"));

    Tree list("{l:[0,1,2,3,4,5,6,7,8,9]}");
    // Selector numbers are read with C rules: a leading 0 means octal, so "010" is 8, and "08"
    // stops at the digit 8 and gives 0. Reading also stops at the dot in "1.9", and empty brackets
    // count as 0. The elements equal their positions, so the value shows which one was chosen.
    struct Row {
        const char *path;
        const char *value;
    } rows[] = {{"l[010]", "8"}, {"l[08]", "0"}, {"l[1.9]", "1"}, {"l[]", "0"}, {"l[-1]", "9"}};
    for (const Row &row : rows) {
        const char *text = nullptr;
        size_t length = 0;
        EXPECT_TRUE(Dictionary_GetValueByPath(list, row.path, &text, &length)) << row.path;
        EXPECT_EQ(std::string(text ? text : "", length), row.value) << row.path;
    }

    // One component holds at most 127 bytes; a plain key look-up has no such limit.
    std::string longKey(200, 'k');
    Dictionary_SetStringByKey(t, longKey.c_str(), "v");
    EXPECT_TRUE(Dictionary_HasKey(t, longKey.c_str()));
    EXPECT_FALSE(Dictionary_HasPath(t, longKey.c_str()));
    std::string key127(127, 'q');
    Dictionary_SetStringByKey(t, key127.c_str(), "v");
    EXPECT_TRUE(Dictionary_HasPath(t, key127.c_str()));
}

// A bracketed key is first tried as a position. It counts from the start item when one is given,
// so "[1]" from "b" is "c". Unlike GetItemByIndex it takes no negative number, and text that is no
// number counts as 0. A plain key is searched forwards only, so "b" is not found from "c".
TEST(DictionaryPaths, FindItemByKeyBrackets) {
    Tree t("{a:1, b:2, c:3, '[1]':4}");
    struct Row {
        const char *key;
        const char *start;
        const char *expected;
    } rows[] = {{"[2]", nullptr, "c"},   {"[abc]", nullptr, "a"},  {"[-3]", nullptr, nullptr},
                {"[1]", "b", "c"},       {"[0x1]", nullptr, "b"},  {"b", "c", nullptr},
                {"[3]", nullptr, "[1]"}, {"[9]", nullptr, nullptr}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        DictionaryItem *item = nullptr;
        bool found = Dictionary_FindItemByKey(t, row.key, row.start ? At(t, row.start) : nullptr, &item);
        ASSERT_EQ(found, row.expected != nullptr);
        if (found) {
            const char *key = nullptr;
            Dictionary_GetItemKey(t, item, &key);
            EXPECT_STREQ(key, row.expected);
        }
    }
}

// Builds paths from items back up to the root or to a given ancestor. When the Dictionary named as
// the base is not above the item, the call fails and leaves the buffer as it was, which the
// unchanged text after the third call shows.
TEST(DictionaryPaths, ItemPaths) {
    Tree t("{config:{proxy:{host:'h'}}, l:[1,2,{n:3}], '[k]':{z:1}}");
    Dictionary *owner = nullptr;
    DictionaryItem *host = nullptr;
    Dictionary_FindItemByPath(t, "config.proxy.host", &owner, &host);
    char path[64];
    EXPECT_TRUE(Dictionary_GetItemPath(owner, host, nullptr, path, sizeof path));
    EXPECT_STREQ(path, "config.proxy.host");
    EXPECT_TRUE(Dictionary_GetItemPath(owner, host, ChildAt(t, "config"), path, sizeof path));
    EXPECT_STREQ(path, "proxy.host");
    EXPECT_FALSE(Dictionary_GetItemPath(owner, host, ChildAt(t, "l"), path, sizeof path));
    EXPECT_STREQ(path, "config.proxy.host");

    DictionaryItem *third = nullptr;
    Dictionary_FindItemByPath(t, "l[2]", &owner, &third);
    EXPECT_TRUE(Dictionary_GetItemPath(owner, third, nullptr, path, sizeof path));
    EXPECT_STREQ(path, "l[2]");
    DictionaryItem *n = nullptr;
    Dictionary_FindItemByPath(t, "l[2].n", &owner, &n);
    Dictionary_GetItemPath(owner, n, nullptr, path, sizeof path);
    EXPECT_STREQ(path, "l[2].n");
    // Keys are written into a path without escapes. The item found through "\[k\].z" is given back
    // as "[k].z", so such a result is meant for display and would be read as a selector if it were
    // resolved again.
    Dictionary_FindItemByPath(t, "\\[k\\].z", &owner, &n);
    Dictionary_GetItemPath(owner, n, nullptr, path, sizeof path);
    EXPECT_STREQ(path, "[k].z");

    // Cut to the buffer, always terminated.
    char small[8];
    Dictionary_FindItemByPath(t, "config.proxy.host", &owner, &host);
    Dictionary_GetItemPath(owner, host, nullptr, small, sizeof small);
    EXPECT_STREQ(small, "config.");

    Tree list("{}");
    DictionaryItem *keyless = nullptr;
    // An item without a key is named by its position even when its parent is not a List.
    Dictionary_AddString(list, nullptr, "x", &keyless);
    Dictionary_GetItemPath(list, keyless, nullptr, path, sizeof path);
    EXPECT_STREQ(path, "[0]");
}

// Setters by path create the Dictionaries on the way. A "~" behind a name asks for a new item each
// time, so the two calls on "x~.y" leave two items x. Blanks around the names in " deep . er
// .flag" are dropped.
TEST(DictionaryPaths, EnsurePathAndSetters) {
    Tree t("{a:'s'}");
    EXPECT_TRUE(Dictionary_SetInt64ByPath(t, "server.port", 80));
    EXPECT_TRUE(Dictionary_SetStringByPath(t, "x~.y", "1"));
    EXPECT_TRUE(Dictionary_SetStringByPath(t, "x~.y", "2"));
    EXPECT_TRUE(Dictionary_SetBooleanByPath(t, " deep . er .flag", true));
    EXPECT_EQ(Show(t), "{a:'s',server:{port:80},x:{y:'1'},x:{y:'2'},deep:{er:{flag:true}}}");

    std::string before = Show(t);
    // The item "a" is a String and cannot be passed through. The call has to fail before anything
    // is created or converted, which the unchanged text proves.
    EXPECT_FALSE(Dictionary_SetStringByPath(t, "a.b", "v"));
    EXPECT_FALSE(Dictionary_SetFloat64ByPath(t, "a.b.c", 1.5));
    EXPECT_EQ(Show(t), before);

    Dictionary *last = nullptr;
    // An empty path leads to the Dictionary itself. A path that ends at an item that is not a
    // container fails and clears the result.
    EXPECT_TRUE(Dictionary_EnsurePath(t, "", &last));
    EXPECT_EQ(last, t.dict);
    EXPECT_TRUE(Dictionary_EnsurePath(t, "server", &last));
    EXPECT_EQ(last, ChildAt(t, "server"));
    EXPECT_FALSE(Dictionary_EnsurePath(t, "a", &last));
    EXPECT_EQ(last, nullptr);

    // A field may hold selectors; the setter's last part is a key taken literally, so "[1]" is the second item.
    Tree lists("{l:[{v:1},{v:2}]}");
    EXPECT_TRUE(Dictionary_SetInt64ByPath(lists, "l[1].v", 5));
    EXPECT_TRUE(Dictionary_SetStringByPath(lists, "l.[0]", "replaced"));
    EXPECT_EQ(Show(lists), "{l:['replaced',{v:5}]}");

    // With duplicates refused, a field that does not resolve reuses the existing key.
    Tree refusing;
    // With duplicates refused, "x~" can no longer make a second x, so both values end up in the
    // same Dictionary.
    Dictionary_SetAllowDuplicates(refusing, false);
    Dictionary_SetStringByPath(refusing, "x~.a", "1");
    Dictionary_SetStringByPath(refusing, "x~.b", "2");
    EXPECT_EQ(Show(refusing), "{x:{a:'1',b:'2'}}");
}

TEST(DictionaryPaths, GettersByPath) {
    Tree t("{s:{str:'v', n:7, f:2.5, b:true, l:[1], d:{}}}");
    const char *text = nullptr;
    EXPECT_TRUE(Dictionary_GetStringByPath(t, "s.str", &text));
    EXPECT_STREQ(text, "v");
    // The typed getters by path check the type as those by key do: an Int64 is not handed out as a
    // String, and the pointer is cleared.
    EXPECT_FALSE(Dictionary_GetStringByPath(t, "s.n", &text));
    EXPECT_EQ(text, nullptr);
    int64_t n = 0;
    EXPECT_TRUE(Dictionary_GetInt64ByPath(t, "s.n", &n));
    EXPECT_EQ(n, 7);
    double f = 0;
    EXPECT_TRUE(Dictionary_GetFloat64ByPath(t, "s.f", &f));
    EXPECT_EQ(f, 2.5);
    bool b = false;
    EXPECT_TRUE(Dictionary_GetBooleanByPath(t, "s.b", &b));
    EXPECT_TRUE(b);
    Dictionary *child = nullptr;
    EXPECT_TRUE(Dictionary_GetListByPath(t, "s.l", &child));
    // GetListByPath insists on a List, whereas GetChildByPath takes either kind of container.
    EXPECT_FALSE(Dictionary_GetListByPath(t, "s.d", &child));
    EXPECT_TRUE(Dictionary_GetChildByPath(t, "s.d", &child));
    EXPECT_EQ(Dictionary_GetOptionalStringByPath(t, "s.str"), std::optional<std::string>("v"));
    EXPECT_EQ(Dictionary_GetOptionalStringByPath(t, "s.none"), std::nullopt);
    // Two bytes are just enough for "v" and its terminator. The failing copy below must empty the
    // buffer, so that a caller who ignores the answer does not read the earlier text.
    char buffer[2];
    EXPECT_TRUE(Dictionary_CopyStringByPath(t, "s.str", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "v");
    EXPECT_FALSE(Dictionary_CopyStringByPath(t, "s.none", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
}

// Splits a path as text, without a tree. A bracketed position is a leaf of its own, so "a.b[2]"
// splits into "a.b" and "[2]". Here a backslash separates like a dot, whereas in a look-up it
// escapes what follows. A path with one part has an empty parent.
TEST(DictionaryPaths, LeafAndParent) {
    struct Row {
        const char *path;
        const char *leaf;
        const char *parent;
    } rows[] = {{"a.b[2]", "[2]", "a.b"}, {"a.b.c", "c", "a.b"}, {"abc", "abc", ""},
                {".x", "x", ""},          {"a\\b", "b", "a"},    {"[0]", "[0]", ""}};
    for (const Row &row : rows) {
        EXPECT_EQ(Dictionary_GetPathLeaf(row.path), row.leaf) << row.path;
        EXPECT_EQ(Dictionary_GetPathParent(row.path), row.parent) << row.path;
    }
}

// ---- Typed access by key ------------------------------------------------------------------------------------------

TEST(Dictionary, TypedAccessByKey) {
    Tree t("{s:'text', n:5, l:['a','b',3], d:{x:'1'}, b:false}");
    // The value 99 is no type the getter could report for these items, so the 0 after the failed
    // look-up must have been written by the getter itself.
    uint32_t type = 99;
    EXPECT_TRUE(Dictionary_GetTypeByKey(t, "l", &type));
    EXPECT_EQ(type, (uint32_t)DictionaryType_List);
    EXPECT_FALSE(Dictionary_GetTypeByKey(t, "none", &type));
    EXPECT_EQ(type, 0u);

    // Three bytes hold two characters and the terminator: "text" is cut to "te", and the copy
    // still counts as a success. An item that is not a String fails and leaves an empty text.
    char buffer[3];
    EXPECT_TRUE(Dictionary_CopyStringByKey(t, "s", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "te");
    EXPECT_FALSE(Dictionary_CopyStringByKey(t, "n", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");

    Dictionary *child = nullptr;
    EXPECT_TRUE(Dictionary_GetListByKey(t, "l", &child));
    EXPECT_FALSE(Dictionary_GetDictionaryByKey(t, "l", &child));
    EXPECT_EQ(child, nullptr);
    EXPECT_TRUE(Dictionary_GetDictionaryByIndex(t, 3, &child));
    EXPECT_TRUE(Dictionary_GetListByIndex(t, 2, &child));

    // The Strings of a container are joined without a separator and its other items are skipped,
    // so ['a','b',3] gives "ab". A single String is given as it is.
    EXPECT_EQ(Dictionary_GetListStringByKey(t, "l"), std::optional<std::string>("ab"));
    EXPECT_EQ(Dictionary_GetListStringByKey(t, "s"), std::optional<std::string>("text"));
    EXPECT_EQ(Dictionary_GetListStringByKey(t, "d"), std::optional<std::string>("1"));
    EXPECT_EQ(Dictionary_GetListStringByKey(t, "none"), std::nullopt);

    DictionaryItem *item = nullptr;
    Dictionary *made = nullptr;
    // Asking for a Dictionary at the key of a String converts the item, and its text is lost. The
    // Ensure functions therefore change data whenever the type found does not match.
    EXPECT_TRUE(Dictionary_EnsureDictionaryByKey(t, "s", &item, &made));
    EXPECT_EQ(Dictionary_GetCount(made), 0u);
    // Five items and index 7 mean three new ones, for positions 5 to 7, the last of which becomes
    // the List.
    EXPECT_TRUE(Dictionary_EnsureListByIndex(t, 7, &item, &made));
    EXPECT_EQ(Dictionary_GetCount(t), 8u);
    EXPECT_NE(Dictionary_AddChildDictionary(t, "c", nullptr), nullptr);
}

// ---- Iteration, search and pruning --------------------------------------------------------------------------------

TEST(DictionaryIteration, Visitors) {
    // One item of each sort, so that every visitor has something to pass over. A visitor function
    // returns the number of visits that were answered with true, not the number of items seen.
    Tree t("{s:'v', e:'', l:['a', 2, 'b', {}], n:3, f:2.7, big:99999999999, u:null}");
    // A key naming a String with a value: one visit, counted by its answer.
    auto yes = [](void *, Dictionary *, DictionaryItem *) { return true; };
    auto no = [](void *, Dictionary *, DictionaryItem *) { return false; };
    // A key that names a String gives one visit, a key that names a container visits the items
    // inside, and a null key visits the Dictionary's own items, which are seven here.
    EXPECT_EQ(Dictionary_ForEachItem(t, "s", nullptr, yes), 1);
    EXPECT_EQ(Dictionary_ForEachItem(t, "s", nullptr, no), 0);
    EXPECT_EQ(Dictionary_ForEachItem(t, "missing", nullptr, yes), 0);
    EXPECT_EQ(Dictionary_ForEachItem(t, "l", nullptr, yes), 4);
    EXPECT_EQ(Dictionary_ForEachItem(t, nullptr, nullptr, yes), 7);

    std::vector<std::string> seen;
    // The empty Dictionary in the list has no value text and is passed over, while the number 2 is
    // given as text. The lambda counts three true answers.
    EXPECT_EQ(Dictionary_ForEachValue(t, "l",
                                      [&](std::string_view v) {
                                          seen.emplace_back(v);
                                          return true;
                                      }),
              3);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "2", "b"}));
    seen.clear();
    // Only Strings are visited, an empty one included. The second visit answers false, since two
    // texts have been seen by then, and is left out of the count.
    EXPECT_EQ(Dictionary_ForEachStringByKey(t, nullptr,
                                            [&](const std::string &v) {
                                                seen.push_back(v);
                                                return seen.size() < 2;
                                            }),
              1);
    EXPECT_EQ(seen, (std::vector<std::string>{"v", ""}));

    std::vector<int32_t> numbers;
    // The same vector collects across three calls, so its final content, 3, 2, 2, 3, is n and the
    // truncated 2.7, then the one number in the list, then n by its key.
    auto collect = [](void *user, int32_t value) {
        static_cast<std::vector<int32_t> *>(user)->push_back(value);
        return true;
    };
    EXPECT_EQ(Dictionary_ForEachInt32(t, nullptr, &numbers, collect), 2); // n and f; big does not fit
    EXPECT_EQ(Dictionary_ForEachInt32(t, "l", &numbers, collect), 1);
    EXPECT_EQ(Dictionary_ForEachInt32(t, "n", &numbers, collect), 1);
    EXPECT_EQ(numbers, (std::vector<int32_t>{3, 2, 2, 3}));

    std::string keys;
    Dictionary_ForEachKey(t, &keys, [](void *user, const char *key) {
        *static_cast<std::string *>(user) += key;
        return true;
    });
    EXPECT_EQ(keys, "selnfbigu");
    std::string pairs;
    // Containers have no pair text, so the list is missing and six of the seven items remain. The
    // Null is told with the text "null".
    EXPECT_EQ(Dictionary_ForEachKeyValue(t, &pairs,
                                         [](void *user, const char *key, const char *value, uint32_t length) {
                                             *static_cast<std::string *>(user) +=
                                                 std::string(key) + "=" + std::string(value, length) + ";";
                                             return true;
                                         }),
              6);
    EXPECT_EQ(pairs, "s=v;e=;n=3;f=2.7;big=99999999999;u=null;");
    // This form is limited to Strings, which leaves s and e.
    EXPECT_EQ(Dictionary_ForEachKeyString(t, nullptr, [](void *, const char *, const char *) { return true; }), 2);
}

TEST(DictionaryIteration, SearchAndPrune) {
    Tree t("{a:true, b:'TRUE', c:'x', d:null, e:'x'}");
    DictionaryItem *item = nullptr;
    // Values are compared as text, whatever the item's type, so the Boolean a matches "true".
    // Upper and lower case differ, so "TRUE" finds the String b instead.
    EXPECT_TRUE(Dictionary_FindItemByValue(t, "true", 4, nullptr, &item));
    EXPECT_EQ(item, At(t, "a"));
    EXPECT_TRUE(Dictionary_FindItemByValue(t, "TRUE", 4, nullptr, &item));
    EXPECT_EQ(item, At(t, "b"));
    // The search begins at d, which passes over the earlier match at c and gives e.
    EXPECT_TRUE(Dictionary_FindItemByValue(t, "x", 1, At(t, "d"), &item));
    EXPECT_EQ(item, At(t, "e"));
    EXPECT_TRUE(Dictionary_HasValue(t, "null"));
    // One call removes one item, the first that matches. The e holding the same text stays and is
    // still there in the result below.
    EXPECT_TRUE(Dictionary_RemoveValue(t, "x"));
    EXPECT_FALSE(Dictionary_HasKey(t, "c"));

    Tree keep("{l:['a','e','zzz']}");
    Dictionary *names = ChildAt(keep, "l");
    Dictionary_AddString(t, nullptr, "keyless", nullptr);
    // Items whose keys are not among the Strings of the given list are removed, here b and d. An
    // item without a key stays, and a name that matches nothing, such as zzz, has no effect.
    EXPECT_TRUE(Dictionary_RetainKeys(t, names));
    EXPECT_EQ(Show(t), "{a:true,e:'x','keyless'}");
}

// ---- Merge and sync -----------------------------------------------------------------------------------------------

TEST(DictionaryMerge, FlagTable) {
    // Without flags a merge adds missing keys at the end, keeps scalar values that are already
    // there, goes down into Dictionaries and replaces the contents of Lists. Each flag changes one
    // of these rules, and the rows repeat the same target and source to show the difference.
    struct Row {
        const char *target;
        const char *source;
        uint32_t flags;
        const char *expected;
    } rows[] = {
        {"{b:[3], c:true}", "{a:1, b:[1,2]}", 0, "{b:[1,2],c:true,a:1}"},
        {"{b:[3], c:true}", "{a:1, b:[1,2]}", DictionaryMerge_KeepListContents, "{b:[3,1,2],c:true,a:1}"},
        {"{b:[3], c:true}", "{a:1, b:[1,2]}", DictionaryMerge_InsertAfterLast, "{a:1,b:[1,2],c:true}"},
        {"{b:[3], c:true}", "{x:1, b:[1,2], y:2}", DictionaryMerge_InsertAfterLast, "{x:1,b:[1,2],y:2,c:true}"},
        {"{b:[3], c:true}", "{c:'s'}", DictionaryMerge_Overwrite, "{b:[3],c:'s'}"},
        {"{b:[3], c:true}", "{c:'s'}", 0, "{b:[3],c:true}"},
        {"{b:[3], c:true}", "{b:7}", DictionaryMerge_Overwrite, "{b:7,c:true}"},
        {"{d:{x:1, y:2}}", "{d:{y:3, z:4}}", 0, "{d:{x:1,y:2,z:4}}"},
        {"{d:{x:1, y:2}}", "{d:{y:3, z:4}}", DictionaryMerge_Overwrite, "{d:{x:1,y:3,z:4}}"},
        {"{}", "{'#id':1, name:'n'}", DictionaryMerge_SkipAttributes, "{name:'n'}"},
        {"{}", "{'#id':1, name:'n'}", 0, "{#id:1,name:'n'}"},
    };
    // With InsertAfterLast a new item goes behind the item merged before it, or to the front when
    // there is none. For the source x,b,y and the target b,c, x goes first, b is found in place
    // and y goes in behind it, which gives x,b,y,c.
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.source << " into " << row.target << " flags " << row.flags);
        Tree target(row.target), source(row.source);
        // A plain merge copies, so the source must read the same before and after it.
        std::string sourceBefore = Show(source);
        EXPECT_TRUE(Dictionary_Merge(target, source, row.flags));
        EXPECT_EQ(Show(target), row.expected);
        EXPECT_EQ(Show(source), sourceBefore);
    }
}

// Whether an item counts as an attribute is asked of the source. With its attribute mode off, the
// flagged item is an ordinary one, so SkipAttributes skips nothing and both items arrive.
TEST(DictionaryMerge, SourceAttributeModeDecides) {
    Tree target, source("{'#id':1, name:'n'}");
    Dictionary_SetAttributeMode(source, false);
    Dictionary_Merge(target, source, DictionaryMerge_SkipAttributes);
    EXPECT_EQ(Dictionary_GetCount(target), 2u);
}

TEST(DictionaryMerge, MergeItemTracksLastMerged) {
    Tree target("{z:0}"), source("{a:1, b:2}");
    // The variable carries the place of insertion from one call to the next. Being null, it sends
    // b to the front of the target, and it then names the copy in the target, not the item of the
    // source.
    DictionaryItem *last = nullptr;
    DictionaryItem *b = At(source, "b");
    Dictionary_MergeItem(target, &last, source, b, DictionaryMerge_InsertAfterLast);
    EXPECT_EQ(last, At(target, "b"));
    Dictionary_MergeFrom(target, source, At(source, "a"), 0);
    EXPECT_EQ(Show(target), "{b:2,z:0,a:1}");
}

// Merging a List into itself appends to the list that is being read. The walk must stop at the two
// elements that were there at the start, or it would go on meeting its own copies. The result
// holds each element twice.
TEST(DictionaryMerge, IntoItselfEnds) {
    Tree t("{a:1, l:[1,2]}");
    Dictionary_Merge(ChildAt(t, "l"), ChildAt(t, "l"), 0);
    EXPECT_EQ(Show(t), "{a:1,l:[1,2,1,2]}");
}

// Merging a parsed tree that is released at once moves its items where the copy would come out the same, and copies
// where it would not: a key the target has, a repeated or positional key, other modes, skipped attributes.
TEST(DictionaryMerge, TreeMovesOnlyWhatACopyWouldReproduce) {
    struct Row {
        const char *target;
        const char *source;
        uint32_t flags;
        bool foldTarget;
        bool moved;
    } rows[] = {
        {"{}", "{a:1, b:{x:1, y:[1,'s',{}]}, c:'t', d:null}", DictionaryMerge_Overwrite, false, true},
        {"{z:0}", "{a:1, b:[2]}", DictionaryMerge_InsertAfterLast, false, true},
        {"{z:0}", "{a:1, b:[2]}", 0, false, true},
        {"{b:7}", "{a:1, b:{x:1}}", DictionaryMerge_Overwrite, false, false},
        {"{}", "{a:1, a:2}", DictionaryMerge_Overwrite, false, false},
        {"{}", "{a:{x:1, x:{y:2}}}", DictionaryMerge_Overwrite, false, false},
        {"{}", "{a:1, '[0]':2}", DictionaryMerge_Overwrite, false, false},
        {"{}", "{A:1, b:2}", DictionaryMerge_Overwrite, true, false},
        {"{}", "{'#id':1, name:'n'}", DictionaryMerge_SkipAttributes, false, false},
        {"{}", "{'#id':1, name:'n'}", 0, false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.source << " into " << row.target << " flags " << row.flags);
        // The mode is set before the tree is filled because children copy it when they are made.
        // Setting it afterwards would leave nested Dictionaries with the default.
        auto make = [&](const char *text, bool fold) {
            Dictionary *dict = Dictionary_Create();
            Dictionary_SetCaseSensitive(dict, !fold);
            Builder(text).Fill(dict);
            return dict;
        };
        // This first pair goes through the copying merge and serves as the reference. Whether
        // MergeTree moves or copies, its target must read the same as this one.
        Tree copied(row.target), source(row.source);
        Dictionary_SetCaseSensitive(copied, !row.foldTarget);
        Dictionary_Merge(copied, source, row.flags);

        Dictionary *target = make(row.target, row.foldTarget);
        Dictionary *root = make(row.source, false);
        auto itemsOf = [](Dictionary *dict) {
            std::vector<DictionaryItem *> items;
            DictionaryItem *item = nullptr;
            for (bool more = Dictionary_GetFirstItem(dict, &item); more;
                 more = Dictionary_GetNextItem(dict, item, &item))
                items.push_back(item);
            return items;
        };
        // The addresses are collected before the merge because the source root no longer exists
        // after it. They are compared as plain pointers later on and not followed.
        const std::vector<DictionaryItem *> sourceItems = itemsOf(root);
        // The root is passed as the source and again by address, since the call releases it and
        // clears the variable.
        EXPECT_TRUE(Dictionary_MergeTree(target, root, &root, row.flags));
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(Show(target), Show(copied));
        // A single top-level item with an address from the source counts as moved, so a row that
        // expects false says that not one came over. With {b:7} as the target, even a, which
        // clashes with nothing, is copied because b does.
        bool moved = false;
        for (DictionaryItem *item : itemsOf(target))
            moved = moved || std::find(sourceItems.begin(), sourceItems.end(), item) != sourceItems.end();
        EXPECT_EQ(moved, row.moved);
        Dictionary_Release(&target);
    }
}

// A parsed document's items, held in their containers, long texts in blocks of their own and a key index on both
// sides, live on in the target after the parsed tree is gone; the target keeps allocating from what it took over.
TEST(DictionaryMerge, TakenTreeOutlivesItsRoot) {
    std::string json = "{\"note\":\"" + std::string(600, 'n') + "\"";
    // The lengths grow by four for each key, from 0 for k0 to 396 for k99, so that texts held
    // inside an item and texts in blocks of their own both occur in the tree that is taken over.
    for (int i = 0; i < 100; i++)
        json += ",\"k" + std::to_string(i) + "\":{\"list\":[" + std::to_string(i) + ",{\"deep\":\"" +
                std::string(size_t(i) * 4, 'd') + "\"}],\"flag\":true}";
    json += "}";
    Tree target, copied;
    for (int i = 0; i < 30; i++) {
        Dictionary_SetStringByKey(target, ("t" + std::to_string(i)).c_str(), std::string(300, 't').c_str());
        Dictionary_SetStringByKey(copied, ("t" + std::to_string(i)).c_str(), std::string(300, 't').c_str());
    }
    Dictionary_HasKey(target, "t0"); // builds the target's index
    // The document is parsed anew in each pass. The first pass copies it into the reference tree,
    // and the second one hands it over to the target.
    for (int pass = 0; pass < 2; pass++) {
        Dictionary *root = Dictionary_Create();
        Json reader{};
        Json_Init(&reader, root, false);
        ASSERT_TRUE(Json_ParseText(&reader, json));
        // The parsed document hangs inside the root, and its items are what gets merged. MergeTree
        // therefore takes the two separately: the document as the source and the root as what is
        // to be released.
        Dictionary *document = Dictionary_Unwrap(root);
        Dictionary_HasKey(document, "k1"); // and the document's
        const char *text = nullptr;
        ASSERT_TRUE(Dictionary_GetStringByPath(document, "k5.list[1].deep", &text)); // makes the children on the way
        if (pass == 0) {
            Dictionary_Merge(copied, document, DictionaryMerge_Overwrite);
            Dictionary_Release(&root);
            continue;
        }
        Dictionary_MergeTree(target, document, &root, DictionaryMerge_Overwrite);
    }
    EXPECT_EQ(Show(target), Show(copied));
    const char *deep = nullptr;
    EXPECT_TRUE(Dictionary_GetStringByPath(target, "k99.list[1].deep", &deep));
    EXPECT_EQ(std::string(deep), std::string(396, 'd'));
    // The target now allocates and frees in memory that came with the parsed tree. Changing a
    // nested item, removing every other key and adding texts of growing length all have to work on
    // it.
    EXPECT_TRUE(Dictionary_SetStringByPath(target, "k5.list[1].more", std::string(400, 'm').c_str()));
    for (int i = 0; i < 100; i += 2)
        Dictionary_RemoveKey(target, ("k" + std::to_string(i)).c_str());
    for (int i = 0; i < 200; i++)
        Dictionary_SetStringByKey(target, ("n" + std::to_string(i)).c_str(), std::string(size_t(i) * 3, 'x').c_str());
    // The 281 items are the 30 t keys, the note, the 50 odd k keys left after the removal and the
    // 200 n keys.
    EXPECT_EQ(Dictionary_GetCount(target), 30u + 1 + 50 + 200);
    EXPECT_TRUE(Dictionary_SetStringByPath(target, "k7.list[1].more", "m"));
}

// After a sync the target holds the source's items and values, whether that took adding, removing
// or changing a type. The order of items that exist on both sides stays the target's: a comes
// before b in the fifth row although the source has them the other way round.
TEST(DictionarySync, MakesTargetEqual) {
    struct Row {
        const char *target;
        const char *source;
        const char *expected;
    } rows[] = {
        {"{x:2, y:3}", "{x:1}", "{x:1}"},
        {"{l:[1,2,3,4,5]}", "{l:[7,8,9]}", "{l:[7,8,9]}"},
        {"{l:[1]}", "{l:[7,8,9]}", "{l:[7,8,9]}"},
        {"{d:{a:1, b:{c:2, d:3}}}", "{d:{b:{c:5}}}", "{d:{b:{c:5}}}"},
        {"{a:'s', b:1}", "{b:true, a:{k:1}}", "{a:{k:1},b:true}"},
        {"{}", "{}", "{}"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.source);
        Tree target(row.target), source(row.source);
        EXPECT_TRUE(Dictionary_Sync(target, source, nullptr, nullptr));
        EXPECT_EQ(Show(target), row.expected);
    }

    Tree target("{x:2, y:3}"), source("{x:1}");
    // The filter is asked about items of the source, and false leaves the target's item as it is.
    // So x keeps its 2 instead of taking 1, while y, which the source does not have, is removed
    // all the same.
    auto refuseX = [](Dictionary *, void *, Dictionary *s, DictionaryItem *item) {
        const char *key = nullptr;
        return !(Dictionary_GetItemKey(s, item, &key) && strcmp(key, "x") == 0);
    };
    Dictionary_Sync(target, source, nullptr, refuseX);
    EXPECT_EQ(Show(target), "{x:2}");
}

TEST(DictionarySync, RemovalsAreTold) {
    Tree target("{l:[1,2,3,4,5]}"), source("{l:[7,8,9]}");
    Recorder r;
    Dictionary_SetRemoveCallback(target, &r, Recorder::OnRemove);
    Dictionary_Sync(target, source, nullptr, nullptr);
    // Surplus elements are removed from the back. In this order no remaining element changes
    // position, so each removal is told with an index that is still right.
    EXPECT_EQ(r.Lines(), (Lines{"remove l[4] -", "remove l[3] -"}));
}

TEST(Dictionary, Unwrap) {
    // Unwrapping looks through a single keyless container. Unwrap does so for a Dictionary and
    // UnwrapContainer for a List as well. Two items, or a single one that has a key, count as
    // content, and then the Dictionary itself is returned.
    Tree object("[{a:1}]"), array("[[1,2]]"), two("{a:1, b:2}"), keyed("{k:{a:1}}");
    EXPECT_EQ(Dictionary_Unwrap(object), ChildAt(object, "[0]"));
    EXPECT_EQ(Dictionary_UnwrapContainer(object), ChildAt(object, "[0]"));
    EXPECT_EQ(Dictionary_Unwrap(array), array.dict);
    EXPECT_EQ(Dictionary_UnwrapContainer(array), ChildAt(array, "[0]"));
    EXPECT_EQ(Dictionary_Unwrap(two), two.dict);
    EXPECT_EQ(Dictionary_Unwrap(keyed), keyed.dict);
}

// ---- Key=value texts ----------------------------------------------------------------------------------------------

TEST(DictionaryText, ParseKeyValues) {
    Tree t;
    // The text holds one irregular case of each kind. The blank before b is dropped, the doubled
    // "=" counts as one, the empty piece between the semicolons makes no item, and c without a
    // separator becomes a key with an empty value.
    const char *text = "a=1; b==2;;c";
    EXPECT_TRUE(Dictionary_ParseKeyValues(t, text, strlen(text), '=', ';'));
    EXPECT_EQ(Show(t), "{a:'1',b:'2',c:''}");
    const char *value = nullptr;
    size_t length = 0;
    Dictionary_GetValueByKey(t, "c", &value, &length);
    EXPECT_EQ(length, 0u);

    Tree values;
    // A NUL as the key/value separator means that the text holds values only, so each piece
    // becomes an item without a key.
    EXPECT_TRUE(Dictionary_ParseKeyValues(values, "x y", 3, '\0', ' '));
    EXPECT_EQ(Show(values, true), "['x','y']");
    // Only the given length is read.
    Tree cut;
    Dictionary_ParseKeyValues(cut, "k=v;rest=1", 3, '=', ';');
    EXPECT_EQ(Show(cut), "{k:'v'}");
}

TEST(DictionaryText, JoinAndFormat) {
    Tree t("{a:'1', n:5, c:'3', flag:false}");
    // Strings are written as pairs and a Boolean as its bare key, even when it is false. The Int64
    // is left out but its place is kept, which explains the two separators in a row. Joining is
    // therefore not a full copy of the data.
    EXPECT_EQ(Dictionary_JoinKeyValues(t, '=', ';'), std::optional<std::string>("a=1;;c=3;flag"));
    EXPECT_EQ(Dictionary_JoinKeyValues(t, '\0', ' '), std::optional<std::string>("a1  c3 flag"));

    Tree keyless;
    Dictionary_AddString(keyless, nullptr, "v1", nullptr);
    Dictionary_AddString(keyless, "k", "v2", nullptr);
    EXPECT_EQ(Dictionary_JoinKeyValues(keyless, '=', ','), std::optional<std::string>("v1,k=v2"));

    std::string joined = *Dictionary_JoinKeyValues(t, '=', ';');
    // The buffer is as long as the text and has no room for the terminator. The call still
    // succeeds, with the last character cut off: 13 bytes hold "a=1;;c=3;fla" and the terminator.
    std::vector<char> exact(joined.size());
    EXPECT_TRUE(Dictionary_FormatKeyValues(t, exact.data(), exact.size(), '=', ';'));
    EXPECT_EQ(std::string(exact.data()), joined.substr(0, joined.size() - 1));
    char untouched = 'u';
    // With a size of 0 there is no room even for a terminator, so the call fails and must not
    // write at all.
    EXPECT_FALSE(Dictionary_FormatKeyValues(t, &untouched, 0, '=', ';'));
    EXPECT_EQ(untouched, 'u');
}

TEST(DictionaryText, JoinRefusesSeparatorsInsideItems) {
    struct Row {
        const char *tree;
        bool ok;
    } rows[] = {
        {"{PROP:'a b'}", false}, // a blank-separated property list
        {"{PROP:'x=y'}", false}, // a value that would read back as a pair
        {"{'A B':'1'}", false},  // a key holding the pair separator
        {"{'A=B':true}", false}, // a Boolean key holding the key/value separator
        {"{PROP:'plain', B:true}", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.tree);
        Tree t(row.tree);
        std::optional<std::string> joined = Dictionary_JoinKeyValues(t, '=', ' ');
        EXPECT_EQ(joined.has_value(), row.ok);
        // The buffer starts with a text so that a refusal can be seen to empty it, rather than to
        // leave what was there.
        char buffer[32] = "old";
        EXPECT_EQ(Dictionary_FormatKeyValues(t, buffer, sizeof buffer, '=', ' '), row.ok);
        if (!row.ok) {
            EXPECT_STREQ(buffer, "");
        }
    }
    // Round trip of an accepted join.
    Tree t("{a:'1', b:'two words'}");
    std::optional<std::string> joined = Dictionary_JoinKeyValues(t, '=', ';');
    ASSERT_TRUE(joined);
    Tree back;
    Dictionary_ParseKeyValues(back, joined->c_str(), joined->size(), '=', ';');
    EXPECT_EQ(Show(back), Show(t));
}

// ---- Printing -----------------------------------------------------------------------------------------------------

struct PrintRecorder {
    std::vector<std::string> lines;
    static void Print(void *user, const char *format, ...) {
        va_list args;
        va_start(args, format);
        std::string line;
        Str_FormatV(format, line, args);
        va_end(args);
        static_cast<PrintRecorder *>(user)->lines.push_back(line);
    }
};

// Checks the text of each line and its order. The attribute "#id" is not among the expected lines.
// An element without a key starts with "=" behind its indentation, and a keyless container shows
// its type alone.
TEST(DictionaryPrint, DumpPrintsEveryItem) {
    Tree t("{'#id':'x', name:'n', l:[1, {k:true}], e:null}");
    PrintRecorder p;
    Dictionary_SetPrintCallback(t, &p, PrintRecorder::Print);
    Dictionary_SetLogParent(t, "cfg");
    EXPECT_TRUE(Dictionary_Dump(t));
    // Lines carry the class name, the start of the id (or the address), the label set on the Dictionary printed,
    // and 4 blanks a level.
    std::vector<std::string> tails;
    // The front part of a line holds an id or an address that changes from run to run, so only its
    // beginning is compared. The part behind the first " - " is compared in full.
    for (const std::string &line : p.lines) {
        EXPECT_EQ(line.rfind("Dictionary.", 0), 0u) << line;
        tails.push_back(line.substr(line.find(" - ") + 3));
    }
    EXPECT_EQ(tails, (std::vector<std::string>{"name=n (String)", "l (List)", "    =1 (Int64)", "     (Dictionary)",
                                               "        k=true (Boolean)", "e=null (Null)"}));
    EXPECT_NE(p.lines[0].find(".cfg - "), std::string::npos) << p.lines[0];
}

// A dump's line holds one item: the value of a secret pair, the item after a secret option of a list and what lies
// below a secret name are masked there, as Dictionary_Redact masks them.
TEST(DictionaryPrint, DumpMasksPairsAndOptionValues) {
    Tree t("{env: {key: 'DB_PASSWORD', value: 'v1'}, args: ['--token', 't0k', '--secret=s2', '--x', 'y'], "
           "token: {a: 'b'}}");
    PrintRecorder p;
    Dictionary_SetPrintCallback(t, &p, PrintRecorder::Print);
    EXPECT_TRUE(Dictionary_Dump(t));
    // Each rule appears in the result. The value beside the key DB_PASSWORD is masked, as are the
    // element behind --token, the part behind "=" in --secret=s2 and the item below token. The y
    // behind --x shows that an ordinary option leaves the next element readable.
    std::string lines;
    for (const std::string &line : p.lines)
        lines += line.substr(line.find(" - ") + 3) + "\n";
    EXPECT_EQ(lines, "env (Dictionary)\n    key=DB_PASSWORD (String)\n    value=*** (String)\nargs (List)\n"
                     "    =--token (String)\n    =*** (String)\n    =--secret=*** (String)\n    =--x (String)\n"
                     "    =y (String)\ntoken (Dictionary)\n    a=*** (String)\n");
}

TEST(DictionaryPrint, PrintSplitsLines) {
    Tree t;
    PrintRecorder p;
    Dictionary_SetPrintCallback(t, &p, PrintRecorder::Print);
    void *user = nullptr;
    DictionaryPrintCallback function = nullptr;
    EXPECT_TRUE(Dictionary_GetPrintCallback(t, &user, &function));
    EXPECT_EQ(user, &p);
    // One call gives two callbacks, one for each line, and both carry the same four blanks for
    // level 1. The pair \r\n counts as a single break, and the argument is filled in on the second
    // line.
    Dictionary_PrintIndented(t, 1, "one\r\ntwo %d", 2);
    ASSERT_EQ(p.lines.size(), 2u);
    EXPECT_NE(p.lines[0].find(" -     one"), std::string::npos);
    EXPECT_NE(p.lines[1].find(" -     two 2"), std::string::npos);
}

// ---- Operations table ---------------------------------------------------------------------------------------------

TEST(DictionaryApi, SlotOrder) {
    const DictionaryApiTable *api = Dictionary_GetApiTable();
    // The table is read as a plain row of pointers, the way a separately built plug-in relies on
    // it. Comparing by position catches a slot that was swapped or inserted, which code using the
    // member names would not notice. New operations have to leave the earlier positions unchanged.
    const void *const *slots = reinterpret_cast<const void *const *>(api);
    const void *expected[] = {
        (void *)Dictionary_GetParent,
        (void *)Dictionary_AddItem,
        (void *)Dictionary_AddNull,
        (void *)Dictionary_AddString,
        (void *)Dictionary_AddInt64,
        (void *)Dictionary_AddFloat64,
        (void *)Dictionary_AddBoolean,
        (void *)Dictionary_AddList,
        (void *)Dictionary_AddDictionary,
        (void *)Dictionary_InsertItem,
        (void *)Dictionary_RemoveItem,
        (void *)Dictionary_ParseKeyValues,
        (void *)Dictionary_FormatKeyValues,
        (void *)Dictionary_HasKey,
        (void *)Dictionary_EnsureIndex,
        (void *)Dictionary_EnsureListByIndex,
        (void *)Dictionary_EnsureDictionaryByIndex,
        (void *)Dictionary_EnsureKey,
        (void *)Dictionary_EnsureListByKey,
        (void *)Dictionary_EnsureDictionaryByKey,
        (void *)Dictionary_GetTypeByKey,
        (void *)Dictionary_SetStringByKey,
        (void *)Dictionary_CopyStringByKey,
        (void *)Dictionary_SetStringFormatByKeyV,
        (void *)Dictionary_GetStringByKey,
        (void *)Dictionary_GetValueByKey,
        (void *)Dictionary_SetInt64ByKey,
        (void *)Dictionary_GetInt32ByKey,
        (void *)Dictionary_GetInt64ByKey,
        (void *)Dictionary_SetFloat64ByKey,
        (void *)Dictionary_GetFloat64ByKey,
        (void *)Dictionary_SetBooleanByKey,
        (void *)Dictionary_GetBooleanByKey,
        (void *)Dictionary_GetListByIndex,
        (void *)Dictionary_GetDictionaryByIndex,
        (void *)Dictionary_GetListByKey,
        (void *)Dictionary_GetDictionaryByKey,
        (void *)Dictionary_RemoveKey,
        (void *)Dictionary_GetItemPath,
        (void *)Dictionary_IsItemContainer,
        (void *)Dictionary_IsItemNull,
        (void *)Dictionary_GetItemIndex,
        (void *)Dictionary_SetItemType,
        (void *)Dictionary_GetItemType,
        (void *)Dictionary_IsItemType,
        (void *)Dictionary_SetItemKey,
        (void *)Dictionary_SetItemKeyN,
        (void *)Dictionary_CopyItemKey,
        (void *)Dictionary_GetItemKey,
        (void *)Dictionary_SetItemString,
        (void *)Dictionary_SetItemStringFormatV,
        (void *)Dictionary_CopyItemString,
        (void *)Dictionary_GetItemString,
        (void *)Dictionary_SetItemValue,
        (void *)Dictionary_GetItemValue,
        (void *)Dictionary_SetItemFloat64,
        (void *)Dictionary_GetItemFloat64,
        (void *)Dictionary_SetItemInt64,
        (void *)Dictionary_GetItemInt32,
        (void *)Dictionary_GetItemInt64,
        (void *)Dictionary_SetItemBoolean,
        (void *)Dictionary_GetItemBoolean,
        (void *)Dictionary_SetItemNull,
        (void *)Dictionary_GetItemChild,
        (void *)Dictionary_FindItemByPath,
        (void *)Dictionary_FindItemByKey,
        (void *)Dictionary_FindItemByValue,
        (void *)Dictionary_GetItemByIndex,
        (void *)Dictionary_GetNextItem,
        (void *)Dictionary_GetPreviousItem,
        (void *)Dictionary_GetFirstItem,
        (void *)Dictionary_GetLastItem,
        (void *)Dictionary_GetCount,
        (void *)Dictionary_Print,
        (void *)Dictionary_PrintIndented,
        (void *)Dictionary_SetPrintCallback,
        (void *)Dictionary_GetPrintCallback,
        (void *)Dictionary_Sync,
        (void *)Dictionary_SyncItems,
        (void *)Dictionary_SyncRemoveMissing,
        (void *)Dictionary_Merge,
        (void *)Dictionary_MergeFrom,
        (void *)Dictionary_Unwrap,
        (void *)Dictionary_Clear,
        (void *)Dictionary_Dump,
        (void *)Dictionary_SetCaseSensitive,
        (void *)Dictionary_GetCaseSensitive,
        (void *)Dictionary_SetAllowDuplicates,
        (void *)Dictionary_GetAllowDuplicates,
        (void *)Dictionary_SetRemoveCallback,
        (void *)Dictionary_GetRemoveCallback,
        (void *)Dictionary_SetAddCallback,
        (void *)Dictionary_GetAddCallback,
        (void *)Dictionary_SetChangeCallback,
        (void *)Dictionary_GetChangeCallback,
        (void *)Dictionary_MergeItem,
        (void *)Dictionary_SetStringFormatByKey,
        (void *)Dictionary_SetItemStringFormat,
        (void *)Dictionary_SetStringByPath,
        (void *)Dictionary_CopyStringByPath,
        (void *)Dictionary_GetValueByPath,
        (void *)Dictionary_SetInt64ByPath,
        (void *)Dictionary_GetInt32ByPath,
        (void *)Dictionary_GetInt64ByPath,
        (void *)Dictionary_SetFloat64ByPath,
        (void *)Dictionary_GetFloat64ByPath,
        (void *)Dictionary_SetBooleanByPath,
        (void *)Dictionary_GetBooleanByPath,
        (void *)Dictionary_UnwrapContainer,
        (void *)Dictionary_SetItemAttribute,
        (void *)Dictionary_IsItemAttribute,
        (void *)Dictionary_SetAttributeMode,
        (void *)Dictionary_GetAttributeMode,
        (void *)Dictionary_AddRef,
        (void *)Dictionary_Release,
        (void *)Dictionary_EnsurePath,
        (void *)Dictionary_HasPath,
        (void *)Dictionary_GetStringByPath,
        (void *)Dictionary_HasValue,
        (void *)Dictionary_RemoveValue,
        (void *)Dictionary_GetChildByPath,
    };
    // Keeps this list and the table's declared length in step, so an operation added to one of
    // them alone does not compile.
    static_assert(sizeof expected / sizeof expected[0] == kDictionaryApiSlotCount);
    for (size_t slot = 0; slot < kDictionaryApiSlotCount; slot++)
        EXPECT_EQ(slots[slot], expected[slot]) << "slot " << slot;
    // The 121 operations take slots 0 to 120, and the two slots behind them must stay null.
    EXPECT_EQ(slots[121], nullptr);
    EXPECT_EQ(slots[122], nullptr);
}

// Fetches the table pointer from its fixed distance inside the Dictionary, as a caller would that
// knows the layout but not the type. The bytes are copied with memcpy, so no pointer of another
// type is used to read them.
const DictionaryApiTable *TableAt56(Dictionary *dict) {
    const DictionaryApiTable *table = nullptr;
    memcpy(&table, reinterpret_cast<const char *>(dict) + kDictionaryApiTableOffset, sizeof table);
    return table;
}

TEST(DictionaryApi, PluginUse) {
    Dictionary *dict = Dictionary_Create();
    const DictionaryApiTable *api = TableAt56(dict);
    ASSERT_EQ(api, Dictionary_GetApiTable());

    Dictionary *child = nullptr;
    DictionaryItem *item = nullptr;
    EXPECT_TRUE(api->AddDictionary(dict, "c", &child, &item));
    Dictionary *viaSlot = nullptr;
    EXPECT_TRUE(api->GetItemChild(dict, item, &viaSlot));
    // Children carry the same table at the same place, so a plug-in can go on with a child exactly
    // as with the root.
    EXPECT_EQ(TableAt56(viaSlot), api);
    EXPECT_TRUE(api->SetStringFormatByKey(child, "k", "%s/%lli", "a", (long long)5));
    EXPECT_TRUE(api->AddString(dict, "s", "text", &item));
    // Through the table, too, setting null on a String succeeds and leaves the type a String.
    EXPECT_TRUE(api->SetItemNull(dict, item));
    EXPECT_EQ(api->GetItemType(dict, item), (uint32_t)DictionaryType_String);
    const char *text = nullptr;
    EXPECT_TRUE(api->GetStringByPath(dict, "c.k", &text));
    EXPECT_STREQ(text, "a/5");

    EXPECT_EQ(api->AddRef(dict), dict);
    // The extra reference is given back through a second variable, because Release clears the one
    // it is handed. After that dict still holds the last reference.
    Dictionary *second = dict;
    EXPECT_EQ(api->Release(&second), 1);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(api->Release(&dict), 0);
    EXPECT_EQ(dict, nullptr);
}

// ---- Large dictionaries: the index must answer exactly as the list walk does ----------------------------------------

// The reference answer: the first item from `start` whose key equals the searched one.
DictionaryItem *WalkFind(Dictionary *dict, const std::string &key, DictionaryItem *start, bool caseSensitive) {
    DictionaryItem *item = start;
    if (item == nullptr && !Dictionary_GetFirstItem(dict, &item))
        return nullptr;
    for (; item != nullptr;) {
        const char *k = nullptr;
        if (Dictionary_GetItemKey(dict, item, &k)) {
            bool equal = caseSensitive ? key == k : strcasecmp(key.c_str(), k) == 0;
            if (equal)
                return item;
        }
        if (!Dictionary_GetNextItem(dict, item, &item))
            return nullptr;
    }
    return nullptr;
}

TEST(DictionaryIndex, AgreesWithListWalk) {
    // Few distinct keys make long runs of repeated keys; many make the table grow and shift entries on removal. Keys
    // of 2 to 23 bytes reach every way a key's last bytes are compared and hashed.
    for (auto [caseSensitive, variety] : {std::pair{true, 12u}, {false, 12u}, {true, 400u}, {false, 400u}}) {
        SCOPED_TRACE(caseSensitive ? "case-sensitive" : "ignoring case");
        SCOPED_TRACE(variety);
        Tree t;
        Dictionary_SetCaseSensitive(t, caseSensitive);
        // The fixed seed makes each run take the same steps, so a failure at a given step can be
        // repeated.
        std::mt19937 random(1234);
        // The variety is copied into a capture of its own because C++17 does not let a lambda
        // capture a structured binding directly. Ten beginnings times 12 endings give 120
        // different keys, and with 400 endings there are 4000.
        auto keyName = [&, variety = variety] {
            static const char *const names[] = {"alpha",
                                                "Alpha",
                                                "beta",
                                                "BETA",
                                                "gamma",
                                                "k1",
                                                "k2",
                                                "k3",
                                                "files/content/chunk-",
                                                "FILES/Content/Chunk-"};
            return std::string(names[random() % 10]) + std::to_string(random() % variety);
        };
        // Each step makes one random change, or none, and then one random look-up. Out of seven
        // draws three add an item and one removes one, so the Dictionary grows past the size at
        // which look-ups change from the list to the index, while removals keep hitting a filled
        // index.
        for (int step = 0; step < 3000; step++) {
            uint32_t count = Dictionary_GetCount(t);
            DictionaryItem *some = nullptr;
            if (count > 0)
                Dictionary_GetItemByIndex(t, (int32_t)(random() % count), nullptr, &some);
            switch (random() % 7) {
            case 0:
            case 1:
                Dictionary_AddItem(t, keyName().c_str(), nullptr);
                break;
            case 2:
                Dictionary_InsertItem(t, random() % 3 == 0 ? nullptr : some, keyName().c_str(), nullptr);
                break;
            case 3:
                // One renaming in five takes the key away altogether, which must remove the item
                // from the index and not just move it. The key's temporary string lives until the
                // call has returned.
                if (some != nullptr)
                    Dictionary_SetItemKey(t, some, random() % 5 == 0 ? nullptr : keyName().c_str());
                break;
            case 4:
                // Removal clears the variable, so the start item chosen below becomes null instead
                // of pointing to an item that is gone. The lower limit of 30 keeps the Dictionary
                // from being emptied.
                if (some != nullptr && count > 30)
                    Dictionary_RemoveItem(t, &some);
                break;
            case 5:
                if (step % 500 == 0)
                    Dictionary_SetCaseSensitive(t, caseSensitive);
                break;
            default:
                break;
            }
            std::string key = keyName();
            DictionaryItem *start = random() % 2 == 0 ? nullptr : some;
            DictionaryItem *found = nullptr;
            Dictionary_FindItemByKey(t, key.c_str(), start, &found);
            ASSERT_EQ(found, WalkFind(t, key, start, caseSensitive)) << "step " << step << " key " << key;
            if (found != nullptr) {
                // The position of the found item is turned back into an item, so positions are
                // checked against the list at the same moment as the keys.
                int32_t index = -1;
                ASSERT_TRUE(Dictionary_GetItemIndex(t, found, &index));
                DictionaryItem *again = nullptr;
                ASSERT_TRUE(Dictionary_GetItemByIndex(t, index, nullptr, &again));
                ASSERT_EQ(again, found);
            }
        }
        // Makes sure that the run really reached a size worth testing. A Dictionary that stayed
        // small would have compared one list walk with another.
        EXPECT_GT(Dictionary_GetCount(t), 100u);
    }
}

TEST(DictionaryIndex, RenamedKeysAreFoundAsTheyNowRead) {
    // A scan below the index size skips items by a summary of their keys, which every change of key must renew: a
    // key given with a NUL reads up to it, a key may be taken from the item's own text, and a removed key is gone.
    for (uint32_t count : {6u, 40u}) {
        for (bool caseSensitive : {true, false}) {
            SCOPED_TRACE(std::to_string(count) + (caseSensitive ? " case-sensitive" : " ignoring case"));
            Tree t;
            Dictionary_SetCaseSensitive(t, caseSensitive);
            std::vector<DictionaryItem *> items(count);
            for (uint32_t i = 0; i < count; i++)
                Dictionary_AddString(t, ("files/content/chunk-" + std::to_string(i)).c_str(), "v", &items[i]);
            // The length covers all 12 bytes, namely 7 letters, the NUL and 4 more letters, so the
            // bytes behind the NUL do reach the call. The key is then found as "renamed", and
            // "renamedtail" finds nothing.
            const std::string held("renamed\0tail", 12);
            Dictionary_SetItemKeyN(t, items[1], held.data(), held.size());
            const char *own = nullptr;
            Dictionary_GetItemKey(t, items[2], &own);
            // The new key is the old one without its first letter, read from the very memory that
            // is being rewritten. It has to come out as "iles/content/chunk-2".
            Dictionary_SetItemKey(t, items[2], own + 1);
            Dictionary_SetItemKey(t, items[3], nullptr);
            // The cases ask for the new names, for the old names of changed items, which must be
            // gone, and for an untouched neighbour. The two in other letter case are found only
            // when the Dictionary ignores case.
            const std::pair<const char *, DictionaryItem *> cases[] = {
                {"renamed", items[1]},
                {"renamed\0tail", items[1]},
                {"renamedtail", nullptr},
                {"files/content/chunk-1", nullptr},
                {"iles/content/chunk-2", items[2]},
                {"files/content/chunk-3", nullptr},
                {"files/content/chunk-4", items[4]},
                {"FILES/Content/Chunk-5", caseSensitive ? nullptr : items[5]},
                {"RENAMED", caseSensitive ? nullptr : items[1]},
            };
            for (auto [key, expected] : cases) {
                DictionaryItem *found = nullptr;
                Dictionary_FindItemByKey(t, key, nullptr, &found);
                EXPECT_EQ(found, expected) << key;
            }
        }
    }
}

TEST(DictionaryIndex, LargeDictionaryPathsAndSelectors) {
    Tree t;
    // The value equals the position, so a number read back tells at once which item a selector
    // picked.
    for (int i = 0; i < 2000; i++)
        Dictionary_SetInt64ByKey(t, ("key" + std::to_string(i)).c_str(), i);
    Dictionary *dotted = nullptr;
    Dictionary_AddDictionary(t, "a.b", &dotted, nullptr);
    Dictionary_SetStringByKey(dotted, "c", "deep");
    // A by-key setter finds "[5]" as the sixth item; only an added item carries it as a literal key.
    DictionaryItem *literal = nullptr;
    Dictionary_AddString(t, "[5]", "literal", &literal);

    int64_t value = -1;
    EXPECT_TRUE(Dictionary_GetInt64ByKey(t, "key1999", &value));
    EXPECT_EQ(value, 1999);
    EXPECT_TRUE(Dictionary_GetInt64ByPath(t, "key1234", &value));
    EXPECT_EQ(value, 1234);
    const char *text = nullptr;
    EXPECT_TRUE(Dictionary_GetStringByPath(t, "a.b.c", &text));
    EXPECT_STREQ(text, "deep");
    EXPECT_TRUE(Dictionary_GetInt64ByPath(t, "[5]", &value));
    EXPECT_EQ(value, 5);
    DictionaryItem *item = nullptr;
    EXPECT_TRUE(Dictionary_FindItemByKey(t, "[5]", nullptr, &item));
    EXPECT_EQ(item, At(t, "key5"));
    // From key1999 the sixth position would lie beyond the end of the list. The search then falls
    // back to the literal key and finds the item that is really named "[5]".
    EXPECT_TRUE(Dictionary_FindItemByKey(t, "[5]", At(t, "key1999"), &item));
    EXPECT_EQ(item, literal);

    // Removing from the middle keeps positions and look-ups right.
    Dictionary_RemoveKey(t, "key10");
    EXPECT_FALSE(Dictionary_HasKey(t, "key10"));
    EXPECT_TRUE(Dictionary_GetInt64ByPath(t, "[10]", &value));
    EXPECT_EQ(value, 11);
    char path[32];
    Dictionary_GetItemPath(t, At(t, "key11"), nullptr, path, sizeof path);
    EXPECT_STREQ(path, "key11");

    // The two key ranges overlap by half: k0 to k499 and k250 to k749 make 750 different keys. The
    // key k300 comes from i = 50 in the source, so overwriting gives -50. The sync afterwards
    // drops the 250 keys that the source lacks.
    Tree big, source;
    for (int i = 0; i < 500; i++) {
        Dictionary_SetInt64ByKey(big, ("k" + std::to_string(i)).c_str(), i);
        Dictionary_SetInt64ByKey(source, ("k" + std::to_string(i + 250)).c_str(), -i);
    }
    Dictionary_Merge(big, source, DictionaryMerge_Overwrite);
    EXPECT_EQ(Dictionary_GetCount(big), 750u);
    EXPECT_TRUE(Dictionary_GetInt64ByKey(big, "k300", &value));
    EXPECT_EQ(value, -50);
    Dictionary_Sync(big, source, nullptr, nullptr);
    EXPECT_EQ(Dictionary_GetCount(big), 500u);
    EXPECT_FALSE(Dictionary_HasKey(big, "k0"));
}

// ---- Storage: texts in the item or apart, the tree's pool -----------------------------------------------------------

// Lengths around the limits of what an item holds itself (keys to 63 bytes, values to 127) and of the pool's blocks.
std::string Text(size_t length, char fill) {
    std::string text;
    for (size_t i = 0; i < length; i++)
        text.push_back(static_cast<char>(fill + i % 7));
    return text;
}

TEST(DictionaryStorage, TextsMoveBetweenTheItemAndBlocksOfTheirOwn) {
    // The lengths jump back and forth across the limits, 127 to 128 for values and 63 to 64 for
    // keys, and include 0. Each move from the item to a block and back again happens at least
    // once.
    const size_t kValueLengths[] = {3, 7, 8, 40, 127, 128, 300, 5, 0, 126, 1, 2000, 2};
    const size_t kKeyLengths[] = {2, 7, 8, 63, 64, 255, 256, 1, 0, 40};
    for (bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "with callbacks" : "without callbacks");
        Tree t("{list:[]}");
        Recorder recorder;
        if (watched)
            recorder.Watch(t);
        DictionaryItem *item = nullptr;
        ASSERT_TRUE(Dictionary_AddTypedValue(t, "v", DictionaryType_String, "abc", 3, &item));
        std::string previous = "abc";
        for (size_t length : kValueLengths) {
            std::string text = Text(length, 'a');
            recorder.events.clear();
            Dictionary_SetItemValue(t, item, text.data(), text.size());
            const char *value = nullptr;
            size_t got = 0;
            EXPECT_TRUE(Dictionary_GetItemValue(t, item, &value, &got));
            EXPECT_EQ(std::string(value, got), text);
            // The terminator must be there at each length, since callers may read the value as a C
            // string.
            EXPECT_EQ(value[got], '\0');
            // No event is due when the text stays the same, as with the first "abc", nor when it
            // becomes empty. These rounds are left out of the comparison.
            if (watched && !text.empty() && text != previous) {
                EXPECT_EQ(recorder.Lines(), Lines({"change v " + previous}));
            }
            // After an empty text the next change reports no old value, which the Recorder writes
            // as a dash.
            previous = text.empty() ? "-" : text;
        }
        std::string previousKey = "v";
        for (size_t length : kKeyLengths) {
            std::string key = Text(length, 'k');
            recorder.events.clear();
            Dictionary_SetItemKey(t, item, key.c_str());
            const char *got = nullptr;
            EXPECT_TRUE(Dictionary_GetItemKey(t, item, &got));
            EXPECT_EQ(std::string(got), key);
            DictionaryItem *found = nullptr;
            EXPECT_TRUE(Dictionary_FindItemByKey(t, key.c_str(), nullptr, &found));
            EXPECT_EQ(found, item);
            // Every key in the list differs from the one before it, so each renaming tells exactly
            // one add, with the former key as the old text.
            if (watched) {
                EXPECT_EQ(recorder.Lines(), Lines({"add " + key + " " + previousKey}));
            }
            previousKey = key;
        }
        Dictionary_SetItemKey(t, item, nullptr);
        const char *key = nullptr;
        EXPECT_FALSE(Dictionary_GetItemKey(t, item, &key));
        // The value kept through all of it.
        const char *value = nullptr;
        EXPECT_TRUE(Dictionary_GetItemString(t, item, &value));
        // The last length was 2. The ten renamings in between, some of which move the key to a
        // block and back, must not have touched the value.
        EXPECT_EQ(std::string(value), "ab");
    }
}

TEST(DictionaryStorage, TextsMayComeFromTheItemItself) {
    for (bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "with callbacks" : "without callbacks");
        Tree t;
        Recorder recorder;
        if (watched)
            recorder.Watch(t);
        // The three lengths put the text inside the item, then the key in a block while the value
        // still fits, then both in blocks.
        for (size_t length : {6u, 100u, 600u}) {
            std::string text = Text(length, 'a');
            DictionaryItem *item = nullptr;
            Dictionary_AddStringN(t, text.c_str(), text.data(), text.size(), &item);
            const char *value = nullptr;
            Dictionary_GetItemString(t, item, &value);
            // The source of the copy is part of the text being replaced. The bytes must be brought
            // over before the old place is overwritten or given back. For "abcdef" the value
            // becomes "cdef".
            Dictionary_SetItemValue(t, item, value + 2, length - 2);
            Dictionary_GetItemString(t, item, &value);
            EXPECT_EQ(std::string(value), text.substr(2));
            const char *key = nullptr;
            Dictionary_GetItemKey(t, item, &key);
            // The key is shortened from its own second character. For "abcdef" and length 3 it
            // becomes "bcd", and the value read earlier has to be fetched again, since its place
            // may have changed.
            Dictionary_SetItemKeyN(t, item, key + 1, length - 3);
            Dictionary_GetItemKey(t, item, &key);
            EXPECT_EQ(std::string(key), text.substr(1, length - 3));
            Dictionary_GetItemString(t, item, &value);
            Dictionary_SetItemValue(t, item, value, 1);
            Dictionary_GetItemString(t, item, &value);
            EXPECT_STREQ(value, "c");
        }
    }
}

TEST(DictionaryStorage, ItemsMadeWithoutASlotTakeOneWhenNeeded) {
    // List elements are made without a key slot and keyed Nulls and Booleans without a value slot; a key or a type
    // with a text given later must find room, with the item's other text kept, whether the item is linked or still
    // waits in its container, and look-ups must find it after (with and without an index).
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "waiting in the container" : "linked");
        Tree t;
        DictionaryItem *container = nullptr;
        ASSERT_TRUE(Dictionary_AddTypedValue(t, "c", DictionaryType_Dictionary, nullptr, 0, &container));
        // In the waiting case the container's child must not be made yet, so the items are named
        // through the root. Asking for the child, as the other case does, links the items into it
        // straight away.
        Dictionary *owner = held ? t.dict : ChildAt(t, "c");
        auto add = [&](const char *key, uint32_t type, const char *text) {
            DictionaryItem *item = nullptr;
            const size_t length = text != nullptr ? strlen(text) : 0;
            EXPECT_TRUE(Dictionary_AddTypedValueToItem(owner, container, key, type, text, length, &item));
            return item;
        };
        DictionaryItem *element = add(nullptr, DictionaryType_String, "element");
        DictionaryItem *keylessNull = add(nullptr, DictionaryType_Null, nullptr);
        DictionaryItem *null = add("n", DictionaryType_Null, nullptr);
        DictionaryItem *boolean = add("b", DictionaryType_Boolean, "true");
        DictionaryItem *keylessBoolean = add(nullptr, DictionaryType_Boolean, "false");

        // The key read from the item's own value.
        const char *value = nullptr;
        ASSERT_TRUE(Dictionary_GetItemString(owner, element, &value));
        // The key and the value of the same item are in play at once: making room for a key may
        // move the value while it is still being read.
        ASSERT_TRUE(Dictionary_SetItemKey(owner, element, value));
        const std::string longKey = Text(100, 'k');
        ASSERT_TRUE(Dictionary_SetItemKey(owner, keylessNull, longKey.c_str()));
        // The Null was made without room for a value. Its new type needs a text, here one that is
        // too long to be held in a small slot.
        ASSERT_TRUE(Dictionary_SetItemType(owner, null, DictionaryType_String));
        ASSERT_TRUE(Dictionary_SetItemString(owner, null, "now a text longer than any slot of the item"));
        // The Boolean becomes a container and at once receives an item of its own, so the value
        // slot now has to serve for the child.
        ASSERT_TRUE(Dictionary_SetItemType(owner, boolean, DictionaryType_Dictionary));
        ASSERT_TRUE(Dictionary_AddTypedValueToItem(owner, boolean, "inner", DictionaryType_String, "x", 1, nullptr));
        ASSERT_TRUE(Dictionary_SetItemKey(owner, keylessBoolean, "e"));
        ASSERT_TRUE(Dictionary_SetItemType(owner, keylessBoolean, DictionaryType_Int64));
        ASSERT_TRUE(Dictionary_SetItemInt64(owner, keylessBoolean, 42));
        // A second key on an item whose slots have moved already.
        ASSERT_TRUE(Dictionary_SetItemKey(owner, keylessNull, "second"));

        Dictionary *child = ChildAt(t, "c");
        ASSERT_NE(child, nullptr);
        const std::string shown = "{element:'element',second:null,n:'now a text longer than any slot of the item',"
                                  "b:{inner:'x'},e:42}";
        EXPECT_EQ(Show(child), shown);
        // The look-ups run twice with 30 items added in between, first over 5 items and then over
        // 35. Both ways of searching must know the keys that were given late.
        for (int filler = 0; filler < 2; filler++) {
            for (auto [key, item] : {std::pair{"element", element},
                                     {"second", keylessNull},
                                     {"n", null},
                                     {"b", boolean},
                                     {"e", keylessBoolean}}) {
                DictionaryItem *found = nullptr;
                EXPECT_TRUE(Dictionary_FindItemByKey(child, key, nullptr, &found)) << key;
                EXPECT_EQ(found, item) << key;
            }
            // Enough items for the look-ups above to go through the index the second time.
            for (int i = 0; i < 30; i++)
                Dictionary_AddTypedValue(child, nullptr, DictionaryType_Int64, "7", 1, nullptr);
        }
        DictionaryItem *found = nullptr;
        ASSERT_TRUE(Dictionary_FindItemByKey(child, "element", nullptr, &found));
        EXPECT_EQ(found, element);
        EXPECT_TRUE(Dictionary_RemoveItem(child, &found));
        EXPECT_TRUE(Dictionary_RemoveKey(child, "e"));
        EXPECT_TRUE(Dictionary_RemoveKey(child, "b"));
        int64_t number = 0;
        EXPECT_FALSE(Dictionary_GetInt64ByKey(child, "e", &number));
        // The 5 items and two rounds of 30 make 65, less the 3 that were removed.
        EXPECT_EQ(Dictionary_GetCount(child), 62u);
    }
}

TEST(DictionaryStorage, ContainerKeepsItsChildUnderAText) {
    // A container's child and a text set on it share the value slot, so each text change, the text taken from the
    // container's own value, and the way back to no text, must leave the child in place.
    Tree t("{l:[1,2]}");
    DictionaryItem *l = At(t, "l");
    Dictionary *child = ChildAt(t, "l");
    ASSERT_NE(child, nullptr);
    // The text grows, shrinks, disappears and comes back, so the child's place is rearranged in
    // both directions.
    for (size_t length : {5u, 300u, 2u, 0u, 40u}) {
        SCOPED_TRACE(length);
        std::string text = Text(length, 'a');
        EXPECT_TRUE(Dictionary_SetItemValue(t, l, text.data(), text.size()));
        const char *value = nullptr;
        size_t got = 0;
        // A container without a text of its own has no value, and the getter fails. With length 0
        // the setting therefore counts as taking the text away.
        EXPECT_EQ(Dictionary_GetItemValue(t, l, &value, &got), length > 0);
        EXPECT_EQ(value != nullptr ? std::string(value, got) : std::string(), text);
        Dictionary *again = nullptr;
        EXPECT_TRUE(Dictionary_GetItemChild(t, l, &again));
        EXPECT_EQ(again, child);
    }
    const char *value = nullptr;
    size_t got = 0;
    Dictionary_GetItemValue(t, l, &value, &got);
    // The source lies inside the value that is being replaced, from its fourth character on, while
    // the same slot also has to keep hold of the child.
    Dictionary_SetItemValue(t, l, value + 3, got - 3);
    Dictionary_GetItemValue(t, l, &value, &got);
    EXPECT_EQ(std::string(value, got), Text(40, 'a').substr(3));
    EXPECT_EQ(Show(t), "{l:[1,2]}");

    // Leaving the container type gives back the text and the child; a container made again starts empty.
    Dictionary_SetItemType(t, l, DictionaryType_String);
    Dictionary_GetItemValue(t, l, &value, &got);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(Dictionary_GetItemChild(t, l, &child));
    Dictionary_SetItemType(t, l, DictionaryType_Dictionary);
    EXPECT_EQ(Show(t), "{l:{}}");
}

TEST(DictionaryStorage, ChildMadeLaterTakesTheModesOfItsMaking) {
    // A container's child is made on first use, with the modes its parent had when the item became a container.
    Tree t;
    Dictionary_SetCaseSensitive(t, false);
    Dictionary_SetAllowDuplicates(t, false);
    DictionaryItem *item = nullptr;
    ASSERT_TRUE(Dictionary_AddTypedValue(t, "d", DictionaryType_Dictionary, nullptr, 0, &item));
    // The root's modes are turned back before the child exists. A child that read its parent's
    // present modes would come out with both set to true, so the two checks for false show that
    // the modes were noted with the item.
    Dictionary_SetCaseSensitive(t, true);
    Dictionary_SetAllowDuplicates(t, true);
    Dictionary *child = nullptr;
    ASSERT_TRUE(Dictionary_GetItemChild(t, item, &child));
    EXPECT_FALSE(Dictionary_GetCaseSensitive(child));
    EXPECT_FALSE(Dictionary_GetAllowDuplicates(child));
    Dictionary *parent = nullptr;
    DictionaryItem *parentItem = nullptr;
    EXPECT_TRUE(Dictionary_GetParent(child, &parent, &parentItem));
    EXPECT_EQ(parent, t.dict);
    EXPECT_EQ(parentItem, item);
}

// Fills a container item the way the JSON reader does, without asking for its child: {a:1, #at:'x', l:[true,'s'],
// e:{}}; the out items are the List and the empty Dictionary.
void FillHeld(Dictionary *dict, DictionaryItem *container, DictionaryItem **list, DictionaryItem **empty) {
    ASSERT_TRUE(Dictionary_AddTypedValueToItem(dict, container, "a", DictionaryType_Float64, "1", 1, nullptr));
    ASSERT_TRUE(Dictionary_AddTypedValueToItem(dict, container, "#at", DictionaryType_String, "x", 1, nullptr));
    ASSERT_TRUE(Dictionary_AddTypedValueToItem(dict, container, "l", DictionaryType_List, nullptr, 0, list));
    ASSERT_TRUE(Dictionary_AddTypedValueToItem(dict, *list, nullptr, DictionaryType_Boolean, "true", 4, nullptr));
    ASSERT_TRUE(Dictionary_AddTypedValueToItem(dict, *list, nullptr, DictionaryType_String, "s", 1, nullptr));
    ASSERT_TRUE(Dictionary_AddTypedValueToItem(dict, container, "e", DictionaryType_Dictionary, nullptr, 0, empty));
}

TEST(DictionaryStorage, ItemsAddedToAContainerItemComeOverToItsChild) {
    Tree t("{before:1}");
    DictionaryItem *d = nullptr, *list = nullptr, *empty = nullptr;
    ASSERT_TRUE(Dictionary_AddTypedValue(t, "d", DictionaryType_Dictionary, nullptr, 0, &d));
    FillHeld(t, d, &list, &empty);
    // Items can be added only to a container, and "before" is a number, so the call fails and the
    // tree stays as it was.
    EXPECT_FALSE(Dictionary_AddTypedValueToItem(t, At(t, "before"), "x", DictionaryType_Null, nullptr, 0, nullptr));
    // Showing the tree asks each container for its child, which is the moment when the waiting
    // items are linked in. The checks below then look at the finished children.
    EXPECT_EQ(Show(t), "{before:1,d:{a:1,#at:'x',l:[true,'s'],e:{}}}");

    Dictionary *child = ChildAt(t, "d");
    Dictionary *inner = ChildAt(t, "d.l");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(Dictionary_GetCount(child), 4u);
    EXPECT_EQ(Dictionary_GetCount(inner), 2u);
    Dictionary *parent = nullptr;
    DictionaryItem *parentItem = nullptr;
    EXPECT_TRUE(Dictionary_GetParent(inner, &parent, &parentItem));
    EXPECT_EQ(parent, child);
    // The pointers handed out while the items were waiting still name the same items after they
    // have come over into the child.
    EXPECT_EQ(parentItem, list);
    int32_t index = -1;
    EXPECT_TRUE(Dictionary_GetItemIndex(child, empty, &index));
    EXPECT_EQ(index, 3);
    DictionaryItem *last = nullptr;
    ASSERT_TRUE(Dictionary_GetItemByIndex(inner, -1, nullptr, &last));
    EXPECT_TRUE(Dictionary_RemoveItem(inner, &last));

    // Once the child is made, items go straight into it.
    ASSERT_TRUE(Dictionary_AddTypedValueToItem(t, d, "z", DictionaryType_Null, nullptr, 0, nullptr));
    EXPECT_EQ(Show(t), "{before:1,d:{a:1,#at:'x',l:[true],e:{},z:null}}");
}

TEST(DictionaryStorage, ContainerItemWithWaitingItemsChangesAndGoes) {
    Tree t;
    DictionaryItem *d = nullptr, *list = nullptr, *empty = nullptr;
    ASSERT_TRUE(Dictionary_AddTypedValue(t, "d", DictionaryType_Dictionary, nullptr, 0, &d));
    FillHeld(t, d, &list, &empty);
    // A text on the container and its removal leave the waiting items in place.
    ASSERT_TRUE(Dictionary_SetItemValue(t, d, "text", 4));
    ASSERT_TRUE(Dictionary_AddTypedValueToItem(t, d, "b", DictionaryType_String, "y", 1, nullptr));
    const char *value = nullptr;
    size_t length = 0;
    ASSERT_TRUE(Dictionary_GetItemValue(t, d, &value, &length));
    EXPECT_EQ(std::string(value, length), "text");
    ASSERT_TRUE(Dictionary_SetItemValue(t, d, nullptr, 0));
    EXPECT_EQ(Show(t), "{d:{a:1,#at:'x',l:[true,'s'],e:{},b:'y'}}");

    // Another type, or removal, gives the waiting items back (AddressSanitizer reports any later use).
    DictionaryItem *other = nullptr;
    ASSERT_TRUE(Dictionary_AddTypedValue(t, "o", DictionaryType_List, nullptr, 0, &other));
    FillHeld(t, other, &list, &empty);
    // Even a change from one container type to the other drops the waiting items, so "o" comes out
    // empty. The pointers in list and empty are dead from here on.
    Dictionary_SetItemType(t, other, DictionaryType_Dictionary);
    EXPECT_EQ(Show(t), "{d:{a:1,#at:'x',l:[true,'s'],e:{},b:'y'},o:{}}");
    DictionaryItem *third = nullptr;
    ASSERT_TRUE(Dictionary_AddTypedValue(t, "r", DictionaryType_List, nullptr, 0, &third));
    FillHeld(t, third, &list, &empty);
    // This container is removed before its child was ever made, so the removal itself has to give
    // back the waiting items, nested ones included.
    ASSERT_TRUE(Dictionary_RemoveItem(t, &third));
    EXPECT_EQ(Show(t), "{d:{a:1,#at:'x',l:[true,'s'],e:{},b:'y'},o:{}}");
}

TEST(DictionaryStorage, ContainerItemOfAListenedOrStrictTreeAddsToItsChild) {
    // With callbacks the items are told as if added to the child; with duplicates refused the key is reused.
    Tree held, direct;
    // The two trees receive the same element, one through the container's item and the other
    // through the child. Equal event lists show that a listener cannot tell the two ways apart.
    Recorder heldSeen, directSeen;
    heldSeen.Watch(held);
    directSeen.Watch(direct);
    DictionaryItem *a = nullptr, *b = nullptr;
    Dictionary_AddTypedValue(held, "d", DictionaryType_List, nullptr, 0, &a);
    Dictionary_AddTypedValue(direct, "d", DictionaryType_List, nullptr, 0, &b);
    Dictionary_AddTypedValueToItem(held, a, nullptr, DictionaryType_String, "v", 1, nullptr);
    Dictionary_AddTypedValue(ChildAt(direct, "d"), nullptr, DictionaryType_String, "v", 1, nullptr);
    EXPECT_FALSE(heldSeen.events.empty());
    EXPECT_EQ(heldSeen.Lines(), directSeen.Lines());

    Tree strict;
    Dictionary_SetAllowDuplicates(strict, false);
    DictionaryItem *d = nullptr;
    Dictionary_AddTypedValue(strict, "d", DictionaryType_Dictionary, nullptr, 0, &d);
    // The second k differs in type as well as in value. It is written into the first item, which
    // turns from a number into the String '2'.
    Dictionary_AddTypedValueToItem(strict, d, "k", DictionaryType_Float64, "1", 1, nullptr);
    Dictionary_AddTypedValueToItem(strict, d, "k", DictionaryType_String, "2", 1, nullptr);
    EXPECT_EQ(Show(strict), "{d:{k:'2'}}");
}

TEST(DictionaryStorage, KeyGivenByLengthNeedsNoTerminator) {
    // A reader hands keys that lie inside its text; whether the items wait in the container, go to a listened child
    // or meet the duplicate check, only the given bytes may become the key.
    const char text[] = "#keyXYZ";
    // In each mode the same bytes are cut differently: the first 4 give "#key", an attribute, and
    // 2 bytes from the second on give "ke". A length of 0 gives an empty key and not a missing
    // one. Only in the strict mode does the second "ke" replace the first.
    for (const char *mode : {"held", "listened", "strict"}) {
        SCOPED_TRACE(mode);
        Tree t;
        Recorder seen;
        if (strcmp(mode, "listened") == 0)
            seen.Watch(t);
        if (strcmp(mode, "strict") == 0)
            Dictionary_SetAllowDuplicates(t, false);
        DictionaryItem *d = nullptr;
        ASSERT_TRUE(Dictionary_AddTypedValue(t, "d", DictionaryType_Dictionary, nullptr, 0, &d));
        ASSERT_TRUE(Dictionary_AddTypedValueToItemN(t, d, text, 4, DictionaryType_Float64, "1", 1, nullptr));
        ASSERT_TRUE(Dictionary_AddTypedValueToItemN(t, d, text + 1, 2, DictionaryType_String, "2", 1, nullptr));
        ASSERT_TRUE(Dictionary_AddTypedValueToItemN(t, d, text + 1, 2, DictionaryType_String, "3", 1, nullptr));
        ASSERT_TRUE(Dictionary_AddTypedValueToItemN(t, d, text, 0, DictionaryType_Null, nullptr, 0, nullptr));
        EXPECT_EQ(Show(t),
                  strcmp(mode, "strict") == 0 ? "{d:{#key:1,ke:'3',:null}}" : "{d:{#key:1,ke:'2',ke:'3',:null}}");
        EXPECT_TRUE(Dictionary_HasKey(ChildAt(t, "d"), "key"));
        EXPECT_FALSE(Dictionary_HasKey(ChildAt(t, "d"), "keyXYZ"));
    }
}

TEST(DictionaryIndex, OrderHoldsThroughCrowdedInsertions) {
    // Insertions at one spot and at the front use up the room between order labels again and again, so the labels
    // are laid out afresh many times; positions and first-from-here look-ups must still follow the list.
    Tree t;
    // This vector repeats each insertion by position and serves as the true order, independent of
    // how the Dictionary numbers its items.
    std::vector<DictionaryItem *> expected;
    for (int i = 0; i < 3000; i++) {
        DictionaryItem *item = nullptr;
        Dictionary_AddItem(t, i % 2 == 0 ? "even" : "odd", &item);
        expected.push_back(item);
    }
    ASSERT_TRUE(Dictionary_HasKey(t, "even")); // the look-up builds the index
    DictionaryItem *spot = expected[1500];
    for (int i = 0; i < 2000; i++) {
        DictionaryItem *item = nullptr;
        // One insertion in three goes to the front. The others go behind the item inserted before
        // them at the spot, so the gap there is split again and again.
        const bool front = i % 3 == 0;
        Dictionary_InsertItem(t, front ? nullptr : spot, "new", &item);
        if (front) {
            expected.insert(expected.begin(), item);
        } else {
            expected.insert(std::find(expected.begin(), expected.end(), spot) + 1, item);
            spot = item;
        }
    }
    // Every 97th position is checked, which spreads the samples over the front, the crowded spot
    // and the untouched end of the 5000 items.
    for (size_t i = 0; i < expected.size(); i += 97) {
        int32_t index = -1;
        ASSERT_TRUE(Dictionary_GetItemIndex(t, expected[i], &index));
        EXPECT_EQ(index, (int32_t)i);
    }
    DictionaryItem *found = nullptr;
    ASSERT_TRUE(Dictionary_FindItemByKey(t, "odd", spot, &found));
    // The spot is a "new" item in the middle, so the search must pass over the other keys and stop
    // at the first "odd" behind it. An index with a wrong order could return an earlier one.
    EXPECT_EQ(found, *std::find_if(std::find(expected.begin(), expected.end(), spot), expected.end(),
                                   [&](DictionaryItem *item) {
                                       const char *key = nullptr;
                                       Dictionary_GetItemKey(t, item, &key);
                                       return strcmp(key, "odd") == 0;
                                   }));
}

// AddTypedValue does in one call what AddItem, SetItemType and SetItemValue do in three. Two equal
// trees are built in the two ways and must agree in content, attribute flags and events, so the
// shorter way must not skip or merge a callback.
TEST(DictionaryStorage, AddTypedValueMatchesItsSteps) {
    struct Case {
        uint32_t type;
        const char *text; // null: no value step
    };
    // The cases cover each type, empty and missing texts, a text on a Null, which is ignored, and
    // 9, a number past the known types, whose item shows as null.
    const Case kCases[] = {
        {DictionaryType_String, "text"},      {DictionaryType_String, ""},      {DictionaryType_Int64, "-12"},
        {DictionaryType_Float64, "1.5e3"},    {DictionaryType_Boolean, "yes"},  {DictionaryType_Boolean, "false"},
        {DictionaryType_Null, "x"},           {DictionaryType_Unknown, "raw"},  {DictionaryType_List, nullptr},
        {DictionaryType_Dictionary, nullptr}, {DictionaryType_String, nullptr}, {9, "nine"}};
    for (bool allowDuplicates : {true, false}) {
        Tree byOne("{a:'old', l:[1]}"), bySteps("{a:'old', l:[1]}");
        Recorder one, steps;
        one.Watch(byOne);
        steps.Watch(bySteps);
        Dictionary_SetAllowDuplicates(byOne, allowDuplicates);
        Dictionary_SetAllowDuplicates(bySteps, allowDuplicates);
        // The three keys stand for a key that exists, an attribute that is new at first, and no
        // key. With duplicates refused the first two are reused in each case, while items without
        // a key do not count as duplicates of one another.
        for (const char *key : {"a", "#id", static_cast<const char *>(nullptr)}) {
            for (const Case &c : kCases) {
                size_t length = c.text != nullptr ? strlen(c.text) : 0;
                DictionaryItem *item = nullptr;
                EXPECT_TRUE(Dictionary_AddTypedValue(byOne, key, c.type, c.text, length, &item));
                ASSERT_NE(item, nullptr);
                DictionaryItem *stepped = nullptr;
                Dictionary_AddItem(bySteps, key, &stepped);
                Dictionary_SetItemType(bySteps, stepped, c.type);
                if (c.text != nullptr)
                    Dictionary_SetItemValue(bySteps, stepped, c.text, length);
                EXPECT_EQ(Dictionary_IsItemAttribute(byOne, item), Dictionary_IsItemAttribute(bySteps, stepped));
            }
        }
        // With duplicates refused, a List that is added again keeps its elements.
        Dictionary_AddTypedValue(byOne, "l", DictionaryType_List, nullptr, 0, nullptr);
        DictionaryItem *stepped = nullptr;
        Dictionary_AddItem(bySteps, "l", &stepped);
        Dictionary_SetItemType(bySteps, stepped, DictionaryType_List);
        EXPECT_EQ(Show(byOne), Show(bySteps));
        if (!allowDuplicates) {
            // The keyed items show only the last case, since each one overwrote the one before.
            // The keyless ones show all twelve in turn.
            EXPECT_EQ(Show(byOne), "{a:null,l:[1],#id:null,'text','',-12,1.5e3,true,false,null,raw,[],{},'',null}");
        }
        EXPECT_EQ(one.Lines(), steps.Lines());
    }
}

TEST(DictionaryStorage, CallbacksReachTreesHungBelowOthers) {
    Tree a("{x:{}}");
    Tree b("{k:'v'}");
    Recorder recorder;
    Dictionary_SetChangeCallback(a, &recorder, Recorder::OnChange);
    // The tree b is hung below a by its two links alone, without being stored in the item x. The
    // path is built from the item and the walk upwards from the parent, so both have to be set.
    Dictionary_SetParent(b, a);
    Dictionary_SetParentItem(b, At(a, "x"));
    Dictionary_SetStringByKey(b, "k", "w");
    EXPECT_EQ(recorder.Lines(), Lines({"change x.k v"}));
    // The links are taken away before the two trees are released, as each of them owns itself.
    Dictionary_SetParent(b, nullptr);
    Dictionary_SetParentItem(b, nullptr);
}

// ---- Which Dictionary an item is in --------------------------------------------------------------------------------

// A root holding the List "a" (of `count` items k0, k1, ...), its sibling "b" alike, and the container "h" whose
// three items wait for its child; a second tree holds a List of the same shape.
struct Neighbours {
    Tree t, other;
    Dictionary *a = nullptr, *b = nullptr, *elsewhere = nullptr;
    DictionaryItem *held[3] = {};

    explicit Neighbours(int count) {
        a = Filled(t, "a", count);
        b = Filled(t, "b", count);
        elsewhere = Filled(other, "a", count);
        DictionaryItem *h = nullptr;
        // Nothing may ask for the child of h, or the three items would be linked in and no longer
        // wait. Tests that need them waiting have to keep away from paths through h.
        Dictionary_AddTypedValue(t, "h", DictionaryType_List, nullptr, 0, &h);
        for (DictionaryItem *&item : held)
            Dictionary_AddTypedValueToItem(t, h, "w", DictionaryType_String, "v", 1, &item);
    }
    // The items are added through the child itself, so they are linked at once and carry the keys
    // k0, k1 and so on.
    static Dictionary *Filled(Dictionary *root, const char *key, int count) {
        Dictionary *list = nullptr;
        Dictionary_AddList(root, key, &list, nullptr);
        for (int i = 0; i < count; i++)
            Dictionary_AddTypedValue(list, ("k" + std::to_string(i)).c_str(), DictionaryType_Float64, "1", 1, nullptr);
        return list;
    }
    // Negative positions count from the end, so -1 gives the last item. A position outside the
    // list leaves the result null.
    static DictionaryItem *Nth(Dictionary *dict, int32_t n) {
        DictionaryItem *item = nullptr;
        Dictionary_GetItemByIndex(dict, n, nullptr, &item);
        return item;
    }
};

// Fences the items some way before and after the middle of a long list: a membership walk that goes further than
// that from the middle reads a fenced item, which AddressSanitizer reports (without it, only the answers are seen).
struct WalkFence {
    static constexpr int kReach = 40;
    DictionaryItem *middle, *fences[2];
    explicit WalkFence(Dictionary *list) {
        const int count = int(Dictionary_GetCount(list));
        middle = Neighbours::Nth(list, count / 2);
        fences[0] = Neighbours::Nth(list, count / 2 - kReach);
        fences[1] = Neighbours::Nth(list, count / 2 + kReach);
#ifdef XJQ_DICTIONARY_ASAN
        // The items are poisoned only after all three have been fetched, because fetching an item
        // may itself walk over the others.
        for (DictionaryItem *fence : fences)
            ASAN_POISON_MEMORY_REGION(fence, sizeof(DictionaryItem));
#endif
    }
    // The fences must be lifted before the tree is released, which reads its items. Declaring a
    // WalkFence after the tree it belongs to gives this order, since destruction runs backwards.
    ~WalkFence() {
#ifdef XJQ_DICTIONARY_ASAN
        for (DictionaryItem *fence : fences)
            ASAN_UNPOISON_MEMORY_REGION(fence, sizeof(DictionaryItem));
#endif
    }
};

TEST(DictionaryMembership, ItemsOfOtherDictionariesAreRefused) {
    // Small lists are walked, large ones answer from their index; the ends of a list answer at once. Every way in
    // must tell an item of a sibling, of another tree or waiting in a container from one of the Dictionary's own.
    // A walk for an item of a list far longer than the Dictionary goes no further than the Dictionary's own length:
    // the fences around the middle of the long lists are never reached.
    for (int count : {5, 60, 1000}) {
        // The counts 5, 60 and 1000 stand for a short list, a middling one and one far longer than
        // the reach of the fences.
        SCOPED_TRACE(count);
        Neighbours n(count);
        WalkFence longSibling(Neighbours::Filled(n.t, "long", 4000));
        WalkFence longElsewhere(Neighbours::Filled(n.other, "long", 4000));
        struct Row {
            const char *what;
            DictionaryItem *item;
        } strangers[] = {{"sibling's first", Neighbours::Nth(n.b, 0)},
                         {"sibling's middle", Neighbours::Nth(n.b, count / 2)},
                         {"sibling's last", Neighbours::Nth(n.b, -1)},
                         {"other tree's middle", Neighbours::Nth(n.elsewhere, count / 2)},
                         {"long sibling's middle", longSibling.middle},
                         {"long list of another tree's middle", longElsewhere.middle},
                         {"first waiting", n.held[0]},
                         {"middle waiting", n.held[1]},
                         {"last waiting", n.held[2]},
                         {"root's own", At(n.t, "b")}};
        for (const Row &row : strangers) {
            SCOPED_TRACE(row.what);
            int32_t index = -1;
            DictionaryItem *item = nullptr;
            // Each question is asked of "a" with an item that is not in it. Besides the answer,
            // the count has to stay the same, which shows that the refused insertion left nothing
            // behind.
            EXPECT_FALSE(Dictionary_GetItemIndex(n.a, row.item, &index));
            EXPECT_FALSE(Dictionary_GetItemByIndex(n.a, 0, row.item, &item));
            EXPECT_FALSE(Dictionary_FindItemByKey(n.a, "k1", row.item, &item));
            EXPECT_FALSE(Dictionary_InsertItem(n.a, row.item, "new", &item));
            EXPECT_EQ(Dictionary_GetCount(n.a), uint32_t(count));
        }
        // After all the refusals an item that does belong to the list must still be accepted, so
        // that a check that refuses everything could not pass.
        DictionaryItem *middle = Neighbours::Nth(n.a, count / 2);
        int32_t index = -1;
        EXPECT_TRUE(Dictionary_GetItemIndex(n.a, middle, &index));
        EXPECT_EQ(index, count / 2);
        DictionaryItem *next = nullptr;
        EXPECT_TRUE(Dictionary_GetItemByIndex(n.a, 1, middle, &next));
        EXPECT_EQ(next, Neighbours::Nth(n.a, count / 2 + 1));
    }
}

// A membership check near an end of its list, or in a small Dictionary, walks there and makes no index; one still far
// from both ends of a large Dictionary after a few steps answers from its index, made once, so that a walk over a large
// list that asks each item for its child (as the JSON writer does) is not quadratic.
TEST(DictionaryMembership, ChecksFarFromBothEndsUseTheIndex) {
    const struct Row {
        int count;
        int position;
        bool index;
    } rows[] = {{20, 10, false}, {1000, 3, false}, {1000, 990, false}, {1000, 500, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.count << " items, at " << row.position);
        std::string text = "[";
        for (int i = 0; i < row.count; i++)
            text += i == 0 ? "{\"a\":1}" : ",{\"a\":1}";
        text += "]";
        Tree root;
        Json reader{};
        Json_Init(&reader, root, true);
        ASSERT_TRUE(Json_ParseText(&reader, text));
        Dictionary *list = Dictionary_UnwrapContainer(root);
        ASSERT_EQ(Dictionary_GetCount(list), uint32_t(row.count));
        DictionaryItem *item = nullptr;
        // The item is reached step by step from the front and not by its position, so that the
        // preparation does not bring about the index it is meant to detect. The check for a
        // missing index below confirms this.
        Dictionary_GetFirstItem(list, &item);
        for (int i = 0; i < row.position; i++)
            Dictionary_GetNextItem(list, item, &item);
        ASSERT_EQ(Dictionary_ExistingIndex(list), nullptr);
        // The child is made only once the item is shown to be the list's.
        Dictionary *child = nullptr;
        // Asking for the child first checks that the item is in the list. Among 1000 items the
        // positions 3 and 990 are close to an end and need no index, while 500 does.
        ASSERT_TRUE(Dictionary_GetItemChild(list, item, &child));
        EXPECT_EQ(Dictionary_ExistingIndex(list) != nullptr, row.index);
    }
}

TEST(DictionaryMembership, RemovalAndRenamingReachTheItemsOwnDictionary) {
    // Named through the root, an item still leaves or changes key in the Dictionary it is in, index included. An
    // item of another tree or one waiting in a container cannot be taken out of its list, and stays.
    for (int count : {5, 60}) {
        SCOPED_TRACE(count);
        Neighbours n(count);
        // The item k1 lies in "a" but is named through the root. It has to leave the list it is
        // in, while the sibling "b" with the same keys stays complete.
        DictionaryItem *doomed = Neighbours::Nth(n.a, 1);
        ASSERT_TRUE(Dictionary_RemoveItem(n.t, &doomed));
        EXPECT_EQ(doomed, nullptr);
        EXPECT_EQ(Dictionary_GetCount(n.a), uint32_t(count - 1));
        EXPECT_FALSE(Dictionary_HasKey(n.a, "k1"));
        EXPECT_EQ(Dictionary_GetCount(n.b), uint32_t(count));

        // After the removal the list starts k0, k2, k3, so position 2 holds k3. This is the key
        // that must no longer be found after the renaming.
        DictionaryItem *renamed = Neighbours::Nth(n.a, 2);
        ASSERT_TRUE(Dictionary_SetItemKey(n.t, renamed, "renamed"));
        DictionaryItem *found = nullptr;
        EXPECT_TRUE(Dictionary_FindItemByKey(n.a, "renamed", nullptr, &found));
        EXPECT_EQ(found, renamed);
        EXPECT_FALSE(Dictionary_HasKey(n.a, "k3"));

        DictionaryItem *foreign = Neighbours::Nth(n.elsewhere, count / 2);
        // A refused removal must not clear the caller's variable, as a successful one would. The
        // pointer stays valid and the other tree stays complete.
        EXPECT_FALSE(Dictionary_RemoveItem(n.t, &foreign));
        EXPECT_FALSE(Dictionary_SetItemKey(n.t, foreign, "x"));
        EXPECT_NE(foreign, nullptr);
        EXPECT_EQ(Dictionary_GetCount(n.elsewhere), uint32_t(count));
        for (DictionaryItem *waiting : n.held) {
            // The loop works on a copy so that the array keeps its pointers, as the second one is
            // needed again below.
            DictionaryItem *item = waiting;
            EXPECT_FALSE(Dictionary_RemoveItem(n.t, &item));
        }
        // An item that is waiting cannot be removed but can be renamed, since it belongs to this
        // tree. The path then brings the three items into the child, the renamed one among them.
        EXPECT_TRUE(Dictionary_SetItemKey(n.t, n.held[1], "kept"));
        const char *value = nullptr;
        ASSERT_TRUE(Dictionary_GetStringByPath(n.t, "h.kept", &value));
        EXPECT_STREQ(value, "v");
        EXPECT_EQ(Dictionary_GetCount(ChildAt(n.t, "h")), 3u);
    }
}

TEST(DictionaryMembership, WritesThroughAnotherTreeAreRefused) {
    // An item's texts live in its own tree's pool, which the item itself does not name. Named through a Dictionary
    // of another tree, an item is refused and stays as it was: its texts would go to that tree's pool and be freed
    // with it. Named through another Dictionary of its own tree (a small tree, whose chunks are walked, and a large
    // one, whose chunks are searched), it changes and keeps its texts for as long as its tree lives. Every setter
    // says so: none answers true for a write it did not make, not even one that leaves a Null item as it is.
    const std::string longText(300, 'x');
    for (int count : {5, 20000}) {
        SCOPED_TRACE(count);
        Neighbours n(count);
        DictionaryItem *foreign = Neighbours::Nth(n.elsewhere, 1);
        DictionaryItem *container = nullptr, *foreignNull = nullptr;
        ASSERT_TRUE(Dictionary_AddTypedValue(n.other, "c", DictionaryType_List, nullptr, 0, &container));
        ASSERT_TRUE(Dictionary_AddTypedValue(n.other, "n", DictionaryType_Null, nullptr, 0, &foreignNull));
        // The flags are noted as well as the text of the tree, because a refused setter might
        // change a type or attribute bit that the printed form does not show.
        const uint8_t flags = foreign->Flags, nullFlags = foreignNull->Flags;
        const std::string before = Show(n.other);
        // The items are named once through the root of the first tree and once through a list
        // inside it, as either could be taken for the item's own.
        Dictionary *named[] = {n.t, n.a};
        for (Dictionary *through : named) {
            // Each entry is one way of writing to an item, wrapped so that the same loop can try
            // it through both Dictionaries. The long text matters: at 300 bytes it needs a block
            // from the pool and would not fit in the item.
            const struct Row {
                const char *what;
                std::function<bool(Dictionary *)> write;
            } rows[] = {
                {"value", [&](Dictionary *d) { return Dictionary_SetItemValue(d, foreign, longText.data(), 300); }},
                {"string", [&](Dictionary *d) { return Dictionary_SetItemString(d, foreign, longText.c_str()); }},
                {"string of a Null",
                 [&](Dictionary *d) { return Dictionary_SetItemStringN(d, foreignNull, longText.data(), 300); }},
                {"format",
                 [&](Dictionary *d) { return Dictionary_SetItemStringFormat(d, foreign, "%s", longText.c_str()); }},
                {"format of a Null",
                 [&](Dictionary *d) { return Dictionary_SetItemStringFormat(d, foreignNull, "%d", 1); }},
                {"int64", [&](Dictionary *d) { return Dictionary_SetItemInt64(d, foreign, 7); }},
                {"float64", [&](Dictionary *d) { return Dictionary_SetItemFloat64(d, foreign, 7.5); }},
                {"boolean", [&](Dictionary *d) { return Dictionary_SetItemBoolean(d, foreign, true); }},
                {"attribute", [&](Dictionary *d) { return Dictionary_SetItemAttribute(d, foreign, true); }},
                {"null", [&](Dictionary *d) { return Dictionary_SetItemNull(d, foreign); }},
                {"type", [&](Dictionary *d) { return Dictionary_SetItemType(d, foreign, DictionaryType_List); }},
                {"key", [&](Dictionary *d) { return Dictionary_SetItemKey(d, foreign, longText.c_str()); }},
                {"waiting item",
                 [&](Dictionary *d) {
                     return Dictionary_AddTypedValueToItem(d, container, "w", DictionaryType_String,
                                                           longText.data(), 300, nullptr);
                 }},
            };
            for (const Row &row : rows)
                EXPECT_FALSE(row.write(through)) << row.what;
        }
        EXPECT_EQ(foreign->Flags, flags);
        EXPECT_EQ(foreignNull->Flags, nullFlags);
        EXPECT_EQ(Show(n.other), before);
        // The own tree's item deep in an early chunk, named through the root.
        DictionaryItem *own = Neighbours::Nth(n.a, 1);
        ASSERT_TRUE(Dictionary_SetItemValue(n.t, own, longText.data(), longText.size()));
        ASSERT_TRUE(Dictionary_SetItemKey(n.t, own, longText.c_str()));
        // Releasing the whole first tree is the proof. Had one of the refused writes put a text
        // into its pool, the reads that follow would touch memory that is gone. The variable is
        // cleared, so the destructor has nothing left to release.
        Dictionary_Release(&n.t.dict);
        const char *text = nullptr;
        size_t length = 0;
        ASSERT_TRUE(Dictionary_GetItemValue(n.elsewhere, foreign, &text, &length));
        EXPECT_EQ(std::string(text, length), "1");
        EXPECT_EQ(Dictionary_GetItemType(n.elsewhere, foreign), uint32_t(DictionaryType_Float64));
        const char *key = nullptr;
        ASSERT_TRUE(Dictionary_GetItemKey(n.elsewhere, foreign, &key));
        EXPECT_STREQ(key, "k1");
        EXPECT_EQ(Dictionary_GetCount(ChildAt(n.other, "c")), 0u);
    }
    // Items moved into another tree by a merge are of their new tree.
    Tree target("{z:0}");
    Dictionary *root = Dictionary_Create();
    Builder("{a:{x:1}}").Fill(root);
    DictionaryItem *x = At(root, "a.x");
    ASSERT_TRUE(Dictionary_MergeTree(target, root, &root, DictionaryMerge_Overwrite));
    ASSERT_EQ(At(target, "a.x"), x);
    EXPECT_TRUE(Dictionary_SetItemValue(target, x, longText.data(), longText.size()));
    const char *text = nullptr;
    size_t length = 0;
    ASSERT_TRUE(Dictionary_GetItemValue(target, x, &text, &length));
    EXPECT_EQ(std::string(text, length), longText);
}

TEST(DictionaryMembership, ItemsNamedThroughTheRootAfterTheirDictionaryWent) {
    // An item named through the root is looked for in the Dictionary the last such look-up found one in before the
    // tree is walked. Once that Dictionary has gone (its item removed or retyped, its parent cleared), a look-up must
    // not read it (ASan sees any read of its freed block) and finds the next item where it is.
    const struct Row {
        const char *what;
        const char *tree;
        const char *path; // of the Dictionary that goes
        // Each function makes the Dictionary vanish in a different way. The fatal checks inside
        // are allowed because the functions return nothing.
        std::function<void(Dictionary *root)> end;
    } rows[] = {
        {"item removed", "{a:{k0:0,k1:1,k2:2,k3:3},b:{m0:0,m1:1,m2:2,m3:3}}", "a",
         [](Dictionary *root) {
             DictionaryItem *a = At(root, "a");
             ASSERT_TRUE(Dictionary_RemoveItem(root, &a));
         }},
        {"item retyped", "{a:{k0:0,k1:1,k2:2,k3:3},b:{m0:0,m1:1,m2:2,m3:3}}", "a",
         [](Dictionary *root) { ASSERT_TRUE(Dictionary_SetItemType(root, At(root, "a"), DictionaryType_String)); }},
        {"parent cleared", "{outer:{a:{k0:0,k1:1,k2:2,k3:3}},b:{m0:0,m1:1,m2:2,m3:3}}", "outer.a",
         [](Dictionary *root) { ASSERT_TRUE(Dictionary_Clear(ChildAt(root, "outer"))); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Tree t(row.tree);
        Dictionary *gone = ChildAt(t, row.path);
        ASSERT_NE(gone, nullptr);
        // Renaming through the root makes the look-up find its item in this Dictionary, which it
        // then tries first the next time. The variable "gone" must not be used once the row's
        // function has run.
        ASSERT_TRUE(Dictionary_SetItemKey(t, Neighbours::Nth(gone, 2), "renamed"));
        EXPECT_TRUE(Dictionary_HasKey(gone, "renamed"));
        row.end(t);
        Dictionary *b = ChildAt(t, "b");
        // The item lies in b, while the Dictionary found last no longer exists. The look-up must
        // notice this without reading it, and the second renaming below then starts from b.
        ASSERT_TRUE(Dictionary_SetItemKey(t, Neighbours::Nth(b, 2), "again"));
        EXPECT_TRUE(Dictionary_HasKey(b, "again"));
        // And again from the Dictionary found last.
        ASSERT_TRUE(Dictionary_SetItemKey(t, Neighbours::Nth(b, 1), "once more"));
        EXPECT_TRUE(Dictionary_HasKey(b, "once more"));
    }
}

TEST(DictionaryMembership, ChildKnowsItsParentWhereverItsItemGoes) {
    // A container waiting inside another is made through the root, which is not the Dictionary it is in; a child
    // whose item moves to another tree answers with its new parent.
    Tree t;
    DictionaryItem *d = nullptr, *list = nullptr, *empty = nullptr;
    ASSERT_TRUE(Dictionary_AddTypedValue(t, "d", DictionaryType_Dictionary, nullptr, 0, &d));
    FillHeld(t, d, &list, &empty);
    Dictionary *outer = nullptr, *inner = nullptr, *parent = nullptr;
    // Asking for the outer child links the waiting items into it. The inner List is then made
    // through the root although its item lies in that child, and it must still name the child as
    // its parent and give a full path up to the root.
    ASSERT_TRUE(Dictionary_GetItemChild(t, d, &outer));
    ASSERT_TRUE(Dictionary_GetItemChild(t, list, &inner));
    DictionaryItem *parentItem = nullptr;
    EXPECT_TRUE(Dictionary_GetParent(inner, &parent, &parentItem));
    EXPECT_EQ(parent, outer);
    EXPECT_EQ(parentItem, list);
    char path[64];
    DictionaryItem *element = nullptr;
    ASSERT_TRUE(Dictionary_GetFirstItem(inner, &element));
    EXPECT_TRUE(Dictionary_GetItemPath(inner, element, nullptr, path, sizeof path));
    EXPECT_STREQ(path, "d.l[0]");

    Tree target("{z:0}");
    Dictionary *root = Dictionary_Create();
    Builder("{a:{x:1}}").Fill(root);
    // The pointer to the child is taken before the merge. When the item moves, its child goes
    // along with it, and its parent has to change from the released root to the target.
    Dictionary *moved = ChildAt(root, "a");
    DictionaryItem *a = At(root, "a");
    ASSERT_TRUE(Dictionary_MergeTree(target, root, &root, DictionaryMerge_Overwrite));
    ASSERT_EQ(At(target, "a"), a) << "the item was copied, not moved";
    EXPECT_TRUE(Dictionary_GetParent(moved, &parent, &parentItem));
    EXPECT_EQ(parent, target.dict);
    EXPECT_EQ(parentItem, a);
    ASSERT_TRUE(Dictionary_GetFirstItem(moved, &element));
    EXPECT_TRUE(Dictionary_GetItemPath(moved, element, nullptr, path, sizeof path));
    EXPECT_STREQ(path, "a.x");
}

// Memory of a tree is the core allocator's, seen by its tracking, reused while the tree changes and given back
// whole when the root is cleared or goes.
class DictionaryMemory : public ::testing::Test {
protected:
    // Tracking is on for each test of this group, so blocks and bytes can be counted. A Dictionary
    // made in the test has to be released before the memory layer is closed.
    void SetUp() override { Memory_Init(kTracking); }
    void TearDown() override {
        Memory_Uninit();
        // The exit code belongs to the whole process and is put back to 0, so that what one test
        // left in it does not reach the next.
        Core_SetExitCode(0);
    }
    static constexpr uint32_t kTracking = 0x20000;
};

TEST_F(DictionaryMemory, PoolIsTrackedReusedAndGivenBack) {
    Dictionary *root = Dictionary_Create();
    // An empty root is a single block. This count is the measure for later, when clearing the root
    // has to bring the memory back to exactly this state.
    const uint32_t rootOnly = Memory_GetBlockCount();
    EXPECT_EQ(rootOnly, 1u);
    Builder("{name:'n', list:[1, 2.5, true, null, {deep:'x'}], sub:{a:{b:{c:'d'}}}}").Fill(root);
    for (int i = 0; i < 40; i++)
        Dictionary_SetInt64ByKey(root, ("k" + std::to_string(i)).c_str(), i);
    // A text of 5000 bytes, a label and a callback on nested Dictionaries each need memory in a
    // different way, so all of it has to be given back at the end.
    std::string big = Text(5000, 'b');
    Dictionary_SetStringByKey(root, "big", big.c_str());
    Dictionary_SetLogParent(ChildAt(root, "sub.a"), "label");
    // The callback is set with a null user pointer, which OnChange would follow, so nothing in
    // this list may be changed while it is set.
    Dictionary_SetChangeCallback(ChildAt(root, "list"), nullptr, Recorder::OnChange);
    EXPECT_TRUE(Memory_VerifyAll());

    // Items and texts that come and go reuse the pool's blocks instead of growing it.
    Dictionary *churn = Dictionary_AddChildDictionary(root, "churn", nullptr);
    // The first round lets the pool grow to what the work needs, the second notes the number of
    // blocks, and the third must end with the same number. A leak of even a few blocks in each
    // round would show up as growth.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 2000; i++) {
            // The lengths run from 0 to 199 and so cross the limits for keys and for values.
            // Items, child Dictionaries and texts in blocks of their own are all made and given
            // back in turn.
            std::string text = Text(static_cast<size_t>(i % 200), 'c');
            Dictionary_SetStringByKey(churn, "value", text.c_str());
            DictionaryItem *item = nullptr;
            Dictionary_AddStringN(churn, text.c_str(), text.data(), text.size(), &item);
            Dictionary_AddChildDictionary(churn, "child", nullptr);
            Dictionary_RemoveItem(churn, &item);
            Dictionary_RemoveKey(churn, "child");
        }
        if (round == 0)
            continue;
        // The variable is static so that the count noted in the second round is still there in the
        // third.
        static uint32_t settled = 0;
        if (round == 1)
            settled = Memory_GetBlockCount();
        else
            EXPECT_EQ(Memory_GetBlockCount(), settled);
    }
    EXPECT_LT(Memory_GetBlockCount(), 40u);
    EXPECT_TRUE(Memory_VerifyAll());

    // Clearing a child gives its blocks to the pool; clearing the root gives the pool back.
    Dictionary_Clear(ChildAt(root, "sub"));
    // The pool belongs to the root. Clearing a child returns its blocks to that pool, so the
    // number of blocks stays above that of an empty root until the root itself is cleared.
    EXPECT_GT(Memory_GetBlockCount(), rootOnly);
    Dictionary_Clear(root);
    EXPECT_EQ(Memory_GetBlockCount(), rootOnly);
    // A root that was cleared can be filled again, which means that it starts a new pool after
    // having given back the old one.
    Builder("{again:[1, 'two', {three:3}]}").Fill(root);
    EXPECT_EQ(Show(root), "{again:[1,'two',{three:3}]}");
    Dictionary_Release(&root);
    EXPECT_EQ(Memory_GetBlockCount(), 0u);
    EXPECT_EQ(Memory_GetByteCount(), 0u);
    // The memory layer is closed here and not just in TearDown, so that the exit code it leaves
    // can be checked. It is still 0 because no block was left over.
    Memory_Uninit();
    EXPECT_EQ(Core_GetExitCode(), 0);
}

#ifdef XJQ_DICTIONARY_ASAN
// Blocks the pool holds back stay poisoned, so a removed item or a replaced text is still caught when used.
TEST(DictionaryStorage, FreedBlocksArePoisoned) {
    Tree t("{a:'short', b:'x', c:[1]}");
    DictionaryItem *item = At(t, "a");
    std::string longText = Text(100, 'l');
    const char *oldValue = nullptr;
    Dictionary_SetStringByKey(t, "b", longText.c_str());
    Dictionary_GetStringByKey(t, "b", &oldValue);
    // The text of 200 bytes needs a new place, and the place of the old one must be poisoned at
    // once, although the pool keeps the memory for later use. The pointer is handed to the
    // sanitizer's query and not read through.
    Dictionary_SetStringByKey(t, "b", Text(200, 'm').c_str());
    EXPECT_TRUE(__asan_address_is_poisoned(oldValue));
    Dictionary *child = ChildAt(t, "c");
    Dictionary_RemoveItem(t, &item);
    // Removing one item must not poison its neighbours, so b is still readable after a has gone.
    EXPECT_TRUE(__asan_address_is_poisoned(At(t, "b")) == false);
    DictionaryItem *listItem = At(t, "c");
    Dictionary_RemoveItem(t, &listItem);
    // The child goes together with the item that held it, and its own memory is poisoned as well.
    EXPECT_TRUE(__asan_address_is_poisoned(child));
}
#endif

// ---- Programming errors -------------------------------------------------------------------------------------------

TEST(DictionaryDeath, NullAndWrongObjects) {
    // GoogleTest runs each of these statements in a process of its own and compares its exit code
    // and error output, so the abort does not end the test program.
    EXPECT_EXIT(Dictionary_GetCount(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // A block of zeros stands in for a Dictionary. The class mark is checked before anything else
    // is used, so the call ends with the expected and the found mark instead of working on foreign
    // memory.
    EXPECT_EXIT(
        {
            uint64_t fake[32] = {};
            Dictionary_GetCount(reinterpret_cast<Dictionary *>(fake));
        },
        ::testing::ExitedWithCode(1),
        "ABORT - Class mismatch pointer \\(0x.*: expected 0xc1d1faa9 but was 0x00000000\\)");
    EXPECT_EXIT(
        {
            Dictionary *dict = Dictionary_Create();
            Dictionary_EnsureKey(dict, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // The visitor is empty, and it is checked before the walk begins: the Dictionary has no items,
    // so calling the visitor could not be what fails.
    EXPECT_EXIT(
        {
            Dictionary *dict = Dictionary_Create();
            Dictionary_ForEachValue(dict, nullptr, DictionaryValueVisitor());
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed");
    // A child is owned by the item that holds it and has no delete function of its own. Giving up
    // its last reference directly is treated as a programming error, because the parent would be
    // left with a child that is gone.
    EXPECT_EXIT(
        {
            Dictionary *dict = Dictionary_Create();
            Dictionary *child = Dictionary_AddChildDictionary(dict, "c", nullptr);
            Dictionary_Release(&child);
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed \\(self->Delete\\) Class delete function pointer");
}

} // namespace
