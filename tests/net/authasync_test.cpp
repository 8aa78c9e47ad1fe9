// tsan
// Asynchronous file authentication: outcomes of signed, unsigned and untrusted files, a second start while the worker
// runs, the switch off, and the last release while the worker runs, both waited for and given up on. A store whose
// trust question waits at a gate holds the worker where a test needs it.
#include "net/authasync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/thread.h"
#include "crypto/auth.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/x509.h"
#include "support/signedfiles.h"

namespace fs = std::filesystem;

namespace {

// A store that counts its references and answers each trust question only once its gate opens.
struct GateStore {
    CertStoreInterface store;
    std::atomic<int32_t> references{1};
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    bool asked = false;

    GateStore() {
        CertStoreInterface_Init(&store);
        CertStoreInterface_SetCloneCallback(&store, this, [](CertStoreInterface *s, void *user) {
            static_cast<GateStore *>(user)->references++;
            return s;
        });
        CertStoreInterface_SetReleaseCallback(&store, this, [](CertStoreInterface **s, void *user) {
            *s = nullptr;
            return --static_cast<GateStore *>(user)->references;
        });
        CertStoreInterface_SetIsTrustedCallback(&store, this, [](CertStoreInterface *, void *user, X509 *c, bool *) {
            auto *self = static_cast<GateStore *>(user);
            std::unique_lock hold(self->lock);
            self->asked = true;
            self->changed.notify_all();
            self->changed.wait(hold, [self] { return self->open; });
            return X509_GetSubject(c)->commonName == "Example Test Root";
        });
    }
    void WaitAsked() {
        std::unique_lock hold(lock);
        changed.wait(hold, [this] { return asked; });
    }
    void Open() {
        std::lock_guard hold(lock);
        open = true;
        changed.notify_all();
    }
};

struct Outcome {
    int calls = 0;
    bool passed = false;
};

void Record(AuthenticateAsync *, void *user, bool passed) {
    auto *outcome = static_cast<Outcome *>(user);
    outcome->calls++;
    outcome->passed = passed;
}

class AuthenticateAsyncTest : public xjqtest::LogFileTest {
protected:
    xjqtest::TempFolder dir_{"authasync"};
    fs::path signed_;

    void SetUp() override {
        LogFileTest::SetUp();
        xjqtest::UseTestRoot();
        Authenticate_SetEnabled(true);
        signed_ = xjqtest::MakeElfProgram(dir_.Path(), "signed");
        ASSERT_EQ(xjqtest::SignElf(signed_), 0);
    }
    void TearDown() override {
        Authenticate_SetEnabled(true);
        LogFileTest::TearDown();
    }

    static AuthenticateAsync *NewCheck(const fs::path &path, CertStoreInterface *store, Outcome *outcome) {
        AuthenticateAsync *check = AuthenticateAsync_Create();
        AuthenticateAsync_SetPath(check, path.c_str());
        AuthenticateAsync_SetCertStore(check, store);
        AuthenticateAsync_AddCallback(check, outcome, Record);
        return check;
    }
    // Polls until the callback came (each poll is the owner's main-loop pass); false after 10 s.
    static bool PollUntilDone(AuthenticateAsync *check, const Outcome &outcome) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (outcome.calls == 0 && std::chrono::steady_clock::now() < deadline) {
            AuthenticateAsync_Poll(check);
            if (outcome.calls == 0)
                std::this_thread::yield();
        }
        return outcome.calls == 1;
    }
};

TEST_F(AuthenticateAsyncTest, OutcomesAgainstTheAppStore) {
    const fs::path untrusted = xjqtest::MakeElfProgram(dir_.Path(), "untrusted");
    ASSERT_EQ(xjqtest::SignElf(untrusted, false), 0);
    const fs::path unsignedCopy = xjqtest::MakeElfProgram(dir_.Path(), "unsigned");
    struct Row {
        fs::path path;
        bool passed;
    } rows[] = {{signed_, true}, {untrusted, false}, {unsignedCopy, false}, {dir_ / "missing", false}};
    CertStoreInterface *app = Auth_GetCertStore("app");
    for (const Row &row : rows) {
        Outcome outcome;
        AuthenticateAsync *check = NewCheck(row.path, app, &outcome);
        EXPECT_STREQ(AuthenticateAsync_GetPath(check), row.path.c_str());
        ASSERT_TRUE(AuthenticateAsync_Start(check));
        EXPECT_TRUE(PollUntilDone(check, outcome)) << row.path;
        EXPECT_EQ(outcome.passed, row.passed) << row.path;
        AuthenticateAsync_Release(&check);
        EXPECT_EQ(check, nullptr);
    }
    Auth_ReleaseCertStore(app);
}

TEST_F(AuthenticateAsyncTest, SecondStartWhileRunningAndPollsBeforeTheEnd) {
    GateStore gate;
    Outcome outcome;
    AuthenticateAsync *check = NewCheck(signed_, &gate.store, &outcome);
    AuthenticateAsync_Poll(check); // before any start: nothing
    EXPECT_EQ(outcome.calls, 0);
    ASSERT_TRUE(AuthenticateAsync_Start(check));
    gate.WaitAsked();
    EXPECT_FALSE(AuthenticateAsync_Start(check));
    AuthenticateAsync_Poll(check); // the worker waits at the gate
    EXPECT_EQ(outcome.calls, 0);
    gate.Open();
    ASSERT_TRUE(PollUntilDone(check, outcome));
    EXPECT_TRUE(outcome.passed);
    const std::string log = TakeLog();
    EXPECT_NE(log.find("AuthenticateAsync."), std::string::npos);
    EXPECT_NE(log.find(" - Already running"), std::string::npos);

    // Idle again: a new start runs a new check.
    outcome = {};
    ASSERT_TRUE(AuthenticateAsync_Start(check));
    ASSERT_TRUE(PollUntilDone(check, outcome));
    EXPECT_TRUE(outcome.passed);
    AuthenticateAsync_Release(&check);
    EXPECT_EQ(gate.references.load(), 1);
}

TEST_F(AuthenticateAsyncTest, SwitchedOffPassesWithoutAWorker) {
    Authenticate_SetEnabled(false);
    const fs::path unsignedCopy = xjqtest::MakeElfProgram(dir_.Path(), "unsigned");
    Outcome outcome;
    AuthenticateAsync *check = NewCheck(unsignedCopy, nullptr, &outcome);
    ASSERT_TRUE(AuthenticateAsync_Start(check));
    EXPECT_EQ(outcome.calls, 0); // delivered by the poll, not by the start
    AuthenticateAsync_Poll(check);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.passed);
    AuthenticateAsync_Release(&check);
    EXPECT_NE(TakeLog().find("Skipping authentication (" + unsignedCopy.string() + ")"), std::string::npos);
}

TEST_F(AuthenticateAsyncTest, LastReleaseWhileRunningWaitsForTheWorker) {
    GateStore gate;
    Outcome outcome;
    AuthenticateAsync *check = NewCheck(signed_, &gate.store, &outcome);
    ASSERT_TRUE(AuthenticateAsync_Start(check));
    gate.WaitAsked();
    std::thread opener([&gate] { gate.Open(); });
    AuthenticateAsync_Release(&check); // returns once the worker ended
    opener.join();
    EXPECT_EQ(gate.references.load(), 1);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(TakeLog().find("Timeout waiting"), std::string::npos);
}

TEST_F(AuthenticateAsyncTest, ReleaseThatGivesUpLeavesTheWorkerWhatItUses) {
    const uint32_t previous = AuthenticateAsync_SetShutdownTimeout(1);
    GateStore gate;
    Outcome outcome;
    AuthenticateAsync *check = NewCheck(signed_, &gate.store, &outcome);
    ASSERT_TRUE(AuthenticateAsync_Start(check));
    gate.WaitAsked();
    AuthenticateAsync_Release(&check);
    EXPECT_NE(TakeLog().find("Timeout waiting on authenticate thread shutdown"), std::string::npos);
    EXPECT_GT(gate.references.load(), 1); // the worker's own reference

    // The worker goes on with the path and store it holds, and gives the store back when it ends.
    gate.Open();
    while (gate.references.load() > 1)
        std::this_thread::yield();
    AuthenticateAsync_SetShutdownTimeout(previous);
    // The worker gave the store back just before it ends; it is joined once it has.
    for (int i = 0; i < 10000 && AuthenticateAsync_JoinEnded() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(AuthenticateAsync_JoinEnded(), 0);
}

} // namespace
