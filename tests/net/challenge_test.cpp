// Credential challenges: requests reach the broker on the main thread's next pump, one prompt at a time answers every
// matching request, remembered answers serve later requests, and passwords never reach pages or prompts.
#include "net/challenge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "support/centertest.h"
#include "support/testutil.h"

using namespace xjqtest;

namespace {

// One line per delivery, in order of arrival, so that a single comparison covers count, order,
// target and contents.
struct Seen {
    std::vector<std::string> lines;
};

// The observer is registered and removed by function and user pointer together, so both calls must
// pass this function with the same Seen.
bool Record(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
    static_cast<Seen *>(user)->lines.push_back(std::string(sender) + "." + notification + "." + target + " " +
                                               DescribeDictionary(info));
    return true;
}

TEST(ChallengeRequester, RequestsArriveOnTheNextPumpAsCopies) {
    // The broker is not initialised here: the test covers only how a request travels to the
    // notification center, without anything answering it.
    StartNotificationCenter();
    Seen seen;
    // Observing one instance filters by target, which is why the request for someone-else leaves
    // no line.
    NotificationCenter_AddInstanceObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, "requester-1", &seen, Record);

    Dictionary *request = Dictionary_Create();
    Dictionary_SetStringByKey(request, CHALLENGE_KEY_FILTER, CHALLENGE_FILTER_STORAGE_DECRYPT);
    EXPECT_TRUE(Challenge_Request(request, "requester-1"));
    // This change comes after the request but before delivery. The expected line has only the
    // filter, so the request must have copied the dictionary when it was made.
    Dictionary_SetStringByKey(request, CHALLENGE_KEY_HOST, "changed after the request");
    // The worker releases its dictionary before the main thread pumps, so delivery depends on the
    // copy. Joining before the pump fixes the order: the main thread's request was queued first
    // and arrives first.
    std::thread other([] {
        Dictionary *fromThread = Dictionary_Create();
        Dictionary_SetStringByKey(fromThread, CHALLENGE_KEY_HOST, "worker");
        Challenge_Request(fromThread, "requester-1");
        Challenge_Request(fromThread, "someone-else");
        Dictionary_Release(&fromThread);
    });
    other.join();
    Dictionary_Release(&request);
    // Even a request made on the main thread itself is only queued, never delivered from within
    // the call.
    EXPECT_TRUE(seen.lines.empty());
    PumpMainThread();
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"Challenge.Request.requester-1 filter:S\"storagedecrypt\"",
                                                    "Challenge.Request.requester-1 host:S\"worker\""}));

    // The observer points at a local variable, so it has to go before the test returns.
    NotificationCenter_RemoveInstanceObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, "requester-1", &seen, Record);
    StopNotificationCenter();
}

// What one requester or the interface was told: "user/password" per answer ("cancel" for a cancelled one), and
// "host realm attempt" per prompt (with "+password" when a prompt carried one).
struct Told {
    std::map<std::string, std::vector<std::string>> answers; // by target
    std::vector<std::string> prompts;
};

// Answers are sorted by target, since one prompt may answer several requesters. A missing name or
// password counts as empty text: a storage answer with only the password "key" is recorded as
// "/key".
bool RecordAnswer(void *user, const char *, const char *, const char *target, Dictionary *info) {
    bool cancel = false;
    Dictionary_GetBooleanByKey(info, CHALLENGE_KEY_CANCEL, &cancel);
    const std::string name = Dictionary_GetOptionalStringByKey(info, CHALLENGE_KEY_USERNAME).value_or("");
    const std::string password = Dictionary_GetOptionalStringByKey(info, CHALLENGE_KEY_PASSWORD).value_or("");
    static_cast<Told *>(user)->answers[target].push_back(cancel ? "cancel" : name + "/" + password);
    return true;
}

bool RecordPrompt(void *user, const char *, const char *, const char *target, Dictionary *info) {
    // The first attempt is 0, so the preset of -1 keeps a prompt without an attempt apart from a
    // first one.
    int64_t attempt = -1;
    Dictionary_GetInt64ByKey(info, CHALLENGE_KEY_ATTEMPT, &attempt);
    std::string line =
        std::string(target) + " " + Dictionary_GetOptionalStringByKey(info, CHALLENGE_KEY_HOST).value_or("") + " " +
        Dictionary_GetOptionalStringByKey(info, CHALLENGE_KEY_REALM).value_or("") + " " + std::to_string(attempt);
    // The presence of the key is tested, not its value, so even a blank password in a prompt would
    // show up in the line.
    if (Dictionary_HasKey(info, CHALLENGE_KEY_PASSWORD))
        line += " +password";
    static_cast<Told *>(user)->prompts.push_back(line);
    return true;
}

// Each test plays both sides: Request stands for a requester, Answer for the interface, and told
// collects what the broker sends back to either.
class ChallengeBrokerTest : public LogFileTest {
protected:
    // The center has to run before the broker and the observers can use it. The two observers name
    // no target, so they see the prompts and answers of all requesters.
    void SetUp() override {
        LogFileTest::SetUp();
        StartNotificationCenter();
        ASSERT_TRUE(Challenge_Init(false));
        NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_REQUEST, &told, RecordPrompt);
        NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_RESPONSE, &told, RecordAnswer);
    }
    // Takes down in reverse order: the observers go while told and the center still exist, then
    // the broker, then the center it uses. It expects both observers to be registered, so a test
    // that removes one puts it back.
    void TearDown() override {
        NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_REQUEST, &told, RecordPrompt);
        NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_RESPONSE, &told, RecordAnswer);
        Challenge_Shutdown();
        StopNotificationCenter();
        LogFileTest::TearDown();
    }
    // A web request of the proxy (type 1) or a server (type 0), with the credentials last tried when given.
    static Dictionary *Web(const char *filter, const char *host, const char *realm, const char *user = nullptr,
                           const char *password = nullptr) {
        // A null name or password leaves its key out altogether, which tells the broker that
        // nothing has been tried yet. The caller owns the result and normally hands it to Request
        // or Answer, which release it.
        Dictionary *info = Dictionary_Create();
        Dictionary_SetStringByKey(info, CHALLENGE_KEY_FILTER, filter);
        Dictionary_SetInt64ByKey(info, CHALLENGE_KEY_TYPE, strcmp(filter, CHALLENGE_FILTER_WEB_PROXY) == 0 ? 1 : 0);
        Dictionary_SetStringByKey(info, CHALLENGE_KEY_HOST, host);
        Dictionary_SetStringByKey(info, CHALLENGE_KEY_REALM, realm);
        if (user != nullptr)
            Dictionary_SetStringByKey(info, CHALLENGE_KEY_USERNAME, user);
        if (password != nullptr)
            Dictionary_SetStringByKey(info, CHALLENGE_KEY_PASSWORD, password);
        return info;
    }
    // Takes over info and releases it, so the caller must not use it afterwards. The pump delivers
    // the request, and by the time this returns the broker has answered it, prompted for it or
    // left it waiting.
    static void Request(Dictionary *info, const char *target) {
        Challenge_Request(info, target);
        Dictionary_Release(&info);
        PumpMainThread();
    }
    // The interface's answer: the prompt's own keys with the credentials, or a cancel.
    static void Answer(Dictionary *info, bool cancel = false) {
        if (cancel)
            Dictionary_SetBooleanByKey(info, CHALLENGE_KEY_CANCEL, true);
        // The response names no target: the broker finds the waiting requests by the keys in info.
        // The pump afterwards delivers the answers and any prompt that was waiting its turn.
        NotificationCenter_Fire(CHALLENGE_SENDER, CHALLENGE_PROMPT_RESPONSE, nullptr, info);
        Dictionary_Release(&info);
        PumpMainThread();
    }
    Told told;
};

// With nothing that shows prompts, a request that no remembered answer serves is cancelled at once, every one
// queued; remembered credentials are still handed out, and a prompt observer brings prompting back.
TEST_F(ChallengeBrokerTest, WithoutAPromptRequestsAreCancelledAtOnce) {
    // RecordPrompt is the only prompt observer in this fixture, so from here on nothing can show a
    // prompt.
    NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_REQUEST, &told, RecordPrompt);
    const char *server = CHALLENGE_FILTER_WEB_SERVER;
    Request(Web(server, "files.test", "files"), "r1");
    Request(Web(CHALLENGE_FILTER_STORAGE_DECRYPT, "", ""), "r2");
    EXPECT_EQ(told.answers["r1"], (std::vector<std::string>{"cancel"}));
    EXPECT_EQ(told.answers["r2"], (std::vector<std::string>{"cancel"}));
    EXPECT_TRUE(told.prompts.empty());

    NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_REQUEST, &told, RecordPrompt);
    // The same server as r1 asked for. The prompt has attempt 0, so the cancel was neither
    // remembered as an answer nor counted as one.
    Request(Web(server, "files.test", "files"), "r3");
    EXPECT_EQ(told.prompts, (std::vector<std::string>{"r3 files.test files 0"}));
    Answer(Web(server, "files.test", "files", "ann", "s3cret"));
    // Removed again so that r4 can only be served from memory: without the remembered ann/s3cret
    // it would be cancelled like r1.
    NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_REQUEST, &told, RecordPrompt);
    Request(Web(server, "files.test", "files"), "r4");
    EXPECT_EQ(told.answers["r4"], (std::vector<std::string>{"ann/s3cret"}));
    // Put back because TearDown removes it.
    NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_REQUEST, &told, RecordPrompt);
}

TEST_F(ChallengeBrokerTest, OnePromptAnswersEveryMatchingRequest) {
    const char *proxy = CHALLENGE_FILTER_WEB_PROXY;
    // The first two requests agree in filter, type, host and realm and share one prompt. The third
    // differs only in its realm and waits, without a second prompt, until the first is answered.
    Request(Web(proxy, "proxy.test", "corp"), "r1");
    Request(Web(proxy, "proxy.test", "corp"), "r2");
    Request(Web(proxy, "proxy.test", "other"), "r3");
    EXPECT_EQ(told.prompts, (std::vector<std::string>{"r1 proxy.test corp 0"}));

    Answer(Web(proxy, "proxy.test", "corp", "ann", "s3cret"));
    EXPECT_EQ(told.answers["r1"], (std::vector<std::string>{"ann/s3cret"}));
    EXPECT_EQ(told.answers["r2"], (std::vector<std::string>{"ann/s3cret"}));
    // The other realm is not matched by the answer and gets its own prompt after it.
    EXPECT_TRUE(told.answers["r3"].empty());
    EXPECT_EQ(told.prompts, (std::vector<std::string>{"r1 proxy.test corp 0", "r3 proxy.test other 0"}));
}

TEST_F(ChallengeBrokerTest, RememberedAnswersAndAttempts) {
    const char *server = CHALLENGE_FILTER_WEB_SERVER;
    Request(Web(server, "site.test", "members"), "r1");
    Answer(Web(server, "site.test", "members", "ann", "one"));
    ASSERT_EQ(told.prompts.size(), 1u);

    // Not yet tried: answered from memory without a prompt.
    Request(Web(server, "site.test", "members"), "r2");
    EXPECT_EQ(told.answers["r2"], (std::vector<std::string>{"ann/one"}));
    // This requester has tried ann/old. The remembered ann/one differs from that and is worth a
    // try, so it is handed out without a prompt.
    Request(Web(server, "site.test", "members", "ann", "old"), "r3");
    EXPECT_EQ(told.answers["r3"], (std::vector<std::string>{"ann/one"}));
    EXPECT_EQ(told.prompts.size(), 1u);
    // Already tried: prompted, the attempt counting the answers given so far.
    Request(Web(server, "site.test", "members", "ann", "one"), "r4");
    EXPECT_TRUE(told.answers["r4"].empty());
    // The remembered ann/one is exactly what r4 has tried, so giving it out again would go round
    // in circles. One answer has been given for this site, hence attempt 1.
    EXPECT_EQ(told.prompts.back(), "r4 site.test members 1");
    Answer(Web(server, "site.test", "members", "ann", "two"));
    EXPECT_EQ(told.answers["r4"], (std::vector<std::string>{"ann/two"}));

    // Rejected credentials are not handed out again; the answer stays for Challenge_GetLastResponse.
    Dictionary *rejected = Web(server, "site.test", "members");
    // The dictionary names only filter, type, host and realm; no credentials are needed to find
    // the remembered answer.
    EXPECT_TRUE(Challenge_InvalidateResponse(rejected));
    Dictionary_Release(&rejected);
    Request(Web(server, "site.test", "members"), "r5");
    EXPECT_TRUE(told.answers["r5"].empty());
    // Two answers, one and two, have been given by now, so the attempt is 2: rejecting an answer
    // does not reset the count.
    EXPECT_EQ(told.prompts.back(), "r5 site.test members 2");
    Dictionary *last = Dictionary_Create();
    // The last answer is looked up by filter alone, whatever the host. The proxy filter finds
    // nothing below because only servers have been answered here.
    EXPECT_TRUE(Challenge_GetLastResponse(server, last));
    EXPECT_EQ(Dictionary_GetOptionalStringByKey(last, CHALLENGE_KEY_PASSWORD), "two");
    EXPECT_FALSE(Challenge_GetLastResponse(CHALLENGE_FILTER_WEB_PROXY, last));
    Dictionary_Release(&last);
    Dictionary *unknown = Web(server, "elsewhere.test", "members");
    // Nothing was ever remembered for this host, and the call says so by returning false.
    EXPECT_FALSE(Challenge_InvalidateResponse(unknown));
    Dictionary_Release(&unknown);
}

// Marking credentials rejected or reading the last answer while a prompt is showing leaves it the only one: the next
// request waits for its answer instead of opening a second prompt beside it.
TEST_F(ChallengeBrokerTest, OnePromptAtATimeWhateverIsAskedMeanwhile) {
    const char *server = CHALLENGE_FILTER_WEB_SERVER;
    Request(Web(server, "a.test", "r"), "r1");
    Answer(Web(server, "a.test", "r", "ann", "one"));
    Request(Web(server, "b.test", "r"), "r2");
    ASSERT_EQ(told.prompts.size(), 2u);
    Dictionary *rejected = Web(server, "a.test", "r");
    // Without this, r3 would be served from memory with ann/one and would never need a prompt, so
    // the test would show nothing about waiting.
    EXPECT_TRUE(Challenge_InvalidateResponse(rejected));
    Dictionary_Release(&rejected);
    Dictionary *last = Dictionary_Create();
    EXPECT_TRUE(Challenge_GetLastResponse(server, last));
    Dictionary_Release(&last);
    Request(Web(server, "a.test", "r"), "r3");
    EXPECT_EQ(told.prompts.size(), 2u) << "r2's prompt is still showing";
    // The answer for b.test goes to r2 and frees the place for the next prompt. That is r3's, with
    // attempt 1, as a.test has been answered once before.
    Answer(Web(server, "b.test", "r", "bob", "two"));
    EXPECT_EQ(told.answers["r2"], (std::vector<std::string>{"bob/two"}));
    EXPECT_EQ(told.prompts.back(), "r3 a.test r 1");
}

TEST_F(ChallengeBrokerTest, CancelAnswersWaitersAndForgets) {
    const char *proxy = CHALLENGE_FILTER_WEB_PROXY;
    // The cancel reaches the waiting requester as an answer of its own. The next request for the
    // same proxy is prompted with attempt 0, as if nobody had asked before.
    Request(Web(proxy, "p", "r"), "r1");
    Answer(Web(proxy, "p", "r"), true);
    EXPECT_EQ(told.answers["r1"], (std::vector<std::string>{"cancel"}));
    Request(Web(proxy, "p", "r"), "r2");
    EXPECT_EQ(told.prompts.back(), "r2 p r 0");
    // An answer that matches no waiting request is still remembered.
    Answer(Web(proxy, "unasked", "r", "u", "pw"));
    // The prompt for r2 is still open at this point. A request that memory can serve is answered
    // at once and does not queue behind it.
    Request(Web(proxy, "unasked", "r"), "r3");
    EXPECT_EQ(told.answers["r3"], (std::vector<std::string>{"u/pw"}));
}

TEST_F(ChallengeBrokerTest, StoragePasswordsIgnoreRealmAndType) {
    Dictionary *first = Dictionary_Create();
    Dictionary_SetStringByKey(first, CHALLENGE_KEY_FILTER, CHALLENGE_FILTER_STORAGE_DECRYPT);
    Dictionary_SetStringByKey(first, CHALLENGE_KEY_HOST, "/store/a");
    Request(first, "s1");
    // The answer differs from the request in realm and type, and still reaches s1: for storage the
    // filter and the host, here /store/a, decide.
    Dictionary *answer = Dictionary_Create();
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_FILTER, CHALLENGE_FILTER_STORAGE_DECRYPT);
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_HOST, "/store/a");
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_REALM, "ignored");
    Dictionary_SetInt64ByKey(answer, CHALLENGE_KEY_TYPE, 7);
    Dictionary_SetStringByKey(answer, CHALLENGE_KEY_PASSWORD, "key");
    Answer(answer);
    EXPECT_EQ(told.answers["s1"], (std::vector<std::string>{"/key"}));

    Dictionary *later = Dictionary_Create();
    Dictionary_SetStringByKey(later, CHALLENGE_KEY_FILTER, CHALLENGE_FILTER_STORAGE_DECRYPT);
    Dictionary_SetStringByKey(later, CHALLENGE_KEY_HOST, "/store/a");
    Dictionary_SetStringByKey(later, CHALLENGE_KEY_REALM, "another");
    Dictionary_SetInt64ByKey(later, CHALLENGE_KEY_TYPE, 1);
    // The copy has to be made now, because Request releases later before the third request needs
    // the same keys.
    Dictionary *failed = Dictionary_Create();
    Dictionary_Merge(failed, later, DictionaryMerge_Overwrite);
    Request(later, "s2");
    EXPECT_EQ(told.answers["s2"], (std::vector<std::string>{"/key"}));
    // A store whose password was refused says so (without the password): it is prompted, not given the same again.
    Dictionary_SetBooleanByKey(failed, CHALLENGE_KEY_FAILED, true);
    // The request cannot be compared with the remembered password, as it carries none. The failed
    // flag takes the place of that comparison, and the attempt of 1 counts the one answer given.
    Request(failed, "s3");
    EXPECT_TRUE(told.answers["s3"].empty());
    EXPECT_EQ(told.prompts.back(), "s3 /store/a another 1");
}

TEST_F(ChallengeBrokerTest, PasswordsNeverReachPagesOrPrompts) {
    // Collects what a page would receive, in order of arrival. It is a local whose address the
    // callback holds, so the callback is released before the test ends.
    struct PageSeen {
        std::vector<std::string> infos;
    } page;
    InteropCallback *callback = Interop_AddCallback("page-cb", &page, [](void *user, Dictionary *event) {
        Dictionary *info = nullptr;
        Dictionary_GetDictionaryByKey(event, "info", &info);
        static_cast<PageSeen *>(user)->infos.push_back(
            Dictionary_GetOptionalStringByKey(event, "notification").value() + " " + DescribeDictionary(info));
    });
    // These are the three notifications that carry challenges outwards; all have to be watched,
    // since the password could slip out through any one of them.
    for (const char *name : {CHALLENGE_REQUEST, CHALLENGE_RESPONSE, CHALLENGE_PROMPT_REQUEST})
        ASSERT_TRUE(NotificationCenter_AddInteropObserverGlobal(CHALLENGE_SENDER, name, "page-cb"));

    const char *server = CHALLENGE_FILTER_WEB_SERVER;
    Request(Web(server, "h", "r"), "r1");
    Answer(Web(server, "h", "r", "ann", "pw1"));
    // This request itself contains pw1, because r2 reports what it has tried. Both the
    // notification to the page and the prompt made from it must leave it out.
    Request(Web(server, "h", "r", "ann", "pw1"), "r2");
    // The requester itself gets the password; prompts and pages never do.
    EXPECT_EQ(told.answers["r1"], (std::vector<std::string>{"ann/pw1"}));
    EXPECT_EQ(told.prompts, (std::vector<std::string>{"r1 h r 0", "r2 h r 1"}));
    // The five are the request and prompt of r1, the response to r1, then the request and prompt
    // of r2. There is no second response, as ann/pw1 was already tried and r2 is still waiting.
    ASSERT_EQ(page.infos.size(), 5u);
    for (const std::string &info : page.infos)
        EXPECT_EQ(info.find("pw1"), std::string::npos) << info;
    // Index 2 is the response to r1: the page may see the user name, but the password key is gone
    // altogether.
    EXPECT_EQ(page.infos[2], "Response filter:S\"webgetserver\",type:I0,host:S\"h\",realm:S\"r\",username:S\"ann\"");

    // The observers refer to the callback by its name, so they are removed before it is released.
    for (const char *name : {CHALLENGE_REQUEST, CHALLENGE_RESPONSE, CHALLENGE_PROMPT_REQUEST})
        NotificationCenter_RemoveInteropObserverGlobal(CHALLENGE_SENDER, name, "page-cb");
    InteropCallback_Release(&callback);
}

TEST_F(ChallengeBrokerTest, PageAnswersWithoutAKnownFilterAreDropped) {
    Request(Web(CHALLENGE_FILTER_WEB_SERVER, "h", "r"), "r1");
    // Has a password but no filter, so there is nothing to match it with. The next one has all
    // keys but a filter the broker does not know. Each is dropped with a log line of its own.
    Dictionary *none = Dictionary_Create();
    Dictionary_SetStringByKey(none, CHALLENGE_KEY_PASSWORD, "x");
    Answer(none);
    Dictionary *unknown = Web("webgetelsewhere", "h", "r", "u", "x");
    Answer(unknown);
    // Checked on the whole map before any lookup by target, because looking up told.answers["r1"]
    // would itself add an entry.
    EXPECT_TRUE(told.answers.empty());
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Challenge prompt response without filter dropped"), std::string::npos) << log;
    EXPECT_NE(log.find("Challenge prompt response with unknown filter dropped (webgetelsewhere)"), std::string::npos);
    // The prompt is still outstanding: the proper answer is taken.
    Answer(Web(CHALLENGE_FILTER_WEB_SERVER, "h", "r", "u", "ok"));
    EXPECT_EQ(told.answers["r1"], (std::vector<std::string>{"u/ok"}));
}

TEST(ChallengeBrokerDeathTest, OwnRequestersMustNameAKnownFilter) {
    // Runs inside EXPECT_DEATH, that is in a child process that is meant to die. The center and
    // the broker are started there and leave the parent untouched, so nothing is taken down.
    auto deliver = [](const char *filter) {
        StartNotificationCenter();
        Challenge_Init(false);
        Dictionary *info = Dictionary_Create();
        if (filter != nullptr)
            Dictionary_SetStringByKey(info, CHALLENGE_KEY_FILTER, filter);
        // Fired directly instead of through Challenge_Request, so the broker receives it within
        // the call and dies there, with no pump needed.
        NotificationCenter_Fire(CHALLENGE_SENDER, CHALLENGE_REQUEST, "r1", info);
    };
    EXPECT_DEATH(deliver(nullptr), "Dictionary missing filter key");
    // The pattern is a regular expression, so the parentheses of the message are escaped. Unlike a
    // page's answer, which is only dropped, a bad filter in the program's own request ends the
    // process.
    EXPECT_DEATH(deliver("bogus"), "Unknown filter value \\(bogus\\)");
    // The broker was started only in the children of the two checks above, so here it is not
    // initialised and shutting it down must die.
    EXPECT_DEATH(Challenge_Shutdown(), "Challenge not initialized");
}

} // namespace
