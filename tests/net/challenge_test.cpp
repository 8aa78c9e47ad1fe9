// The requester's side of credential challenges: a request reaches the observers of its target on the main
// thread's next pump, as a copy, fired from any thread.
#include "net/challenge.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "support/testutil.h"

namespace {

struct Seen {
    std::vector<std::string> lines;
};

bool Record(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
    static_cast<Seen *>(user)->lines.push_back(std::string(sender) + "." + notification + "." + target + " " +
                                               xjqtest::DescribeDictionary(info));
    return true;
}

TEST(ChallengeTest, RequestsArriveOnTheNextPumpAsCopies) {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    Seen seen;
    NotificationCenter_AddInstanceObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, "requester-1", &seen, Record);

    Dictionary *request = Dictionary_Create();
    Dictionary_SetStringByKey(request, CHALLENGE_KEY_FILTER, CHALLENGE_FILTER_STORAGE_DECRYPT);
    EXPECT_TRUE(Challenge_Request(request, "requester-1"));
    Dictionary_SetStringByKey(request, CHALLENGE_KEY_HOST, "changed after the request");
    std::thread other([] {
        Dictionary *fromThread = Dictionary_Create();
        Dictionary_SetStringByKey(fromThread, CHALLENGE_KEY_HOST, "worker");
        Challenge_Request(fromThread, "requester-1");
        Challenge_Request(fromThread, "someone-else");
        Dictionary_Release(&fromThread);
    });
    other.join();
    Dictionary_Release(&request);
    EXPECT_TRUE(seen.lines.empty());
    while (!EventQueue_Flush(nullptr)) {
    }
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"Challenge.Request.requester-1 filter:S\"storagedecrypt\"",
                                                    "Challenge.Request.requester-1 host:S\"worker\""}));

    NotificationCenter_RemoveInstanceObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, "requester-1", &seen, Record);
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
}

} // namespace
