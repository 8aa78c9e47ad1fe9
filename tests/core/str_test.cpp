// The UTF-8 text toolbox: comparisons, searches, wildcard matching (against a straightforward backtracking model),
// trimming, splitting, copying, parsing, string tables, random and UUID texts and the hexadecimal conversions.
#include "core/str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <utility>

namespace {

using ::testing::ExitedWithCode;

// ---- Comparison ----

int Sign(int v) {
    // Reduces a difference to -1, 0 or 1, because the comparisons return byte distances: -255
    // becomes -1.
    return (v > 0) - (v < 0);
}

// The '[' rows show that folding goes to lower case. '[' is 91, above 'A' at 65, but below 'a' at
// 97, so the order against 'A' flips once case is ignored.
TEST(StrCompare, OrdersBytesAsSignedAndFoldsAsciiOnly) {
    struct Row {
        const char *a, *b;
        int compare, compareNoCase;
    } rows[] = {
        {"abc", "abc", 0, 0},
        {"abc", "abd", -1, -1},
        {"abc", "ab", 1, 1},
        {"", "", 0, 0},
        {"ABC", "abc", -1, 0},
        {"a[", "A[", 1, 0},
        {"\xc3\xa9", "a", -1, 1},         // high bytes order before ASCII when signed, after it when folded as 0-255
        {"\xc3\x89", "\xc3\xa9", -1, -1}, // non-ASCII letters do not fold
        {"[", "a", -1, -1},               // '[' lies between 'Z' and 'a': folding changes the order
        {"[", "A", 1, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        EXPECT_EQ(Sign(Str_Compare(r.a, r.b)), r.compare);
        EXPECT_EQ(Sign(Str_CompareNoCase(r.a, r.b)), r.compareNoCase);
        // The equality functions must agree with a zero from the matching comparison in every row.
        EXPECT_EQ(Str_Equal(r.a, r.b), r.compare == 0);
        EXPECT_EQ(Str_EqualNoCase(r.a, r.b), r.compareNoCase == 0);
    }
    // The result is the exact byte difference, not just a sign. As signed values the bytes are
    // -128 and 127, which gives -255.
    EXPECT_EQ(Str_Compare("\x80", "\x7f"), -128 - 127);
    // When case is ignored the bytes count as 0 to 255, so this is 128 - 97 = 31, where the signed
    // comparison would be negative.
    EXPECT_EQ(Str_CompareNoCase("\x80", "a"), 0x80 - 'a');
}

TEST(StrCompare, PrefixesSuffixesAndCounts) {
    EXPECT_TRUE(Str_EqualN("abcX", "abcY", 3));
    EXPECT_FALSE(Str_EqualN("abcX", "abcY", 4));
    EXPECT_TRUE(Str_EqualN("ab", "ab", 10)); // a common terminator ends the test
    EXPECT_FALSE(Str_EqualN("ab", "abc", 10));
    EXPECT_TRUE(Str_EqualNNoCase("ABc", "abC", 3));
    // A count of zero compares nothing, so even different texts are equal.
    EXPECT_TRUE(Str_EqualN("x", "y", 0));

    EXPECT_TRUE(Str_StartsWith("abc", ""));
    EXPECT_TRUE(Str_StartsWith("abc", "ab"));
    EXPECT_FALSE(Str_StartsWith("ab", "abc"));
    EXPECT_TRUE(Str_StartsWithNoCase("ABC", "ab"));
    EXPECT_FALSE(Str_StartsWith("ABC", "ab"));

    EXPECT_TRUE(Str_EndsWith("abc", ""));
    EXPECT_TRUE(Str_EndsWith("", ""));
    EXPECT_FALSE(Str_EndsWith("", "c"));
    // A suffix longer than the text must fail before the comparison would start in front of the
    // text.
    EXPECT_FALSE(Str_EndsWith("bc", "abc"));
    EXPECT_TRUE(Str_EndsWith("file.exe", ".exe"));
    EXPECT_FALSE(Str_EndsWith("file.EXE", ".exe"));
    EXPECT_TRUE(Str_EndsWithNoCase("file.EXE", ".exe"));

    EXPECT_TRUE(StringView_StartsWithNoCase(std::string_view("HTTP/1.1 200", 4), "http"));
    // The view holds just HTT. The P that follows in memory lies outside it and must not complete
    // the prefix.
    EXPECT_FALSE(StringView_StartsWithNoCase(std::string_view("HTTP/1.1", 3), "http"));
    // A default view has a null data pointer, yet the empty prefix still matches it.
    EXPECT_TRUE(StringView_StartsWithNoCase(std::string_view(), ""));

    // Passing the same pointer twice is allowed and must give the ordinary answer.
    const char *same = "same";
    EXPECT_EQ(Str_Compare(same, same), 0);
    EXPECT_TRUE(Str_EndsWith(same, same));
}

// ---- Searching ----

TEST(StrSearch, CharsAndSets) {
    // Positions used below: '/' at 1 and 5, the backslash at 3, 'a' at 0, and the terminator at 7.
    const char *text = "a/b\\c/d";
    const char *found = nullptr;
    EXPECT_TRUE(Str_FindChar(text, '/', &found));
    EXPECT_EQ(found, text + 1);
    // The forward search does not count the terminator as a character, and a failed search resets
    // the result to null. The backward search below differs: asked for 0, it finds the terminator.
    EXPECT_FALSE(Str_FindChar(text, 0, &found));
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(Str_HasChar(text, 'd'));
    EXPECT_FALSE(Str_HasChar(text, 'x'));

    // The limit counts characters examined: 1 covers just the 'a', while 2 reaches the slash at
    // index 1.
    EXPECT_FALSE(Str_FindCharN(text, 1, '/', &found));
    EXPECT_TRUE(Str_FindCharN(text, 2, '/', &found));
    EXPECT_EQ(found, text + 1);
    EXPECT_FALSE(Str_FindCharN("ab\0/", 10, '/', &found)); // stops at the terminator

    EXPECT_TRUE(Str_FindLastChar(text, '/', &found));
    EXPECT_EQ(found, text + 5);
    EXPECT_TRUE(Str_FindLastChar(text, 0, &found));
    EXPECT_EQ(found, text + strlen(text));
    EXPECT_TRUE(Str_FindLastCharThunk(text, 'a', &found));
    // The backward search must include the very first character.
    EXPECT_EQ(found, text);
    EXPECT_FALSE(Str_FindLastChar(text, 'x', &found));
    EXPECT_EQ(found, nullptr);

    // The earliest position in the text wins, not the first character of the set: the backslash is
    // listed first but stands at 3, behind the slash at 1.
    EXPECT_TRUE(Str_FindAnyChar(text, "\\/", &found));
    EXPECT_EQ(found, text + 1);
    EXPECT_TRUE(Str_FindLastAnyChar(text, "\\/", &found));
    EXPECT_EQ(found, text + 5);
    EXPECT_TRUE(Str_FindLastAnyChar(text, "\\", &found));
    EXPECT_EQ(found, text + 3);
    EXPECT_FALSE(Str_FindAnyChar("http://h/p", "?#", &found));
    // An empty set contains no character that could be found.
    EXPECT_FALSE(Str_FindAnyChar(text, "", &found));

    // With an editable text the result pointer is editable too, so a caller can cut the text at
    // the position found.
    char editable[] = "key=value";
    char *at = nullptr;
    ASSERT_TRUE(Str_FindChar(editable, '=', &at));
    *at = 0;
    EXPECT_STREQ(editable, "key");
}

TEST(StrSearch, FindCharNoCaseCoversTheWholeBuffer) {
    const char buffer[] = {'x', 0, 'Q'};
    // The search goes by length, so the zero byte at index 1 is passed over like any other and the
    // 'Q' behind it is found.
    EXPECT_EQ(String_FindCharNoCase(buffer, 3, 'q'), buffer + 2);
    EXPECT_EQ(String_FindCharNoCase(buffer, 2, 'q'), nullptr);
    // A null buffer is accepted when its length is zero.
    EXPECT_EQ(String_FindCharNoCase(nullptr, 0, 'q'), nullptr);
}

// Two rows are easy to get wrong. In an empty text the forward searches do not find even an empty
// needle, while the backward search finds it at the terminator. In "aaa" the matches of "aa"
// overlap, so the last one starts at 1.
TEST(StrSearch, Needles) {
    struct Row {
        const char *text, *needle;
        ptrdiff_t first, firstNoCase, last; // -1: not found
    } rows[] = {
        {"abcabc", "bc", 1, 1, 4},
        {"abcabc", "BC", -1, 1, -1},
        {"abc", "", 0, 0, 3}, // an empty needle: the first
                              // position, and the terminator
                              // for the last
        {"", "", -1, -1, 0},
        {"", "a", -1, -1, -1},
        {"ab", "abc", -1, -1, -1},
        {"aaa", "aa", 0, 0, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.text) + " / " + r.needle);
        // The starting value is neither null nor a position in the text, so a search that left the
        // result unwritten would be noticed.
        const char *found = reinterpret_cast<const char *>(1);
        EXPECT_EQ(Str_Find(r.text, r.needle, &found), r.first >= 0);
        EXPECT_EQ(found, r.first >= 0 ? r.text + r.first : nullptr);
        EXPECT_EQ(Str_FindNoCase(r.text, r.needle, &found), r.firstNoCase >= 0);
        EXPECT_EQ(found, r.firstNoCase >= 0 ? r.text + r.firstNoCase : nullptr);
        EXPECT_EQ(Str_ContainsNoCase(r.text, r.needle), r.firstNoCase >= 0);
        EXPECT_EQ(Str_FindLast(r.text, r.needle, &found), r.last >= 0);
        EXPECT_EQ(found, r.last >= 0 ? r.text + r.last : nullptr);
    }
}

TEST(StrSearch, FindNStaysInsideTheBuffer) {
    const char buffer[] = {'x', 'a', 'b', 'c'}; // not terminated
    const char *found = nullptr;
    EXPECT_TRUE(Str_FindN(buffer, 4, "bc", &found));
    EXPECT_EQ(found, buffer + 2);
    // With three bytes the buffer ends after 'b'. The 'c' is there in memory, but a match may not
    // reach past the limit.
    EXPECT_FALSE(Str_FindN(buffer, 3, "bc", &found));
    EXPECT_FALSE(Str_FindN(buffer, 1, "xa", &found));   // needle longer than n
    EXPECT_FALSE(Str_FindN("ab\0cd", 5, "cd", &found)); // a terminator ends the search
    EXPECT_TRUE(Str_FindN(buffer, 4, "", &found));
    EXPECT_EQ(found, buffer);
    EXPECT_FALSE(Str_FindN(buffer, 0, "", &found)); // an empty buffer holds no position
}

TEST(StrSearch, ForwardFindIgnoringCase) {
    // The 'R' is at index 8, and the result counts from the beginning of the view even when the
    // search starts later. Starting at 9 skips the match.
    EXPECT_EQ(StringView_FindNoCase("Content-Range", "RANGE", 0), 8);
    EXPECT_EQ(StringView_FindNoCase("Content-Range", "range", 9), -1);
    // An empty needle is found at the start position as long as that is not past the end: 3 is the
    // end of "abc" and allowed, 4 is not.
    EXPECT_EQ(StringView_FindNoCase("abc", "", 3), 3);
    EXPECT_EQ(StringView_FindNoCase("abc", "", 4), -1);
    EXPECT_EQ(StringView_FindNoCase("abc", "abcd", 0), -1);
    EXPECT_EQ(StringView_FindNoCase("abcABC", "cab", 1), 2);
}

TEST(StrSearch, ReverseFindIgnoringCase) {
    std::string_view view = "abcABCabc";
    // A start position beyond the last possible match is drawn back to it, here 9 - 3 = 6.
    EXPECT_EQ(StringView_RFindNoCase(view, 100, "abc"), 6);
    EXPECT_EQ(StringView_RFindNoCase(view, 5, "abc"), 3);
    EXPECT_EQ(StringView_RFindNoCase(view, 2, "ABC"), 0);
    // The position limits where a match begins, not where it ends: this one begins at 1 and covers
    // index 3, although the search starts from 2.
    EXPECT_EQ(StringView_RFindNoCase(view, 2, "bca"), 1);
    EXPECT_EQ(StringView_RFindNoCase(view, 0, "bca"), -1);
    EXPECT_EQ(StringView_RFindNoCase(view, 4, ""), 4);
    // An empty needle is found at the start position itself, or at the end of the view if the
    // position lies beyond it.
    EXPECT_EQ(StringView_RFindNoCase(view, 40, ""), 9);
    // The needle is longer than the view, so the last possible start would be negative; the answer
    // must be -1.
    EXPECT_EQ(StringView_RFindNoCase("ab", 5, "abc"), -1);
}

// ---- Wildcard matching ----

// The matching rules in their plain backtracking form: the reference the linear matcher must agree with.
bool ModelMatch(std::string_view view, const char *pattern, char terminator, bool ignoreCase) {
    auto same = [&](char a, char b) { return ignoreCase ? Str_LowerChar(a) == Str_LowerChar(b) : a == b; };
    while (!view.empty()) {
        // A star at the end of the pattern, or directly before the terminator, accepts whatever is
        // left, so no split has to be tried.
        if (*pattern == '*') {
            if (pattern[1] == 0 || pattern[1] == terminator)
                return true;
            // The bound includes view.size(), so the star may cover anything from no bytes up to
            // the whole rest.
            for (size_t i = 0; i <= view.size(); ++i) {
                if (ModelMatch(view.substr(i), pattern + 1, terminator, ignoreCase))
                    return true;
            }
            // Each possible length of the star has been tried by now, so no other way to match
            // remains.
            return false;
        }
        // The terminator has no special meaning here. While the view has bytes left it is compared
        // as an ordinary character, and just the zero byte ends the pattern.
        if (*pattern == 0 || !same(*pattern, view[0]))
            return false;
        view.remove_prefix(1);
        ++pattern;
    }
    // The view is used up, and stars can match nothing, so they are skipped before checking that
    // the pattern has ended too.
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0 || *pattern == terminator;
}

// The text has to provide for each literal part separately: "ab*ab" matches "abcab" but not "ab",
// because the same two letters cannot serve as both beginning and end.
TEST(StrWildcard, Cases) {
    struct Row {
        const char *view, *pattern;
        bool match, matchNoCase;
    } rows[] = {
        {"abc", "a*", true, true},
        {"abc", "*c", true, true},
        {"abc", "*", true, true},
        {"abc", "", false, false},
        {"", "*", true, true},
        {"", "", true, true},
        {"", "**", true, true},
        {"", "a", false, false},
        {"abc", "abc", true, true},
        {"abc", "ABC", false, true},
        {"abc", "ab", false, false},
        {"ab", "abc", false, false},
        {"abc", "a*b*c", true, true},
        {"abc", "a**c", true, true},
        {"abc", "*b*", true, true},
        {"abc", "*d*", false, false},
        {"aXbXc", "*X*X*", true, true},
        {"aXbc", "*X*X*", false, false},
        {"a?c", "a?c", true, true}, // '?' stands for itself
        {"abc", "a?c", false, false},
        {"abab", "*ab", true, true},
        {"abcab", "ab*ab", true, true},
        {"ab", "ab*ab", false, false},
        {"setup.EXE", "*.exe", false, true},
        {"\xc3\x89T\xc3\x89", "\xc3\xa9*", false, false}, // non-ASCII letters do not fold
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.view) + " ~ " + r.pattern);
        EXPECT_EQ(Str_MatchWildcard(r.view, r.pattern), r.match);
        EXPECT_EQ(Str_MatchWildcardNoCase(r.view, r.pattern), r.matchNoCase);
        // The model is held to the same hand-written answers, because the random comparison below
        // is worth no more than its reference.
        EXPECT_EQ(ModelMatch(r.view, r.pattern, 0, false), r.match);
    }
    // The view is matched by its length: embedded NULs are bytes of the view, never the pattern's end.
    EXPECT_FALSE(Str_MatchWildcard(std::string_view("a\0", 2), "a"));
    EXPECT_TRUE(Str_MatchWildcard(std::string_view("a\0", 2), "a*"));
    // The view ends after two bytes, so the 'c' behind it does not count as unmatched text.
    EXPECT_TRUE(Str_MatchWildcard(std::string_view("abc", 2), "ab"));
}

TEST(StrWildcard, TerminatorEndsThePatternOnlyWhereTheViewEnds) {
    // The view and the pattern end together at ';', so the rest of the list is not looked at.
    EXPECT_TRUE(Str_MatchPattern("abc", "abc;def", ';', false));
    EXPECT_TRUE(Str_MatchPattern("abcd", "abc*;def", ';', false));
    // Here 'd' meets ';' and fails. The entry after the terminator is not tried, since this
    // function matches a single pattern; going through a list is the work of
    // Str_MatchWildcardList.
    EXPECT_FALSE(Str_MatchPattern("abcd", "abc;def", ';', false));
    // While view bytes remain the terminator is compared like any other byte.
    EXPECT_TRUE(Str_MatchPattern("abc;def", "abc;def", ';', false));
    // The star stands directly before the terminator and so accepts the whole view, whatever
    // follows in the pattern.
    EXPECT_TRUE(Str_MatchPattern("ab;x", "*;x", ';', false));
    EXPECT_TRUE(Str_MatchPattern("", ";", ';', false));
    EXPECT_TRUE(Str_MatchPattern("", "*;abc", ';', false));
}

TEST(StrWildcard, AgreesWithTheBacktrackingModel) {
    // The fixed seed makes every run use the same sequence, so a failure can be repeated.
    std::mt19937 random(20240611);
    // Few distinct bytes make matches and near misses frequent. The terminator is among them, so
    // that it also occurs inside views.
    const char viewBytes[] = "aAb;";
    // The star is listed twice and is therefore drawn about two times in seven.
    const char patternBytes[] = "aAbB*;*";
    for (int iteration = 0; iteration < 200000; ++iteration) {
        std::string view(random() % 8, ' ');
        for (char &c : view)
            c = viewBytes[random() % 4];
        std::string pattern(random() % 10, ' ');
        for (char &c : pattern)
            c = patternBytes[random() % 7];
        // With a terminator of 0 the ';' becomes an ordinary pattern character, so both meanings
        // are covered.
        const char terminator = random() % 2 ? ';' : 0;
        const bool ignoreCase = random() % 2;
        // Stops at the first disagreement; otherwise one mistake could flood the output with
        // thousands of messages.
        ASSERT_EQ(Str_MatchPattern(view, pattern.c_str(), terminator, ignoreCase),
                  ModelMatch(view, pattern.c_str(), terminator, ignoreCase))
            << "view '" << view << "' pattern '" << pattern << "' terminator " << int(terminator) << " ignoreCase "
            << ignoreCase;
    }
}

TEST(StrWildcard, PathologicalPatternsOnLongTexts) {
    // Backtracking takes time exponential in the stars here; the matcher must answer at once.
    const std::string text(200000, 'a');
    EXPECT_FALSE(Str_MatchWildcard(text, "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
    EXPECT_TRUE(Str_MatchWildcard(text, "*a*a*a*a*a*a*a*a*a*a*a*a*"));
    EXPECT_TRUE(Str_MatchWildcardNoCase(text, "*A*A*A*A*A*A*A*A*A*A*A*A*a"));
    // The run of 'a' matches at almost every position and fails only at its 'b', which is the
    // costly case for a search that starts over each time.
    EXPECT_FALSE(Str_MatchWildcardNoCase(text, "*aaaaaaaaaaaaaaaaaaaab*aaaaaaaaaaaaaaaaaaaa"));
    // No pattern in the list matches, so the whole list has to be worked through before the answer
    // is false.
    EXPECT_FALSE(Str_MatchWildcardList(text.c_str(), "*a*a*a*a*a*b;*a*a*a*a*a*a*c;b*", false));

    std::string longPattern;
    // Thousands of short segments instead of a few long ones: the time must stay acceptable in
    // this direction too.
    for (int i = 0; i < 2000; ++i)
        longPattern += "*a";
    longPattern += "*b";
    EXPECT_FALSE(Str_MatchWildcard(text, longPattern.c_str()));

    // Many candidate ends inside one long segment: each ';' may end the pattern.
    const std::string semicolons(50000, ';');
    // After the star, 'q' and 49999 semicolons use up the view. The pattern still has one
    // semicolon, and that one now counts as its terminator.
    EXPECT_TRUE(Str_MatchPattern("q" + std::string(49999, ';'), ("*q" + semicolons).c_str(), ';', false));
    // Without a 'q' in the view the first literal is not found, however many semicolons could end
    // the pattern.
    EXPECT_FALSE(Str_MatchPattern(semicolons, ("*q" + semicolons).c_str(), ';', false));
    EXPECT_TRUE(Str_MatchPattern(semicolons + "q", ("*" + semicolons).c_str(), ';', false)); // "*" then ';'
}

// The list functions are tested with the rules for blanks and empty entries. Blanks are skipped
// only after a ';', so "abc ;def" holds a pattern that ends in a blank and does not match "abc".
TEST(StrWildcard, PatternLists) {
    struct Row {
        const char *text, *list;
        bool noCase, caseSensitive;
    } rows[] = {
        {"Setup.EXE", "*.txt; *.exe", true, false},
        {"Setup.EXE", "*", true, true},
        {"", "*", true, true},
        {"Setup.EXE", "", false, false},
        {"abcd", "abc*;def", true, true},
        {"def", "abc*;def", true, true},
        {"def", "abc;  def", true, true}, // blanks after ';' are skipped
        {" def", "abc; def", false, false},
        {"abc ", "abc ;def", true, true}, // blanks before ';' belong to the pattern
        {"abc", "abc ;def", false, false},
        {" abc", " abc", true, true}, // and so do those at the start
        {"", "abc;", false, false},   // the end of the list is no pattern
        {"", ";abc", true, true},     // an empty first pattern matches an empty text
        {"x", "a;b;c;x", true, true},
        {"X", "a;b;c;x", true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.text) + " in " + r.list);
        EXPECT_EQ(Str_MatchWildcardListNoCase(r.text, r.list), r.noCase);
        // The last argument asks for case to be ignored; false gives the case-sensitive answers.
        EXPECT_EQ(Str_MatchWildcardList(r.text, r.list, false), r.caseSensitive);
    }
}

// ---- Trimming, case, splitting and fields ----

TEST(StrTrim, SetsAndWhitespace) {
    EXPECT_EQ(Str_Trim(" \t\r\n\v\fab c \n"), "ab c");
    EXPECT_EQ(Str_Trim("xxabxx", "x"), "ab");
    // The second argument is a set of characters, not a text to remove, so its order does not
    // matter and nothing of "abc" remains.
    EXPECT_EQ(Str_Trim("abc", "cab"), "");
    std::string_view allBlank = Str_Trim("  \t ");
    EXPECT_TRUE(allBlank.empty());
    // When everything is trimmed away the result is a default view without a data pointer, not an
    // empty range inside the text. A caller must not compute a position from it.
    EXPECT_EQ(allBlank.data(), nullptr);
    EXPECT_TRUE(Str_Trim(std::string_view()).empty());
    EXPECT_EQ(Str_Trim("\xa0x\xa0"), "\xa0x\xa0"); // only ASCII whitespace
    EXPECT_EQ(Str_TrimLeft("  ab  "), "ab  ");
    EXPECT_EQ(Str_TrimLeft("--ab-", "-"), "ab-");
    EXPECT_TRUE(Str_TrimLeft("   ").empty());

    std::string text = " \t value \n";
    // The function returns the string it was given, so calls can be chained.
    EXPECT_EQ(&Str_TrimInPlace(text), &text);
    EXPECT_EQ(text, "value");
    text = "//path//";
    EXPECT_EQ(Str_TrimInPlace(text, "/"), "path");
    text = "   ";
    EXPECT_EQ(Str_TrimInPlace(text), "");
}

TEST(StrTrim, CaseFoldsAsciiOnly) {
    EXPECT_EQ(Str_ToLowerCopy("MiXeD 123 \xc3\x89"), "mixed 123 \xc3\x89");
    // The brackets lie directly behind the letter ranges in ASCII and must stay as they are.
    EXPECT_EQ(Str_ToUpperCopy("MiXeD [z]"), "MIXED [Z]");
    std::string text = "AbC";
    Str_ToLowerInPlace(text);
    EXPECT_EQ(text, "abc");
    Str_ToUpperInPlace(text);
    EXPECT_EQ(text, "ABC");
}

TEST(StrSplit, PartsAreTrimmedAndLimited) {
    using Parts = std::vector<std::string_view>;
    struct Row {
        const char *text;
        // The highest number of cuts, with no limit when negative. "a,,b" with 1 is cut once and
        // leaves ",b" whole; with 0 the text is just trimmed.
        int limit;
        Parts parts;
    } rows[] = {
        {"a, b", -1, {"a", "b"}},     {"a,", -1, {"a", ""}},    {"", -1, {""}},
        {"a,,b", -1, {"a", "", "b"}}, {"a,,b", 1, {"a", ",b"}}, {"a,,b", 2, {"a", "", "b"}},
        {" a , b ", 0, {"a , b"}},    {" x ", -1, {"x"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.text) + " limit " + std::to_string(r.limit));
        EXPECT_EQ(Str_Split(r.text, ',', r.limit), r.parts);
    }
    // Even a view without data gives one empty part, so a caller can read the first part without
    // checking.
    EXPECT_EQ(Str_Split(std::string_view(), ',').size(), 1u);
}

TEST(StrSplit, DelimitedFields) {
    struct Row {
        const char *text;
        // Counted from zero; a negative index is taken as 0, so -4 gives "a".
        int index;
        // Trimming applies to the returned field alone: field 1 of "a, b ,c" is "b", while the
        // view is narrowed to " b " with its blanks.
        bool trim;
        std::optional<std::string_view> field;
        const char *narrowed; // the view after the call
    } rows[] = {
        {"a,b,c", 2, false, "c", "c"},    {"a,b,c", 3, false, std::nullopt, "a,b,c"},
        {"a,b,c", 0, false, "a", "a"},    {"a,b,c", -4, false, "a", "a"},
        {",b,c", 1, false, "b", "b"},     {",b,c", 0, false, "", ""},
        {"a, b ,c", 1, true, "b", " b "}, {"a, b ,c", 1, false, " b ", " b "},
        {"a,", 1, false, "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.text) + " #" + std::to_string(r.index));
        std::string_view view = r.text;
        // A missing field gives no value and leaves the view unchanged, which is different from a
        // field that exists but is empty, as in "a,".
        EXPECT_EQ(Str_GetDelimitedField(&view, ',', r.trim, r.index), r.field);
        EXPECT_EQ(view, r.narrowed);
    }
}

TEST(StrSplit, ListMembership) {
    EXPECT_TRUE(Str_ListContains("alpha, beta ,\tgamma", ',', "beta"));
    EXPECT_TRUE(Str_ListContains("alpha, beta ,\tgamma\n", ',', "gamma"));
    EXPECT_TRUE(Str_ListContains("alpha", ',', "alpha"));
    // Entries are compared as a whole after trimming, with case respected, so the beginning of an
    // entry is not enough.
    EXPECT_FALSE(Str_ListContains("alpha, beta", ',', "bet"));
    EXPECT_FALSE(Str_ListContains("alpha, beta", ',', "Beta"));
    EXPECT_FALSE(Str_ListContains("alphabet", ',', "alpha"));
    // Two separators in a row enclose an empty entry, and that can be asked for like any other.
    EXPECT_TRUE(Str_ListContains("a;;b", ';', ""));
    EXPECT_FALSE(Str_ListContains("a;b", ';', ""));
}

// ---- Copying and editing ----

TEST(StrCopy, CutsTerminatesAndReportsTheCut) {
    char buffer[8];
    // The filler makes any write beyond the given size visible.
    memset(buffer, '#', sizeof buffer);
    // Size 4 leaves room for three characters and the terminator. The result is 3 plus 1 for the
    // cut, so a result equal to a nonzero size means that the text did not fit.
    EXPECT_EQ(Str_Copy(buffer, "abcdef", 4), 4u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], '#');
    EXPECT_EQ(Str_Copy(buffer, "ab", 4), 2u);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EQ(Str_Copy(buffer, "abc", 4), 3u); // fits exactly
    // With size 0 nothing is written, not even a terminator, and the result is 0 although the text
    // was lost.
    EXPECT_EQ(Str_Copy(buffer, "abcd", 0), 0u);
    EXPECT_STREQ(buffer, "abc");
    // The single byte goes to the terminator: 0 characters copied, plus 1 for the cut.
    EXPECT_EQ(Str_Copy(buffer, "xyz", 1), 1u);
    EXPECT_STREQ(buffer, "");

    char same[] = "abcdef";
    // Source and destination may be the same buffer, which shortens a text in place.
    EXPECT_EQ(Str_Copy(same, same, 4), 4u);
    EXPECT_STREQ(same, "abc");

    memset(buffer, '#', sizeof buffer);
    // Unlike Str_Copy this returns just the number of characters copied, so a cut does not show in
    // the result: 3 of the 5 fit.
    EXPECT_EQ(Str_CopyView(buffer, std::string_view("abcdef", 5), 4), 3u);
    EXPECT_STREQ(buffer, "abc");
    // The length of the view decides, so the zero byte inside it is copied as well. Comparing five
    // bytes includes the terminator added after it.
    EXPECT_EQ(Str_CopyView(buffer, std::string_view("ab\0c", 4), 8), 4u);
    EXPECT_EQ(memcmp(buffer, "ab\0c\0", 5), 0);
    EXPECT_EQ(Str_CopyView(buffer, std::string_view(), 8), 0u);
    EXPECT_STREQ(buffer, "");
    // A null destination is accepted as long as the size is 0.
    EXPECT_EQ(Str_CopyView(nullptr, "abc", 0), 0u);
}

TEST(StrCopy, Concatenation) {
    char buffer[8] = "ab";
    // The size is that of the whole buffer, including the text already there, while the result
    // counts just what was added.
    EXPECT_EQ(Str_Concat(buffer, "cd", sizeof buffer), 2u);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(Str_Concat(buffer, "efghij", sizeof buffer), 4u); // 3 copied, plus 1 for the cut
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(Str_Concat(buffer, "", sizeof buffer), 0u);

    char other[6] = "ab";
    // Two characters plus the terminator leave room for three more. As with Str_CopyView, the cut
    // is not counted.
    EXPECT_EQ(Str_ConcatView(other, std::string_view("cdef", 4), sizeof other), 3u);
    EXPECT_STREQ(other, "abcde");
}

TEST(StrCopy, EditsInPlace) {
    char path[] = "a\\b\\c";
    // The character to look for comes first, then its replacement, then the text.
    EXPECT_TRUE(Str_ReplaceChar('\\', '/', path));
    EXPECT_STREQ(path, "a/b/c");

    char text[] = "prefix-rest";
    EXPECT_TRUE(Str_RemovePrefix(text, 0));
    EXPECT_STREQ(text, "prefix-rest");
    // The text has 11 characters. Asking for 12 is refused and changes nothing, while removing
    // exactly the remaining length further down is allowed and leaves an empty text.
    EXPECT_FALSE(Str_RemovePrefix(text, 12));
    EXPECT_STREQ(text, "prefix-rest");
    EXPECT_TRUE(Str_RemovePrefix(text, 7));
    EXPECT_STREQ(text, "rest");
    EXPECT_TRUE(Str_RemovePrefix(text, 4));
    EXPECT_STREQ(text, "");

    char noisy[] = " a\tb\r\n~\x7f\xc3\xa9!";
    // Source and destination are the same here. The blank goes along with the control characters
    // and the bytes above ASCII; '~', directly before the dropped 0x7f, stays.
    EXPECT_TRUE(Str_StripNonPrintable(noisy, noisy));
    EXPECT_STREQ(noisy, "ab~!");
}

// ---- Parsing ----

TEST(StrParse, Booleans) {
    struct Row {
        const char *text;
        // No value means that the text is not a boolean, which a caller can tell apart from false.
        std::optional<bool> value;
    } rows[] = {
        {"TRUE", true},          {"On", true},        {"yes", true},           {"1", true},
        {"false", false},        {"OFF", false},      {"no", false},           {"0", false},
        {"y", std::nullopt},     {"", std::nullopt},  {"truee", std::nullopt}, {"falsey", std::nullopt},
        {" true", std::nullopt}, {"2", std::nullopt},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(Str_ParseBool(r.text), r.value);
    }
    // The view ends after "on", so the letters behind it must not spoil the word.
    EXPECT_EQ(Str_ParseBool(std::string_view("onward", 2)), true);
}

// This tests which characters may stand where, not whether a value can be read: the empty text, a
// lone '-' and "1.2.3" all pass. A caller that needs a value has to parse the text separately.
TEST(StrParse, Numbers) {
    struct Row {
        const char *text;
        bool number;
    } rows[] = {{"", true},     {"-", true},   {"123", true}, {"-1.5", true}, {"1.2.3", true},
                {"1e5", false}, {"+1", false}, {"1-", false}, {" 1", false},  {"--1", false}};
    for (const auto &r : rows)
        EXPECT_EQ(Str_IsNumber(r.text), r.number) << r.text;
}

TEST(StrParse, IntegersInTheFormsOfC) {
    struct Row {
        const char *text;
        // The largest value accepted. Beyond it the value is held at the limit and overflow is
        // reported: "256" with 255 gives 255.
        uint64_t limit;
        // The number of characters used, which tells the caller where the rest begins: "0x1F;"
        // gives 4 and leaves the ';'. Zero means that there was no number.
        size_t read;
        uint64_t value;
        bool overflow;
    } rows[] = {
        {"", 255, 0, 0, false},
        {"x1", 255, 0, 0, false},
        {"-1", 255, 0, 0, false}, // no sign: the caller reads it
        {"0", 255, 1, 0, false},
        {"255.1", 255, 3, 255, false},
        {"256", 255, 3, 255, true},
        {"0x1F;", 255, 4, 31, false},
        {"0XfF", 255, 4, 255, false},
        {"0x", 255, 1, 0, false}, // no hexadecimal digit: the '0' alone
        {"0xg", 255, 1, 0, false},
        {"017", 255, 3, 15, false}, // octal
        {"089", 255, 1, 0, false},  // '8' is no octal digit
        {"9", 5, 1, 5, true},       // a single digit past the limit
        {"18446744073709551615", UINT64_MAX, 20, UINT64_MAX, false},
        {"18446744073709551616", UINT64_MAX, 20, UINT64_MAX, true},
        {"0x10000000000000000000z", UINT64_MAX, 22, UINT64_MAX, true}, // digits past the limit are still read
    };
    for (const Row &r : rows) {
        // No row expects 1, and the flag starts as the opposite of the expected one, so both
        // outputs must be written even when nothing is read.
        uint64_t value = 1;
        bool overflow = !r.overflow;
        EXPECT_EQ(Str_ReadIntegerBase0(r.text, r.limit, &value, &overflow), r.read) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
        EXPECT_EQ(overflow, r.overflow) << r.text;
    }
}

TEST(StrParse, Decimal) {
    struct Row {
        const char *text;
        // The allowed range, both ends included. A number outside it makes the call fail; it is
        // not drawn to the limit as in Str_ReadIntegerBase0.
        int64_t low, high;
        bool ok;
        int64_t value;
    } rows[] = {
        {"", INT64_MIN, INT64_MAX, false, 7},
        {"-", INT64_MIN, INT64_MAX, false, 7},
        {"+5", INT64_MIN, INT64_MAX, false, 7},
        {"16abc", INT64_MIN, INT64_MAX, true, 16},
        {"010", INT64_MIN, INT64_MAX, true, 10}, // decimal, not octal
        {"-42", INT64_MIN, INT64_MAX, true, -42},
        {"-42", 0, INT64_MAX, false, 7},
        {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
        {"9223372036854775808", INT64_MIN, INT64_MAX, false, 7},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
        {"-9223372036854775809", INT64_MIN, INT64_MAX, false, 7},
        {"99999999999999999999999", INT64_MIN, INT64_MAX, false, 7},
        {"2147483648", INT32_MIN, INT32_MAX, false, 7},
        {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
    };
    for (const Row &r : rows) {
        // Failed rows expect this 7 again: the output must stay untouched unless the call
        // succeeds. Text after the digits is no failure, so "16abc" gives 16.
        int64_t value = 7;
        EXPECT_EQ(Str_ReadDecimal(r.text, r.low, r.high, &value), r.ok) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
    }
}

TEST(StrParse, IPv4) {
    struct Row {
        const char *text;
        bool ok;
        // The address as it lies in memory, first part first, which is network byte order on any
        // host.
        uint8_t bytes[4];
        uint16_t port;
    } rows[] = {
        {"10.0.0.1:8080", true, {10, 0, 0, 1}, 8080},
        {"192.168.1.254", true, {192, 168, 1, 254}, 0},
        {"::1", true, {127, 0, 0, 1}, 0},
        {"0x7f.0.0.01", true, {127, 0, 0, 1}, 0},
        {"010.0.0.0x10", true, {8, 0, 0, 16}, 0},
        {"1.2.3.4:0x50", true, {1, 2, 3, 4}, 80},
        {"1.2.3", false, {}, 0},
        {"1.2.3.4.5", false, {}, 0},
        {"", false, {}, 0},
        {"a.b.c.d", false, {}, 0},
        {" 1.2.3.4", false, {}, 0},
        {"1.2.3.4 ", false, {}, 0},
        {"1.2.3.", false, {}, 0},
        {"1..3.4", false, {}, 0},
        {"1.-2.3.4", false, {}, 0},
        {"1. 2.3.4", false, {}, 0},
        {"256.1.1.1", false, {}, 0},
        {"1.2.3.4:", false, {}, 0},
        {"1.2.3.4:65536", false, {}, 0},
        {"1.2.3.4:80x", false, {}, 0},
        {"08.1.1.1", false, {}, 0},
        {"::2", false, {}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        uint32_t address = 0xDEADBEEF;
        // Starts at 1 so that a text without a port must really set it to 0.
        uint16_t port = 1;
        EXPECT_EQ(Str_ParseIPv4(r.text, &address, &port), r.ok);
        if (r.ok) {
            EXPECT_EQ(memcmp(&address, r.bytes, 4), 0);
            EXPECT_EQ(port, r.port);
        } else {
            // A failed parse must not change the address, even if some of its parts were read
            // before the error.
            EXPECT_EQ(address, 0xDEADBEEFu);
        }
    }
    uint32_t address = 0;
    // The port output can be left out; a port in the text is still accepted.
    EXPECT_TRUE(Str_ParseIPv4("127.0.0.1:9", &address));
    const uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(memcmp(&address, loopback, 4), 0);
}

// Parts that are missing count as 0, and ',' separates like '.'. Anything but a number after the
// first part is an error, as in "1.x", but from the third part on it ends the version: "1.2.x"
// leaves "x" with the dot already used.
TEST(StrParse, Versions) {
    struct Row {
        const char *text;
        bool ok;
        int32_t major, minor, build, revision;
        const char *rest;
    } rows[] = {
        {"V1.2.3.4-beta", true, 1, 2, 3, 4, "-beta"},
        {"1", true, 1, 0, 0, 0, ""},
        {"v10,20,30,40", true, 10, 20, 30, 40, ""},
        {"1.2", true, 1, 2, 0, 0, ""},
        {"1.2.x", true, 1, 2, 0, 0, "x"},
        {"1.2.3.x", true, 1, 2, 3, 0, "x"},
        {"1.2.3.4.5", true, 1, 2, 3, 4, ".5"},
        {"1.", true, 1, 0, 0, 0, ""},
        {"1.x", false, 0, 0, 0, 0, nullptr},
        {"1-beta", false, 0, 0, 0, 0, nullptr},
        {"x", false, 0, 0, 0, 0, nullptr},
        {"", false, 0, 0, 0, 0, nullptr},
        {"v", false, 0, 0, 0, 0, nullptr},
        {"99999999999.1", true, 2147483647, 1, 0, 0, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // Starting at -1 shows that a failed parse also writes all four numbers, as zeros.
        int32_t v[4] = {-1, -1, -1, -1};
        const char *rest = nullptr;
        EXPECT_EQ(Str_ParseVersion(r.text, &v[0], &v[1], &v[2], &v[3], &rest), r.ok);
        EXPECT_EQ(v[0], r.major);
        EXPECT_EQ(v[1], r.minor);
        EXPECT_EQ(v[2], r.build);
        EXPECT_EQ(v[3], r.revision);
        if (r.ok) {
            // Comparing a null pointer as text would fail with a less useful message, so the test
            // stops here first.
            ASSERT_NE(rest, nullptr);
            EXPECT_STREQ(rest, r.rest);
        }
    }
    int32_t minor = -1;
    // Any of the outputs may be null when the caller does not need it.
    EXPECT_TRUE(Str_ParseVersion("3.7", nullptr, &minor, nullptr, nullptr, nullptr));
    EXPECT_EQ(minor, 7);
}

// The parts are compared as numbers, so 1.10 is above 1.9. If all four are equal the remaining
// texts decide: nothing comes before "-beta", and "-a" before "-b".
TEST(StrParse, VersionOrder) {
    struct Row {
        const char *a, *b;
        bool ok;
        int order;
    } rows[] = {
        {"1.10", "1.9", true, 1},
        {"V2", "2.0.0.0", true, 0},
        {"x", "1", false, 0},
        {"1", "x", false, 0},
        {"1.0", "1.0-beta", true, -1},
        {"1.0.0.0", "1.0", true, 0},
        {"1.2.3.4", "1.2.3.5", true, -1},
        {"2.0", "10.0", true, -1},
        {"1.0-b", "1.0-a", true, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        int order = 99;
        EXPECT_EQ(Str_CompareVersions(r.a, r.b, &order), r.ok);
        if (r.ok) {
            EXPECT_EQ(order, r.order);
        }
    }
    // Negative parts are written with their sign, not rejected.
    EXPECT_EQ(Str_FormatVersion(1, 2, -3, 2147483647), "1.2.-3.2147483647");
}

// ---- String tables ----

const StringTableEntry kLevels[] = {{0, "ERROR"}, {1, "WARNING"}, {2, "INFO"}, {3, "DEBUG"}, {3, "VERBOSE"}};
// The value 2 has two names. Both can be read, but looking up the name for 2 gives the one listed
// first.
const StringTableEntry kElevation[] = {{0, "User"}, {1, "Elevated"}, {2, "AsInvoker"}, {2, "Invoker"}};

TEST(StrTable, LooksUpBothWaysWithTheFirstEntryAsFallback) {
    const StringTable levels(kLevels);
    EXPECT_EQ(levels.count, 5u);
    EXPECT_STREQ(Str_TableFindName(levels, 2), "INFO");
    EXPECT_STREQ(Str_TableFindName(levels, 3), "DEBUG"); // the first entry with the value
    // An unknown value gets the first entry, so the order of a table matters: its first line is
    // also its default.
    EXPECT_STREQ(Str_TableFindName(levels, 42), "ERROR");
    EXPECT_EQ(Str_TableFindValue(levels, "warning"), 1);
    EXPECT_EQ(Str_TableFindValue(levels, "Verbose"), 3);
    EXPECT_EQ(Str_TableFindValue(levels, "WARN"), 0); // a name matches by its whole length
    EXPECT_EQ(Str_TableFindValue(levels, std::string_view("INFORMATION", 4)), 2);
    // An unknown name gives the value of the first entry, which looks the same as a real match
    // with that entry.
    EXPECT_EQ(Str_TableFindValue(levels, ""), 0);

    // An array of entries converts to a table by itself, without a StringTable being named.
    EXPECT_EQ(Str_TableFindValue(kElevation, "invoker"), 2);
    EXPECT_STREQ(Str_TableFindName(kElevation, 2), "AsInvoker");
    EXPECT_STREQ(Str_TableFindName(kElevation, -1), "User");
}

TEST(StrTable, EmptyTableIsFatal) {
    // The fallback needs a first entry, so an empty table cannot give an answer and ends the
    // process.
    EXPECT_EXIT(Str_TableFindName(StringTable(), 0), ExitedWithCode(1),
                "ABORT - Assertion failed \\(!table.empty\\(\\)\\) Empty string table");
    // A count of 0 makes the table empty even though the pointer is valid.
    EXPECT_EXIT(Str_TableFindValue(StringTable(kLevels, 0), "x"), ExitedWithCode(1), "Empty string table");
}

TEST(StrFatal, NullTextStopsInThisModule) {
    // The pattern includes the source file, so the check has to take place in core/str.cpp and not
    // in something it calls.
    EXPECT_EXIT(Str_Compare(nullptr, "a"), ExitedWithCode(1), "ABORT - Pointer is NULL \\(.*core/str\\.cpp:[0-9]+\\)");
    EXPECT_EXIT(Str_MatchWildcard("a", nullptr), ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(Str_ParseIPv4("1.2.3.4", nullptr), ExitedWithCode(1), "Pointer is NULL");
}

// ---- Random texts and UUIDs ----

TEST(StrRandom, UsesTheThirtyFiveCharacterAlphabet) {
    EXPECT_EQ(Str_Random(0), "");
    std::string text = Str_Random(20000);
    ASSERT_EQ(text.size(), 20000u);
    std::set<char> seen(text.begin(), text.end());
    std::set<char> alphabet;
    for (char c = '1'; c <= '9'; ++c)
        alphabet.insert(c);
    // The case alternates with the position of the letter: 'a', 'B', 'c', 'D' and so on. With the
    // digits 1 to 9 that makes 9 + 26 = 35 characters; '0' is not among them.
    for (int v = 0; v < 26; ++v)
        alphabet.insert(static_cast<char>(v % 2 ? 'A' + v : 'a' + v));
    EXPECT_EQ(seen, alphabet); // all 35 appear at this length; none else ever does
    EXPECT_NE(Str_Random(32), Str_Random(32));
}

// Upper-case digits are refused on purpose, while an empty text passes, so the callers check the
// length separately.
bool IsLowerHex(std::string_view text) {
    for (char c : text) {
        if (!Str_IsDigitChar(c) && !(c >= 'a' && c <= 'f'))
            return false;
    }
    return true;
}

TEST(StrUuid, RandomVersionFour) {
    uint8_t bytes[16];
    for (int i = 0; i < 100; ++i) {
        Str_NewUuidBytes(bytes);
        EXPECT_EQ(Uuid_GetVersion(bytes), 4);
        // The two highest bits of byte 8 must be 10, which marks the standard UUID variant.
        EXPECT_EQ(bytes[8] & 0xC0, 0x80);
    }
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string uuid = Str_NewUuid(false);
        ASSERT_EQ(uuid.size(), 32u);
        EXPECT_TRUE(IsLowerHex(uuid)) << uuid;
        // Digit 12 is the high half of byte 6, where the version is kept.
        EXPECT_EQ(uuid[12], '4');
        // Digit 16 is the high half of byte 8. With the bits 10 in front it can be 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(uuid[16]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(StrUuid, DashedTextGroupsEightFourFourSixteen) {
    std::string uuid = Str_NewUuid(true);
    // 32 digits and three dashes. The last 16 digits are not divided, so the text is one character
    // shorter than the usual 36.
    ASSERT_EQ(uuid.size(), 35u);
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[13], '-');
    EXPECT_EQ(uuid[18], '-');
    // The version digit has index 12 without dashes; the two dashes before it move it to 14.
    EXPECT_EQ(uuid[14], '4');
    std::string digits = uuid;
    std::erase(digits, '-');
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(IsLowerHex(digits)) << uuid;
}

TEST(StrUuid, IntoBuffers) {
    char buffer[40];
    memset(buffer, '#', sizeof buffer);
    // The 32 digits do not fit into 31 bytes. The buffer is then filled with zeros instead of a
    // part of a UUID, and the byte behind it stays untouched.
    EXPECT_FALSE(Str_NewUuidInto(buffer, 31));
    EXPECT_EQ(std::string(buffer, 31), std::string(31, '\0'));
    EXPECT_EQ(buffer[31], '#');

    memset(buffer, '#', sizeof buffer);
    EXPECT_TRUE(Str_NewUuidInto(buffer, 32)); // no room for a terminator: exactly the digits
    EXPECT_TRUE(IsLowerHex(std::string_view(buffer, 32)));
    EXPECT_EQ(buffer[32], '#');

    memset(buffer, '#', sizeof buffer);
    EXPECT_TRUE(Str_NewUuidInto(buffer, 36));
    EXPECT_EQ(strlen(buffer), 32u);
    EXPECT_TRUE(IsLowerHex(buffer));
    // Space behind the digits is filled with zeros up to the given size, not just ended with one
    // terminator.
    EXPECT_EQ(std::string(buffer + 32, 4), std::string(4, '\0'));
    EXPECT_EQ(buffer[12], '4');
}

// ---- Hexadecimal ----

TEST(StrHex, Encoding) {
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF, 0x00};
    EXPECT_EQ(Str_ToHex(bytes, 4, true), "01abff00");
    EXPECT_EQ(Str_ToHex(bytes, 4, false), "01ABFF00");
    EXPECT_EQ(Str_ToHex(bytes, 4, true, 3), "01a"); // an odd maximum ends with a lone high digit
    EXPECT_EQ(Str_ToHex(bytes, 4, true, 0), "");
    EXPECT_EQ(Str_ToHex(bytes, 4, true, 100), "01abff00");
    // No bytes at all may be given as a null pointer.
    EXPECT_EQ(Str_ToHex(nullptr, 0, true), "");

    std::string text = "id:";
    // The digits are added to the existing text, -1 stands for no maximum, and the result is the
    // same string again.
    EXPECT_EQ(&Hex_AppendDigits(text, bytes, false, -1), &text);
    EXPECT_EQ(text, "id:01ABFF00");
    // The maximum counts digits, not bytes: of the two bytes given, just the first is written, as
    // "01".
    EXPECT_TRUE(Hex_Write(&text, std::span<const uint8_t>(bytes, 2), true, 2));
    EXPECT_EQ(text, "id:01ABFF0001");
}

// Decoding takes whole pairs and stops at the first that is not valid, so "414" gives one byte and
// leaves "4", while "4g41" gives none. A prefix is used up even when no digits follow it.
TEST(StrHex, Decoding) {
    struct Row {
        const char *text;
        std::string bytes;
        const char *left; // the unconsumed rest
    } rows[] = {
        {"0x4142zz", "AB", "zz"}, {"414", "A", "4"}, {"X1", "", "X1"},     {"0X6a6B", "jk", ""},
        {"0x", "", ""},           {"", "", ""},      {"4g41", "", "4g41"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        std::string_view view = r.text;
        std::vector<uint8_t> bytes = Str_HexToBytes(&view);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), r.bytes);
        EXPECT_EQ(view, r.left);
    }
    // Goes through all 256 byte values, so each digit is converted in both halves of a byte and in
    // both cases.
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(Str_HexToBytes(Str_ToHex(all.data(), all.size(), false)), all);
    EXPECT_EQ(Str_HexToBytes(Str_ToHex(all.data(), all.size(), true)), all);
}

TEST(StrHex, Numbers) {
    EXPECT_EQ(Str_ParseHexNumber("ff"), 255u);
    // An invalid digit gives the highest 32-bit value, which the text "ffffffff" gives as well, so
    // the result alone cannot tell the two apart.
    EXPECT_EQ(Str_ParseHexNumber("fg"), 0xFFFFFFFFu);
    EXPECT_EQ(Str_ParseHexNumber(""), 0u);
    EXPECT_EQ(Str_ParseHexNumber("DeadBeef"), 0xDEADBEEFu);
    // Nine digits do not fit into 32 bits; the first one is lost and the last eight remain.
    EXPECT_EQ(Str_ParseHexNumber("123456789"), 0x23456789u); // modulo 2^32
    // A prefix is not understood here, unlike in Str_HexToBytes: the 'x' counts as an invalid
    // digit.
    EXPECT_EQ(Str_ParseHexNumber("0x10"), 0xFFFFFFFFu);
    std::string_view view = "1f";
    EXPECT_EQ(Str_ParseHexNumber(&view), 31u);
    // The form that takes a pointer moves the view past the digits it has read.
    EXPECT_TRUE(view.empty());
}

TEST(StrHex, DigitValuesAndTheirNeighbours) {
    // The bytes just outside each digit range, and a high byte that a signed char makes negative.
    const std::pair<char, int> rows[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                         {'F', 15}, {'/', -1}, {':', -1}, {'`', -1}, {'g', -1},
                                         {'@', -1}, {'G', -1}, {'x', -1}, {0, -1},   {'\xE6', -1}};
    // Anything that is not a digit gives -1, including the terminator. The last row is 0xE6, which
    // is 'f' with the high bit set and must not be taken for it.
    for (const auto &[c, value] : rows)
        EXPECT_EQ(Str_HexDigitValue(c), value) << int(c);
}

} // namespace
