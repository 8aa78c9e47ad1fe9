// Where a test program finds its fixtures, the build's tools, the test plug-ins, the fake engine runtime and the core's
// shared library. The paths are compiled into the test main alone, so that every test object compiles alike in any
// checkout and the compiler cache serves them all.
#pragma once

const char *XjqTestDataDir();
const char *XjqBinaryDir();
const char *XjqTestPluginPath();
const char *XjqTaskPluginPath();
const char *XjqFakeCefPath();
const char *XjqCoreLibraryPath(); // empty where the core is linked into the program

#define XJQ_TEST_DATA_DIR (XjqTestDataDir())
#define XJQ_BINARY_DIR (XjqBinaryDir())
#define XJQ_TEST_PLUGIN_PATH (XjqTestPluginPath())
#define XJQ_TASK_PLUGIN_PATH (XjqTaskPluginPath())
#define XJQ_FAKECEF_PATH (XjqFakeCefPath())
#define XJQ_CORE_LIBRARY_PATH (XjqCoreLibraryPath())
