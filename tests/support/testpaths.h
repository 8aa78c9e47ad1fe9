// Where a test program finds its fixtures, the build's tools and the test plug-in. The paths are compiled into the
// test main alone, so that every test object compiles alike in any checkout and the compiler cache serves them all.
#pragma once

const char *XjqTestDataDir();
const char *XjqBinaryDir();
const char *XjqTestPluginPath();

#define XJQ_TEST_DATA_DIR (XjqTestDataDir())
#define XJQ_BINARY_DIR (XjqBinaryDir())
#define XJQ_TEST_PLUGIN_PATH (XjqTestPluginPath())
