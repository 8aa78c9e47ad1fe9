// No form of a password (tests/support/secretforms.h) on the output of a tool, however the URL that carries it is
// written: each written form of a URL given to each tool that takes one, at its default level and with its detail on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/secretforms.h"
#include "support/testutil.h"

namespace {

// The written forms of a URL with the password PW, on a port that refuses at once: some a client reads as user
// info, some as something else, none of them to be shown with the password.
const char *const kUrlForms[] = {
    "http://demo:PW@127.0.0.1:1/m.json",  "http:\\/demo:PW@127.0.0.1:1/m.json",
    "//demo:PW@127.0.0.1:1/m.json",       "http:////demo:PW@127.0.0.1:1/m.json",
    "http://demo:PW @127.0.0.1:1/m.json", "demo:PW@127.0.0.1:1",
    "http://127.0.0.1:1/m.json?token=PW", "http://127.0.0.1:1/m.json?a=1&api_key=PW#f",
    "HTTP://CORP\\demo:PW@127.0.0.1:1/",  "http://demo:PW@127.0.0.1:1/{macro}/m.json",
};

// The tools that take a URL, with the URL's place as {}: the fetch, the proxy list of a URL and of an auto-config
// script's URL, the repository's copy from a metafile URL (with its detail lines).
const char *const kCommands[] = {
    "xjqfetch {}",
    "xjqfetch --har=2 {}",
    "xjqproxy {}",
    "xjqproxy --pac {} http://a.test/",
    "repodriver copy --no-authenticate --to nowhere --metafile {}",
    "repodriver copy --no-authenticate --to nowhere --verbose --metafile {}",
    "repodriver metafile {}",
};

std::string Quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(ToolSecrets, NoFormOfAUrlsPasswordOnAnyOutput) {
    xjqtest::TempFolder folder("toolsecrets");
    const std::string secret = "T00lPW5qZ";
    for (const char *form : kUrlForms) {
        std::string url = form;
        url.replace(url.find("PW"), 2, secret);
        for (const std::string command : kCommands) {
            const size_t at = command.find("{}");
            const std::string line = "cd " + folder.Path().string() +
                                     " && env -u http_proxy -u HTTP_PROXY GSETTINGS_BACKEND=memory "
                                     "ASAN_OPTIONS=detect_leaks=0 timeout 60 " +
                                     xjqtest::ToolPath(command.substr(0, command.find(' ')).c_str()).string() +
                                     command.substr(command.find(' '), at - command.find(' ')) + Quoted(url) +
                                     command.substr(at + 2) + " 2>&1";
            std::string written = xjqtest::CommandOutput(line);
            written += xjqtest::ReadText(folder / "xjqfetch.har");
            EXPECT_EQ(xjqtest::FindSecret(written, {secret}), "") << command << " with " << url;
        }
    }
}

} // namespace
