// Loading libraries: failures with their error numbers and log lines, and the guard against a system library whose
// copy from another folder was loaded first.
#include "core/platform-library.h"

#include "core/folders.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The three rows share one loop: a library of the wrong word size gives 193 and the extra log
// line, while a text file and a missing file both give 126 without it.
TEST(PlatformLibraryTest, FailedLoadsGiveTheirErrorAndLines) {
    xjqtest::TempFolder dir("platformlibrary");
    std::string elf32(64, '\0');
    // The seven bytes are the ELF magic, class 1 (32-bit), little-endian data and version 1. The
    // literal is split after \x7F because a hex escape takes every hex digit that follows, and the
    // E of ELF is one.
    elf32.replace(0, 7,
                  "\x7F"
                  "ELF\x01\x01\x01");
    xjqtest::WriteText(dir / "lib32.so", elf32);
    xjqtest::WriteText(dir / "text.so", "not a library");
    struct Row {
        std::string path;
        uint32_t error;
        bool secondLine;
    } rows[] = {
        {(dir / "lib32.so").string(), 193, true},
        {(dir / "text.so").string(), 126, false},
        {(dir / "missing.so").string(), 126, false},
    };
    for (const Row &row : rows) {
        // Starts as a non-null value, so the null seen below must come from the call.
        PlatformModule module = reinterpret_cast<PlatformModule>(1);
        std::string log = xjqtest::ConsoleLog([&] { module = Platform_LoadLibrary(row.path.c_str(), true); });
        EXPECT_EQ(module, nullptr) << row.path;
        EXPECT_EQ(Platform_GetLastError(), row.error) << row.path;
        EXPECT_NE(log.find("Unable to load library (" + row.path + ") (" + std::to_string(row.error) + ")"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("Bad image format or mismatched 32-bit/64-bit image combination") != std::string::npos,
                  row.secondLine)
            << log;
    }
    // With false as the second argument the same failure leaves the console empty.
    EXPECT_EQ(xjqtest::ConsoleLog([&] { Platform_LoadLibrary(rows[0].path.c_str(), false); }), "");
}

TEST(PlatformLibraryTest, SystemLibraryCopiedElsewhereIsRefused) {
    // Loaded from /lib, a link into /usr/: still a system library.
    PlatformModule math = Platform_LoadSystemLibrary("libm.so.6", true);
    EXPECT_NE(math, nullptr);
    Platform_FreeLibrary(math);

    xjqtest::TempFolder dir("platformlibrary");
    const char *name = "libbz2.so.1.0";
    fs::copy_file(Platform_GetSystemDirectory() + name, dir / name);
    // The copy is loaded by its path first and stays loaded during the system load below, since
    // the refusal depends on that order.
    PlatformModule planted = Platform_LoadLibrary((dir / name).c_str(), true);
    ASSERT_NE(planted, nullptr);
    PlatformModule module = reinterpret_cast<PlatformModule>(1);
    std::string log = xjqtest::ConsoleLog([&] { module = Platform_LoadSystemLibrary(name, true); });
    EXPECT_EQ(module, nullptr);
    EXPECT_NE(log.find("Library loaded outside of protected directory (" + dir.Path().string() + "/) (" + name + ")"),
              std::string::npos)
        << log;
    Platform_FreeLibrary(planted);
}

TEST(PlatformLibraryTest, SystemFolders) {
    // The folder ends in a slash; the test above relies on the same form when it appends a file
    // name directly to the system directory.
    EXPECT_EQ(Platform_GetWindowsDirectory(), "/usr/");
    EXPECT_EQ(Platform_GetSystemWow64Directory(), "");
    EXPECT_EQ(Platform_GetSystemDrive(), "/");
    EXPECT_TRUE(Platform_SetDllDirectory(""));
    EXPECT_FALSE(Platform_SetShutdownBlockReason(nullptr, "busy", false));
}

} // namespace
