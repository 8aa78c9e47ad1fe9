// Entry point of every test program: fixed time zone, a runtime folder of its own and death tests that fork without
// starting the program again while no other thread lives; the paths of the checkout and the build for testpaths.h.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/testpaths.h"

const char *XjqTestDataDir() {
    return XJQ_TEST_DATA_DIR_VALUE;
}

const char *XjqBinaryDir() {
    return XJQ_BINARY_DIR_VALUE;
}

const char *XjqTestPluginPath() {
    return XJQ_TEST_PLUGIN_PATH_VALUE;
}

const char *XjqTaskPluginPath() {
    return XJQ_TASK_PLUGIN_PATH_VALUE;
}

const char *XjqFakeCefPath() {
    return XJQ_FAKECEF_PATH_VALUE;
}

const char *XjqCoreLibraryPath() {
    return XJQ_CORE_LIBRARY_PATH_VALUE;
}

namespace {

constexpr const char *kOwnRuntime = "XJQ_TEST_RUNTIME_DIR";

// The runtime folder holds the single-instance locks and the local sockets. Without one of its own a test's program
// would share the folder kept per user (and per application name) with every other run, a user's program included,
// and hand its arguments over to it. Made once per test program; its death-test children and the programs it starts
// inherit it. The path is empty when this process did not make it.
std::string MakeOwnRuntimeFolder() {
    if (getenv(kOwnRuntime) != nullptr)
        return {};
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/xjq-runtime.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    setenv(kOwnRuntime, pattern.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    return pattern;
}

// Death tests: the "fast" style forks and runs the statement in the child; the "threadsafe" one starts the program
// anew in the child and runs the test up to the statement, which in a sanitized program costs a whole start per case.
// A fork copies the calling thread alone: a lock another thread held (the allocator's, the log's) stays held in the
// child, and work handed to another thread is never done, so the child can hang. A test therefore forks only when it
// begins as the process's one thread, and starts the program anew while a thread from an earlier test still lives.
// A fixture or test that starts threads of its own before a death test, or whose death test needs a process in which
// no earlier test ran, sets GTEST_FLAG_SET(death_test_style, "threadsafe") itself.

// ThreadSanitizer's runtime keeps a thread of its own once the program has started one. It is made to start here, so
// that it is always there to be counted out; the runtime's own fork handling keeps it sound in the child.
// g++ names the sanitizer with a macro, clang 14 only through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define XJQ_TSAN_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define XJQ_TSAN_RUNTIME 1
#endif
#endif
size_t RuntimeThreads() {
#if defined(XJQ_TSAN_RUNTIME)
    std::thread([] {}).join();
    return 1;
#else
    return 0;
#endif
}

// The threads of the process; as many as can be when the kernel's list cannot be read.
size_t LiveThreads() {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return error ? SIZE_MAX : count;
}

class DeathTestStyle : public ::testing::EmptyTestEventListener {
public:
    explicit DeathTestStyle(size_t runtimeThreads) : alone_(1 + runtimeThreads) {}

    // Called before the test's fixture is made; the fixture keeps the choice for the test and restores it after.
    void OnTestStart(const ::testing::TestInfo &) override {
        // A thread that was joined may still be listed for a moment: that choice is only the slower one.
        GTEST_FLAG_SET(death_test_style, LiveThreads() > alone_ ? "threadsafe" : "fast");
    }

private:
    const size_t alone_;
};

// Chooses the style per test unless the command line or GTEST_DEATH_TEST_STYLE names one. A child started again for
// one death test carries the internal flag and must run in the "threadsafe" style: the "fast" one would fork again.
void ChooseDeathTestStyle(int *argc, char **argv) {
    const bool named = getenv("GTEST_DEATH_TEST_STYLE") != nullptr;
    const std::string fromEnvironment = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "");
    const size_t runtimeThreads = RuntimeThreads();
    ::testing::InitGoogleTest(argc, argv);
    if (!GTEST_FLAG_GET(death_test_style).empty())
        return;
    if (named) {
        GTEST_FLAG_SET(death_test_style, fromEnvironment);
        return;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (GTEST_FLAG_GET(internal_run_death_test).empty())
        ::testing::UnitTest::GetInstance()->listeners().Append(new DeathTestStyle(runtimeThreads));
}

} // namespace

int main(int argc, char **argv) {
    setenv("TZ", "UTC", 1);
    const std::string runtime = MakeOwnRuntimeFolder();
    ChooseDeathTestStyle(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (!runtime.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }
    return result;
}
