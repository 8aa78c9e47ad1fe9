// The command line: tokenizer cuts, option look-ups over texts and over the process's store, appended defaults,
// and argument quoting that survives the round trip through the tokenizer.
#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Tokens = std::vector<std::string>;

// One command line and the tokens expected from it. CmdLine_Split and CmdLine_SplitArguments share
// this shape but differ in what they expect: the first keeps the quotes around an option's value,
// the second resolves them.
struct SplitCase {
    const char *text;
    Tokens tokens;
};

TEST(CmdLineTokenizer, CutsTextsIntoTokens) {
    // A quote opens a quoted stretch at the start of a token or right after an equals sign, and
    // its closing quote ends the token even without a blank: "ab"cd gives ab and cd, and --name='v
    // w'z gives two tokens. Inside a word, as in a"b, it is an ordinary character. A quote behind
    // a backslash does not close, so --dir="C:\x\" more text runs to the end of the text as one
    // token.
    const SplitCase cases[] = {
        {"prog --debug --skin=\"C:\\My Skin\" x", {"prog", "--debug", "--skin=\"C:\\My Skin\"", "x"}},
        {"\"ab\"cd", {"ab", "cd"}},
        {"\"C:\\Program Files\\app.exe\" ", {"C:\\Program Files\\app.exe"}},
        {"'single quoted' x", {"single quoted", "x"}},
        {"a\"b c", {"a\"b", "c"}},
        {"--dir=\"C:\\x\\\" more text", {"--dir=\"C:\\x\\\" more text"}},
        {"--name= x", {"--name=", "x"}},
        {"--name='v w'z y", {"--name='v w'", "z", "y"}},
        {"\"\" x", {"", "x"}},
        {"\"unterminated text", {"unterminated text"}},
        {"  \t a\r\nb  ", {"a", "b"}},
        {"--name=h\xc3\xa9llo w\xc3\xb6rld", {"--name=h\xc3\xa9llo", "w\xc3\xb6rld"}},
        {"", {}},
        {" \t ", {}},
    };
    for (const SplitCase &c : cases) {
        EXPECT_EQ(CmdLine_Split(c.text), c.tokens) << c.text;
        // The counter has to agree with the splitter on each text, the empty and the blank ones
        // included, where both find nothing.
        EXPECT_EQ(CmdLine_CountTokens(c.text), static_cast<int>(c.tokens.size())) << c.text;
    }
}

// The arguments a command line hands a started program: the quotes of a whole-quoted token and of an option's
// value come off (escapes resolved in double quotes, as the value look-ups read them); any other quote stays.
TEST(CmdLineTokenizer, ArgumentsAreTheTokensWithTheirQuotesResolved) {
    // Double quotes resolve escapes, so "c\\d\$e" becomes c\d$e, while single quotes keep the
    // backslash of a\'b although it stops that quote from closing the token. An option value whose
    // quote never closes keeps its opening quote, but a whole token that starts with an unclosed
    // quote loses it.
    const SplitCase cases[] = {
        {R"(--session="a b" --x="a \"q\" b" plain "whole quoted" "")",
         {"--session=a b", R"(--x=a "q" b)", "plain", "whole quoted", ""}},
        {R"(--v='a\'b' --w="c\\d\$e" --e= a=b="c d")", {R"(--v=a\'b)", R"(--w=c\d$e)", "--e=", "a=b=c d"}},
        {R"("say \"hi\"" 'it''s' a"b c)", {R"(say "hi")", "it", "s", "a\"b", "c"}},
        {R"(--dir="C:\x\" more)", {R"(--dir="C:\x" more)"}},
        {"--open=\"a b", {"--open=\"a b"}},
        {"\"unterminated text", {"unterminated text"}},
        {" ", {}},
    };
    for (const SplitCase &c : cases)
        EXPECT_EQ(CmdLine_SplitArguments(c.text), c.tokens) << c.text;
}

TEST(CmdLineTokenizer, NextTokenReportsBoundsAndCount) {
    const char *text = "one \"two three\" four";
    const char *start = nullptr;
    const char *end = nullptr;
    int count = 0;
    // The index counts from zero. On success the count is the index plus one, here 2, and the
    // bounds enclose the text between the quotes. When the index lies past the end, the count is
    // the number of tokens the text has, 3 here and 0 for the empty text.
    ASSERT_TRUE(CmdLine_NextToken(text, 1, &count, &start, &end));
    EXPECT_EQ(std::string(start, end), "two three");
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(CmdLine_NextToken(text, 3, &count, &start, &end));
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(CmdLine_NextToken("", 0, &count, &start, &end));
    EXPECT_EQ(count, 0);
}

TEST(CmdLineTokenizer, CountingStopsAfterTheLimit) {
    std::string text;
    // The text holds 10050 tokens, well past the limit. Counter and splitter both stop at 10001,
    // so a caller that compares their results sees no difference on overlong input either.
    for (int i = 0; i < 10050; ++i)
        text += "a ";
    EXPECT_EQ(CmdLine_CountTokens(text.c_str()), 10001);
    EXPECT_EQ(CmdLine_Split(text.c_str()).size(), 10001u);
}

// One look-up by name and zero-based occurrence. An empty optional means there is no such value;
// an empty string means the option is there with nothing after its equals sign.
struct ValueCase {
    const char *text;
    const char *name;
    int n;
    std::optional<std::string> value;
};

TEST(CmdLineOptions, ValuesOfATextAreUnquoted) {
    // With --a=1 --a=2, occurrence 0 is 1, occurrence 1 is 2 and occurrence 2 does not exist. In
    // double quotes a backslash disappears before a double quote, a dollar sign, a backtick or
    // another backslash; before another character, as in a\x, it stays. Single quotes keep a\'b as
    // it is written.
    const ValueCase cases[] = {
        {"--a=1 --a=2", "a", 0, "1"},
        {"--a=1 --a=2", "a", 1, "2"},
        {"--a=1 --a=2", "a", 2, std::nullopt},
        {"--name=", "name", 0, ""},
        {"--name", "name", 0, std::nullopt},
        {"--Skin=x", "skin", 0, std::nullopt},
        {"--debugfile=x", "debug", 0, std::nullopt},
        {"--v=\"a\\\"b\"", "v", 0, "a\"b"},
        {"--v='a\\'b'", "v", 0, "a\\'b"},
        {"--v=\"a\\x\"", "v", 0, "a\\x"},
        {"--v=\"\\$\\`\\\\\"", "v", 0, "$`\\"},
        {"x \"--skin=C:\\My Skin\"", "skin", 0, "C:\\My Skin"},
    };
    for (const ValueCase &c : cases)
        EXPECT_EQ(CmdLine_GetOptionValue(c.text, c.name, c.n), c.value) << c.text << " / " << c.name << " #" << c.n;
}

TEST(CmdLineOptions, PresenceMatchesWholeNamesByCase) {
    EXPECT_TRUE(CmdLine_HasOption("x --debug", "debug"));
    EXPECT_TRUE(CmdLine_HasOption("--debug=INFO", "debug"));
    // The token here is --debug now, without its quotes. The option's name ends at the blank, so
    // the option still counts as present.
    EXPECT_TRUE(CmdLine_HasOption("\"--debug now\"", "debug"));
    EXPECT_FALSE(CmdLine_HasOption("--debugfile", "debug"));
    EXPECT_FALSE(CmdLine_HasOption("--Debug", "debug"));
    EXPECT_FALSE(CmdLine_HasOption("-debug debug", "debug"));
}

TEST(CmdLineOptions, TokenHelpersSplitNamesAndValues) {
    EXPECT_EQ(CmdLine_ParseOptionName("--skin=x"), "skin");
    EXPECT_EQ(CmdLine_ParseOptionName("--flag"), "flag");
    EXPECT_EQ(CmdLine_ParseOptionName("--"), "");
    EXPECT_EQ(CmdLine_ParseOptionName("plain"), "");
    EXPECT_EQ(CmdLine_ParseOptionValue("--skin=\"C:\\My Skin\""), "C:\\My Skin");
    EXPECT_EQ(CmdLine_ParseOptionValue("--flag"), "");
    const char *value = nullptr;
    // The split is at the first equals sign, so later ones belong to the value: --a=b=c gives b=c.
    EXPECT_TRUE(CmdLine_SplitOption("--a=b=c", &value));
    EXPECT_STREQ(value, "b=c");
    EXPECT_FALSE(CmdLine_SplitOption("--a", &value));
    // The pointer still held the value of the call before, so this shows that a failed split sets
    // it to null.
    EXPECT_EQ(value, nullptr);
}

TEST(CmdLineOptions, UnquoteRemovesMatchingQuotesOnly) {
    // A lone quote or a pair that does not match stays. The long case shows that the last quote
    // comes off even with a backslash in front of it: the backslash then has nothing left to
    // escape and stays as the last character of the result.
    const std::pair<const char *, const char *> cases[] = {
        {"", ""},         {"\"a b\"", "a b"},         {"'a b'", "a b"},
        {"\"a'", "\"a'"}, {"'a\\'b'", "a\\'b"},       {"\"a\\\"b\\\\c\\d\\\"", "a\"b\\c\\d\\"},
        {"\"", "\""},     {"plain\\\"", "plain\\\""},
    };
    for (const auto &[in, out] : cases) {
        std::string text = in;
        // Unquoting happens in place and returns the new length, so the string has to be cut to
        // that length before it is compared.
        text.resize(CmdLine_Unquote(text.data()));
        EXPECT_EQ(text, out) << in;
    }
}

// The process store is process-wide: every test that sets it up takes it down again.
class CmdLineStore : public ::testing::Test {
protected:
    // The flag makes TearDown release the store. A test that calls CmdLine_Initialize directly
    // leaves the flag unset and must release the store itself, because releasing it twice stops
    // the process with an assertion.
    void Initialize(const char *text) {
        CmdLine_Initialize(text);
        m_initialized = true;
    }
    void TearDown() override {
        if (m_initialized)
            CmdLine_Uninitialize();
    }

private:
    bool m_initialized = false;
};

TEST_F(CmdLineStore, StoredTokensKeepTheirQuotes) {
    Initialize("prog --debug --skin=\"C:\\My Skin\" x");
    EXPECT_STREQ(CmdLine_GetText(), "prog --debug --skin=\"C:\\My Skin\" x");
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "skin"), "C:\\My Skin");
    EXPECT_TRUE(CmdLine_HasOption(nullptr, "debug"));
    // Index 0 is the program, so index 2 is the skin option. The quotes around its value remain in
    // the token, whereas GetOptionValue above resolves them. An index past the end or below zero
    // gives an empty optional.
    EXPECT_EQ(CmdLine_GetArgument(nullptr, 2), "--skin=\"C:\\My Skin\"");
    EXPECT_EQ(CmdLine_GetArgument(CmdLine_GetText(), 2), "--skin=\"C:\\My Skin\"");
    EXPECT_EQ(CmdLine_GetArgument("a \"b c\"", 1), "b c");
    EXPECT_EQ(CmdLine_GetArgument(nullptr, 4), std::nullopt);
    EXPECT_EQ(CmdLine_GetArgument(nullptr, -1), std::nullopt);
    int count = 0;
    // This list leaves out the program: three of the four stored tokens, starting with --debug,
    // and a null pointer behind the last one. CmdLine_CountTokens(nullptr) includes the program
    // and gives 4.
    const char *const *arguments = CmdLine_GetArguments(&count);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(arguments[0], "--debug");
    EXPECT_EQ(arguments[3], nullptr);
    EXPECT_EQ(CmdLine_CountTokens(nullptr), 4);
}

TEST_F(CmdLineStore, StoreLookupCutsAWholeQuotedTokenAgain) {
    Initialize("prog \"--skin=C:\\My Skin\"");
    EXPECT_EQ(CmdLine_GetArgument(nullptr, 1), "--skin=C:\\My Skin");
    // The stored token has already lost its outer quotes, so the look-up in the store cuts it at
    // the blank and finds C:\My. The look-up in the text still sees the quotes and gets the whole
    // value.
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "skin"), "C:\\My");
    EXPECT_EQ(CmdLine_GetOptionValue(CmdLine_GetText(), "skin"), "C:\\My Skin");
}

TEST_F(CmdLineStore, DefaultsStandBehindTheProcessArguments) {
    Initialize("prog --debugfileid=ui");
    // Look-ups take the first match, so defaults must go behind the process's own arguments. The
    // user's ui stays occurrence 0 and the default becomes occurrence 1; verbose has no earlier
    // entry, so its default applies.
    CmdLine_Append("--debugfileid=defaults --verbose=2Driver");
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "debugfileid"), "ui");
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "debugfileid", 1), "defaults");
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "verbose"), "2Driver");
    EXPECT_STREQ(CmdLine_GetText(), "prog --debugfileid=ui --debugfileid=defaults --verbose=2Driver");
    int count = 0;
    CmdLine_GetArgumentList(&count);
    EXPECT_EQ(count, 4);
}

TEST_F(CmdLineStore, AppendingPutsOneBlankBetween) {
    // The text already ends in a blank, so appending --x adds no second one. Appending an empty
    // string to a text without a blank at its end still adds the blank.
    Initialize("a ");
    CmdLine_Append("--x");
    EXPECT_STREQ(CmdLine_GetText(), "a --x");
    CmdLine_Append("");
    EXPECT_STREQ(CmdLine_GetText(), "a --x ");
}

TEST_F(CmdLineStore, EmptyCommandLineTakesTheDefaultsAsItsStore) {
    Initialize("");
    // Starting from -1 shows that the call writes the count even when it returns no list.
    int count = -1;
    EXPECT_EQ(CmdLine_GetArgumentList(&count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(CmdLine_GetArguments(&count), nullptr);
    // With no list in place, the appended text becomes the store: two tokens, a null pointer
    // behind them, and no blank in front of the text.
    CmdLine_Append("--a=1 b");
    const char *const *list = CmdLine_GetArgumentList(&count);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list[0], "--a=1");
    EXPECT_EQ(list[2], nullptr);
    EXPECT_STREQ(CmdLine_GetText(), "--a=1 b");
}

TEST_F(CmdLineStore, TextStaysReadableAfterUninitialize) {
    // The direct calls keep the fixture's flag unset, since this test releases the store itself.
    // Afterwards the presence check still finds the option, while the value look-up finds nothing.
    CmdLine_Initialize("prog --kept");
    CmdLine_Uninitialize();
    EXPECT_STREQ(CmdLine_GetText(), "prog --kept");
    EXPECT_TRUE(CmdLine_HasOption(nullptr, "kept"));
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "kept"), std::nullopt);
}

TEST_F(CmdLineStore, ArgumentsSurviveTheRoundTripThroughTheText) {
    const char *argv[] = {"/opt/my app/prog",
                          "--skin=/my dir/x",
                          "--q=a\"b$c`d\\",
                          "plain",
                          "with blank",
                          "--flag",
                          "it's",
                          "",
                          "--e=",
                          "say \"hi\"",
                          "a=\"b\"",
                          "--x='y'",
                          "a=\"b",
                          "--a b='x'",
                          "--dir=C:\\my dir\\",
                          "'",
                          "a\"b' c",
                          "C:\\my dir\\",
                          "last"};
    const int argc = static_cast<int>(std::size(argv));
    const std::string text = CmdLine_FromArguments(argc, argv);
    // The starter's view must give each argument back exactly, including the empty one, the lone
    // quote and those that end in a backslash.
    EXPECT_EQ(CmdLine_SplitArguments(text.c_str()), std::vector<std::string>(argv, argv + argc)) << text;
    Initialize(text.c_str());
    EXPECT_EQ(CmdLine_CountTokens(nullptr), argc) << text;
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "skin"), "/my dir/x");
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "q"), "a\"b$c`d\\");
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "e"), "");
    // The single quotes belong to the argument itself. They must survive the look-up, which would
    // otherwise take them for quotes around the value.
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "x"), "'y'");
    EXPECT_EQ(CmdLine_GetOptionValue(nullptr, "dir"), "C:\\my dir\\");
    EXPECT_TRUE(CmdLine_HasOption(nullptr, "flag"));
    // These arguments are stored exactly as they were passed. The indices left out are the options
    // with a value, which are compared through the look-ups above, and the two escaped ones below.
    for (int i : {0, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 18})
        EXPECT_EQ(CmdLine_GetArgument(nullptr, i), argv[i]) << text;
    // No token holds these two as they stand; they come back escaped.
    EXPECT_EQ(CmdLine_GetArgument(nullptr, 16), "a\\\"b' c");
    EXPECT_EQ(CmdLine_GetArgument(nullptr, 17), "C:\\\\my dir\\\\");
}

// The option whose name part the tokenizer keeps whole, split into name and value.
bool SplitOption(const std::string &argument, std::string *name, std::string *value) {
    const size_t equals = argument.find('=');
    // An equals sign at index 2 means an empty name, as in --=x, which is not treated as an option
    // here.
    if (argument.compare(0, 2, "--") != 0 || equals == std::string::npos || equals <= 2)
        return false;
    // A blank or control character in front of the equals sign would end the name early for the
    // tokenizer. The cast keeps bytes from 0x80 up from comparing as negative numbers and being
    // rejected too.
    for (size_t i = 0; i < equals; ++i)
        if (static_cast<unsigned char>(argument[i]) < 0x21)
            return false;
    *name = argument.substr(2, equals - 2);
    *value = argument.substr(equals + 1);
    return true;
}

// For any arguments, the text cuts back into as many tokens, which the process starter hands on as exactly these
// arguments; an option's value also reads back through the look-ups, of the text and of the store.
TEST(CmdLineRoundTrip, EveryArgumentVectorComesBackFromItsText) {
    // Mostly characters the tokenizer or the quoting reacts to, so short random arguments reach
    // the awkward combinations often.
    const char alphabet[] = {'a', '-', '=', '"', '\'', '\\', ' ', '\t', '$'};
    // The fixed seed makes each run produce the same arguments, so a failure can be repeated.
    std::mt19937 random(14);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    for (int round = 0; round < 20000; ++round) {
        // Each round has one to four arguments of zero to seven random characters. About a third
        // get two dashes in front, so that enough of them are options.
        std::vector<std::string> arguments(1 + pick(4));
        for (std::string &argument : arguments) {
            argument = pick(3) == 0 ? "--" : "";
            for (size_t length = pick(8); length > 0; --length)
                argument += alphabet[pick(std::size(alphabet))];
        }
        std::vector<const char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(argument.c_str());
        const std::string text = CmdLine_FromArguments(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(CmdLine_CountTokens(text.c_str()), static_cast<int>(arguments.size())) << text;
        ASSERT_EQ(CmdLine_SplitArguments(text.c_str()), arguments) << text;
        // A failed ASSERT returns from the test at once, and the destructor releases the store on
        // that path as well. It also runs at the end of each round, before the next Initialize,
        // which asserts that no store exists.
        struct Store {
            explicit Store(const char *text) { CmdLine_Initialize(text); }
            ~Store() { CmdLine_Uninitialize(); }
        } store(text.c_str());
        std::map<std::string, int> occurrences;
        for (const std::string &argument : arguments) {
            std::string name, value;
            if (SplitOption(argument, &name, &value)) {
                // Repeated names are numbered in order of appearance, so --a=1 --a=2 is looked up
                // as occurrence 0 and then 1. Arguments without a value are not counted, as the
                // look-ups skip them too.
                const int n = occurrences[name]++;
                ASSERT_EQ(CmdLine_GetOptionValue(text.c_str(), name, n), value) << text;
                ASSERT_EQ(CmdLine_GetOptionValue(nullptr, name, n), value) << text;
            }
        }
    }
}

TEST(CmdLineDeath, LifeCycleIsAsserted) {
    // Each statement runs in a child process, so the store set up there never reaches this
    // process, and the next check starts without one.
    EXPECT_EXIT(
        {
            CmdLine_Initialize("a");
            CmdLine_Initialize("b");
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed \\(!g_args\\) Command line already initialized");
    EXPECT_EXIT(CmdLine_Uninitialize(), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(g_args\\) Command line not initialized");
    // Unlike the counter and the look-ups, for which null means the process's store, the splitter
    // requires a text.
    EXPECT_EXIT(CmdLine_Split(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL \\(.*cmdline.cpp:");
    // The store is read without a lock, so only the main thread writes it.
    EXPECT_EXIT(
        {
            CmdLine_Initialize("prog");
            std::thread([] { CmdLine_Append("--late"); }).join();
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed \\(.*\\) Function not on main thread");
}

} // namespace
