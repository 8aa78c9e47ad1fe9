// The URLRedirect task types against the web layer's redirect table: URLs rewritten by the rules the task added
// (letter case, literal "." and "?", literal "$" in the text appended), one rule per prefix however often the task
// runs, the failures, and the URL macros.
#include "workflow/tasks/urlredirecttask.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/webget.h"
#include "workflow/tasks/workflowfixture.h"

namespace {

class URLRedirectTaskTest : public tasktest::WorkflowTaskTest {
protected:
    void SetUp() override {
        WorkflowTaskTest::SetUp();
        WebGet_Init();
    }
    void TearDown() override {
        WebGet_Shutdown();
        WorkflowTaskTest::TearDown();
    }
    // The names of the rules the task type added.
    static std::vector<std::string> TaskRules() {
        Dictionary *rules = Dictionary_Create();
        WebGet_GetRedirectDictionary(rules);
        std::vector<std::string> names;
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(rules, &item); more;
             more = Dictionary_GetNextItem(rules, item, &item)) {
            const char *key = nullptr;
            if (Dictionary_GetItemKey(rules, item, &key) && key != nullptr &&
                std::string(key).rfind("URLRedirectTask_", 0) == 0)
                names.emplace_back(key);
        }
        Dictionary_Release(&rules);
        return names;
    }
};

TEST_F(URLRedirectTaskTest, PrefixRulesRewriteUrls) {
    Load(R"({"start": {"type": "URLRedirect", "beginsWith": ["http://Cdn.example.com/a.b?x=", "https://old.example/"],
                       "append": "&v=$1"},
             "whole": {"type": "URLRedirect", "beginsWith": {"one": "http://r.example/"}, "replace": "https://new.example/$2"}})");
    EXPECT_EQ(Run("start"), "start\n");
    EXPECT_EQ(Run("whole"), "whole\n");
    struct Row {
        const char *url;
        const char *expected;
    } rows[] = {
        {"http://cdn.example.com/a.b?x=1", "http://cdn.example.com/a.b?x=1&v=$1"},
        {"HTTP://CDN.EXAMPLE.COM/A.B?X=2", "HTTP://CDN.EXAMPLE.COM/A.B?X=2&v=$1"},
        {"http://cdn.example.com/aXb?x=1", "http://cdn.example.com/aXb?x=1"}, // "." is no wildcard
        {"http://cdn.example.com/a.bx=1", "http://cdn.example.com/a.bx=1"},   // "?" makes nothing optional
        {"https://old.example/p/q", "https://old.example/p/q&v=$1"},
        {"http://old.example/p", "http://old.example/p"},
        {"http://r.example/any?thing", "https://new.example/$2"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(WebGet_RedirectUrl(RedirectFlag_None, row.url), row.expected) << row.url;

    // The rule of a prefix is named by its digest, so a second run replaces the first one's rules.
    EXPECT_EQ(Run("start"), "start\n");
    const std::vector<std::string> rules = TaskRules();
    EXPECT_EQ(rules.size(), 3u);
    EXPECT_NE(std::find(rules.begin(), rules.end(), "URLRedirectTask_db44d9424a84b5a5bdfdbf01dbe90cae94fa2c0c"),
              rules.end());
}

TEST_F(URLRedirectTaskTest, RefusedRulesFailTheTask) {
    // A rule the task may not replace stands under the second prefix's name.
    ASSERT_TRUE(WebGet_AddRedirectRule(URLRedirectTask_RuleName("http://b.example/"), 0, false,
                                       "^(http://b.example/.*)", "${1}", 8, 0));
    Load(R"({"none": {"type": "URLRedirect", "append": "x"},
             "noText": {"type": "URLRedirect", "beginsWith": "http://a.example/"},
             "partly": {"type": "URLRedirect", "beginsWith": ["http://a.example/", "http://b.example/"], "append": "x"}})");
    EXPECT_EQ(Run("none"), "none!Task_Error_MissingArg\n");
    EXPECT_EQ(Run("noText"), "noText!Task_Error_InvalidArg\n");
    EXPECT_EQ(CountLog("append/replace argument invalid or not defined"), 1u);
    // The first rule went in before the refusal; the task still fails rather than pass with half its rules.
    EXPECT_EQ(Run("partly"), "partly!Task_Error_InvalidArg\n");
    EXPECT_EQ(TaskRules().size(), 2u);
}

TEST_F(URLRedirectTaskTest, MacrosReachTheWebLayer) {
    Load(R"({"start": {"type": "URLRedirectMacro",
                       "keyValuePairs": {"host": "cdn.{zone}", "zone": "eu", "n": 3, "accessToken": "tok-secret"}},
             "one": {"type": "URLRedirectMacro", "key": "zone", "value": "us"},
             "none": {"type": "URLRedirectMacro", "value": "x"},
             "load": {"type": "Macro", "key": "zone", "value": "eu"}})");
    Run("load");
    EXPECT_EQ(Run("start"), "start\n");
    EXPECT_EQ(CountLog("Adding url redirect macro"), 4u);
    EXPECT_EQ(WebGet_ExpandMacros("{host}/{zone}/{n}?t={accessToken}"), "cdn.eu/eu/3?t=tok-secret");
    // The token reached the web layer but not the log.
    EXPECT_EQ(CountLog("accessToken = ***"), 1u);
    EXPECT_EQ(CountLog("tok-secret"), 0u);
    EXPECT_EQ(Run("one"), "one\n");
    EXPECT_EQ(WebGet_ExpandMacros("{zone}"), "us");
    EXPECT_EQ(Run("none"), "none!Task_Error_MissingArg\n");
}

} // namespace
