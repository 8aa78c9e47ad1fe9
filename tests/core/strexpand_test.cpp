// {macro} expansion against a test resolver: syntax, defaults, nesting limits, the order in which names are answered,
// unanswered macros left alone, the Base64 macro functions and the expansion of a whole Dictionary.
#include "core/clocks.h"
#include "core/strexpand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/platform.h"
#include "core/str.h"
#include "tests/support/testutil.h"

namespace {

// Answers the names of its table (ignoring case); "echo" gives its argument and "count" counts its calls.
struct Resolver {
    // Lookup walks the whole table instead of using find(), because the map orders its keys
    // case-sensitively while macro names ignore case.
    std::map<std::string, std::string> values;
    // Each name is recorded before it is looked up, answered or not, so a test can prove both how
    // often the resolver was asked and that a name never reached it.
    std::vector<std::string> asked;
    // The answer is appended to value. Returning true with nothing appended still counts as an
    // answer and gives an empty text; false leaves the macro to its default or, without one, as
    // written. "echo" is tested first, so a table entry of that name would not be reached.
    static bool Resolve(void *context, const char *name, char *argument, std::string &value) {
        auto *self = static_cast<Resolver *>(context);
        self->asked.push_back(name);
        if (Str_EqualNoCase(name, "echo")) {
            value.append(argument);
            return true;
        }
        for (const auto &[key, text] : self->values) {
            if (Str_EqualNoCase(name, key.c_str())) {
                value.append(text);
                return true;
            }
        }
        return false;
    }
};

// Without a resolver the callback is null as well, so only what the expander itself knows can
// answer.
std::string Expand(std::string_view text, Resolver *resolver = nullptr) {
    return Str_Expand(text, resolver, resolver != nullptr ? Resolver::Resolve : nullptr);
}

TEST(StrExpand, SyntaxTable) {
    Resolver resolver;
    resolver.values = {{"name", "Value"}, {"setting", "on"}, {"empty", ""}, {"digest", "abcdef"}};
    struct Case {
        const char *text;
        const char *expanded;
    };
    // Inner macros are expanded first: {{name}} becomes {Value}, which no name answers, so its
    // braces stay. {this} stands for the finished output before the outermost open macro, which is
    // why ab{echo:{this}} gives abab. An empty default, as in {noSuchName||}, still replaces the
    // macro, and "||" after the first ':' belongs to the argument.
    const Case cases[] = {
        {"no braces at all", "no braces at all"},
        {"{}", "{}"},
        {"a}b", "a}b"},
        {"{a", "{a"},
        {"x{name}y", "xValuey"},
        {"{NAME}", "Value"},
        {"{echo:arg}", "arg"},
        {"{echo:a:b,c||d}", "a:b,c||d"}, // everything after the first ':' is the argument
        {"{echo:}", ""},
        {"{noSuchName}", "{noSuchName}"},
        {"{noSuchName:arg}", "{noSuchName:arg}"},
        {"{noSuchName||x}", "x"},
        {"{noSuchName||}", ""},
        {"{setting||fallback}", "on"},
        {"{empty}", ""},
        {"{echo:{name}}", "Value"},
        {"{echo:[{echo:{name}}]}", "[Value]"},
        {"{{name}}", "{Value}"},
        {"ab{this}", "abab"},
        {"ab{echo:{this}}", "abab"},
        {"pieces/{echo:{digest}}/{digest}.piece", "pieces/abcdef/abcdef.piece"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Expand(c.text, &resolver), c.expanded) << c.text;
}

TEST(StrExpand, WithoutResolverOnlyBuiltInNamesAnswer) {
    EXPECT_EQ(Expand("{name}-{x||y}"), "{name}-y");
}

TEST(StrExpand, ResolutionOrder) {
    Resolver resolver;
    // The table also holds names that are answered earlier, so a wrong order would show up as the
    // text "resolver".
    resolver.values = {{"this", "resolver"}, {"time", "resolver"}, {"toBase64", "resolver"}, {"late", "resolver"}};
    // Built-in names and the providers come before the caller's resolver; the resolver before the default.
    EXPECT_EQ(Expand("a{this}", &resolver), "aa");
    EXPECT_NE(Expand("{time}", &resolver), "resolver");
    EXPECT_EQ(Expand("{toBase64:hi}", &resolver), "aGk=");
    EXPECT_EQ(Expand("{late||default}", &resolver), "resolver");
    // The names answered earlier must not even reach the resolver. Only "late" does, and its
    // answer wins over the default.
    EXPECT_EQ(resolver.asked, std::vector<std::string>{"late"});
}

TEST(StrExpand, TimeIsReadOnce) {
    // The clock is read on both sides of the expansion, so the whole seconds in the text must lie
    // between the two readings, however slow the run is.
    double before = Time_GetWallClock();
    std::string text = Expand("{time} {TIME60}");
    double after = Time_GetWallClock();
    size_t blank = text.find(' ');
    ASSERT_NE(blank, std::string::npos);
    // Both macros must agree even if a second passes while the text is being expanded.
    EXPECT_EQ(text.substr(0, blank), text.substr(blank + 1));
    unsigned long long seconds = std::strtoull(text.c_str(), nullptr, 10);
    EXPECT_GE(seconds, (unsigned long long)before);
    EXPECT_LE(seconds, (unsigned long long)after);
}

TEST(StrExpand, ValueOpeningABraceKeepsItOpen) {
    Resolver resolver;
    // The value "{b" is read again as macro text. Its brace stays open until the later "d}" closes
    // it, giving {bd}, which nothing answers.
    resolver.values = {{"a", "{b"}};
    EXPECT_EQ(Expand("{a}d}", &resolver), "{bd}");
}

TEST(StrExpand, SixteenOpenBracesAreTheLimit) {
    // Sixteen levels still come back whole. In the second check {zz} is the sixteenth level and is
    // answered, while the fifteen outer pairs stay as text.
    std::string sixteen = std::string(16, '{') + "zz" + std::string(16, '}');
    EXPECT_EQ(Expand(sixteen), sixteen);
    Resolver resolver;
    resolver.values = {{"zz", "ok"}};
    EXPECT_EQ(Expand(std::string(15, '{') + "{zz}" + std::string(15, '}'), &resolver),
              std::string(15, '{') + "ok" + std::string(15, '}'));
}

// Log lines written while a test runs, read back from a log file of the test's own folder.
class LoggedTest : public xjqtest::LogFileTest {
protected:
    // The log file is closed before it is read, so that all lines are on disk. Call this after the
    // last expansion whose messages matter, since later ones would no longer go to that open file.
    std::vector<std::string> Lines(const char *containing) {
        Log_CloseFile(Log_Get());
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.find(containing) != std::string::npos)
                lines.push_back(line);
        return lines;
    }
};

TEST_F(LoggedTest, SelfReferenceStopsAfterThirtyTwoLevels) {
    Resolver resolver;
    // The value is the macro itself, so each level asks the resolver once more. After 32 questions
    // the macro is left as text and one line is logged, giving the name in square brackets.
    resolver.values = {{"a", "{a}"}};
    EXPECT_EQ(Expand("{a}", &resolver), "{a}");
    EXPECT_EQ(resolver.asked.size(), 32u);
    std::vector<std::string> lines = Lines("too deep macro");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[a]"), std::string::npos) << lines[0];
}

TEST_F(LoggedTest, FailuresAreLoggedByNameNotByText) {
    Resolver resolver;
    // The value holds both secret text and a reference to itself, so the expansion must fail at a
    // point where secret text is already in the output.
    resolver.values = {{"secret", "k3y-material{secret}"}};
    std::string expanded = Expand("token={secret}", &resolver);
    // Only the start of the result is fixed; how much of the repeated value remains is left open.
    // The log line may name the macro but must quote neither its value nor the text around it.
    EXPECT_EQ(expanded.rfind("token=", 0), 0u);
    std::vector<std::string> lines = Lines("String expansion failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[secret]"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("k3y-material"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("token="), std::string::npos) << lines[0];
}

TEST_F(LoggedTest, OutputIsBoundedAndATooLargeResultKeepsTheText) {
    Resolver resolver;
    resolver.values = {{"pass", "hunter2"}};
    const auto thisTimes = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "{this}";
        return text;
    };
    const std::string hundred(100, 'x');
    struct Case {
        std::string text;
        size_t size; // of the result; 0: the text as written
    };
    // Each {this} doubles what stands before it.
    const Case cases[] = {
        {hundred + thisTimes(4), 1600},
        {hundred + thisTimes(13), 100u << 13}, // 800 KiB: under the 1 MiB floor
        {hundred + thisTimes(14), 0},
        {"{pass}" + std::string(116, 'x') + thisTimes(40), 0}, // terabytes
    };
    for (const Case &c : cases) {
        const std::string expanded = Expand(c.text, &resolver);
        // A refused result returns the whole input unchanged, so even {pass}, which had an answer,
        // is back in its written form.
        if (c.size == 0)
            EXPECT_EQ(expanded, c.text);
        else
            EXPECT_EQ(expanded.size(), c.size) << c.text.substr(0, 40);
    }
    std::vector<std::string> lines = Lines("result too large");
    // One line for each of the two refused rows; the rows that fit log nothing of the kind.
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string &line : lines) {
        EXPECT_NE(line.find("[this]"), std::string::npos) << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
}

TEST_F(LoggedTest, SeventeenOpenBracesCutTheText) {
    std::string text = "pass=hunter2 " + std::string(17, '{') + "rest";
    // Unlike a result that is too large, this failure does not bring back the input: the output
    // ends before the seventeenth brace, and "rest" is dropped.
    EXPECT_EQ(Expand(text), "pass=hunter2 " + std::string(16, '{'));
    std::vector<std::string> lines = Lines("too many nested braces");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
}

TEST(StrExpand, ProviderTableOrder) {
    // Adding, removing or moving a provider can break these checks. The ASSERT ends the test on a
    // different count, before index 6 is read.
    ASSERT_EQ(MACRO_FUNCTION_COUNT, 12u);
    EXPECT_EQ(MacroFunctionTable[6], &Base64_MacroProvider);
}

TEST(StrExpand, Base64Functions) {
    struct Case {
        const char *text;
        std::string expanded;
    };
    // The Url encoders take their argument as hex digits, with or without 0x: the bytes FB FF give
    // -_8, where the standard alphabet would give +/8. A single Q carries 6 bits, too few for a
    // byte, so strict decoding yields nothing. An encoder with a missing or empty argument does
    // not answer, and the macro stays as written.
    const Case cases[] = {
        {"{toBase64:hello}", "aGVsbG8="},
        {"{BASE64ENCODE:hello}", "aGVsbG8="},
        {"{fromBase64:aGVsbG8=}", "hello"},
        {"{base64Decode:aGVsbG8=}", "hello"},
        {"{fromBase64:QUJD RA==}", "ABC"}, // lenient: stops at the blank
        {"{base64ToHex:AQI=}", "0102"},
        {"{base64ToHex:+/8=}", "FBFF"},
        {"{hexToBase64:414243}", "QUJD"},
        {"{toBase64Url:fbff}", "-_8"},
        {"{base64UrlEncode:0xfbff}", "-_8"},
        {"{fromBase64Url:-_8}", "\xfb\xff"},
        {"{base64UrlDecode:Q}", ""}, // strict: invalid text gives nothing, but the name is answered
        {"{toBase64}", "{toBase64}"},
        {"{toBase64:}", "{toBase64:}"},
        {"{toBase64:{fromBase64:aGk=}}", "aGk="},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Expand(c.text), c.expanded) << c.text;

    // Called directly, the provider must return false for a name it does not know and leave value
    // empty, so that the name can still be answered elsewhere.
    std::string value;
    char argument[] = "hello";
    EXPECT_FALSE(Base64_MacroProvider("toBase65", argument, value));
    EXPECT_TRUE(value.empty());
}

// With the resolver alone, only its names (and a default) answer: no built-in name or macro function reads this
// machine, not even through a value the resolver gives.
TEST(StrExpand, ResolverOnlyDictionaryNamesNothingOfTheMachine) {
    Resolver resolver;
    // "nested" gives a value that is itself a macro. It is expanded again under the same
    // restriction, so {env:HOME} has to come out as plain text.
    resolver.values = {{"base", "http://h/"}, {"nested", "{env:HOME}"}};
    const std::pair<const char *, const char *> cases[] = {
        {"{base}x", "http://h/x"},
        {"{env:HOME}", "{env:HOME}"},
        {"{userName}-{commandLine}-{commandLine:x}", "{userName}-{commandLine}-{commandLine:x}"},
        {"{time}{this}{toBase64:hi}", "{time}{this}{toBase64:hi}"},
        {"{nested}", "{env:HOME}"},
        {"{missing||d}", "d"},
        {"{echo:{base}}", "http://h/"},
    };
    for (const auto &[text, expanded] : cases) {
        // A fresh dictionary for each case keeps the item at list[0]. It is added with a null key
        // because list items are addressed by index.
        Dictionary *dict = Dictionary_Create();
        Dictionary *list = nullptr;
        Dictionary_AddList(dict, "list", &list, nullptr);
        Dictionary_AddString(list, nullptr, text, nullptr);
        EXPECT_TRUE(Str_ExpandDictionaryResolverOnly(dict, &resolver, Resolver::Resolve));
        const char *result = nullptr;
        EXPECT_TRUE(Dictionary_GetStringByPath(dict, "list[0]", &result));
        EXPECT_STREQ(result, expanded) << text;
        // The result is compared before this call because it points to text held by the
        // dictionary. The list is not released separately.
        Dictionary_Release(&dict);
    }
}

TEST(StrExpand, WholeDictionary) {
    Resolver resolver;
    resolver.values = {{"host", "example.org"}, {"key", "SECRET"}};
    Dictionary *dict = Dictionary_Create();
    Dictionary_SetStringByKey(dict, "url", "https://{host}/");
    Dictionary_SetStringByKey(dict, "raw", "{host}");
    Dictionary_SetInt64ByKey(dict, "count", 3);
    Dictionary *list = nullptr;
    Dictionary_AddList(dict, "mirrors", &list, nullptr);
    Dictionary_AddString(list, nullptr, "http://{host}/a", nullptr);
    Dictionary *inner = nullptr;
    Dictionary_AddDictionary(list, nullptr, &inner, nullptr);
    Dictionary_SetStringByKey(inner, "auth", "{key}");

    // The last argument lists the paths to leave alone, separated by semicolons. "mirrors[1].*"
    // covers what lies inside the second list item, so its auth stays {key}, while mirrors[0] is
    // still expanded.
    EXPECT_TRUE(Str_ExpandDictionaryItems(dict, &resolver, Resolver::Resolve, "raw;mirrors[1].*"));
    const char *text = nullptr;
    EXPECT_TRUE(Dictionary_GetStringByPath(dict, "url", &text));
    EXPECT_STREQ(text, "https://example.org/");
    EXPECT_TRUE(Dictionary_GetStringByPath(dict, "raw", &text));
    EXPECT_STREQ(text, "{host}");
    EXPECT_TRUE(Dictionary_GetStringByPath(dict, "mirrors[0]", &text));
    EXPECT_STREQ(text, "http://example.org/a");
    EXPECT_TRUE(Dictionary_GetStringByPath(dict, "mirrors[1].auth", &text));
    EXPECT_STREQ(text, "{key}");

    // The second pass has no exceptions, so the two values spared before are now replaced. The
    // texts are fetched again afterwards, because pointers from before the pass may refer to
    // replaced strings.
    EXPECT_TRUE(Str_ExpandDictionary(dict, &resolver, Resolver::Resolve));
    EXPECT_TRUE(Dictionary_GetStringByPath(dict, "raw", &text));
    EXPECT_STREQ(text, "example.org");
    EXPECT_TRUE(Dictionary_GetStringByPath(dict, "mirrors[1].auth", &text));
    EXPECT_STREQ(text, "SECRET");
    int64_t count = 0;
    // Items that are not strings pass through both expansions with type and value unchanged.
    EXPECT_TRUE(Dictionary_GetInt64ByKey(dict, "count", &count));
    EXPECT_EQ(count, 3);
    Dictionary_Release(&dict);
}

} // namespace
