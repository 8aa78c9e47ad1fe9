// Entry point of every test program: fixed time zone, a runtime folder of its own and death tests in their own
// process image; the paths of the checkout and the build that the tests reach through testpaths.h.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

} // namespace

int main(int argc, char **argv) {
    setenv("TZ", "UTC", 1);
    const std::string runtime = MakeOwnRuntimeFolder();
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (!runtime.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }
    return result;
}
