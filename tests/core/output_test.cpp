// The output writer: every line bounded and its control characters escaped, and no form of a secret the process was
// given (in its arguments, in a URL met once, as an expanded secret macro) on any line, however the text around it
// is written.
#include "core/output.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/secretforms.h"

namespace {

// Every line of a text at most the bound.
size_t LongestLine(const std::string &text) {
    size_t longest = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        longest = std::max(longest, (end == std::string::npos ? text.size() : end) - start);
        if (end == std::string::npos)
            return longest;
        start = end + 1;
    }
}

TEST(Output, LinesFromOutsideAreBoundedAndEscaped) {
    const std::string huge(8'000'000, 'E');
    const struct {
        std::string text;
        std::string starts; // what the line begins with
        std::string ends;   // what the text ends with
    } rows[] = {
        {"Error: " + huge, "Error: EEEE",
         "... [" + std::to_string(huge.size() + 7 - (OUTPUT_TEXT_BOUND - 48)) + " bytes left out]"},
        {"a\x1b[31mred\r\x07", "a\\x1b[31mred\\x0d\\x07", "\\x07"},
        {"tab\tkept\nsecond line", "tab\tkept\nsecond", "second line"},
        // A line just at the bound is kept whole.
        {std::string(OUTPUT_TEXT_BOUND, 'x'), std::string(100, 'x'), std::string(100, 'x')},
        // Control characters near the end count as what they are written as.
        {std::string(OUTPUT_TEXT_BOUND - 60, 'c') + std::string(40, '\x01'), std::string(100, 'c'),
         "\\x01... [37 bytes left out]"},
        {std::string(OUTPUT_TEXT_BOUND - 60, 'c') + std::string(10, '\x01'), std::string(100, 'c'), "\\x01"},
        // A cut never splits a character.
        {std::string(OUTPUT_TEXT_BOUND - 49, 'x') + "\xc3\xa9" + std::string(5000, 'y'),
         std::string(OUTPUT_TEXT_BOUND - 49, 'x'), "[5002 bytes left out]"},
    };
    for (const auto &row : rows) {
        const std::string shown = Output_Bounded(row.text);
        EXPECT_LE(LongestLine(shown), OUTPUT_TEXT_BOUND) << row.starts;
        EXPECT_TRUE(shown.starts_with(row.starts)) << shown.substr(0, 80);
        EXPECT_TRUE(shown.ends_with(row.ends)) << shown.substr(shown.size() > 80 ? shown.size() - 80 : 0);
    }
    // Each line of many is bounded on its own, and the lines stay apart.
    const std::string many = Output_Bounded(huge + "\n" + huge + "\nlast");
    EXPECT_LE(LongestLine(many), OUTPUT_TEXT_BOUND);
    EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 2);
    EXPECT_TRUE(many.ends_with("\nlast"));
}

// The ways a password is written into a URL, with PW for the password: some a client reads as user info, some it
// reads otherwise but a person reads as a password all the same.
const char *const kUrlForms[] = {
    "http://demo:PW@host.test/a",     "http:\\/demo:PW@host.test/a",  "//demo:PW@host.test/a",
    "http:////demo:PW@host.test/a",   "http://demo:PW @host.test/a",  "demo:PW@host.test:8080",
    "http://demo:PW@{macro}/a",       "https://host.test/a?token=PW", "http://host.test/a?x=1&api_key=PW#f",
    "HTTP://CORP\\demo:PW@host.test", "http://demo:PW@@host.test/a",
};

// Where a URL's text then shows up: alone, quoted, inside a sentence, percent-encoded, in brackets.
std::vector<std::string> Placements(const std::string &url) {
    return {url,
            "The catalog " + url + "catalog.json could not be fetched.",
            "Refused URL [" + url + "]",
            "url=\"" + url + "\"",
            "{\"url\":\"" + url + "\"}",
            "(" + url + ")",
            xjqtest::PercentEncoded(url)};
}

std::string Replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A URL from a document, not given to the program: the user info's password is masked in each written form all the
// same, wherever the URL stands (its encoded forms are masked once the password has been met).
TEST(Output, NoPasswordOfAnUnknownUrlInAnyLine) {
    int row = 0;
    for (const char *form : kUrlForms) {
        const std::string secret = "Dx" + std::to_string(row++) + "qD0cPassw0rd";
        const std::string url = Replaced(form, "PW", secret);
        std::vector<std::string> placements = Placements(url);
        placements.pop_back();
        for (const std::string &text : placements)
            for (const std::string &shown : {Output_Text(text), Output_Url(text)})
                EXPECT_EQ(xjqtest::FindSecret(shown, {secret}), "") << form << "\n" << text;
    }
}

// A program's arguments with a secret in each written URL form: no form of the secret in any later line that
// shows the URL, placed anywhere and written any way.
TEST(Output, NoFormOfAnArgumentsSecretInAnyLine) {
    int row = 0;
    for (const char *form : kUrlForms) {
        // A secret per row, so that one row's registration does not hide another's leak.
        const std::string secret = "Sx" + std::to_string(row++) + "qP4ssw0rdZ";
        const std::string url = Replaced(form, "PW", secret);
        const std::string argument = "--demorepo=" + url;
        const char *arguments[] = {"program", argument.c_str()};
        Output_AddSecretsOfArguments(2, arguments);
        for (const std::string &text : Placements(url))
            for (const std::string &shown : {Output_Text(text), Output_Masked(text), Output_Url(text)})
                EXPECT_EQ(xjqtest::FindSecret(shown, {secret}), "") << form << "\n" << text;
    }
}

// Secrets that come in other ways: an option's value, the word after a secret option, a secret macro expanded into
// text that names it no more, a password met once in a URL the rule reads; each then masked in every form
// tests/support/secretforms.h knows, in text and in bytes.
TEST(Output, NoFormOfAKnownSecretInAnyLine) {
    const std::string option = "Opt10nV4lue", following = "F0ll0w1ngW0rd", macro = "M4cr0S3cretV", met = "M3tInAUrl77";
    const std::string optionArgument = "--api-key=" + option;
    const char *arguments[] = {"program", optionArgument.c_str(), "--password", following.c_str(), "--plain", "word"};
    Output_AddSecretsOfArguments(6, arguments);
    Output_AddSecret(macro);
    EXPECT_EQ(Output_Masked("fetching http://u:" + met + "@h.test/"), "fetching http://u:***@h.test/");
    for (const std::string &secret : {option, following, macro, met}) {
        for (const std::string &form : xjqtest::SecretForms(secret)) {
            for (const std::string &text :
                 {"value " + form + " end", "x" + form + "y", "Authorization: Basic " + form, "[" + form + "]"}) {
                EXPECT_EQ(xjqtest::FindSecret(Output_Text(text), {secret}), "") << form << " in " << text;
                std::string bytes = text;
                Output_MaskBytes(bytes);
                EXPECT_EQ(bytes.size(), text.size());
                EXPECT_EQ(xjqtest::FindSecret(bytes, {secret}), "") << form << " in " << text;
            }
        }
    }
    // The words that are no secret stay as they were.
    EXPECT_EQ(Output_Text("--plain word and a password-less line"), "--plain word and a password-less line");
    // Values too short to be looked for everywhere are left to the rule.
    Output_AddSecret("ab1");
    EXPECT_EQ(Output_Text("ab1 stays"), "ab1 stays");
}

// The libraries' own lines (GLib's warnings, and what GTK and GIO write through it) pass the writer: masked, bounded,
// on standard error.
TEST(Output, LibraryLinesPassTheWriter) {
    Output_TakeLibraryLogs();
    const std::string secret = "L1bPassw0rdQ";
    testing::internal::CaptureStderr();
    g_warning("cannot fetch http://u:%s@h.test/ %s", secret.c_str(), std::string(100000, 'W').c_str());
    g_printerr("printed http://u:%s@h.test/\n", secret.c_str());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot fetch http://u:***@h.test/"), std::string::npos) << said.substr(0, 200);
    EXPECT_NE(said.find("printed http://u:***@h.test/"), std::string::npos) << said.substr(0, 200);
    EXPECT_EQ(xjqtest::FindSecret(said, {secret}), "");
    EXPECT_LE(LongestLine(said), OUTPUT_TEXT_BOUND);
}

} // namespace
