// Entry point of every test program: fixed time zone and death tests in their own process image; the paths of the
// checkout and the build that the tests reach through testpaths.h.
#include <gtest/gtest.h>

#include <cstdlib>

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

int main(int argc, char **argv) {
    setenv("TZ", "UTC", 1);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
