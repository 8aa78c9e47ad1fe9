// Stepped file hashing: digests against sha256sum and md5sum, the step counts of a file one byte over a step, the
// script notifications of a run and of a missing file, and runs that cannot give a digest.
#include "crypto/hashfile.h"

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "crypto/hash.h"
#include "support/centertest.h"
#include "support/testutil.h"

#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The digest the peer program prints for the file.
std::string PeerDigest(const char *program, const fs::path &file) {
    // The path is put in single quotes, so a temporary folder with spaces in its name still
    // reaches the peer as one argument.
    const std::string out = xjqtest::CommandOutput(std::string(program) + " '" + file.string() + "'");
    // The sum tools print the digest, two spaces and the path, so everything before the first
    // space is the digest. Output without a space is returned whole.
    return out.substr(0, out.find(' '));
}

// Holds the last outcome together with a running count. The count is not reset between runs of one
// object, so a test can tell "called once per run" from "called again with the same result".
struct Completion {
    int calls = 0;
    bool successful = false;
};

// The user pointer must be the Completion given to HashFile_SetCompletionCallback, and that object
// must outlive the runs that report to it.
void Record(HashFile *, void *user, bool successful) {
    auto *completion = static_cast<Completion *>(user);
    completion->calls++;
    completion->successful = successful;
}

// The notifications of script instances, as "name:digest:successful".
std::vector<std::string> g_fires;

// The observer is registered without a sender or name to filter by, so the filter is here: other
// senders are passed over and leave no line in g_fires.
bool RecordFire(void *, const char *sender, const char *notification, const char *, Dictionary *info) {
    if (strcmp(sender, "HashFile") != 0)
        return true;
    std::string line = notification;
    // A notification without a Dictionary is recorded by its bare name, which is why a start reads
    // "Start" with no colon.
    if (info != nullptr) {
        // The preset values tell a missing digest from an empty one: a missing key gives "-", an
        // empty digest gives nothing between the colons. "Complete::false" therefore also proves
        // that the digest key was sent.
        const char *digest = nullptr;
        bool successful = false;
        Dictionary_GetStringByKey(info, "digest", &digest);
        Dictionary_GetBooleanByKey(info, "successful", &successful);
        line += std::string(":") + (digest != nullptr ? digest : "-") + ":" + (successful ? "true" : "false");
    }
    g_fires.push_back(line);
    return true;
}

class HashFileTest : public xjqtest::FolderTest {
protected:
    HashFileTest() : FolderTest("xjq_hashfile.") {}
    void SetUp() override {
        FolderTest::SetUp();
        // The scope is held in an optional so that it opens here and closes in TearDown, before
        // the folder goes. It has to be open before the observer is added.
        notifications_.emplace();
        NotificationCenter_AddObserver(nullptr, nullptr, nullptr, RecordFire);
        // g_fires is a global shared by the tests of this process, so lines left by an earlier
        // test are dropped here.
        g_fires.clear();
    }
    void TearDown() override {
        notifications_.reset();
        FolderTest::TearDown();
    }
    // Delivers the queued notifications (fired with a delay of 0, so through the main event queue).
    static void Deliver() {
        // One flush may leave work behind, so it is repeated until it returns true.
        while (!EventQueue_Flush(nullptr)) {
        }
    }
    // The i / 7 term keeps the data from repeating every 256 bytes. Byte 0 is 0 while byte 65536
    // is 9362 & 0xff = 146, so a step that was hashed twice or left out would change the digest.
    fs::path WriteBytes(const std::string &name, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; i++)
            bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        xjqtest::WriteText(dir_ / name, bytes);
        return dir_ / name;
    }
    std::optional<xjqtest::NotificationScope> notifications_;
};

TEST_F(HashFileTest, StepsGiveThePeersDigests) {
    const struct {
        size_t size;
        // The call that returns false is not counted. 65537 bytes take one step of 65536 and one
        // of 1, and an empty file still has one step that returns true.
        int steps; // steps that return true
    } files[] = {{0, 1}, {65537, 2}, {3 * 65536, 3}};
    const struct {
        const char *algorithm;
        const char *peer;
    } digests[] = {{"SHA256", "sha256sum"}, {"md5", "md5sum"}};
    for (const auto &file : files) {
        const fs::path path = WriteBytes("data" + std::to_string(file.size), file.size);
        for (const auto &digest : digests) {
            SCOPED_TRACE(std::string(digest.algorithm) + " of " + std::to_string(file.size) + " bytes");
            HashFile *hashFile = HashFile_Create();
            Completion completion;
            HashFile_SetCompletionCallback(hashFile, &completion, Record);
            ASSERT_TRUE(HashFile_SetAlgorithm(hashFile, digest.algorithm));
            HashFile_SetPath(hashFile, path.string());
            ASSERT_TRUE(HashFile_Start(hashFile));
            // The size is known as soon as the start succeeds, before a single byte is hashed.
            EXPECT_EQ(HashFile_GetSize(hashFile), static_cast<int64_t>(file.size));
            EXPECT_EQ(HashFile_GetRemaining(hashFile), static_cast<int64_t>(file.size));
            int steps = 0;
            while (HashFile_Step(hashFile)) {
                steps++;
                if (file.size == 65537 && steps == 1) {
                    EXPECT_EQ(HashFile_GetRemaining(hashFile), 1);
                    EXPECT_EQ(HashFile_GetProcessed(hashFile), 65536);
                    EXPECT_EQ(completion.calls, 0);
                }
            }
            EXPECT_EQ(steps, file.steps);
            EXPECT_EQ(completion.calls, 1);
            EXPECT_TRUE(completion.successful);
            EXPECT_FALSE(HashFile_IsRunning(hashFile));
            EXPECT_EQ(HashFile_GetDigestText(hashFile), PeerDigest(digest.peer, path));
            // Zero is the number of references left. The release also clears the caller's pointer.
            EXPECT_EQ(HashFile_Release(&hashFile), 0);
            EXPECT_EQ(hashFile, nullptr);
        }
    }
}

TEST_F(HashFileTest, SteppedToolMatchesThePeersOnALargeFile) {
    const fs::path path = dir_ / "large";
    {
        // 100 MB with something other than zeros at both ends and in the middle.
        xjqtest::WriteText(path, "head");
        // Growing the file by resizing fills the gap with zeros without writing 100 MB from here.
        fs::resize_file(path, 100 * 1000 * 1000);
        // Opening for both in and out keeps the existing content; out alone would cut the file to
        // nothing. The stream closes at the end of this block, so the tool and the peers read
        // finished data.
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(50 * 1000 * 1000 + 3);
        out << "middle";
        // Four bytes back from the end, "tail" overwrites the last bytes and the size stays at
        // 100,000,000.
        out.seekp(-4, std::ios::end);
        out << "tail";
    }
    const std::string tool = xjqtest::ToolPath("xjqhash").string();
    for (const auto &[algorithm, peer] : {std::pair{"SHA256", "sha256sum"}, std::pair{"MD5", "md5sum"}}) {
        const std::string out = xjqtest::CommandOutput(tool + " --stepped " + algorithm + " '" + path.string() + "'");
        // The whole line is compared, so the tool must print the peers' format: digest, two
        // spaces, path, newline.
        EXPECT_EQ(out, PeerDigest(peer, path) + "  " + path.string() + "\n") << algorithm;
    }
}

TEST_F(HashFileTest, ScriptInstanceReportsByNotifications) {
    const fs::path path = WriteBytes("abc", 3);
    HashFile *hashFile = HashFile_CreateScriptInstance();
    // The id is kept as a string of its own because it is looked up again after the object is
    // gone.
    const std::string id = Class_ConvertToInstanceId(hashFile);
    EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), hashFile);
    ASSERT_TRUE(HashFile_SetAlgorithm(hashFile, "sha256"));
    HashFile_SetPath(hashFile, path.string());
    ASSERT_TRUE(HashFile_Start(hashFile));
    // A second start during a run returns true but only logs; the single "Start" expected below
    // shows that it does not begin a new run.
    const std::string log = xjqtest::ConsoleLog([&] { EXPECT_TRUE(HashFile_Start(hashFile)); });
    EXPECT_NE(log.find("Already running."), std::string::npos) << log;
    while (HashFile_Step(hashFile)) {
    }
    EXPECT_TRUE(g_fires.empty()) << "fired with a delay, through the main queue";
    Deliver();
    const std::vector<std::string> expected = {"Start", "Complete:" + PeerDigest("sha256sum", path) + ":true"};
    EXPECT_EQ(g_fires, expected) << "one Start for two starts";

    // A missing file: the start fails with the system's error and the page hears of it.
    g_fires.clear();
    HashFile_Reset(hashFile);
    HashFile_SetPath(hashFile, (dir_ / "missing").string());
    EXPECT_FALSE(HashFile_Start(hashFile));
    // 2 is ENOENT. A start that fails this way fires "Complete" without a "Start" before it.
    EXPECT_EQ(HashFile_GetLastError(hashFile), 2);
    EXPECT_FALSE(HashFile_Step(hashFile));
    Deliver();
    EXPECT_EQ(g_fires, std::vector<std::string>{"Complete::false"});

    HashFile_Release(&hashFile);
    EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr) << "untracked with the last reference";
}

TEST_F(HashFileTest, RunsThatCannotGiveADigestEndUnsuccessfully) {
    const fs::path path = WriteBytes("shrinking", 3 * 65536);
    HashFile *hashFile = HashFile_Create();
    Completion completion;
    HashFile_SetCompletionCallback(hashFile, &completion, Record);
    // The name with a dash is refused and binds nothing, which leaves the next start without an
    // algorithm.
    EXPECT_FALSE(HashFile_SetAlgorithm(hashFile, "SHA-256"));

    // No algorithm bound: the run ends at its start, without touching the hash layer.
    HashFile_SetPath(hashFile, path.string());
    const std::string log = xjqtest::ConsoleLog([&] { EXPECT_FALSE(HashFile_Start(hashFile)); });
    EXPECT_NE(log.find("No hash algorithm set"), std::string::npos) << log;
    EXPECT_EQ(completion.calls, 1);
    EXPECT_FALSE(completion.successful);
    EXPECT_FALSE(HashFile_IsRunning(hashFile));

    // An empty path ends the run at once, and the start still counts as made.
    HashFile_SetHashInterface(hashFile, &SHA256Interface);
    // The reset clears the path but keeps the hash interface: the run after this one starts
    // without setting it again.
    HashFile_Reset(hashFile);
    EXPECT_TRUE(HashFile_Start(hashFile));
    EXPECT_EQ(completion.calls, 2);
    EXPECT_FALSE(completion.successful);

    // A file that shrinks under the run ends it at the first step that reads nothing.
    HashFile_SetPath(hashFile, path.string());
    ASSERT_TRUE(HashFile_Start(hashFile));
    ASSERT_TRUE(HashFile_Step(hashFile));
    // The first step has read 65536 bytes, so cutting the file to that size leaves the next read
    // with nothing. The remaining count stays at 196608 - 65536 = 131072.
    fs::resize_file(path, 65536);
    while (HashFile_Step(hashFile)) {
    }
    EXPECT_EQ(completion.calls, 3);
    EXPECT_FALSE(completion.successful);
    EXPECT_EQ(HashFile_GetRemaining(hashFile), 2 * 65536);
    HashFile_Release(&hashFile);
}

} // namespace
